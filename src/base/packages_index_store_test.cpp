#include "base/packages_index_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/packages_index.h"
#include "platform/file_io.h"
#include "support/test_support.h"

namespace kavo {
namespace {

// Texts that exercise every way a value is stored: one line (a view into
// the text), continuation lines, trimmed values, cut values, integers,
// duplicates, the added members and the localized description copied from
// another member.
const char* const kTexts[] = {
    "a: 1\nb: 2\n\nc: 3\n",
    "description: one\n two\nx: y",
    "description: one\n  two\n\ndescription_fr: un\n deux\npackage: p",
    "key   :   value   \n",
    "a:\tx\t\r\nb: \x01y\x01 \n",
    "a: x\n \nb: y",
    "# head\na: 1\n# between\nb: 2\n",
    "a: 1\nbogus\nb: 2\n\nc: 3",
    "a: 1\nb: 2\na: 3\na: 4\n continued",
    "size: 42\ninstalled_size:   7   \n\nsize: x",
    "size: 12ab\n\npackage: p\ndescription_fr:\ndescription: d",
    "_repo: own\n_repo_url: own\npackage: p",
    "a: 1\rb: 2\r\rc: 3",
    "x: 1\0y: 2",
    "",
};

TEST(PackagesIndexStoreTest, RecordsEqualThoseOfTheDocumentParsers) {
  const std::string long_value(20000, 'v');
  std::vector<std::string> texts(std::begin(kTexts), std::end(kTexts));
  texts.push_back("a: " + long_value + "\n\nb: x\n " + long_value);
  texts.emplace_back(std::string("x: 1\0y: 2", 9));
  // A text that ends a page without a line end: the mapped form has no
  // byte after it.
  texts.push_back("a: " + std::string(4093, 'v'));
  // More member names than the name lookup's small table, in two orders.
  std::string many;
  for (int i = 0; i < 300; ++i) many += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  many += "\n";
  for (int i = 299; i >= 0; --i) many += "k" + std::to_string(i * 7 % 300) + ": x\n";
  texts.push_back(many);
  testing::TempDir dir;
  for (const auto& text : texts) {
    for (const PackagesIndexForm form : {PackagesIndexForm::kLoose, PackagesIndexForm::kDocument}) {
      for (const bool added : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "text " << ::testing::PrintToString(text) << " form "
                                        << static_cast<int>(form) << " added " << added);
        const std::string_view name = added ? "main" : "";
        const std::string_view url = added ? "https://repo.example/kavo" : "";
        const std::string_view language = added ? "fr" : "";
        const Json expected = form == PackagesIndexForm::kLoose
                                  ? ParsePackagesIndex(text, name, url, language)
                                  : ParsePackagesIndexDV(text, name, url, language);
        PackagesIndexStore store;
        store.Load(text, form, name, url, language);
        ASSERT_EQ(store.size(), expected.size());
        Json actual = Json::array();
        for (size_t i = 0; i < store.size(); ++i) actual.push_back(store.RecordToJson(i));
        EXPECT_EQ(actual.dump(), expected.dump());
        // The same from the text mapped from a file.
        testing::WriteFile(dir / "Packages", text);
        PackagesIndexStore mapped;
        mapped.Load(MapWholeFile(dir / "Packages", kIndexFile), form, name, url, language);
        Json from_map = Json::array();
        for (size_t i = 0; i < mapped.size(); ++i) from_map.push_back(mapped.RecordToJson(i));
        EXPECT_EQ(from_map.dump(), expected.dump());
        // Each record's lines alone give that record: nothing outside them
        // decides a member (a carried verdict is keyed by them).
        for (size_t i = 0; i < store.size(); ++i) {
          PackagesIndexStore alone;
          alone.Load(std::string(store.RecordText(i)), form, name, url, language);
          ASSERT_EQ(alone.size(), 1u) << "record " << i << ": " << ::testing::PrintToString(store.RecordText(i));
          EXPECT_EQ(alone.RecordToJson(0).dump(), expected[i].dump()) << "record " << i;
        }
      }
    }
  }
}

// A text read in pieces and parsed piece by piece gives the records of
// the whole: whatever the piece size, a record split between two reads, a
// CR LF pair cut between them, a record longer than a piece, the last
// record without an empty line after it, and a text that stops early (a
// line without ":", a NUL) in a later piece. The same when each piece's
// buffer, back from the store that parsed it, takes a later piece: no
// byte of an earlier piece shows in a later one. The same when the text
// comes from a reader that gives a few bytes at a time (a text still being
// written), cutting records, lines and CR LF pairs anywhere.
TEST(PackagesIndexStoreTest, PiecesGiveTheRecordsOfTheWholeText) {
  std::vector<std::string> texts(std::begin(kTexts), std::end(kTexts));
  texts.emplace_back("a: 1\r\nb: 2\r\n\r\nc: 3\r\n\r\nd: 4");
  texts.emplace_back("a: 1\n\r\nb: 2\n\n\n\nc: 3\r\n \r\nd: 4\n");
  texts.emplace_back("\n\na: 1\nb: " + std::string(300, 'v') + "\n more\n\nc: 2\n# note\n\nd: 3");
  texts.emplace_back("a: 1\n\nb: 2\n\nstop here\n\nc: 3\n");
  texts.emplace_back(std::string("a: 1\n\nb: 2\n\nc: 3\0\n\nd: 4\n", 24));
  texts.emplace_back("a: 1\r\r\nb: 2\n\n\rc: 3\n\nd: 4");
  testing::TempDir dir;
  for (const auto& text : texts) {
    const Json expected = ParsePackagesIndexDV(text, "main", "https://repo.example/kavo", "fr");
    testing::WriteFile(dir / "Packages", text);
    for (const size_t piece_size : {1, 2, 3, 5, 8, 13, 64, 4096}) {
      // 0: the file; otherwise the most bytes a read gives.
      for (const auto& [reused, block] : {std::pair<bool, size_t>{false, 0}, {true, 0}, {true, 1}, {true, 3},
                                          {false, 7}, {true, 4096}}) {
        SCOPED_TRACE(::testing::Message() << "text " << ::testing::PrintToString(text) << " pieces of "
                                          << piece_size << (reused ? ", buffers reused" : "") << ", reads of "
                                          << block);
        size_t given = 0;
        const auto read = [&text, &given, block = block](char* out, size_t want) {
          const size_t n = std::min({want, block, text.size() - given});
          std::memcpy(out, text.data() + given, n);
          given += n;
          return n;
        };
        PackagesIndexPieces pieces = block == 0 ? PackagesIndexPieces(dir / "Packages", kIndexFile, piece_size)
                                                : PackagesIndexPieces("Packages", kIndexFile, piece_size,
                                                                      text.size(), read);
        Json actual = Json::array();
        std::string piece;
        PackagesIndexStore reused_store;
        bool more = true;
        while (more && pieces.Next(piece)) {
          PackagesIndexStore fresh_store;
          PackagesIndexStore& store = reused ? reused_store : fresh_store;
          const std::string handed_out = piece;
          more = reused ? store.Load(std::move(piece), PackagesIndexForm::kDocument, "main",
                                     "https://repo.example/kavo", "fr")
                        : store.Load(piece, PackagesIndexForm::kDocument, "main", "https://repo.example/kavo", "fr");
          for (size_t i = 0; i < store.size(); ++i) actual.push_back(store.RecordToJson(i));
          if (reused) {
            piece = store.ReleaseText();
            EXPECT_EQ(piece, handed_out);
            EXPECT_EQ(store.size(), 0u);
          }
        }
        EXPECT_EQ(actual.dump(), expected.dump());
      }
    }
  }
  // The bound of the file's kind holds as for a whole read, and for a
  // reader whatever size it was said to give.
  testing::WriteFile(dir / "Packages", "a: 1\n\nb: 2\n");
  EXPECT_THROW(PackagesIndexPieces(dir / "Packages", FileKind{4, "a packages index"}, 2), EFOpenError);
  {
    const std::string text = "a: 1\n\nb: 2\n";
    size_t given = 0;
    PackagesIndexPieces pieces("Packages", FileKind{4, "a packages index"}, 2, 4, [&](char* out, size_t want) {
      const size_t n = std::min(want, text.size() - given);
      std::memcpy(out, text.data() + given, n);
      given += n;
      return n;
    });
    std::string piece;
    EXPECT_THROW(while (pieces.Next(piece)){}, EFOpenError);
  }
  // A file that grows once opened is read to its end, and its bound
  // still holds.
  for (const uint64_t bound : {uint64_t{64}, uint64_t{16}}) {
    SCOPED_TRACE(::testing::Message() << "bound " << bound);
    testing::WriteFile(dir / "Packages", "a: 1\n\nb: 2\n");
    PackagesIndexPieces pieces(dir / "Packages", FileKind{bound, "a packages index"}, 4096);
    AppendToFile(dir / "Packages", "\nc: 3\n\nd: 4\n");
    std::string text;
    const auto read_all = [&] {
      for (std::string piece; pieces.Next(piece);) text += piece;
    };
    if (bound == 16) {
      EXPECT_THROW(read_all(), EFOpenError);
    } else {
      read_all();
      EXPECT_EQ(text, "a: 1\n\nb: 2\n\nc: 3\n\nd: 4\n");
    }
  }
}

// A caller holds two parsed pieces at once (one written, one filtered):
// the one held while the next is parsed stays unchanged until it is
// handed back, and the records come in order.
TEST(PackagesIndexStoreTest, HeldParsedPiecesStayUnchanged) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "package: p" + std::to_string(i) + "\nversion: " + std::to_string(i) + "\n\n";
  const Json expected = ParsePackagesIndexDV(text, "main", "https://repo.example/kavo", "fr");
  size_t given = 0;
  ParsedIndexPieces pieces(PackagesIndexPieces("Packages", kIndexFile, 64, text.size(),
                                               [&](char* out, size_t want) {
                                                 const size_t n = std::min(want, text.size() - given);
                                                 std::memcpy(out, text.data() + given, n);
                                                 given += n;
                                                 return n;
                                               }),
                           PackagesIndexForm::kDocument, "main", "https://repo.example/kavo", "fr");
  const auto records = [](const PackagesIndexStore* store) {
    Json out = Json::array();
    for (size_t i = 0; i < store->size(); ++i) out.push_back(store->RecordToJson(i));
    return out;
  };
  Json actual = Json::array();
  std::deque<std::pair<const PackagesIndexStore*, Json>> held;
  const auto hand_back_oldest = [&] {
    EXPECT_EQ(records(held.front().first), held.front().second);
    for (const Json& record : held.front().second) actual.push_back(record);
    pieces.HandBack(held.front().first);
    held.pop_front();
  };
  while (const PackagesIndexStore* store = pieces.Next()) {
    for (const auto& [before, seen] : held) EXPECT_EQ(records(before), seen);
    held.emplace_back(store, records(store));
    if (held.size() == 2) hand_back_oldest();
  }
  while (!held.empty()) hand_back_oldest();
  EXPECT_EQ(actual.dump(), expected.dump());
}

TEST(PackagesIndexStoreTest, LookupByKey) {
  PackagesIndexStore store;
  store.Load("package: p\nsize: 12\ndescription: one\n two\n\npackage: q\n", PackagesIndexForm::kDocument);
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store.GetText(0, "package"), "p");
  EXPECT_EQ(store.GetText(0, "description"), "one\ntwo");
  EXPECT_EQ(store.GetText(0, "size"), "");
  ASSERT_TRUE(store.Get(0, "size"));
  EXPECT_EQ(store.Get(0, "size")->integer, 12);
  EXPECT_FALSE(store.Get(1, "size"));
  EXPECT_FALSE(store.Get(0, "unknown"));
  EXPECT_FALSE(store.Get(2, "package"));
  EXPECT_EQ(store.RecordToJson(5), Json::object());
}

TEST(PackagesIndexStoreTest, OneLineValuesCostNoCopy) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "package: p" + std::to_string(i) + "\nversion: 1.0\n\n";
  PackagesIndexStore store;
  store.Load(text, PackagesIndexForm::kLoose, "main", "https://repo.example/kavo");
  ASSERT_EQ(store.size(), 1000u);
  // The text, one field table and the two added values once per record.
  EXPECT_LT(store.MemoryBytes(), text.size() + 1000 * (4 * 24 + 4 + 40));
}

}  // namespace
}  // namespace kavo
