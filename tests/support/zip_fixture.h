#pragma once
// Builds zip archives for tests with libzip, hostile ones included: any
// member name is stored as given ("../x", "/etc/x"), and a member can carry
// Unix attributes that mark it as a symbolic link.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kavo::testing {

struct ZipFixtureEntry {
  std::string name;            // a name ending with "/" is a folder entry
  std::string content;         // for a link: the link's target
  // S_IFLNK | 0777 makes a link member; 0 is what our writer gives a file
  // (0100644) or a folder (040755).
  mode_t unix_mode = 0;
  bool store = false;          // stored without compression
};

// Writes an archive holding `entries` in this order to `path`.
void WriteZipFixture(const std::string& path, const std::vector<ZipFixtureEntry>& entries);

// The bytes of such an archive.
std::string ZipFixtureBytes(const std::vector<ZipFixtureEntry>& entries);

// Replaces every occurrence of `from` by `to` (same length) in `data`, to
// store names libzip would not write, such as one holding a NUL byte.
void PatchBytes(std::string& data, const std::string& from, const std::string& to);

// Makes the local and central headers of `member` in the archive `zip`
// declare `size` uncompressed bytes, whatever the member really holds.
void SetDeclaredSize(std::string& zip, const std::string& member, uint32_t size);

// The compression method of each member as `zipinfo -v` reports it
// ("none (stored)", "deflated"), by member name ("" when zipinfo shows
// none). Throws std::runtime_error when zipinfo fails.
std::map<std::string, std::string> ZipinfoMethods(const std::string& archive);

}  // namespace kavo::testing
