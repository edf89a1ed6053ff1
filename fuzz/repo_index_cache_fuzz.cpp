// The binary form of a repository index, written from an index text and
// read back. The parsed store holds the records the document parser
// gives. Undamaged, every record comes back as the parsed store holds
// it, and the order and build groups it keeps agree with the entry
// comparisons of the records the repository keeps. With bytes changed and
// every checksum made to fit again (as a writer that means harm would do),
// the file is refused or its reads raise ERepoIndexCacheCorrupt: never a
// crash, never a read outside it. Its verdict keys come back as written,
// and from a damaged file sorted or not at all.
//
// Input: the index text, then "\n@@\n" and the changes, five bytes each:
// where (little-endian, within the file) and a byte to flip the bits of.

#include <libdeflate.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/packages_index.h"
#include "base/packages_index_store.h"
#include "clients/package_selection.h"
#include "clients/repo_index_cache.h"
#include "fuzz/fuzz_support.h"

namespace {

using kavo::ERepoIndexCacheCorrupt;
using kavo::MappedPackagesIndex;

using Header = MappedPackagesIndex::Header;

uint32_t Crc(const void* data, size_t size) { return static_cast<uint32_t>(libdeflate_crc32(0, data, size)); }

Header HeaderOf(const std::string& file) {
  Header header{};
  std::memcpy(&header, file.data(), std::min(file.size(), sizeof(Header)));
  return header;
}

// Every checksum made to fit the bytes, as far as the header's sections
// still lie in the file.
void Reseal(std::string& file) {
  if (file.size() < sizeof(Header)) return;
  Header header = HeaderOf(file);
  const uint64_t body = (sizeof(Header) + 7) & ~uint64_t{7};
  const uint64_t chunk = header.chunk_size;
  if (chunk > 0 && header.chunk_sums >= body && header.chunk_sums <= file.size() &&
      header.chunk_count <= (file.size() - header.chunk_sums) / 4) {
    for (uint64_t c = 0; c < header.chunk_count; ++c) {
      if (c > (header.chunk_sums - body) / chunk) break;
      const uint64_t start = body + c * chunk;
      if (start >= header.chunk_sums) break;
      const uint32_t sum = Crc(file.data() + start, std::min(start + chunk, header.chunk_sums) - start);
      std::memcpy(file.data() + header.chunk_sums + c * 4, &sum, 4);
    }
    header.sums_crc = Crc(file.data() + header.chunk_sums, header.chunk_count * 4);
  }
  header.header_crc = Crc(&header, offsetof(Header, header_crc));
  std::memcpy(file.data(), &header, sizeof(Header));
}

// Reads everything a command may read of a mapped file.
void ReadAll(const MappedPackagesIndex& index) {
  for (uint32_t record = 0; record < index.size() && record < 128; ++record) {
    try {
      index.CheckRecord(record);
      index.RecordToJson(record);
      for (size_t slot = 0; slot < kavo::kHotKeys.size(); ++slot) index.Hot(record, slot);
      index.Text(record, "description");
      index.Keywords(record);
      index.Rank(record);
      index.Group(record);
      index.RecordsNamed(index.Hot(record, 1));
    } catch (const ERepoIndexCacheCorrupt&) {
    }
  }
  try {
    index.ForEachFoldedPiece([&](std::string_view texts, size_t offset) {
      for (size_t at = 0; at < texts.size(); at = texts.find('\0', at) + 1) {
        index.RecordAtKeywordOffset(offset + at);
        if (texts.find('\0', at) == std::string_view::npos) break;
      }
    });
  } catch (const ERepoIndexCacheCorrupt&) {
  }
}

// The entry order and the build groups the file keeps are those of the
// comparisons of the parsed entries.
void CheckOrder(const MappedPackagesIndex& index, const std::vector<kavo::Json>& entries) {
  const auto n = static_cast<uint32_t>(std::min<size_t>(entries.size(), 48));
  for (uint32_t a = 0; a < n; ++a) {
    const std::vector<uint32_t> named = index.RecordsNamed(entries[a].value("package", ""));
    KAVO_FUZZ_CHECK(std::find(named.begin(), named.end(), a) != named.end());
    for (uint32_t b = 0; b < n; ++b) {
      const int c = kavo::CompareEntries(entries[a], entries[b]);
      KAVO_FUZZ_CHECK_EQ(c > 0, index.Rank(a) < index.Rank(b));
      KAVO_FUZZ_CHECK_EQ(c == 0, index.Rank(a) == index.Rank(b));
      KAVO_FUZZ_CHECK_EQ(kavo::ComparePackageKeys(entries[a], entries[b]) == 0, index.Group(a) == index.Group(b));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::vector<std::string_view> parts = kavo::fuzz::SplitInput(kavo::fuzz::AsText(data, size), "\n@@\n", 2);
  static const kavo::fuzz::ScratchDir scratch;
  const std::string path = scratch.path() + "/index";
  kavo::PackagesIndexStore store;
  store.Load(std::string(parts[0]), kavo::PackagesIndexForm::kDocument, "repo", "https://repo.example/kavo", "fr");
  // The store's records are the document parser's.
  const kavo::Json parsed = kavo::ParsePackagesIndexDV(parts[0], "repo", "https://repo.example/kavo", "fr");
  KAVO_FUZZ_CHECK_EQ(parsed.size(), store.size());
  for (uint32_t i = 0; i < store.size(); ++i) KAVO_FUZZ_CHECK(store.RecordToJson(i) == parsed[i]);
  // Every third record left out, as the signer checks may; every version
  // is kept, whatever it is.
  std::vector<uint32_t> kept;
  std::vector<kavo::Json> entries;
  for (uint32_t i = 0; i < store.size(); ++i) {
    if (i % 3 == 2) continue;
    kept.push_back(i);
    entries.push_back(store.RecordToJson(i));
  }
  kavo::RepoIndexCacheKey key;
  key.zip_sha256 = std::string(64, 'a');
  key.anchors = {"anchor"};
  key.settings = "name=repo\n";
  // A file left by the last input would be taken as made for this key.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  // A verdict key per kept record, two of them alike.
  std::vector<kavo::RecordVerdictKey> verdicts;
  for (const uint32_t i : kept) {
    kavo::RecordVerdictKey verdict{};
    verdict[0] = static_cast<uint8_t>(i % 7);
    verdict[1] = static_cast<uint8_t>(i >> 16);
    verdict[2] = static_cast<uint8_t>(i >> 8);
    verdict[3] = static_cast<uint8_t>(i);
    verdicts.push_back(verdict);
  }
  if (!verdicts.empty()) verdicts.push_back(verdicts.front());
  try {
    MappedPackagesIndex::Write(path, store, kept, key, INT64_MAX, verdicts);
  } catch (const kavo::Exception&) {
    return 0;  // too large for the binary form
  }
  std::string file = kavo::ReadWholeFile(path, kavo::kIndexFile);
  {
    const auto index = MappedPackagesIndex::Open(path, key, time(nullptr));
    KAVO_FUZZ_CHECK(index != nullptr);
    KAVO_FUZZ_CHECK_EQ(index->size(), kept.size());
    // Compared as values, members in order: the texts need not be UTF-8.
    for (uint32_t i = 0; i < index->size(); ++i) KAVO_FUZZ_CHECK(index->RecordToJson(i) == entries[i]);
    CheckOrder(*index, entries);
  }
  std::sort(verdicts.begin(), verdicts.end());
  verdicts.erase(std::unique(verdicts.begin(), verdicts.end()), verdicts.end());
  KAVO_FUZZ_CHECK(MappedPackagesIndex::ReadVerdicts(path) == verdicts);
  if (parts[1].size() < 5) return 0;
  for (size_t at = 0; at + 5 <= parts[1].size() && at < 16 * 5; at += 5) {
    uint32_t where;
    std::memcpy(&where, parts[1].data() + at, 4);
    const auto flip = static_cast<uint8_t>(parts[1][at + 4]);
    const uint64_t offset = where % file.size();
    file[offset] = static_cast<char>(static_cast<uint8_t>(file[offset]) ^ (flip ? flip : 1));
  }
  Reseal(file);
  kavo::fuzz::WriteScratchFile(path, file);
  if (const auto index = MappedPackagesIndex::Open(path, key, time(nullptr))) ReadAll(*index);
  // Damaged verdict keys come back sorted (a binary search of them stays
  // sound) or not at all.
  const std::vector<kavo::RecordVerdictKey> damaged = MappedPackagesIndex::ReadVerdicts(path);
  KAVO_FUZZ_CHECK(std::adjacent_find(damaged.begin(), damaged.end(), std::greater_equal<>()) == damaged.end());
  return 0;
}
