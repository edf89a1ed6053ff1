#pragma once
// What an archive with one reading holds, checked by the zip and package
// targets from the archive's own bytes, apart from the code that accepted
// it: walked front to back by a streaming reader of its own (below), it
// gives the central directory's members, names and bytes, in order; every
// member is a regular file (or a folder entry by its name), with flags,
// "version needed to extract" and extra fields every reader reads alike,
// no stored member with a data descriptor, and (once a member was read
// whole) one deflate stream whose end marker ends the member's bytes.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/zip.h"
#include "platform/zip_layout.h"

namespace kavo::fuzz {

inline uint32_t ZipGet(std::string_view bytes, uint64_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Zip64 values and times: what no reader acts on in a way of its own.
inline void CheckKnownExtras(std::string_view extra) {
  for (size_t at = 0; at + 4 <= extra.size(); at += 4 + ZipGet(extra, at + 2, 2)) {
    const uint32_t id = ZipGet(extra, at, 2);
    KAVO_FUZZ_CHECK(id == 0x0001 || id == 0x000a || id == 0x5455);
  }
}

// Whether the extra fields hold one of kind `id`.
inline bool HasExtra(std::string_view extra, uint32_t id) {
  for (size_t at = 0; at + 4 <= extra.size(); at += 4 + ZipGet(extra, at + 2, 2))
    if (ZipGet(extra, at, 2) == id) return true;
  return false;
}

// The members a streaming reader finds in `bytes`, as bsdtar reading a
// pipe finds them: from the first byte, a local header, its name and extra
// fields, the data (a deflated member to the end of its deflate stream, a
// stored one with a data descriptor to the first signed descriptor that
// repeats the CRC and size of what came before it, any other to the size
// its local header gives), then a data descriptor (its signature
// optional, 64-bit sizes with a local zip64 field), until something else
// than a local header. Nullopt when a member cannot be read through.
inline std::optional<std::vector<std::pair<std::string, std::string>>> StreamedMembers(std::string_view bytes) {
  std::vector<std::pair<std::string, std::string>> found;
  uint64_t at = 0;
  while (bytes.size() - at >= 30 && ZipGet(bytes, at, 4) == 0x04034b50) {
    const uint32_t flags = ZipGet(bytes, at + 6, 2);
    const uint32_t method = ZipGet(bytes, at + 8, 2);
    uint64_t size = ZipGet(bytes, at + 18, 4);
    const uint64_t name_length = ZipGet(bytes, at + 26, 2);
    const uint64_t extra_length = ZipGet(bytes, at + 28, 2);
    if (bytes.size() - at - 30 < name_length + extra_length) return std::nullopt;
    const std::string name(bytes.substr(at + 30, name_length));
    const std::string_view extra = bytes.substr(at + 30 + name_length, extra_length);
    const bool wide = HasExtra(extra, 0x0001);
    if (wide && size == 0xFFFFFFFF) {
      for (size_t x = 0; x + 4 <= extra.size(); x += 4 + ZipGet(extra, x + 2, 2))
        if (ZipGet(extra, x, 2) == 0x0001 && ZipGet(extra, x + 2, 2) >= 16 && extra.size() - x >= 20)
          size = ZipGet(extra, x + 12, 4) | (static_cast<uint64_t>(ZipGet(extra, x + 16, 4)) << 32);
    }
    at += 30 + name_length + extra_length;
    std::string content;
    if (method == 8) {
      z_stream stream{};
      if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
      stream.avail_in = static_cast<uInt>(bytes.size() - at);
      std::string block(64 * 1024, '\0');
      int rc;
      do {
        stream.next_out = reinterpret_cast<Bytef*>(block.data());
        stream.avail_out = static_cast<uInt>(block.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        content.append(block.data(), block.size() - stream.avail_out);
      } while (rc == Z_OK);
      at = bytes.size() - stream.avail_in;
      inflateEnd(&stream);
      if (rc != Z_STREAM_END) return std::nullopt;
    } else if (flags & 8) {
      for (uint64_t end = at;; ++end) {
        end = bytes.find(std::string_view("PK\x07\x08", 4), end);
        if (end == std::string_view::npos || bytes.size() - end < 12) return std::nullopt;
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(end - at)));
        if (ZipGet(bytes, end + 4, 4) == crc && ZipGet(bytes, end + 8, 4) == end - at) {
          content = std::string(bytes.substr(at, end - at));
          at = end;
          break;
        }
      }
    } else {
      if (bytes.size() - at < size) return std::nullopt;
      content = std::string(bytes.substr(at, size));
      at += size;
    }
    if (flags & 8) {
      if (bytes.size() - at >= 4 && ZipGet(bytes, at, 4) == 0x08074b50) at += 4;
      at += wide ? 20 : 12;
      if (at > bytes.size()) return std::nullopt;
    }
    found.emplace_back(name, std::move(content));
  }
  return found;
}

// An accepted archive, walked front to back, gives the central directory's
// members, names and bytes.
inline void CheckStreamedAsCentral(std::string_view bytes, const ZipReader& zip) {
  const std::optional<std::vector<std::pair<std::string, std::string>>> streamed = StreamedMembers(bytes);
  KAVO_FUZZ_CHECK(streamed.has_value());
  KAVO_FUZZ_CHECK_EQ(streamed->size(), zip.Count());
  const ZipLayout& layout = zip.ReadLayout();
  for (uint64_t i = 0; i < zip.Count(); ++i) {
    KAVO_FUZZ_CHECK((*streamed)[i].first == layout.members[i].name);
    KAVO_FUZZ_CHECK((*streamed)[i].second == zip.ReadEntryToString(i));
  }
}

// The header fields of every member of `layout`, the layout ReadLayout
// accepted for `bytes`.
inline void CheckHeadersReadAlike(std::string_view bytes, const ZipLayout& layout) {
  uint64_t at = layout.central_directory_offset;
  for (const ZipLayoutMember& member : layout.members) {
    KAVO_FUZZ_CHECK_EQ(ZipGet(bytes, at, 4), 0x02014b50u);
    KAVO_FUZZ_CHECK((member.flags & ~0x080Eu) == 0);
    KAVO_FUZZ_CHECK((ZipGet(bytes, at + 6, 2) & 0xFF) <= 45);
    KAVO_FUZZ_CHECK(member.method == 8 || (member.flags & 0x0008) == 0);
    KAVO_FUZZ_CHECK(member.size != 0 || member.crc == 0);
    const uint32_t mode = member.external_attributes >> 16;
    const bool folder = !member.name.empty() && member.name.back() == '/';
    KAVO_FUZZ_CHECK((mode & 0170000) == 0 || (mode & 0170000) == (folder ? 0040000u : 0100000u));
    KAVO_FUZZ_CHECK((mode & 07000) == 0);
    KAVO_FUZZ_CHECK(folder || (member.external_attributes & 0x10) == 0);
    const uint64_t name_length = ZipGet(bytes, at + 28, 2);
    const uint64_t extra_length = ZipGet(bytes, at + 30, 2);
    CheckKnownExtras(bytes.substr(at + 46 + name_length, extra_length));
    at += 46 + name_length + extra_length + ZipGet(bytes, at + 32, 2);

    const uint64_t local = member.header_offset;
    KAVO_FUZZ_CHECK((ZipGet(bytes, local + 4, 2) & 0xFF) <= 45);
    const uint64_t local_name_length = ZipGet(bytes, local + 26, 2);
    CheckKnownExtras(bytes.substr(local + 30 + local_name_length, ZipGet(bytes, local + 28, 2)));
  }
}

// A deflated member of an accepted archive: its compressed bytes are one
// deflate stream, inflated here with zlib alone, whose end marker is their
// last byte.
inline void CheckOneDeflateStream(std::string_view bytes, const ZipLayoutMember& member) {
  if (member.method != 8) return;
  z_stream stream{};
  KAVO_FUZZ_CHECK(inflateInit2(&stream, -MAX_WBITS) == Z_OK);
  std::string_view input = bytes.substr(member.data_offset, member.compressed_size);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  std::string output(64 * 1024, '\0');
  int rc;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    rc = inflate(&stream, Z_NO_FLUSH);
  } while (rc == Z_OK);
  const uInt left = stream.avail_in;
  inflateEnd(&stream);
  KAVO_FUZZ_CHECK(rc == Z_STREAM_END);
  KAVO_FUZZ_CHECK_EQ(left, 0u);
}

// A package archive a word accepted: it has one reading, walked front to
// back it gives the central directory's members, it has the header fields
// above, no name that one reader takes for another path (a backslash), and
// one deflate stream to each member (the walk that accepted it read every
// member whole).
inline void CheckAcceptedPackage(std::string_view bytes) {
  const ZipReader zip = ZipReader::OpenMemory(std::string(bytes), "accepted.kavo");
  std::optional<ZipLayout> layout;
  try {
    layout = zip.ReadLayout();
  } catch (const Exception& e) {
    std::fprintf(stderr, "an accepted package has no single reading: %s\n", e.what());
    std::abort();
  }
  CheckHeadersReadAlike(bytes, *layout);
  CheckStreamedAsCentral(bytes, zip);
  for (const ZipLayoutMember& member : layout->members) {
    KAVO_FUZZ_CHECK(member.name.find('\\') == std::string::npos);
    CheckOneDeflateStream(bytes, member);
  }
}

}  // namespace kavo::fuzz
