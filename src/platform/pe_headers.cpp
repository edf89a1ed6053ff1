/*
 * Parses PE headers through a reader callback, so the same code serves an image in memory and an
 * open file. The parser follows the chain DOS header, COFF header, optional header, section table,
 * each located by the one before, and gives up at the first read that fails. Readers check the
 * range before they copy, so the parser indexes only buffers already filled to the length it asked
 * for.
 */
#include "platform/pe_headers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavo {

namespace {

// Sanity limits far above anything a real file needs.
constexpr uint32_t kMaxSections = 1024;
constexpr uint32_t kMaxOptionalHeader = 4096;

}  // namespace

// Each byte goes through uint8_t first, or one above 0x7F would be sign-extended and spoil the
// upper bits. The bytes 0b 02 give 0x020b.
uint16_t PeGet16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

uint32_t PeGet32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(PeGet16(b, at)) | (static_cast<uint32_t>(PeGet16(b, at + 2)) << 16);
}

// Overwrites four bytes that must already be in `b`; it does not grow the string.
void PePut32(std::string& b, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::optional<PeHeaders> ReadPeHeaders(const PeReadAt& read_at) {
  std::string dos;
  if (!read_at(0, 64, dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  // The field at 0x3C of the DOS header holds the offset of the PE signature.
  const uint64_t pe_offset = PeGet32(dos, 0x3C);
  std::string coff;
  // 24 bytes are the 4-byte signature and the 20-byte COFF header. The explicit length keeps the
  // two zero bytes in the comparison.
  if (!read_at(pe_offset, 24, coff) || coff.compare(0, 4, std::string("PE\0\0", 4)) != 0) return std::nullopt;
  PeHeaders headers;
  headers.machine = PeGet16(coff, 4);
  const uint32_t section_count = PeGet16(coff, 6);
  const uint32_t optional_size = PeGet16(coff, 20);
  // At least two bytes are needed for the magic number that the switch reads.
  if (section_count > kMaxSections || optional_size > kMaxOptionalHeader || optional_size < 2) return std::nullopt;
  const uint64_t optional_offset = pe_offset + 24;
  std::string optional;
  if (!read_at(optional_offset, optional_size, optional)) return std::nullopt;
  size_t count_at, directories_at;
  switch (PeGet16(optional, 0)) {
    case 0x10b:  // PE32
      count_at = 92;
      directories_at = 96;
      break;
    case 0x20b:  // PE32+
      headers.pe32_plus = true;
      count_at = 108;
      directories_at = 112;
      break;
    default:
      return std::nullopt;
  }
  // The checksum sits at the same place in both forms.
  constexpr size_t kChecksumAt = 64;
  // The directory count lies in the four bytes before the table, so this check covers reading it
  // too.
  if (optional.size() < directories_at) return std::nullopt;
  headers.checksum_offset = optional_offset + kChecksumAt;
  headers.directories_offset = optional_offset + directories_at;
  const size_t room = (optional.size() - directories_at) / 8;
  // The declared count is cut to what fits: a PE32 header of 224 bytes has room for (224 - 96) / 8
  // = 16 entries.
  const size_t count = std::min<size_t>(PeGet32(optional, count_at), room);
  for (size_t i = 0; i < count; ++i)
    headers.directories.push_back(
        {PeGet32(optional, directories_at + i * 8), PeGet32(optional, directories_at + i * 8 + 4)});

  const uint64_t sections_offset = optional_offset + optional_size;
  std::string table;
  // Each section entry takes 40 bytes, so the cap on sections keeps this read to 40960 bytes.
  if (!read_at(sections_offset, static_cast<size_t>(section_count) * 40, table)) return std::nullopt;
  for (uint32_t i = 0; i < section_count; ++i)
    headers.sections.push_back(
        {PeGet32(table, i * 40 + 12), PeGet32(table, i * 40 + 16), PeGet32(table, i * 40 + 20)});
  headers.headers_end = sections_offset + table.size();
  return headers;
}

PeReadAt PeMemoryReader(std::string_view image) {
  return [image](uint64_t offset, size_t length, std::string& out) {
    // Subtracting after the first test avoids offset + length, which could wrap around.
    if (offset > image.size() || length > image.size() - offset) return false;
    out.assign(image.substr(static_cast<size_t>(offset), length));
    return true;
  };
}

PeFile PeFile::Open(const std::string& path) {
  struct stat st {};
  PeFile file;
  file.fd_ = OpenRegularFile(path, &st);
  file.size_ = static_cast<uint64_t>(st.st_size);
  file.mode_ = st.st_mode;
  file.device_ = st.st_dev;
  file.inode_ = st.st_ino;
  return file;
}

PeReadAt PeFile::Reader() const {
  // Only the descriptor's number is captured, not its ownership. The size is the one recorded at
  // opening, so bytes appended later are out of reach.
  return [fd = fd_.get(), size = size_](uint64_t offset, size_t length, std::string& out) {
    if (offset > size || length > size - offset) return false;
    out.resize(length);
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 means the file was cut short after it was opened; that counts as a failed
      // read.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
}

}  // namespace kavo
