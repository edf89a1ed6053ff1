#include "clients/repo_index_cache.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/packages_index_store.h"
#include "clients/package_selection.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Every kind of member the parser gives: one-line and continued texts,
// integers, a size that is no integer (left out), a key given twice, a
// comment, UTF-8, an empty value, a member name of 254 bytes, added
// members (with a localized description and without one), and a member
// named like a search column but absent from some records.
const std::string kIndex =
    "package: tool\nversion: 1.0-3\npackage_uuid: u-1\nname: Tool\n"
    "description: Handy pocket knife\n second line\n third\n"
    "description_fr: Couteau de poche\nsize: 1234\ninstalled_size: 99999999999\n"
    "architecture: x64\nmaturity: BETA\nlocale: fr\ntarget_os: debian(>=11)\nmin_os_version: 11\n"
    "max_os_version: 13\ndepends: a,b\nfilename: tool_1.0-3_x64.kavo\nmd5sum: 00ff\n"
    "signature_date: 2026-01-02T03:04:05\nsigner_fingerprint: abcd\nsection: base\n\n"
    "# a comment between records\n"
    "package: editor\nversion: 3\nversion: 4\nsize: large\nname: Éditeur ☃\nempty:\n" +
    std::string(254, 'k') + ": long key\n\n"
    "package: third\ndescription: D\n\n"
    "package: dropped\n\n";

// Records of 16 KB each: the file spans several chunks.
std::string Fillers() {
  std::string text;
  for (int i = 0; i < 8; ++i) text += "package: filler" + std::to_string(i) + "\ndescription: " + std::string(16000, 'x') + "\n\n";
  return text;
}

// Records of about 10 KB, each with its own description: the search
// texts span many chunks, apart from the record table's.
void LoadBig(PackagesIndexStore& big, int count = 150) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "package: Big" + std::to_string(i) + "\ndescription: " + std::string(10000 + i, 'A' + i % 26) + "\n\n";
  }
  big.Load(text, PackagesIndexForm::kDocument, "repo", "https://r.example/kavo", "fr");
}

MappedPackagesIndex::Header HeaderOf(const std::string& file) {
  MappedPackagesIndex::Header header{};
  std::memcpy(&header, file.data(), std::min(file.size(), sizeof(header)));
  return header;
}

MappedPackagesIndex::Record RecordOf(const std::string& file, uint64_t record) {
  MappedPackagesIndex::Record r{};
  std::memcpy(&r, file.data() + HeaderOf(file).records + record * sizeof(r), sizeof(r));
  return r;
}

class MappedIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.Load(kIndex + Fillers(), PackagesIndexForm::kDocument, "repo", "https://r.example/kavo", "fr");
    ASSERT_EQ(store_.size(), 12u);
    for (uint32_t i = 0; i < store_.size(); ++i) {
      if (i != 3) kept_.push_back(i);  // "dropped" was not kept
    }
    key_.zip_sha256 = std::string(64, 'a');
    key_.anchors = {"f1", "f2"};
    key_.settings = "name=repo\n";
  }

  std::shared_ptr<const MappedPackagesIndex> Build(int64_t valid_until = INT64_MAX) {
    EXPECT_TRUE(MappedPackagesIndex::Write(path_, store_, kept_, key_, valid_until));
    return MappedPackagesIndex::Open(path_, key_, time(nullptr));
  }

  std::string Refused(const RepoIndexCacheKey& key, int64_t now = time(nullptr)) {
    std::string why;
    EXPECT_EQ(MappedPackagesIndex::Open(path_, key, now, &why), nullptr);
    return why;
  }

  TempDir dir_;
  std::string path_ = dir_ / "index";
  PackagesIndexStore store_;
  std::vector<uint32_t> kept_;
  RepoIndexCacheKey key_;
};

TEST_F(MappedIndexTest, EveryMemberComesBackAsParsed) {
  const auto index = Build();
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(index->size(), kept_.size());
  for (uint32_t i = 0; i < kept_.size(); ++i) {
    SCOPED_TRACE(i);
    const Json expected = store_.RecordToJson(kept_[i]);
    EXPECT_EQ(index->RecordToJson(i).dump(), expected.dump());
    for (const auto& [name, value] : expected.items()) {
      EXPECT_EQ(index->Text(i, name), value.is_string() ? value.get<std::string>() : "") << name;
    }
    EXPECT_EQ(index->Text(i, "not a member"), "");
    EXPECT_EQ(index->Hot(i, 1), store_.GetText(kept_[i], "package"));
  }
  // The order and build groups kept are those of the entries compared.
  for (uint32_t a = 0; a < kept_.size(); ++a) {
    for (uint32_t b = 0; b < kept_.size(); ++b) {
      SCOPED_TRACE(std::to_string(a) + " " + std::to_string(b));
      const Json ja = store_.RecordToJson(kept_[a]), jb = store_.RecordToJson(kept_[b]);
      EXPECT_EQ(CompareEntries(ja, jb) > 0, index->Rank(a) < index->Rank(b));
      EXPECT_EQ(CompareEntries(ja, jb) == 0, index->Rank(a) == index->Rank(b));
      EXPECT_EQ(ComparePackageKeys(ja, jb) == 0, index->Group(a) == index->Group(b));
    }
  }
  EXPECT_EQ(index->Keywords(0), "u-1 tool Tool 1.0-3 Handy pocket knife\nsecond line\nthird Couteau de poche");
  EXPECT_EQ(index->Keywords(2), " third   D D");
  EXPECT_EQ(index->RecordsNamed("editor"), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(index->RecordsNamed("edit").empty());
  EXPECT_TRUE(index->RecordsNamed("dropped").empty());
}

// The folded texts come in pieces of whole records, read and checked: a
// column of more than one piece joins to every record's text, lower case,
// and a damaged byte in it raises instead of matching. The same whether
// the writer held the columns in memory or, past its bound (about 16 MiB a
// column), in a file of its own.
TEST_F(MappedIndexTest, FoldedTextsComeInWholeRecords) {
  for (const int count : {150, 1000}) {
    SCOPED_TRACE(count);
    std::filesystem::remove(path_);
    PackagesIndexStore big;
    LoadBig(big, count);
    std::vector<uint32_t> kept(big.size());
    for (uint32_t i = 0; i < big.size(); ++i) kept[i] = i;
    ASSERT_TRUE(MappedPackagesIndex::Write(path_, big, kept, key_, INT64_MAX));
    const auto index = MappedPackagesIndex::Open(path_, key_, time(nullptr));
    ASSERT_NE(index, nullptr);
    std::string expected;
    for (uint32_t i = 0; i < index->size(); ++i) {
      std::string folded(index->Keywords(i));
      ASSERT_NE(folded.find(big.GetText(i, "description")), std::string::npos) << i;
      for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      expected += folded + '\0';
    }
    ASSERT_GT(expected.size(), 1u << 20);
    std::string joined;
    size_t pieces = 0;
    index->ForEachFoldedPiece([&](std::string_view texts, size_t offset) {
      EXPECT_EQ(offset, joined.size());
      EXPECT_EQ(texts.back(), '\0');
      const uint32_t record = index->RecordAtKeywordOffset(offset);
      const std::string name = " big" + std::to_string(record) + " ";  // no uuid first
      EXPECT_EQ(texts.substr(0, name.size()), name) << offset;
      joined += texts;
      ++pieces;
    });
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(joined, expected);
    index->ForEachHotValues([&](uint32_t record, std::string_view values) {
      EXPECT_EQ(index->HotValue(values, 1), big.GetText(record, "package"));
    });

    std::string bytes = ReadFile(path_);
    const size_t at = bytes.rfind(std::string(10100, 'a' + 100 % 26));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 5000] ^= 1;
    WriteFile(path_, bytes);
    const auto damaged = MappedPackagesIndex::Open(path_, key_, time(nullptr));
    ASSERT_NE(damaged, nullptr);
    EXPECT_THROW(damaged->ForEachFoldedPiece([](std::string_view, size_t) {}), ERepoIndexCacheCorrupt);
  }
}

// Entries added piece by piece, each piece a store of its own that met its
// member names in another order, make the file one store of the whole text
// makes: the same members, ranks and build groups, and a record table of
// several chunks (records lying across chunk ends) read back in order.
TEST_F(MappedIndexTest, PiecesMakeTheFileOfTheWhole) {
  std::vector<std::string> records;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "pkg" + std::to_string(i % 1700);
    const std::string version = std::to_string(i % 7) + ".0-1";
    const std::string arch = i % 3 == 0 ? "x64" : "all";
    records.push_back(i % 2 == 0 ? "package: " + name + "\nversion: " + version + "\narchitecture: " + arch +
                                       "\ndescription: entry " + std::to_string(i) + "\n\n"
                                 : "extra" + std::to_string(i % 5) + ": x\narchitecture: " + arch +
                                       "\nversion: " + version + "\npackage: " + name + "\n\n");
  }
  std::string whole_text;
  for (const std::string& record : records) whole_text += record;
  PackagesIndexStore whole;
  whole.Load(whole_text, PackagesIndexForm::kDocument, "repo", "https://r.example/kavo", "fr");
  std::vector<uint32_t> all(whole.size());
  for (uint32_t i = 0; i < whole.size(); ++i) all[i] = i;
  // Verdict keys given per piece, in pieces of uneven sizes (none, one,
  // hundreds), some given twice: the file holds each once, sorted.
  std::vector<std::vector<RecordVerdictKey>> piece_verdicts;
  std::vector<RecordVerdictKey> all_verdicts;
  uint32_t seed = 99;
  for (size_t piece = 0; piece * 777 < records.size(); ++piece) {
    std::vector<RecordVerdictKey>& keys = piece_verdicts.emplace_back();
    for (size_t i = 0; i < (piece * 37 + 1) % 600 * (piece % 4 != 2); ++i) {
      RecordVerdictKey key;
      for (uint8_t& byte : key) byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
      keys.push_back(key);
    }
    if (piece > 0 && !piece_verdicts[piece - 1].empty()) keys.push_back(piece_verdicts[piece - 1].front());
    all_verdicts.insert(all_verdicts.end(), keys.begin(), keys.end());
  }
  const std::string whole_path = dir_ / "whole";
  ASSERT_TRUE(MappedPackagesIndex::Write(whole_path, whole, all, key_, INT64_MAX, all_verdicts));
  const auto expected = MappedPackagesIndex::Open(whole_path, key_, time(nullptr));
  ASSERT_NE(expected, nullptr);

  MappedPackagesIndexWriter writer(path_, key_, INT64_MAX);
  for (size_t first = 0; first < records.size(); first += 777) {
    std::string text;
    for (size_t i = first; i < std::min(records.size(), first + 777); ++i) text += records[i];
    PackagesIndexStore piece;
    piece.Load(text, PackagesIndexForm::kDocument, "repo", "https://r.example/kavo", "fr");
    std::vector<uint32_t> kept(piece.size());
    for (uint32_t i = 0; i < piece.size(); ++i) kept[i] = i;
    writer.Add(piece, kept);
    writer.AddVerdicts(piece_verdicts[first / 777]);
  }
  ASSERT_TRUE(writer.Finish());
  std::sort(all_verdicts.begin(), all_verdicts.end());
  all_verdicts.erase(std::unique(all_verdicts.begin(), all_verdicts.end()), all_verdicts.end());
  EXPECT_TRUE(MappedPackagesIndex::ReadVerdicts(path_) == all_verdicts);
  EXPECT_TRUE(MappedPackagesIndex::ReadVerdicts(whole_path) == all_verdicts);
  const auto index = MappedPackagesIndex::Open(path_, key_, time(nullptr));
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(index->size(), records.size());
  for (uint32_t i = 0; i < index->size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(index->RecordToJson(i).dump(), whole.RecordToJson(i).dump());
    EXPECT_EQ(index->Rank(i), expected->Rank(i));
    for (const uint32_t other : {0u, i / 2, static_cast<uint32_t>(index->size() - 1 - i)}) {
      EXPECT_EQ(index->Group(i) == index->Group(other), expected->Group(i) == expected->Group(other));
    }
  }
  EXPECT_EQ(index->RecordsNamed("pkg3"), expected->RecordsNamed("pkg3"));
  uint32_t next = 0;
  index->ForEachHotValues([&](uint32_t record, std::string_view values) {
    EXPECT_EQ(record, next++);
    EXPECT_EQ(index->HotValue(values, 1), whole.GetText(record, "package"));
    EXPECT_EQ(index->HotValue(values, 2), whole.GetText(record, "version"));
  });
  EXPECT_EQ(next, index->size());
}

// Whatever is wrong with the file, it is refused when mapped, or the read
// that meets the damage raises: never a wrong value.
TEST_F(MappedIndexTest, DamagedOrForeignFilesAreNeverRead) {
  ASSERT_NE(Build(), nullptr);
  const std::string good = ReadFile(path_);
  uint32_t header_size;
  std::memcpy(&header_size, good.data() + 12, 4);
  const MappedPackagesIndex::Header header = HeaderOf(good);
  // The last record's members lie chunks away from the others'.
  const MappedPackagesIndex::Record last = RecordOf(good, header.count - 1);
  const uint64_t last_members = header.members + last.members + last.members_size - 10;
  // Rewrites the header's checksum after a change of the header, so that
  // the field itself is what is refused.
  const auto resum = [&](std::string& bytes) {
    const uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, bytes.data(), header_size - 4));
    std::memcpy(bytes.data() + header_size - 4, &crc, 4);
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* reason;  // nullptr: mapped, the damage found by the read
  };
  const Case cases[] = {
      {"empty", [](std::string& b) { b.clear(); }, "truncated"},
      {"cut in the header", [](std::string& b) { b.resize(20); }, "truncated"},
      {"last byte cut", [](std::string& b) { b.pop_back(); }, "truncated"},
      {"another magic", [](std::string& b) { b[0] = 'X'; }, "not a binary index"},
      {"another version",
       [&](std::string& b) {
         b[8] = static_cast<char>(MappedPackagesIndex::kFormatVersion + 1);
         resum(b);
       },
       "another format version"},
      {"header byte flipped", [&](std::string& b) { b[40] ^= 1; }, "header checksum"},
      {"size field changed",
       [&](std::string& b) {
         b[24] ^= 1;
         resum(b);
       },
       "truncated"},
      {"record table flipped", [&](std::string& b) { b[header.records + 9] ^= 1; }, "checksum"},
      {"member bytes flipped", [&](std::string& b) { b[last_members] ^= 1; }, nullptr},
      {"chunk sums flipped", [&](std::string& b) { b[b.size() - 1] ^= 1; }, "chunk sums"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    WriteFile(path_, bytes);
    if (c.reason) {
      EXPECT_NE(Refused(key_).find(c.reason), std::string::npos);
      continue;
    }
    const auto index = MappedPackagesIndex::Open(path_, key_, time(nullptr));
    ASSERT_NE(index, nullptr);
    const auto last = static_cast<uint32_t>(index->size() - 1);
    EXPECT_THROW(index->RecordToJson(last), ERepoIndexCacheCorrupt);
    EXPECT_THROW(index->CheckRecord(last), ERepoIndexCacheCorrupt);
    EXPECT_EQ(index->RecordToJson(1).value("package", ""), "editor");  // another chunk
  }
}

// What the commands read of the file at `path`, item by item; "raised"
// for an item whose read found damage.
std::vector<std::string> ReadEverything(const MappedPackagesIndex& index, const std::string& path) {
  std::vector<std::string> items;
  const auto item = [&](const std::function<std::string()>& read) {
    try {
      items.push_back(read());
    } catch (const ERepoIndexCacheCorrupt&) {
      items.push_back("raised");
    }
  };
  for (uint32_t i = 0; i < index.size(); ++i) {
    item([&] { return index.RecordToJson(i).dump(); });
    item([&] {
      std::string values;
      for (size_t slot = 0; slot < kHotKeys.size(); ++slot) values += std::string(index.Hot(i, slot)) + '\n';
      return values;
    });
    item([&] { return std::string(index.Keywords(i)); });
    item([&] { return std::to_string(index.Rank(i)) + " " + std::to_string(index.Group(i)); });
    item([&] {
      std::string named;
      for (const uint32_t record : index.RecordsNamed(index.Hot(i, 1))) named += std::to_string(record) + " ";
      return named;
    });
  }
  item([&] {
    std::string folded;
    index.ForEachFoldedPiece([&](std::string_view texts, size_t) { folded += texts; });
    return folded;
  });
  item([&] {
    std::string values;
    index.ForEachHotValues([&](uint32_t, std::string_view v) { values += v; });
    return values;
  });
  item([&]() -> std::string {
    const std::vector<RecordVerdictKey> keys = MappedPackagesIndex::ReadVerdicts(path);
    if (keys.empty()) return "raised";  // the file holds some
    return std::string(reinterpret_cast<const char*>(keys.data()), keys.size() * sizeof(RecordVerdictKey));
  });
  return items;
}

// A byte flipped at nine places, ends included, of each section, in a file
// of a few chunks and in one of many: the file is refused when mapped, or
// the reads that meet the damage raise and every other read gives what
// the undamaged file gives.
TEST_F(MappedIndexTest, AFlipInAnySectionIsRefusedOrRaised) {
  PackagesIndexStore big;
  LoadBig(big);
  std::vector<uint32_t> all(big.size());
  for (uint32_t i = 0; i < big.size(); ++i) all[i] = i;
  struct Fixture {
    const char* name;
    const PackagesIndexStore& store;
    const std::vector<uint32_t>& kept;
  };
  for (const Fixture& fixture : {Fixture{"small", store_, kept_}, Fixture{"big", big, all}}) {
    SCOPED_TRACE(fixture.name);
    std::vector<RecordVerdictKey> verdicts(3);
    for (size_t i = 0; i < verdicts.size(); ++i) verdicts[i].fill(static_cast<uint8_t>(i + 1));
    ASSERT_TRUE(MappedPackagesIndex::Write(path_, fixture.store, fixture.kept, key_, INT64_MAX, verdicts));
    const std::string good = ReadFile(path_);
    const MappedPackagesIndex::Header h = HeaderOf(good);
    std::vector<std::string> expected;
    {
      const auto index = MappedPackagesIndex::Open(path_, key_, time(nullptr));
      ASSERT_NE(index, nullptr);
      expected = ReadEverything(*index, path_);
      ASSERT_EQ(std::count(expected.begin(), expected.end(), "raised"), 0);
    }
    struct Section {
      const char* name;
      uint64_t offset, size;
    };
    const Section sections[] = {
        {"header", 0, sizeof(h)},
        {"members", h.members, h.members_size},
        {"hot", h.hot, h.hot_size},
        {"keywords", h.keywords, h.keywords_size},
        {"folded", h.folded, h.keywords_size},
        {"records", h.records, h.count * sizeof(MappedPackagesIndex::Record)},
        {"names", h.names, h.count * sizeof(uint32_t)},
        {"keys", h.keys, h.keys_size},
        {"verdicts", h.verdicts, h.verdict_count * sizeof(RecordVerdictKey)},
        {"chunk sums", h.chunk_sums, h.chunk_count * sizeof(uint32_t)},
    };
    // The sections, in this order, fill the file but for alignment.
    uint64_t end = 0;
    for (const Section& section : sections) {
      EXPECT_GE(section.offset, end) << section.name;
      EXPECT_LT(section.offset - end, 8u) << section.name;
      EXPECT_GT(section.size, 0u) << section.name;
      end = section.offset + section.size;
    }
    EXPECT_EQ(end, good.size());
    for (const Section& section : sections) {
      for (uint64_t step = 0; step <= 8; ++step) {
        const uint64_t at = section.offset + (section.size - 1) * step / 8;
        SCOPED_TRACE(std::string(section.name) + ", byte " + std::to_string(at));
        std::string bytes = good;
        bytes[at] ^= 0x20;
        WriteFile(path_, bytes);
        const auto index = MappedPackagesIndex::Open(path_, key_, time(nullptr));
        if (!index) {
          EXPECT_TRUE(MappedPackagesIndex::ReadVerdicts(path_).empty());
          continue;
        }
        const std::vector<std::string> got = ReadEverything(*index, path_);
        ASSERT_EQ(got.size(), expected.size());
        size_t raised = 0;
        for (size_t i = 0; i < got.size(); ++i) {
          if (got[i] == "raised") {
            ++raised;
          } else {
            EXPECT_EQ(got[i], expected[i]) << "item " << i;
          }
        }
        EXPECT_GT(raised, 0u) << "damage that no read noticed";
      }
    }
  }
}

// A record's hot values are read and checked on their own on their first
// use (here with the file's chunk sums made to fit the damage): a damaged
// byte raises, the other records stay readable, and the views handed out
// stay valid while the index lives.
TEST_F(MappedIndexTest, HotValuesAreCheckedPerRecord) {
  ASSERT_NE(Build(), nullptr);
  std::string bytes = ReadFile(path_);
  const auto u64_at = [&](size_t at) {
    uint64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  };
  const auto crc = [](const char* data, size_t size) {
    return static_cast<uint32_t>(libdeflate_crc32(0, data, size));
  };
  using Header = MappedPackagesIndex::Header;
  // The body starts after the header, in 64 KiB chunks.
  const uint64_t hot = u64_at(offsetof(Header, hot)), sums = u64_at(offsetof(Header, chunk_sums));
  const uint64_t chunks = u64_at(offsetof(Header, chunk_count));
  const uint64_t body = sizeof(Header), damaged = hot + 3;  // in the first record's uuid
  bytes[damaged] ^= 1;
  const uint64_t chunk = (damaged - body) / 65536;
  const uint32_t chunk_sum =
      crc(bytes.data() + body + chunk * 65536, std::min<uint64_t>(65536, sums - body - chunk * 65536));
  std::memcpy(bytes.data() + sums + chunk * 4, &chunk_sum, 4);
  const uint32_t sums_crc = crc(bytes.data() + sums, chunks * 4);
  std::memcpy(bytes.data() + offsetof(Header, sums_crc), &sums_crc, 4);
  const uint32_t header_crc = crc(bytes.data(), offsetof(Header, header_crc));
  std::memcpy(bytes.data() + offsetof(Header, header_crc), &header_crc, 4);
  WriteFile(path_, bytes);
  const auto index = MappedPackagesIndex::Open(path_, key_, time(nullptr));
  ASSERT_NE(index, nullptr);
  EXPECT_THROW(index->Hot(0, 0), ERepoIndexCacheCorrupt);
  EXPECT_THROW(index->Text(0, "package"), ERepoIndexCacheCorrupt);
  const std::string_view editor = index->Hot(1, 1);
  for (uint32_t i = 2; i < index->size(); ++i) index->Hot(i, 2);
  EXPECT_EQ(editor, "editor");
  EXPECT_EQ(index->RecordToJson(0).value("package", ""), "tool");  // the members are intact
}

// A writer that fails midway, or is dropped before Finish, leaves nothing
// in the folder: no file, no temporary file.
TEST_F(MappedIndexTest, AWriterStoppedMidwayLeavesNothing) {
  std::string text = "package: wide\n";
  for (int i = 0; i <= 65536; ++i) text += "k" + std::to_string(i) + ": v\n";
  PackagesIndexStore wide;
  wide.Load(text, PackagesIndexForm::kDocument, "repo", "https://r.example/kavo", "fr");
  ASSERT_GT(wide.KeyCount(), 65536u);
  const auto left = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.str())) names.push_back(entry.path().filename());
    return names;
  };
  {
    MappedPackagesIndexWriter writer(path_, key_, INT64_MAX);
    writer.Add(store_, kept_);
    EXPECT_THROW(writer.Add(wide, {0}), EKavoException);
  }
  EXPECT_EQ(left(), std::vector<std::string>{});
  {
    MappedPackagesIndexWriter writer(path_, key_, INT64_MAX);
    writer.Add(store_, kept_);
  }
  EXPECT_EQ(left(), std::vector<std::string>{});
}

TEST_F(MappedIndexTest, StaleFilesAreRefused) {
  const int64_t now = time(nullptr);
  ASSERT_NE(Build(now + 100), nullptr);
  RepoIndexCacheKey other = key_;
  other.zip_sha256 = std::string(64, 'b');
  EXPECT_EQ(Refused(other), "made from another index");
  other = key_;
  other.anchors.pop_back();
  EXPECT_EQ(Refused(other), "made with other trust anchors");
  other = key_;
  other.settings = "name=other\n";
  EXPECT_EQ(Refused(other), "made with other settings");
  // A certificate date passes: the verdicts may have changed.
  EXPECT_EQ(Refused(key_, now + 100), "signer verdicts out of date");
  // A clock set back before the file was made.
  EXPECT_EQ(Refused(key_, now - 3600), "signer verdicts out of date");
  EXPECT_NE(MappedPackagesIndex::Open(path_, key_, now + 99), nullptr);
}

TEST_F(MappedIndexTest, FirstRenameWinsAndAStaleFileIsReplaced) {
  ASSERT_NE(Build(), nullptr);
  struct stat first {};
  ASSERT_EQ(stat(path_.c_str(), &first), 0);
  // A second builder of the same file leaves the first one in place.
  EXPECT_FALSE(MappedPackagesIndex::Write(path_, store_, kept_, key_, INT64_MAX));
  struct stat now {};
  ASSERT_EQ(stat(path_.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, first.st_ino);
  // A builder for another index replaces it.
  RepoIndexCacheKey other = key_;
  other.zip_sha256 = std::string(64, 'c');
  EXPECT_TRUE(MappedPackagesIndex::Write(path_, store_, {0}, other, INT64_MAX));
  const auto index = MappedPackagesIndex::Open(path_, other, time(nullptr));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->size(), 1u);
  // Nothing else is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.str())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"index"}));
}

}  // namespace
}  // namespace kavo
