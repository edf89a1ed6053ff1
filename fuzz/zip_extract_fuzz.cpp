// An archive from outside, read from memory and extracted: no crash, its
// one reading (when it has one) tiles the archive and is libzip's, gives a
// streaming reader the central directory's members, names and bytes, with
// header fields every reader reads alike (zip_invariants.h) and one
// deflate stream to each member read whole, no
// file outside the destination, no link created, no temporary file left
// behind, and on success every file member where its name says. Extracted
// again as the Python unzip lays it out (flat or not): every path reported
// is a file (or folder) below the destination, and a failure removes the
// destination it created.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/zip_invariants.h"
#include "platform/zip.h"
#include "platform/zip_layout.h"

namespace {

// Members larger than this are not read or extracted: the declared sizes
// bound what libzip writes, and a small archive may declare a lot.
constexpr uint64_t kMaxTotalSize = 32 * 1024 * 1024;

const kavo::fuzz::ScratchDir& Scratch() {
  static const kavo::fuzz::ScratchDir scratch;
  return scratch;
}

// How the members are laid out: as their names say, or (as the Python
// unzip may) split at backslashes too, or each file straight into the
// destination.
struct Layout {
  bool flat = false;
  bool backslash_separates = false;
};

// The path of a member below the jail, as the extractor writes it.
std::string JailPath(const kavo::ZipEntry& entry, const Layout& layout = {}) {
  std::vector<std::string> parts = kavo::NameComponents(entry.name, layout.backslash_separates);
  if (layout.flat && !parts.empty()) parts.erase(parts.begin(), parts.end() - 1);
  std::string path = "dest";
  for (const std::string& part : parts) path += "/" + part;
  return path;
}

// Everything below `jail` must be `jail/dest` or below it; no link; and
// every file must be the file of a member: a temporary file of the
// extractor left behind is a file no member names (whatever its name: a
// member may be called ".kavo-extract-" too). Returns what is there, by
// path below the jail: true for a folder.
std::map<std::string, bool> CheckJail(const std::filesystem::path& jail, const std::vector<kavo::ZipEntry>& entries,
                                      const Layout& layout = {}) {
  std::set<std::string> member_files;
  for (const kavo::ZipEntry& entry : entries) {
    const bool folder = entry.IsDirectory() || (layout.backslash_separates && entry.name.ends_with('\\'));
    if (!folder) member_files.insert(JailPath(entry, layout));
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
    const std::vector<std::string> raw = zip->StoredNames();
    KAVO_FUZZ_CHECK(raw.size() == zip->Count());
  } catch (const kavo::Exception&) {
  }
  // An archive with one reading: its members tile the bytes before the
  // central directory, in order, and are the members libzip reads.
  const std::string_view bytes = kavo::fuzz::AsText(data, size);
  std::optional<kavo::ZipLayout> one_reading;
  try {
    const kavo::ZipLayout layout = zip->ReadLayout();
    KAVO_FUZZ_CHECK_EQ(layout.members.size(), entries.size());
    uint64_t expected = 0;
    for (size_t i = 0; i < layout.members.size(); ++i) {
      const kavo::ZipLayoutMember& member = layout.members[i];
      KAVO_FUZZ_CHECK_EQ(member.header_offset, expected);
      KAVO_FUZZ_CHECK(member.header_offset < member.data_offset && member.data_offset <= member.end_offset);
      KAVO_FUZZ_CHECK_EQ(member.size, entries[i].size);
      KAVO_FUZZ_CHECK(member.name.find('\0') == std::string::npos);
      expected = member.end_offset;
    }
    KAVO_FUZZ_CHECK_EQ(expected, layout.central_directory_offset);
    KAVO_FUZZ_CHECK(layout.central_directory_offset + layout.central_directory_size < size);
    kavo::fuzz::CheckHeadersReadAlike(bytes, layout);
    kavo::fuzz::CheckStreamedAsCentral(bytes, *zip);
    one_reading = layout;
  } catch (const kavo::Exception&) {
  }
  if (total > kMaxTotalSize) return 0;
  for (const kavo::ZipEntry& entry : entries) {
    try {
      const std::string content = zip->ReadEntryToString(entry.index);
      KAVO_FUZZ_CHECK(content.size() == entry.size);
      if (one_reading) kavo::fuzz::CheckOneDeflateStream(bytes, one_reading->members[entry.index]);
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

  // The layout of the Python unzip: names split at backslashes too, files
  // straight into the folder, and a failure that takes back what it made.
  std::filesystem::create_directories(jail);
  for (const bool flat : {false, true}) {
    std::vector<uint64_t> all(entries.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = entries[i].index;
    bool done = false;
    std::vector<std::string> paths;
    try {
      paths = kavo::SafeExtractMembers(*zip, all, dest.string(),
                                       {.flat = flat, .backslash_separates = true, .remove_created_on_failure = true});
      done = true;
    } catch (const kavo::Exception&) {
    }
    const std::map<std::string, bool> laid_out = CheckJail(jail, entries, {.flat = flat, .backslash_separates = true});
    // Looked up in the walk, not by path: a path may be longer than
    // PATH_MAX.
    for (const std::string& path : paths) {
      KAVO_FUZZ_CHECK(path.rfind(dest.string() + "/", 0) == 0);
      const auto it = laid_out.find(path.substr(jail.string().size() + 1));
      KAVO_FUZZ_CHECK(it != laid_out.end());
      KAVO_FUZZ_CHECK(!it->second || !flat);
    }
    // The call made the destination: a failure leaves nothing of it.
    if (!done) KAVO_FUZZ_CHECK(!std::filesystem::exists(dest));
    kavo::fuzz::ScratchDir::RemoveTree(dest.string());
  }
  kavo::fuzz::ScratchDir::RemoveTree(jail.string());
  return 0;
}
