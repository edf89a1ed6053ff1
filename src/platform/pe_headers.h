#pragma once
// The headers of Windows executables (PE files), shared by the version
// reader (pe_version.h) and the data stuffed into signatures (pe_stuff.h).
//
// Files come from anywhere: every offset and length is read through a
// bounded reader that refuses what lies outside the file, and the counts
// the headers give are capped far above what a real file needs.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"

namespace kavo {

// Reads `length` bytes at `offset` into `out`; false when they are not all
// there.
using PeReadAt = std::function<bool(uint64_t offset, size_t length, std::string& out)>;

// Little-endian fields of a buffer; the caller has checked the bounds.
uint16_t PeGet16(std::string_view b, size_t at);
uint32_t PeGet32(std::string_view b, size_t at);
void PePut32(std::string& b, size_t at, uint32_t value);

struct PeSection {
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
};

struct PeDataDirectory {
  // An address in memory (RVA), except for the certificate table, whose
  // address is a file offset.
  uint32_t address = 0;
  uint32_t size = 0;
};

inline constexpr size_t kPeResourceDirectory = 2;
inline constexpr size_t kPeCertificateDirectory = 4;

struct PeHeaders {
  // The COFF header's machine (0x14c x86, 0x8664 x64, 0xaa64 arm64, ...)
  // and whether the optional header is PE32+ (a 64-bit image).
  uint16_t machine = 0;
  bool pe32_plus = false;
  // File offsets of the optional header's checksum and of the data
  // directory table.
  uint64_t checksum_offset = 0;
  uint64_t directories_offset = 0;
  // The data directories the optional header holds (at most as many as
  // it has room for).
  std::vector<PeDataDirectory> directories;
  std::vector<PeSection> sections;
  // File offset just after the section table.
  uint64_t headers_end = 0;

  // Directory `index`; {0, 0} when the header has no such entry.
  PeDataDirectory Directory(size_t index) const {
    return index < directories.size() ? directories[index] : PeDataDirectory{};
  }
  // File offset of the size field of directory `index` (which exists).
  uint64_t DirectorySizeOffset(size_t index) const { return directories_offset + index * 8 + 4; }
};

// The headers of the image `read_at` reads; nullopt when it is no PE file
// (no "MZ", no "PE\0\0", an unknown optional header) or its headers lie
// outside it.
std::optional<PeHeaders> ReadPeHeaders(const PeReadAt& read_at);

// A reader over an image held in memory (which must outlive it).
PeReadAt PeMemoryReader(std::string_view image);

// A file opened for reading as a PE file: a regular file (links
// followed), never waiting on a FIFO put in its place.
class PeFile {
 public:
  // Throws EFOpenError naming `path` when it cannot be opened or is no
  // regular file.
  static PeFile Open(const std::string& path);

  int fd() const { return fd_.get(); }
  uint64_t size() const { return size_; }
  mode_t mode() const { return mode_; }
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }
  // A reader of this file; it must not outlive the object.
  PeReadAt Reader() const;

 private:
  PeFile() = default;
  UniqueFd fd_;
  uint64_t size_ = 0;
  mode_t mode_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace kavo
