/*
 * Decodes keytab bytes into a list of entries. LoadFromFile reads the file and passes its bytes to
 * LoadFromBuffer, which checks the version and walks the records by their sizes, giving ReadEntry
 * a slice per record; Reader does the bounds checks at both levels. A load starts by dropping the
 * earlier entries, and a decoding failure drops those read so far, so a caller sees the whole list
 * or none of it.
 */
#include "platform/krb5_keytab.h"

#include <bit>
#include <climits>

#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/openssl.h"

namespace kavo {
namespace {

// Reads integers and counted strings from bytes, never past their end.
class Reader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader.
  Reader(std::string_view bytes, bool big_endian) : bytes_(bytes), big_endian_(big_endian) {}

  size_t position() const { return position_; }
  size_t left() const { return bytes_.size() - position_; }

  bool U8(uint8_t& out) {
    if (left() < 1) return false;
    out = static_cast<uint8_t>(bytes_[position_++]);
    return true;
  }
  bool U16(uint16_t& out) {
    uint64_t v = 0;
    if (!Unsigned(2, v)) return false;
    out = static_cast<uint16_t>(v);
    return true;
  }
  bool U32(uint32_t& out) {
    uint64_t v = 0;
    if (!Unsigned(4, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  bool Counted(std::string& out) {
    uint16_t length = 0;
    // When the length is there but its bytes are not, the position has already moved past the
    // length, so the caller must give up the record instead of trying again.
    if (!U16(length) || left() < length) return false;
    out.assign(bytes_.substr(position_, length));
    position_ += length;
    return true;
  }
  bool Skip(size_t count) {
    if (left() < count) return false;
    position_ += count;
    return true;
  }

 private:
  bool Unsigned(int size, uint64_t& out) {
    if (left() < static_cast<size_t>(size)) return false;
    out = 0;
    for (int i = 0; i < size; ++i) {
      // The cast to uint8_t keeps bytes from 0x80 up from sign-extending over the higher bits
      // where char is signed.
      const uint64_t byte = static_cast<uint8_t>(bytes_[position_ + static_cast<size_t>(i)]);
      // The bytes 01 02 give 0x0102 in big-endian order (01 shifted by 8) and 0x0201 in
      // little-endian order.
      out |= big_endian_ ? byte << (8 * (size - 1 - i)) : byte << (8 * i);
    }
    position_ += static_cast<size_t>(size);
    return true;
  }

  std::string_view bytes_;
  bool big_endian_;
  size_t position_ = 0;
};

void WipeEntry(KerberosKeyTabEntry& entry) { WipeSecret(entry.key); }

// One entry from its `size` bytes; false when they do not hold one.
bool ReadEntry(std::string_view bytes, bool big_endian, bool version1, KerberosKeyTabEntry& entry) {
  Reader r(bytes, big_endian);
  uint16_t count = 0;
  if (!r.U16(count)) return false;
  if (version1) {
    // A count of 3 stands for the realm and two components; 0 would wrap to 65535 in the
    // decrement.
    if (count == 0) return false;  // the realm is counted
    --count;
  }
  if (!r.Counted(entry.realm)) return false;
  // Each component takes at least its two length bytes.
  if (count > r.left() / 2) return false;
  entry.components.resize(count);
  for (std::string& component : entry.components)
    if (!r.Counted(component)) return false;
  if (!version1 && !r.U32(entry.name_type)) return false;
  uint8_t kvno8 = 0;
  if (!r.U32(entry.timestamp) || !r.U8(kvno8) || !r.U16(entry.enctype) || !r.Counted(entry.key)) return false;
  entry.kvno = kvno8;
  uint32_t kvno32 = 0;
  // Fewer than four bytes left over are ignored, and a 0 keeps the 8-bit number.
  if (r.left() >= 4 && r.U32(kvno32) && kvno32 != 0) entry.kvno = kvno32;
  // Appends to the principal, so the entry must come in fresh.
  for (size_t i = 0; i < entry.components.size(); ++i) entry.principal += (i ? "/" : "") + entry.components[i];
  entry.principal += "@" + entry.realm;
  return true;
}

}  // namespace

KerberosKeyTab::~KerberosKeyTab() { Clear(); }

void KerberosKeyTab::Clear() {
  // Before clear(), which frees the strings without overwriting them.
  for (KerberosKeyTabEntry& entry : entries_) WipeEntry(entry);
  entries_.clear();
  version_ = 0;
}

void KerberosKeyTab::LoadFromFile(const std::string& path) {
  std::string bytes;
  try {
    bytes = ReadWholeFile(path, kKeytabFile);
  } catch (const EInOutError& e) {
    // LoadFromBuffer is not reached on this path, so the entries of an earlier load have to go
    // here.
    Clear();
    throw EKerberosKeyTab(FormatUtf8("Cannot read the keytab: %", e.Message()));
  }
  try {
    LoadFromBuffer(bytes, path);
  } catch (...) {
    // The raw bytes hold the keys too, so they are wiped on failure as well as on success.
    WipeSecret(bytes);
    throw;
  }
  WipeSecret(bytes);
}

void KerberosKeyTab::LoadFromBuffer(std::string_view bytes, std::string_view origin) {
  Clear();
  // Does not return: the loop below relies on the throw and would otherwise go on with a size it
  // has just refused.
  const auto fail = [&](size_t offset, std::string_view why) {
    Clear();
    throw EKerberosKeyTab(FormatUtf8("The keytab % is damaged at offset %: %", origin, offset, why));
  };
  if (bytes.size() < 2 || static_cast<uint8_t>(bytes[0]) != 5 ||
      (static_cast<uint8_t>(bytes[1]) != 1 && static_cast<uint8_t>(bytes[1]) != 2))
    throw EKerberosKeyTab(FormatUtf8("The keytab % is not a keytab of version 0x501 or 0x502", origin));
  const bool version1 = bytes[1] == 1;
  // Version 1 files hold integers in the writer's byte order.
  const bool big_endian = !version1 || std::endian::native == std::endian::big;
  version_ = version1 ? 0x501 : 0x502;
  Reader r(bytes, big_endian);
  r.Skip(2);
  while (r.left() > 0) {
    const size_t at = r.position();
    uint32_t raw = 0;
    if (!r.U32(raw)) fail(at, "the entry size is cut short");
    // The sign tells an entry from a hole: 0xFFFFFFEC becomes -20, a hole of 20 bytes.
    const auto size = static_cast<int32_t>(raw);
    if (size == 0) break;  // the end of the entries
    if (size < 0) {
      // Widened before the negation, because a 32-bit negation of the smallest value would
      // overflow.
      if (size == INT32_MIN || !r.Skip(static_cast<size_t>(-static_cast<int64_t>(size)))) fail(at, "a hole runs past the end");
      continue;
    }
    if (static_cast<size_t>(size) > r.left()) fail(at, FormatUtf8("the entry of % bytes runs past the end", size));
    KerberosKeyTabEntry entry;
    // The slice keeps a wrong length inside this entry from reaching into the next one.
    if (!ReadEntry(bytes.substr(r.position(), static_cast<size_t>(size)), big_endian, version1, entry)) {
      WipeEntry(entry);
      fail(at, "the entry does not hold what its size announces");
    }
    entries_.push_back(std::move(entry));
    // Moves by the announced size, however much ReadEntry used, so extra bytes at an entry's end
    // do not shift the next one.
    r.Skip(static_cast<size_t>(size));
  }
}

}  // namespace kavo
