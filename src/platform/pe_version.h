#pragma once
// Version information of Windows executables (PE files: installers, the
// Windows builds of the agent). Linux executables carry none; the running
// tool knows its own version from platform/build_info.h.
//
// Files come from anywhere, so every offset and length read from them is
// checked: a damaged or hostile file gives "no version information", never
// a crash or an exception.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavo {

struct PeVersionInfo {
  // Major, minor, build, revision of the fixed part, when present.
  std::optional<std::array<uint16_t, 4>> file_version;
  std::optional<std::array<uint16_t, 4>> product_version;
  // Name and value of each version string ("FileVersion", "ProductName",
  // "CompanyName", ...) of the first string table, in stored order, UTF-8.
  std::vector<std::pair<std::string, std::string>> strings;
  // The COFF header's machine (0x14c x86, 0x8664 x64, 0xaa64 arm64, ...)
  // and whether the optional header is PE32+ (a 64-bit image).
  uint16_t machine = 0;
  bool pe32_plus = false;

  // The value stored under `name`, as stored; empty when absent.
  std::string String(std::string_view name) const;
};

// The version resource of the PE file at `path`; nullopt when the file
// cannot be read, is no PE file or has no version resource.
std::optional<PeVersionInfo> ReadPeVersionInfo(const std::string& path);
// The same for a PE image held in memory.
std::optional<PeVersionInfo> ParsePeVersionInfo(std::string_view image);

}  // namespace kavo
