#pragma once
// What an archive with one reading holds, checked by the zip and package
// targets from the archive's own bytes, apart from the code that accepted
// it: every
// member a regular file (or a folder entry by its name), flags and
// "version needed to extract" every reader reads alike, extra fields of
// the known kinds only, no descriptor signature in the data of a stored
// member with a data descriptor, and (once a member was read whole) one
// deflate stream whose end marker ends the member's bytes.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/zip.h"
#include "platform/zip_layout.h"

namespace kavo::fuzz {

inline uint32_t ZipGet(std::string_view bytes, uint64_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Zip64 values, a Unicode path and times: what no reader acts on in a way
// of its own.
inline void CheckKnownExtras(std::string_view extra) {
  constexpr std::array<uint32_t, 4> kKnown = {0x0001, 0x000a, 0x5455, 0x7075};
  for (size_t at = 0; at + 4 <= extra.size(); at += 4 + ZipGet(extra, at + 2, 2)) {
    const uint32_t id = ZipGet(extra, at, 2);
    KAVO_FUZZ_CHECK(id == kKnown[0] || id == kKnown[1] || id == kKnown[2] || id == kKnown[3]);
  }
}

// The header fields of every member of `layout`, the layout ReadLayout
// accepted for `bytes`.
inline void CheckHeadersReadAlike(std::string_view bytes, const ZipLayout& layout) {
  uint64_t at = layout.central_directory_offset;
  for (const ZipLayoutMember& member : layout.members) {
    KAVO_FUZZ_CHECK_EQ(ZipGet(bytes, at, 4), 0x02014b50u);
    KAVO_FUZZ_CHECK((member.flags & ~0x080Eu) == 0);
    KAVO_FUZZ_CHECK(ZipGet(bytes, at + 6, 2) <= 63);
    const uint32_t mode = member.external_attributes >> 16;
    const bool folder = !member.name.empty() && member.name.back() == '/';
    KAVO_FUZZ_CHECK((mode & 0170000) == 0 || (mode & 0170000) == (folder ? 0040000u : 0100000u));
    KAVO_FUZZ_CHECK((mode & 07000) == 0);
    KAVO_FUZZ_CHECK(folder || (member.external_attributes & 0x10) == 0);
    const uint64_t name_length = ZipGet(bytes, at + 28, 2);
    const uint64_t extra_length = ZipGet(bytes, at + 30, 2);
    CheckKnownExtras(bytes.substr(at + 46 + name_length, extra_length));
    at += 46 + name_length + extra_length + ZipGet(bytes, at + 32, 2);

    // A streaming reader ends a stored member with a data descriptor at
    // the first descriptor signature in its data.
    if (member.method == 0 && (member.flags & 0x0008))
      KAVO_FUZZ_CHECK(bytes.substr(member.data_offset, member.compressed_size).find(std::string_view("PK\x07\x08", 4)) ==
                      std::string_view::npos);

    const uint64_t local = member.header_offset;
    KAVO_FUZZ_CHECK(ZipGet(bytes, local + 4, 2) <= 63);
    const uint64_t local_name_length = ZipGet(bytes, local + 26, 2);
    CheckKnownExtras(bytes.substr(local + 30 + local_name_length, ZipGet(bytes, local + 28, 2)));
  }
}

// A deflated member that was read whole: its compressed bytes are one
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

// A package archive a word accepted: it has one reading, with the header
// fields above, no name that one reader takes for another path (a
// backslash), and, when every member was read whole (`read_whole`), one
// deflate stream to each.
inline void CheckAcceptedPackage(std::string_view bytes, bool read_whole) {
  const ZipReader zip = ZipReader::OpenMemory(std::string(bytes), "accepted.kavo");
  std::optional<ZipLayout> layout;
  try {
    layout = zip.ReadLayout();
  } catch (const Exception& e) {
    std::fprintf(stderr, "an accepted package has no single reading: %s\n", e.what());
    std::abort();
  }
  CheckHeadersReadAlike(bytes, *layout);
  for (const ZipLayoutMember& member : layout->members) {
    KAVO_FUZZ_CHECK(member.name.find('\\') == std::string::npos);
    if (read_whole) CheckOneDeflateStream(bytes, member);
  }
}

}  // namespace kavo::fuzz
