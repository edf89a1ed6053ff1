// An archive from outside, read from memory and extracted: no crash, no
// file outside the destination, no link created, no temporary file left
// behind, and on success every file member where its name says.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "fuzz/fuzz_support.h"
#include "platform/zip.h"

namespace {

// Members larger than this are not read or extracted: the declared sizes
// bound what libzip writes, and a small archive may declare a lot.
constexpr uint64_t kMaxTotalSize = 32 * 1024 * 1024;

const kavo::fuzz::ScratchDir& Scratch() {
  static const kavo::fuzz::ScratchDir scratch;
  return scratch;
}

// The path of a member below the jail, as the extractor writes it.
std::string JailPath(const kavo::ZipEntry& entry) {
  std::string path = "dest";
  for (const std::string& part : kavo::NameComponents(entry.name)) path += "/" + part;
  return path;
}

// Everything below `jail` must be `jail/dest` or below it; no link; and
// every file must be the file of a member: a temporary file of the
// extractor left behind is a file no member names (whatever its name: a
// member may be called ".kavo-extract-" too). Returns what is there, by
// path below the jail: true for a folder.
std::map<std::string, bool> CheckJail(const std::filesystem::path& jail, const std::vector<kavo::ZipEntry>& entries) {
  std::set<std::string> member_files;
  for (const kavo::ZipEntry& entry : entries) {
    if (!entry.IsDirectory()) member_files.insert(JailPath(entry));
  }
  std::map<std::string, bool> found;
  kavo::fuzz::CheckNoLinks(jail.string(), [&](int, const std::string&, const std::string& relative, bool is_folder) {
    KAVO_FUZZ_CHECK(relative == "dest" || relative.rfind("dest/", 0) == 0);
    if (!is_folder) KAVO_FUZZ_CHECK(member_files.count(relative) == 1);
    found[relative] = is_folder;
  });
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<kavo::ZipReader> zip;
  try {
    zip.emplace(kavo::ZipReader::OpenMemory(std::string(kavo::fuzz::AsText(data, size)), "fuzz.zip"));
  } catch (const kavo::Exception&) {
    return 0;
  }

  std::vector<kavo::ZipEntry> entries;
  try {
    entries = zip->Entries();
  } catch (const kavo::Exception&) {
  }
  uint64_t total = 0;
  for (const kavo::ZipEntry& entry : entries) {
    total += std::min<uint64_t>(entry.size, kMaxTotalSize + 1);
    // Find gives the first member of exactly that name.
    const std::optional<uint64_t> found = zip->Find(entry.name);
    KAVO_FUZZ_CHECK(found.has_value());
    KAVO_FUZZ_CHECK(zip->Entry(*found).name == entry.name);
    KAVO_FUZZ_CHECK(*found <= entry.index);
  }
  try {
    const std::vector<std::string> raw = zip->RawNames();
    KAVO_FUZZ_CHECK(raw.size() == zip->Count());
  } catch (const kavo::Exception&) {
  }
  if (total > kMaxTotalSize) return 0;
  for (const kavo::ZipEntry& entry : entries) {
    try {
      const std::string content = zip->ReadEntryToString(entry.index);
      KAVO_FUZZ_CHECK(content.size() == entry.size);
    } catch (const kavo::Exception&) {
    }
  }

  const std::filesystem::path jail = std::filesystem::path(Scratch().path()) / "jail";
  const std::filesystem::path dest = jail / "dest";
  std::filesystem::create_directories(jail);
  bool extracted = false;
  try {
    kavo::SafeExtract(*zip, dest.string());
    extracted = true;
  } catch (const kavo::Exception&) {
  }
  const std::map<std::string, bool> found = CheckJail(jail, entries);
  if (extracted) {
    for (const kavo::ZipEntry& entry : entries) {
      const auto it = found.find(JailPath(entry));
      KAVO_FUZZ_CHECK(it != found.end());
      KAVO_FUZZ_CHECK(it->second == entry.IsDirectory());
    }
  }
  kavo::fuzz::ScratchDir::RemoveTree(jail.string());
  return 0;
}
