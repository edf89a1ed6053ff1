// An archive from outside, read from memory and extracted: no crash, no
// file outside the destination, no link created, no temporary file left
// behind, and on success every file member where its name says. Extracted
// again as the Python unzip lays it out (flat or not): every path reported
// is a file (or folder) below the destination, and a failure removes the
// destination it created.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

// Everything below `jail` must be `jail/dest` or below it; no link, no
// temporary file of the extractor.
void CheckJail(const std::filesystem::path& jail) {
  kavo::fuzz::CheckNoLinks(jail, [&](const std::filesystem::directory_entry& entry) {
    const std::filesystem::path& p = entry.path();
    const std::string rel = p.lexically_relative(jail).string();
    KAVO_FUZZ_CHECK(rel == "dest" || rel.rfind("dest/", 0) == 0);
    KAVO_FUZZ_CHECK(p.filename().string().rfind(".kavo-extract-", 0) != 0);
  });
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
  CheckJail(jail);
  if (extracted) {
    for (const kavo::ZipEntry& entry : entries) {
      struct stat st {};
      const std::string target = (dest / entry.name).lexically_normal().string();
      KAVO_FUZZ_CHECK(::lstat(target.c_str(), &st) == 0);
      KAVO_FUZZ_CHECK(entry.IsDirectory() ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    }
  }
  kavo::fuzz::ScratchDir::RemoveTree(jail.string());

  // The layout of the Python unzip: names split at backslashes too, files
  // straight into the folder, and a failure that takes back what it made.
  std::filesystem::create_directories(jail);
  for (const bool flat : {false, true}) {
    std::vector<uint64_t> all(entries.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = entries[i].index;
    bool done = false;
    try {
      const std::vector<std::string> paths = kavo::SafeExtractMembers(
          *zip, all, dest.string(), {.flat = flat, .backslash_separates = true, .remove_created_on_failure = true});
      done = true;
      for (const std::string& path : paths) {
        struct stat st {};
        KAVO_FUZZ_CHECK(path.rfind(dest.string() + "/", 0) == 0);
        KAVO_FUZZ_CHECK(::lstat(path.c_str(), &st) == 0);
        KAVO_FUZZ_CHECK(S_ISREG(st.st_mode) || (!flat && S_ISDIR(st.st_mode)));
      }
    } catch (const kavo::Exception&) {
    }
    CheckJail(jail);
    // The call made the destination: a failure leaves nothing of it.
    if (!done) KAVO_FUZZ_CHECK(!std::filesystem::exists(dest));
    kavo::fuzz::ScratchDir::RemoveTree(dest.string());
  }
  kavo::fuzz::ScratchDir::RemoveTree(jail.string());
  return 0;
}
