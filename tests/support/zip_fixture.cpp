/*
 * Builds zip archives for tests, alters their raw bytes and reads back how members were
 * compressed. Archives are written with libzip, then can be loaded as a string and patched in
 * place, where equal lengths keep the offsets stored in the archive valid. Compression methods
 * come from the text output of the zipinfo tool, not from libzip.
 */
#include "support/zip_fixture.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace kavo::testing {

void WriteZipFixture(const std::string& path, const std::vector<ZipFixtureEntry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) throw std::runtime_error("zip_open failed for " + path);
  // Builds the exception but leaves the throw to the call site. The reason is copied before
  // zip_discard frees the archive that holds it.
  auto fail = [&](const std::string& what) {
    std::string why = zip_strerror(archive);
    zip_discard(archive);
    return std::runtime_error(what + ": " + why);
  };
  for (const ZipFixtureEntry& entry : entries) {
    zip_int64_t index;
    const bool folder = !entry.name.empty() && entry.name.back() == '/';
    const mode_t mode = entry.unix_mode != 0 ? entry.unix_mode : folder ? 040755 : 0100644;
    if (folder) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves the buffer with the caller, and libzip reads it in zip_close,
      // so entries must stay unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      if (!source) throw fail("zip_source_buffer");
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // A successful zip_file_add takes over the source; after a failure it is still ours to free.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw fail("adding " + entry.name);
    if (entry.store &&
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0)
      throw fail("compression of " + entry.name);
    // The Unix mode sits in the upper 16 bits: 0100644 is 0x81A4, stored as 0x81A40000.
    if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(mode) << 16) != 0)
      throw fail("attributes of " + entry.name);
  }
  if (zip_close(archive) != 0) throw fail("zip_close " + path);
}

std::string ZipFixtureBytes(const std::vector<ZipFixtureEntry>& entries) {
  std::string path =
      (std::filesystem::temp_directory_path() / ("kavo-zip-fixture-" + std::to_string(::getpid()) + ".zip"))
          .string();
  WriteZipFixture(path, entries);
  std::string bytes = ReadFile(path);
  std::filesystem::remove(path);
  return bytes;
}

void PatchBytes(std::string& data, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) throw std::invalid_argument("PatchBytes needs texts of equal length");
  // The search goes on behind the replacement, so text just written is not matched again.
  for (size_t at = data.find(from); at != std::string::npos; at = data.find(from, at + to.size()))
    data.replace(at, from.size(), to);
}

namespace {

// Writes `value` little-endian at `at`, as zip headers store numbers.
void Put32(std::string& data, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The casts stop bytes above 0x7F from being sign-extended: 0x80 0x01 gives 0x0180, or 384.
uint16_t Get16(const std::string& data, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(data[at]) | (static_cast<unsigned char>(data[at + 1]) << 8));
}

// Every header with `signature` naming `member` (its name length at
// `name_length_at`, its name at `name_at`) gets `size` at `size_at`.
void PatchHeaders(std::string& zip, const std::string& signature, size_t name_length_at, size_t name_at,
                  size_t size_at, const std::string& member, uint32_t size) {
  for (size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + signature.size())) {
    // The fields read and written lie before the name, so this one check covers them too.
    if (at + name_at + member.size() > zip.size()) continue;
    if (Get16(zip, at + name_length_at) == member.size() && zip.compare(at + name_at, member.size(), member) == 0)
      Put32(zip, at + size_at, size);
  }
}

}  // namespace

// Both headers are changed while data and checksum stay, so the archive declares a size its
// content need not have.
void SetDeclaredSize(std::string& zip, const std::string& member, uint32_t size) {
  // The uncompressed size: offset 22 of the local header, 24 of the central.
  PatchHeaders(zip, std::string("PK\x03\x04", 4), 26, 30, 22, member, size);
  PatchHeaders(zip, std::string("PK\x01\x02", 4), 28, 46, 24, member, size);
}

std::map<std::string, std::string> ZipinfoMethods(const std::string& archive) {
  std::string output;
  if (RunCommand("zipinfo -v '" + archive + "'", &output) != 0)
    throw std::runtime_error("zipinfo failed: " + output);
  std::map<std::string, std::string> methods;
  std::string current;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Central directory entry #", 0) == 0) {
      std::getline(lines, line);  // dashes
      std::getline(lines, line);  // blank
      std::getline(lines, line);  // "  name"
      current = line.substr(line.find_first_not_of(' '));
      // Creates the entry now, so a member without a method line still appears, with an empty
      // text.
      methods[current];
    }
    const std::string key = "compression method:";
    const size_t at = line.find(key);
    if (at != std::string::npos && !current.empty())
      methods[current] = line.substr(line.find_first_not_of(' ', at + key.size()));
  }
  return methods;
}

}  // namespace kavo::testing
