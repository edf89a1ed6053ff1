/*
 * Writes a zip archive front to back into one string. RawZipBytes appends the local headers and
 * payloads to the output while collecting the central entries in a second string, then adds that
 * string and the end records. Offsets are therefore known when they are needed and nothing is
 * patched afterwards. The other public functions make field values and payloads for the members a
 * test passes in.
 */
#include "support/raw_zip.h"

#include <algorithm>
#include <stdexcept>

namespace kavo::testing {

namespace {

// Appends the low 16 bits and drops the rest, so a longer name or extra field gets a wrapped
// length.
void Put16(std::string& out, uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint64_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, (v >> 16) & 0xFFFF);
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, v & 0xFFFFFFFF);
  Put32(out, v >> 32);
}

}  // namespace

uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (const char c : data) {
    crc ^= static_cast<unsigned char>(c);
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// A stored block holds at most 65535 bytes: 70000 bytes become a block of 65535 with flag 0 and a
// final one of 4465 with flag 1. The loop runs once even for empty data, because a deflate stream
// needs a final block.
std::string DeflateStored(const std::string& data) {
  std::string out;
  size_t at = 0;
  do {
    const size_t length = std::min<size_t>(data.size() - at, 0xFFFF);
    out += static_cast<char>(at + length == data.size() ? 1 : 0);
    Put16(out, length);
    Put16(out, ~length & 0xFFFF);
    out += data.substr(at, length);
    at += length;
  } while (at < data.size());
  return out;
}

std::string ExtraField(uint16_t id, const std::string& data) {
  std::string field;
  Put16(field, id);
  Put16(field, data.size());
  return field + data;
}

std::string UnicodePathExtra(const std::string& name, const std::string& stored_name) {
  std::string data = "\x01";
  // The CRC of the stored name lets a reader ignore the field when the member was renamed without
  // updating it.
  Put32(data, Crc32(stored_name));
  return ExtraField(0x7075, data + name);
}

std::string RawZipBytes(const std::vector<RawZipMember>& members, const RawZipOptions& options) {
  std::string out = options.before;
  // Gets an entry only for members with a local header, so `points_at` does not count central-only
  // members.
  std::vector<uint64_t> offsets;
  std::string central;
  for (const RawZipMember& m : members) {
    const std::string& payload = m.compressed ? *m.compressed : m.data;
    const uint16_t method = m.compressed ? 8 : 0;
    const uint16_t flags = static_cast<uint16_t>(m.flags | (m.descriptor ? 0x0008 : 0));
    const uint32_t crc = m.declared_crc.value_or(Crc32(m.data));
    const uint64_t size = m.declared_size.value_or(m.data.size());
    const uint16_t version_needed = m.version_needed.value_or(m.zip64 ? 45 : 20);
    uint64_t offset;
    if (m.points_at) {
      if (*m.points_at >= offsets.size()) throw std::invalid_argument("points_at names no member written before");
      offset = offsets[*m.points_at];
    } else {
      // Counted from the start of the output, `options.before` included.
      offset = out.size();
      offsets.push_back(offset);
      const std::string& local_name = m.local_name ? *m.local_name : m.name;
      std::string zip64_local;
      if (m.zip64) {
        Put16(zip64_local, 0x0001);
        Put16(zip64_local, 16);
        // The uncompressed size comes first here, the reverse of the order in the headers and the
        // descriptor.
        Put64(zip64_local, size);
        Put64(zip64_local, payload.size());
      }
      Put32(out, 0x04034b50);
      Put16(out, m.local_version_needed.value_or(version_needed));
      Put16(out, m.local_flags ? *m.local_flags : flags);
      Put16(out, method);
      Put32(out, 0);  // time and date
      Put32(out, m.descriptor ? 0 : crc);
      // The compressed size is the payload's real length even with `declared_size`, which replaces
      // only the uncompressed one.
      Put32(out, m.descriptor ? 0 : (m.zip64 ? 0xFFFFFFFF : payload.size()));
      Put32(out, m.descriptor ? 0 : (m.zip64 ? 0xFFFFFFFF : size));
      Put16(out, local_name.size());
      Put16(out, zip64_local.size() + m.local_extra.size());
      out += local_name + zip64_local + m.local_extra + payload;
      if (m.descriptor && m.descriptor_bytes) {
        out += *m.descriptor_bytes;
      } else if (m.descriptor) {
        Put32(out, 0x08074b50);
        Put32(out, crc);
        if (m.zip64) {
          Put64(out, payload.size());
          Put64(out, size);
        } else {
          Put32(out, payload.size());
          Put32(out, size);
        }
      }
    }
    std::string zip64_central;
    if (m.zip64) {
      Put16(zip64_central, 0x0001);
      Put16(zip64_central, 24);
      Put64(zip64_central, size);
      Put64(zip64_central, payload.size());
      Put64(zip64_central, offset);
    }
    Put32(central, 0x02014b50);
    Put16(central, (static_cast<uint16_t>(m.made_by_system) << 8) | (m.zip64 ? 45 : 20));
    Put16(central, version_needed);
    Put16(central, flags);
    Put16(central, method);
    Put32(central, 0);
    Put32(central, crc);
    Put32(central, m.zip64 ? 0xFFFFFFFF : payload.size());
    Put32(central, m.zip64 ? 0xFFFFFFFF : size);
    Put16(central, m.name.size());
    Put16(central, zip64_central.size() + m.central_extra.size());
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, m.external_attributes);
    Put32(central, m.zip64 ? 0xFFFFFFFF : offset);
    central += m.name + zip64_central + m.central_extra;
  }
  out += options.between;
  const uint64_t cd_offset = out.size();
  out += central;
  const uint64_t count = members.size();
  if (options.zip64_end) {
    const uint64_t record_offset = out.size();
    Put32(out, 0x06064b50);
    // The record's size without its first 12 bytes (signature and this field): 2 + 2 + 4 + 4 + 4 *
    // 8 = 44.
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, count);
    Put64(out, count);
    Put64(out, central.size());
    Put64(out, cd_offset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, record_offset);
    Put32(out, 1);
  }
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // All ones send the reader to the zip64 record, which it finds through the locator written just
  // before this end record.
  Put16(out, options.zip64_end ? 0xFFFF : count);
  Put16(out, options.zip64_end ? 0xFFFF : count);
  Put32(out, options.zip64_end ? 0xFFFFFFFF : central.size());
  Put32(out, options.zip64_end ? 0xFFFFFFFF : cd_offset);
  Put16(out, options.comment.size());
  out += options.comment + options.after;
  return out;
}

}  // namespace kavo::testing
