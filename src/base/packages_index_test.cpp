/*
 * Checks that two parsers, the loose ParsePackagesIndex and the stricter ParsePackagesIndexDV,
 * turn "key: value" text into the expected JSON array of records. A table of small texts runs
 * through both with LF and with CR LF line ends, and separate tests cover mixed and lone CRs, NUL,
 * added members, length limits, progress and cancelling. Where the parsers differ on purpose, the
 * tests state a result for each, so a change to one must not be copied blindly to the other.
 * RecordingProgress stands in for the caller's progress object: it logs what a parser reports and
 * can cancel it midway.
 */
#include "base/packages_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/progress.h"

namespace kavo {
namespace {

using Parser = Json (*)(std::string_view, std::string_view, std::string_view, std::string_view,
                        ProgressNotification*);

// Puts a CR before every LF without looking at what precedes it, so the input must hold LF ends
// alone: "a\r\n" would become "a\r\r\n".
std::string ToCrLf(std::string_view lf_text) {
  std::string out;
  for (char c : lf_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One row of the grammar table. When expected_loose stays null, expected_dv is the answer required
// of both parsers.
struct GrammarCase {
  const char* name;
  const char* text;  // LF line ends
  const char* expected_dv;
  // What the loose-value parser gives, when it differs.
  const char* expected_loose = nullptr;
};

// Each text is also parsed in its CR LF form, which must give the same.
const GrammarCase kGrammarCases[] = {
    {"two records", "a: 1\nb: 2\n\nc: 3\n", R"([{"a":"1","b":"2"},{"c":"3"}])"},
    {"run of empty lines is one separator", "a: 1\n\n\n\nb: 2", R"([{"a":"1"},{"b":"2"}])"},
    {"last record without line end", "a: 1\nb: 2", R"([{"a":"1","b":"2"}])"},
    {"empty text", "", "[]"},
    {"empty lines only", "\n\n\n", "[]"},
    {"continuation line", "description: one\n two\nx: y", R"([{"description":"one\ntwo","x":"y"}])"},
    {"continuation keeps further blanks", "description: one\n  two", R"([{"description":"one\n two"}])"},
    {"continuation without key is dropped", " lost\na: 1", R"([{"a":"1"}])"},
    {"blanks around colon and value", "key   :   value   \n", R"([{"key":"value"}])"},
    {"tab is no blank", "a:\tx\t\n", R"([{"a":"x"}])", R"([{"a":"\tx\t"}])"},
    {"trailing empty continuation", "a: x\n \nb: y", R"([{"a":"x","b":"y"}])",
     R"([{"a":"x\n","b":"y"}])"},
    {"comments do not end a record", "# head\na: 1\n# between\nb: 2\n", R"([{"a":"1","b":"2"}])"},
    {"line without colon stops the parse", "a: 1\nbogus\nb: 2\n\nc: 3", R"([{"a":"1"}])"},
    {"colon-less first line gives nothing", "bogus\na: 1", "[]"},
    {"later duplicate wins, first position", "a: 1\nb: 2\na: 3", R"([{"a":"3","b":"2"}])"},
    {"keys are case-sensitive", "A: 1\na: 2", R"([{"A":"1","a":"2"}])"},
    {"value holding colons", "url: http://h:8080/x", R"([{"url":"http://h:8080/x"}])"},
    {"empty value", "a:\nb: ", R"([{"a":"","b":""}])"},
    {"empty key is not stored", ": x\na: 1", R"([{"a":"1"}])"},
    {"size as integer", "size: 42\ninstalled_size:   7   ", R"([{"size":42,"installed_size":7}])"},
    {"size limits", "size: -9223372036854775808\ninstalled_size: 9223372036854775807",
     R"([{"size":-9223372036854775808,"installed_size":9223372036854775807}])"},
    {"size that is no integer is left out", "package: p\nsize: 12ab\ninstalled_size: 9223372036854775808",
     R"([{"package":"p"}])"},
    {"size-only record that is no integer", "size: x\n\na: 1", R"([{"a":"1"}])", R"([{},{"a":"1"}])"},
    {"integer size does not replace a later bad one", "size: 5\nsize: x", R"([{"size":5}])"},
    {"size keys are exact", "Size: 42", R"([{"Size":"42"}])"},
};

// Four parses for each row. The CR LF results are compared with the same JSON as the LF ones, so
// no CR may be left in a value, and a continuation is still joined with a bare "\n".
TEST(PackagesIndexTest, GrammarOfBothParsersWithLfAndCrLf) {
  for (const auto& c : kGrammarCases) {
    const Json dv = Json::parse(c.expected_dv);
    // A null expected_loose must not reach Json::parse; it means that the parsers agree.
    const Json loose = c.expected_loose ? Json::parse(c.expected_loose) : dv;
    const std::string crlf = ToCrLf(c.text);
    EXPECT_EQ(ParsePackagesIndexDV(c.text), dv) << c.name;
    EXPECT_EQ(ParsePackagesIndexDV(crlf), dv) << c.name << " (CR LF)";
    EXPECT_EQ(ParsePackagesIndex(c.text), loose) << c.name;
    EXPECT_EQ(ParsePackagesIndex(crlf), loose) << c.name << " (CR LF)";
  }
}

TEST(PackagesIndexTest, MixedLineEndsReadLikeLf) {
  // The empty line after "b: 2" is a CR LF behind a bare LF, and the one after " d" is a CR LF
  // followed by a bare LF. Each must act as a single separator, which gives three records.
  const std::string mixed = "a: 1\r\nb: 2\n\r\nc: 3\r\n d\r\n\r\n\ne: 4\r\n";
  const Json expected = Json::parse(R"([{"a":"1","b":"2"},{"c":"3\nd"},{"e":"4"}])");
  EXPECT_EQ(ParsePackagesIndexDV(mixed), expected);
  EXPECT_EQ(ParsePackagesIndex(mixed), expected);
}

TEST(PackagesIndexTest, LoneCrEndsALineOnlyForTheLooseParser) {
  const std::string text = "a: 1\rb: 2\r\rc: 3";
  EXPECT_EQ(ParsePackagesIndex(text), Json::parse(R"([{"a":"1","b":"2"},{"c":"3"}])"));
  // Without an LF the whole text is one line for this parser: it splits at the first colon, and
  // the CRs stay inside the value of "a".
  EXPECT_EQ(ParsePackagesIndexDV(text), Json::parse(R"([{"a":"1\rb: 2\r\rc: 3"}])"));
}

TEST(PackagesIndexTest, ViewWithoutStorageIsAnEmptyIndex) {
  // A default string_view has a null data pointer, not just size 0. The repository name "r" has no
  // record to go to, so the array stays empty.
  EXPECT_EQ(ParsePackagesIndex(std::string_view(), "r", "", ""), Json::array());
  EXPECT_EQ(ParsePackagesIndexDV(std::string_view(), "r", "", ""), Json::array());
}

TEST(PackagesIndexTest, TextEndsAtFirstNul) {
  // The length is explicit because a string built from the bare literal would stop at the NUL. The
  // 16 counts 15 characters and the literal's own terminator.
  const std::string text("a: 1\nb: 2\0c: 3\n", 16);
  EXPECT_EQ(ParsePackagesIndexDV(text), Json::parse(R"([{"a":"1","b":"2"}])"));
  EXPECT_EQ(ParsePackagesIndex(text), Json::parse(R"([{"a":"1","b":"2"}])"));
}

TEST(PackagesIndexTest, AddedMembersComeAfterTheRecordKeys) {
  const std::string text =
      "package: p\ndescription: plain\ndescription_fr: en clair\n\n"
      "package: q\ndescription: plain\ndescription_fr:\n\n"
      "package: r\n";
  // The three records are the three outcomes for language "fr": a filled description_fr is taken,
  // an empty one falls back to description, and with neither key the member is still added, as
  // null.
  const Json expected = Json::parse(R"([
    {"package":"p","description":"plain","description_fr":"en clair",
     "_repo":"main","_repo_url":"https://repo/kavo","_localized_description":"en clair"},
    {"package":"q","description":"plain","description_fr":"",
     "_repo":"main","_repo_url":"https://repo/kavo","_localized_description":"plain"},
    {"package":"r","_repo":"main","_repo_url":"https://repo/kavo","_localized_description":null}])");
  for (Parser parse : {Parser{&ParsePackagesIndex}, Parser{&ParsePackagesIndexDV}}) {
    // Default arguments are not part of a function pointer's type, so all five are spelled out
    // here.
    const Json got = parse(text, "main", "https://repo/kavo", "fr", nullptr);
    EXPECT_EQ(got, expected);
    // Member order is part of the result (documents print in that order).
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].begin().key(), "package");
    EXPECT_EQ(std::prev(got[0].end()).key(), "_localized_description");
  }
}

TEST(PackagesIndexTest, AddedMembersOnlyWhenGiven) {
  // An empty repository name, URL or language leaves its member out altogether rather than storing
  // an empty string.
  EXPECT_EQ(ParsePackagesIndexDV("a: 1", "", "https://r", ""), Json::parse(R"([{"a":"1","_repo_url":"https://r"}])"));
  EXPECT_EQ(ParsePackagesIndex("a: 1", "r", "", ""), Json::parse(R"([{"a":"1","_repo":"r"}])"));
  // A size-only record with a bad value: the loose parser keeps it and
  // gives it the added members.
  EXPECT_EQ(ParsePackagesIndex("size: x", "r", "", ""), Json::parse(R"([{"_repo":"r"}])"));
  // This parser gives no record at all here, so there is nothing to add "_repo" to.
  EXPECT_EQ(ParsePackagesIndexDV("size: x", "r", "", ""), Json::array());
}

TEST(PackagesIndexTest, OverlongKeysAndValuesAreCutAtCharacterBoundaries) {
  const std::string long_key(300, 'k');
  std::string two_byte_value;
  // 10000 characters of two bytes each make 20000 bytes, well past the value limit.
  for (int i = 0; i < 10000; ++i) two_byte_value += "\xC3\xA9";  // é
  const std::string text = long_key + ": v\nd: " + two_byte_value + "\n more\nz: last";
  for (Parser parse : {Parser{&ParsePackagesIndex}, Parser{&ParsePackagesIndexDV}}) {
    const Json got = parse(text, "", "", "", nullptr);
    ASSERT_EQ(got.size(), 1u);
    // The 300-byte key is stored under its first 254 bytes; the line is neither dropped nor
    // rejected.
    EXPECT_EQ(JsonMember(got[0], long_key.substr(0, 254)), "v");
    const std::string d = got[0]["d"].get<std::string>();
    EXPECT_EQ(d.size(), 16382u);  // 16383 would split the last "é"
    // The continuation " more" adds nothing either, although one byte is still free below 16383: a
    // value that was cut takes no further text.
    EXPECT_EQ(d, two_byte_value.substr(0, 16382));
    EXPECT_EQ(got[0]["z"], "last");
  }
  // A value filled by continuation lines stops growing at the limit too.
  std::string lines = "d: x";
  // Each round adds 101 bytes to the value, the joining "\n" and 100 letters, so uncut it would
  // reach 1 + 200 * 101 = 20201 bytes. With one-byte characters the cut falls exactly on 16383.
  for (int i = 0; i < 200; ++i) lines += "\n " + std::string(100, 'y');
  const Json got = ParsePackagesIndexDV(lines + "\nz: 1");
  EXPECT_EQ(got[0]["d"].get<std::string>().size(), 16383u);
  EXPECT_EQ(got[0]["z"], "1");
}

// Records every call, and cancels when the position reaches `cancel_at`.
class RecordingProgress : public ProgressNotification {
 public:
  std::shared_ptr<ProgressNotification> StartProgress(std::string_view, std::string_view, int64_t) override {
    return nullptr;
  }
  bool GetCanceled() const override {
    // Counted in a const method, which is why cancel_checks is mutable.
    ++cancel_checks;
    return canceled;
  }
  void SetCanceled(bool value) override { canceled = value; }
  void SetProgress(int64_t current, int64_t max) override {
    calls.push_back({current, max});
    // Only sets the flag; the parser learns of it at its next GetCanceled call. The test for >= 0
    // keeps the default of -1 from cancelling at position 0.
    if (cancel_at >= 0 && current >= cancel_at) canceled = true;
  }
  void Progress(std::string_view, int64_t, int64_t) override {}
  // Counted rather than flagged, so that finishing twice would fail a test as well.
  void Finish() override { ++finished; }

  std::vector<std::pair<int64_t, int64_t>> calls;
  mutable int cancel_checks = 0;
  int finished = 0;
  bool canceled = false;
  int64_t cancel_at = -1;
};

// About `mib` MiB of records, each line a short key line.
std::string IndexOfMiB(int mib) {
  std::string text;
  // Exactly 63 bytes with its closing empty line; ProgressIsReportedPerMiB divides by that number,
  // so change both together.
  const std::string record = "package: some-package\nversion: 1.2.3-4\ndescription: a package\n\n";
  while (text.size() < static_cast<size_t>(mib) * 1048576) text += record;
  // Whole records are appended until the size is reached, so the text runs slightly over: for 3
  // MiB it is 49933 records, or 3145779 bytes, 51 more than 3 * 1048576.
  return text;
}

TEST(PackagesIndexTest, ProgressIsReportedPerMiB) {
  const std::string text = IndexOfMiB(3);
  const int64_t records = static_cast<int64_t>(text.size() / 63);

  RecordingProgress loose;
  EXPECT_EQ(static_cast<int64_t>(ParsePackagesIndex(text, "", "", "", &loose).size()), records);
  // The first call carries the total of 3 MiB; the later ones give a position with -1 as the
  // maximum. The loose parser also reports position 0, which the other does not.
  const std::vector<std::pair<int64_t, int64_t>> loose_calls{{0, 3}, {0, -1}, {1, -1}, {2, -1}, {3, -1}};
  EXPECT_EQ(loose.calls, loose_calls);
  EXPECT_EQ(loose.cancel_checks, 4);
  EXPECT_EQ(loose.finished, 1);

  RecordingProgress dv;
  EXPECT_EQ(static_cast<int64_t>(ParsePackagesIndexDV(text, "", "", "", &dv).size()), records);
  const std::vector<std::pair<int64_t, int64_t>> dv_calls{{0, 3}, {1, -1}, {2, -1}, {3, -1}};
  EXPECT_EQ(dv.calls, dv_calls);
  EXPECT_EQ(dv.finished, 1);
}

TEST(PackagesIndexTest, CancelStopsTheParseAndFinishesTheStep) {
  const std::string text = IndexOfMiB(3);
  for (Parser parse : {Parser{&ParsePackagesIndex}, Parser{&ParsePackagesIndexDV}}) {
    RecordingProgress progress;
    // Lets the opening call at position 0 pass and cancels at the first full MiB, with about two
    // thirds of the text still unread.
    progress.cancel_at = 1;
    try {
      parse(text, "", "", "", &progress);
      // Reached only if the parse returns normally. The try block is used instead of EXPECT_THROW
      // because the message is compared too.
      ADD_FAILURE() << "no cancel";
    } catch (const EKavoUserCanceled& e) {
      EXPECT_EQ(e.Message(), "Action canceled by user");
    }
    // No position 2 may follow, which shows that the parse stopped instead of running on and
    // throwing at the end.
    EXPECT_EQ(progress.calls.back(), (std::pair<int64_t, int64_t>{1, -1}));
    EXPECT_EQ(progress.finished, 1);
  }
  // Canceled before the start: the loose parser checks at once.
  RecordingProgress early;
  // The text is far shorter than 1 MiB, so a check made only at each full MiB would miss this
  // flag.
  early.canceled = true;
  EXPECT_THROW(ParsePackagesIndex("a: 1", "", "", "", &early), EKavoUserCanceled);
  EXPECT_EQ(early.finished, 1);
}

}  // namespace
}  // namespace kavo
