#pragma once
// Zip archives written byte by byte for tests, in shapes no zip library
// writes: local headers that disagree with the central directory, members
// that overlap or leave gaps, central entries of their own, data
// descriptors, zip64 records, extra fields, bytes before or after the
// archive. Members are stored (no compression) unless their bytes are
// given as compressed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavo::testing {

struct RawZipMember {
  std::string name;
  // The content; stored as it is unless `compressed` holds its deflated
  // bytes.
  std::string data;
  std::optional<std::string> compressed;
  // The size both headers declare instead of the content's.
  std::optional<uint64_t> declared_size;
  // The CRC both headers declare instead of the content's.
  std::optional<uint32_t> declared_crc;
  uint16_t flags = 0;  // general-purpose flags of both headers
  std::string central_extra;
  std::string local_extra;
  // The local header names this instead of `name`.
  std::optional<std::string> local_name;
  std::optional<uint16_t> local_flags;
  // CRC and sizes follow the data in a signed data descriptor (flag 8 is
  // set), the local header holding zeros.
  bool descriptor = false;
  // With `descriptor`: these bytes follow the data instead.
  std::optional<std::string> descriptor_bytes;
  // Sizes and offset are in zip64 extra fields, the 32-bit ones all ones.
  bool zip64 = false;
  uint32_t external_attributes = 0100644u << 16;
  uint8_t made_by_system = 3;  // Unix
  // "Version needed to extract" of both headers, or of the local one only,
  // instead of 2.0 (4.5 with zip64).
  std::optional<uint16_t> version_needed;
  std::optional<uint16_t> local_version_needed;
  // Only a central entry, pointing at the local header of member number
  // `points_at` (counted from 0 among the members written before it).
  std::optional<size_t> points_at;
};

struct RawZipOptions {
  std::string before;   // bytes before the first member
  std::string between;  // bytes between the members and the central directory
  std::string comment;  // the end record's comment
  std::string after;    // bytes after the end record
  bool zip64_end = false;
};

std::string RawZipBytes(const std::vector<RawZipMember>& members, const RawZipOptions& options = {});

// A Unicode-path extra field (0x7075) naming `name` for a member stored as
// `stored_name`.
std::string UnicodePathExtra(const std::string& name, const std::string& stored_name);

// An extra field of kind `id` holding `data`.
std::string ExtraField(uint16_t id, const std::string& data);

uint32_t Crc32(const std::string& data);

// `data` as a deflate stream of stored blocks: what a deflated member may
// hold without a compressor.
std::string DeflateStored(const std::string& data);

}  // namespace kavo::testing
