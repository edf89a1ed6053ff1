/*
 * Reads and writes little-endian NDR data, and turns GUIDs and SIDs into text. Reading goes
 * through one bounds check against a limit that a Window can narrow, and throws on malformed
 * input; what it allocates belongs to the MemoryContext. Writing appends to a buffer, and the size
 * functions let a length be known before its data is written.
 */
#include "directory/ndr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/errors.h"
#include "platform/format.h"
#include "resources/djoin_messages.h"

namespace kavo {

namespace {

constexpr uint8_t kHeaderStart[8] = {0x01, 0x10, 0x08, 0x00, 0xCC, 0xCC, 0xCC, 0xCC};
constexpr uint32_t kFirstReferent = 0x00020000;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

[[noreturn]] void ThrowOutOfBounds() { throw Exception(std::string(kRsNdrOutOfBounds)); }

}  // namespace

// The first three fields are little-endian numbers and the last eight bytes stand in order: a GUID
// starting with the bytes 33 22 11 00 gives text starting with "00112233". A GUID of all 0x00 or
// all 0xFF bytes gives "".
std::string GuidToText(const Guid& guid) {
  const auto& b = guid.bytes;
  if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }) ||
      std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0xFF; }))
    return "";
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Get32(b.data()),
                Get16(b.data() + 4), Get16(b.data() + 6), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string SidToText(const Sid& sid) {
  uint64_t authority = 0;
  // The authority is big-endian, unlike the numbers around it: 00 00 00 00 00 05 is 5.
  for (uint8_t byte : sid.identifier_authority) authority = (authority << 8) | byte;
  if (sid.revision == 0 && authority == 0 && sid.sub_authorities.empty()) return "";
  std::string text = "S-" + std::to_string(sid.revision) + "-";
  // An authority of 2^32 or more is written as 12 hexadecimal digits, two for each of its six
  // bytes; a smaller one is decimal.
  if (authority >> 32) {
    char hex[20];
    std::snprintf(hex, sizeof hex, "0x%012llx", static_cast<unsigned long long>(authority));
    text += hex;
  } else {
    text += std::to_string(authority);
  }
  for (uint32_t sub : sid.sub_authorities) {
    text += '-';
    text += std::to_string(sub);
  }
  return text;
}

// ---- MemoryContext ------------------------------------------------------------

uint8_t* MemoryContext::Alloc(size_t size) {
  if (size == 0) return nullptr;
  // The bytes are left uninitialised, so the caller must fill them. The array is a heap block of
  // its own, so the pointer stays valid when blocks_ grows.
  auto block = std::make_unique<ArrayBlock<uint8_t>>(std::make_unique_for_overwrite<uint8_t[]>(size));
  uint8_t* bytes = block->items.get();
  blocks_.push_back(std::move(block));
  return bytes;
}

uint8_t* MemoryContext::Copy(std::string_view bytes) {
  uint8_t* block = Alloc(bytes.size());
  if (block) std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

// ---- NdrUnpackContext ----------------------------------------------------------

NdrUnpackContext::NdrUnpackContext(std::string_view data, MemoryContext& memory)
    : data_(data), limit_(data.size()), memory_(memory) {}

const uint8_t* NdrUnpackContext::Read(uint64_t n) {
  // Comparing with what remains, instead of adding n to the offset, cannot overflow. A failed read
  // leaves the offset where it was.
  if (n > Remaining()) ThrowOutOfBounds();
  const auto* p = reinterpret_cast<const uint8_t*>(data_.data()) + offset_;
  offset_ += n;
  return p;
}

uint8_t NdrUnpackContext::ReadByte() { return *Read(1); }
uint16_t NdrUnpackContext::ReadUInt16() { return Get16(Read(2)); }
uint32_t NdrUnpackContext::ReadUInt32() { return Get32(Read(4)); }

Guid NdrUnpackContext::ReadGuid() {
  Guid guid;
  std::memcpy(guid.bytes.data(), Read(16), 16);
  return guid;
}

// The wire form is a 32-bit count, then the revision, the SID's own count, six authority bytes and
// the sub-authorities. With a count of 5, 4 + 8 + 20 = 32 bytes are consumed.
Sid* NdrUnpackContext::ReadSid() {
  const uint64_t at = offset_;
  const uint32_t count = ReadUInt32();
  if (count > kMaxSidSubAuthorities) throw Exception(FormatStr(kRsNdrInvalidSid, at, count, count));
  const uint8_t* bytes = Read(8 + 4 * uint64_t{count});
  const uint8_t own_count = bytes[1];
  // A smaller own count is accepted: the surplus entries are consumed but dropped, so the next
  // read starts at the right place.
  if (own_count > count) throw Exception(FormatStr(kRsNdrInvalidSid, at, own_count, count));
  Sid* sid = memory_.AllocZero<Sid>();
  sid->revision = bytes[0];
  std::memcpy(sid->identifier_authority.data(), bytes + 2, 6);
  sid->sub_authorities.resize(own_count);
  for (uint8_t i = 0; i < own_count; ++i) sid->sub_authorities[i] = Get32(bytes + 8 + 4 * i);
  return sid;
}

void NdrUnpackContext::ReadString(std::u16string& text) {
  const uint64_t at = offset_;
  const uint32_t maximum_count = ReadUInt32();
  const uint32_t offset = ReadUInt32();
  const uint32_t actual_count = ReadUInt32();
  if (offset != 0 || actual_count > maximum_count)
    throw Exception(FormatStr(kRsNdrInvalidString, at, offset, actual_count, maximum_count));
  // An odd count is followed by one padding unit, which keeps the data a multiple of four bytes: 5
  // units take 12 bytes. The padding and any terminator stay in the text; NdrTextLength finds
  // where it really ends.
  const uint64_t units = uint64_t{actual_count} + actual_count % 2;
  const uint8_t* bytes = Read(2 * units);  // checked before the text is sized
  text.resize(units);
  for (uint64_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(Get16(bytes + 2 * i));
}

uint8_t* NdrUnpackContext::ReadBytes(uint32_t count) {
  // Reading first means that a count beyond the data throws before anything is allocated.
  const uint8_t* bytes = Read(count);
  uint8_t* block = memory_.Alloc(count);
  if (block) std::memcpy(block, bytes, count);
  return block;
}

NdrPrivateHeader NdrUnpackContext::ReadTypeHeader() {
  const uint64_t at = offset_;
  const uint8_t* p = Read(kNdrTypeHeaderSize);
  NdrPrivateHeader header;
  header.common.version = p[0];
  header.common.endianness = p[1];
  header.common.common_header_length = Get16(p + 2);
  header.common.filler = Get32(p + 4);
  header.private_header.object_buffer_length = Get32(p + 8);
  header.private_header.filler = Get32(p + 12);
  // The offset is already past the header here, so the object's length is compared with the bytes
  // that follow it.
  if (std::memcmp(p, kHeaderStart, sizeof kHeaderStart) != 0 || header.private_header.filler != 0 ||
      header.private_header.object_buffer_length > Remaining())
    throw Exception(FormatStr(kRsNdrInvalidHeader, at));
  return header;
}

void NdrUnpackContext::Seek(uint64_t offset) {
  // The limit itself is allowed: it is the end of the data, where nothing remains to be read.
  if (offset > limit_) ThrowOutOfBounds();
  offset_ = offset;
}

void NdrUnpackContext::CheckCount(uint64_t count, uint64_t wire_size) const {
  // Both factors are below 2^32, so the product cannot wrap.
  if (count * wire_size > Remaining()) ThrowOutOfBounds();
}

void NdrUnpackContext::CheckConformance(uint32_t conformance, uint32_t count_field) const {
  // Expects the conformance to have just been read, hence the offset minus 4 in the message. A
  // conformance larger than the count passes.
  if (conformance < count_field)
    throw Exception(FormatStr(kRsNdrShortArray, offset_ - 4, conformance, count_field));
}

NdrUnpackContext::Window::Window(NdrUnpackContext& context, uint64_t length)
    : context_(context), saved_limit_(context.limit_) {
  // The length is checked against the current limit, so a nested window can only narrow it. When
  // this throws, the limit is unchanged.
  if (length > context.Remaining()) ThrowOutOfBounds();
  context.limit_ = context.offset_ + length;
}

// ---- NdrPackContext --------------------------------------------------------------

void NdrPackContext::WriteBytes(const void* source, size_t n) {
  if (n) data_.append(static_cast<const char*>(source), n);
}

void NdrPackContext::WriteZeros(size_t n) { data_.append(n, '\0'); }

void NdrPackContext::WriteByte(uint8_t value) { data_ += static_cast<char>(value); }

void NdrPackContext::WriteUInt16(uint16_t value) {
  // The bytes are put low first by hand, so the output does not depend on the byte order of the
  // machine.
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  WriteBytes(bytes, 2);
}

void NdrPackContext::WriteUInt32(uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  WriteBytes(bytes, 4);
}

void NdrPackContext::WriteGuid(const Guid& guid) { WriteBytes(guid.bytes.data(), guid.bytes.size()); }

void NdrPackContext::WriteTypeHeader(uint32_t object_buffer_length) {
  WriteBytes(kHeaderStart, sizeof kHeaderStart);
  WriteUInt32(object_buffer_length);
  WriteUInt32(0);
}

void NdrPackContext::WriteReferent(bool non_null) {
  if (!non_null) {
    WriteUInt32(0);
    return;
  }
  // Gives 0x00020000, 0x00020004, 0x00020008 and so on, a different value for each pointer that is
  // not null. A null pointer is 0 and uses up no number.
  WriteUInt32(kFirstReferent | static_cast<uint32_t>(4 * referent_count_));
  ++referent_count_;
}

void NdrPackContext::WriteSid(const Sid& sid) {
  const auto count = static_cast<uint8_t>(sid.sub_authorities.size());
  WriteUInt32(count);
  WriteByte(sid.revision);
  WriteByte(count);
  WriteBytes(sid.identifier_authority.data(), 6);
  for (uint8_t i = 0; i < count; ++i) WriteUInt32(sid.sub_authorities[i]);
}

void NdrPackContext::WriteString(std::u16string_view text) {
  // The text is cut at its first NUL, and the count includes the terminator. "ab" gives 3, so
  // after the three counts come 'a', 'b', the terminator and one padding unit.
  const auto length = static_cast<uint32_t>(NdrTextLength(text) + 1);
  WriteUInt32(length);
  WriteUInt32(0);
  WriteUInt32(length);
  for (uint32_t i = 0; i + 1 < length; ++i) WriteUInt16(text[i]);
  WriteUInt16(0);
  if (length % 2) WriteUInt16(0);
}

uint64_t NdrSidSize(const Sid* sid) {
  // Leaves out the 32-bit count that WriteSid puts in front: for 5 sub-authorities this is 28,
  // while WriteSid writes 32 bytes.
  return sid ? 8 + 4 * uint64_t{static_cast<uint8_t>(sid->sub_authorities.size())} : 0;
}

uint64_t NdrStringSize(std::u16string_view text) {
  const uint64_t length = NdrTextLength(text) + 1;
  // Must match WriteString: 12 bytes of counts, then the units made even. "ab" and "abc" both take
  // 20 bytes.
  return 12 + 2 * (length + length % 2);
}

size_t NdrTextLength(std::u16string_view text) {
  const size_t nul = text.find(u'\0');
  return nul == std::u16string_view::npos ? text.size() : nul;
}

}  // namespace kavo
