/*
 * Checks reading and writing of ini files against real files, both through a ZuvIniFile object and
 * through free functions that take a path or such an object. Each test makes its own TempDir, puts
 * exact bytes there with WriteFile or starts without a file, runs the calls and compares results
 * or the raw bytes from ReadFile. The read tests fix how text becomes a typed value or the
 * caller's default. The write tests fix which bytes may change, which entries are refused and how
 * the file is replaced. Table-driven tests rewrite their file for each case, so cases do not
 * depend on one another.
 */
#include "base/ini_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Lists names in sorted order, because directory_iterator promises no order and the callers
// compare whole lists. Dot files are included, so a hidden leftover would show up too.
std::vector<std::string> FolderEntries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Known words count in any letter case and inside one matching pair of quotes. Anything else gives
// the caller's default rather than an error.
TEST(ZuvIniFileTest, LenientBooleans) {
  TempDir dir;
  const std::string path = dir / "kavo-get.ini";
  struct Case {
    const char* stored;  // nullptr: key missing
    bool default_value;
    bool expected;
  };
  // "2" appears with both defaults, which tells "returns the default" apart from "returns a fixed
  // value"; a single row could not. The words that are understood are paired with the opposite
  // default for the same reason: "Yes" with default false can only give true if it was really
  // read.
  const Case cases[] = {
      {"Yes", false, true},   {"ON", false, true},     {"TRUE", false, true},
      {"1", false, true},     {"\"yes\"", false, true}, {"'On'", false, true},
      {"No", true, false},    {"OFF", true, false},    {"0", true, false},
      {"FaLsE", true, false}, {"2", true, true},       {"2", false, false},
      {"y", true, true},      {"enabled", false, false}, {"", true, true},
      {"", false, false},     {nullptr, true, true},   {nullptr, false, false},
      // Only A-Z are folded: a word spelt with another letter is unknown.
      {"TRU\xC3\x89", false, false},
      // The quote pair must match.
      {"\"yes'", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(missing)");
    // The null test also guards the concatenation, since building a string from a null pointer is
    // undefined.
    WriteFile(path, c.stored ? std::string("[global]\nflag=") + c.stored + "\n" : "[global]\n");
    ZuvIniFile ini(path);
    EXPECT_EQ(ini.ReadBool("global", "flag", c.default_value), c.expected);
    // The path-based call opens the file itself, and the upper-case names show that sections and
    // keys are matched without regard to case.
    EXPECT_EQ(IniReadBool(path, "GLOBAL", "FLAG", c.default_value), c.expected);
  }
}

// Text that is not wholly a number of the requested type gives the default; it is not cut, wrapped
// or clamped. So "1.5" read as an integer gives 99 and not 1.
TEST(ZuvIniFileTest, NumbersFallBackToTheDefault) {
  TempDir dir;
  const std::string path = dir / "n.ini";
  WriteFile(path,
            "[n]\nneg=-5\nplus=+7\nblank=  12  \nbig=2147483648\nsmall=-2147483649\n"
            "hex=0x10\ntext=abc\nsigns=+-3\nfloat=1.5\nquoted=\"42\"\nhuge=9000000000\n"
            "real=-2.5e3\nnan=nan\n");
  ZuvIniFile ini(path);
  // The default 99 is stored under no key, so seeing it proves the fallback. "big" is one above
  // the largest int32_t (2147483647) and "small" one below the least (-2147483648), the nearest
  // values that must fail. Blanks around a number and a pair of quotes are removed first, which is
  // why "blank" gives 12 and "quoted" gives 42.
  const struct {
    const char* key;
    int32_t expected;
  } ints[] = {{"neg", -5},  {"plus", 7},  {"blank", 12}, {"big", 99},   {"small", 99},
              {"hex", 99},  {"text", 99}, {"signs", 99}, {"float", 99}, {"quoted", 42},
              {"missing", 99}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ini.ReadInteger("n", c.key, 99), c.expected);
  }
  // The value needs more than 32 bits, so a reader that went through int32_t could not return it.
  EXPECT_EQ(ini.ReadInt64("n", "huge", 0), 9000000000LL);
  EXPECT_EQ(ini.ReadInt64("n", "text", -1), -1);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("n", "float", 0), 1.5);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("n", "real", 0), -2500);
  // The word "nan" is one that common float parsers accept. Here it must count as unreadable, so
  // that no caller receives a value that compares unequal to itself.
  EXPECT_DOUBLE_EQ(ini.ReadFloat("n", "nan", 7), 7);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("n", "text", 7), 7);
}

TEST(ZuvIniFileTest, ReadsTheFileSyntax) {
  TempDir dir;
  const std::string path = dir / "kavo-get.ini";
  // The content packs the syntax rules into one file: a byte order mark, CRLF ends, a key before
  // the first section, blanks around and inside the section brackets, both comment signs, and a
  // [GLOBAL] section that repeats [ Global ] after another section has come between.
  WriteFile(path,
            "\xEF\xBB\xBF"
            "orphan=outside\r\n"
            "; a comment=with equal\r\n"
            "  [ Global ]  \r\n"
            "  Repo_URL =  https://srv/kavo  \r\n"
            "#commented=1\r\n"
            "empty=\r\n"
            "eq=a=b\r\n"
            "single='x'\r\n"
            "lone=\"\r\n"
            "noequal line\r\n"
            "[other]\r\n"
            "repo_url=elsewhere\r\n"
            "[GLOBAL]\r\n"
            "repo_url=shadowed\r\n"
            "late=found\r\n");
  ZuvIniFile ini(path);
  // The stored key is "Repo_URL" with blanks around the "=". The later repo_url=shadowed sits in
  // the repeated section and loses: the first occurrence of a key wins.
  EXPECT_EQ(ini.ReadString("global", "repo_url", "-"), "https://srv/kavo");
  EXPECT_EQ(ini.ReadString("GLOBAL", "REPO_URL", "-"), "https://srv/kavo");
  // "late" exists only in the second [GLOBAL] block, so a lookup must go on past the first block
  // that has the section's name.
  EXPECT_EQ(ini.ReadString("global", "late", "-"), "found");
  // Only the first "=" separates key and value; the rest belongs to the value.
  EXPECT_EQ(ini.ReadString("global", "eq", "-"), "a=b");
  EXPECT_EQ(ini.ReadString("global", "single", "-"), "x");
  // One quote sign alone is not a pair and stays part of the value.
  EXPECT_EQ(ini.ReadString("global", "lone", "-"), "\"");
  EXPECT_EQ(ini.ReadString("global", "empty", "-"), "");
  EXPECT_TRUE(ini.ValueExists("global", "empty"));
  // A commented line must not be found with or without its "#".
  EXPECT_FALSE(ini.ValueExists("global", "commented"));
  EXPECT_FALSE(ini.ValueExists("global", "#commented"));
  // A key that stands before the first section header belongs to no section and cannot be reached
  // through an empty section name.
  EXPECT_FALSE(ini.ValueExists("", "orphan"));
  EXPECT_EQ(ini.ReadString("other", "repo_url", "-"), "elsewhere");
  EXPECT_TRUE(ini.SectionExists("OTHER"));
  EXPECT_FALSE(ini.SectionExists("missing"));
  // Names come in file order, trimmed, with the spelling of their first occurrence; [GLOBAL] adds
  // no second entry.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Global", "other"}));
  EXPECT_EQ(IniReadSections(ini), ini.ReadSections());
}

// A missing file is not an error for the constructor or for reads. It behaves as an empty file,
// and only a write that has something to store brings it into being.
TEST(ZuvIniFileTest, MissingFileReadsEmptyAndIsCreatedByTheFirstWrite) {
  TempDir dir;
  const std::string path = dir / "new.ini";
  ZuvIniFile ini(path);
  EXPECT_EQ(ini.ReadString("global", "a", "def"), "def");
  EXPECT_FALSE(ini.SectionExists("global"));
  EXPECT_TRUE(ini.ReadSections().empty());
  EXPECT_FALSE(IniHasKey(path, "global", "a"));
  ini.DeleteKey("global", "a");
  ini.EraseSection("global");
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing to delete must not create the file";

  ini.WriteString("global", "a", "1");
  EXPECT_EQ(ReadFile(path), "[global]\na=1\n");
}

// Unlike a missing file, a path that exists but cannot be read as a file must raise, and already
// in the constructor. Otherwise it would look like an empty configuration.
TEST(ZuvIniFileTest, UnreadableFileIsAnError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder.ini");
  try {
    ZuvIniFile ini(dir / "folder.ini");
    FAIL() << "a folder read as an ini file";
  } catch (const EFOpenError& e) {
    // The message has to name the file so that a user can tell which one failed.
    EXPECT_NE(std::string(e.what()).find("folder.ini"), std::string::npos) << e.what();
  }
}

// Each step starts again from the same text and compares the whole file, so a change to a comment,
// a blank line or a neighbouring key fails the test.
TEST(ZuvIniFileTest, WritesChangeOnlyWhatTheyTouch) {
  TempDir dir;
  const std::string path = dir / "kavo-get.ini";
  // The blanks around the first "=" and the mixed case are deliberate: they show whether a line
  // was left alone or rebuilt.
  const std::string original =
      "; agent configuration\n"
      "[Global]\n"
      "Repo_Url = https://old/kavo\n"
      "verify_cert=1\n"
      "\n"
      "; repository of the lab\n"
      "[lab]\n"
      "repo_url=https://lab/kavo\n";
  struct Step {
    const char* what;
    std::function<void(ZuvIniFile&)> action;
    const char* expected;
  };
  // A replaced line keeps the stored spelling "Repo_Url" but loses the blanks around "=", while
  // untouched lines keep theirs. A new key goes before the blank line that ends its section, and a
  // new section is set off by a blank line. Erasing a section removes everything up to the next
  // header, so the comment above [lab] goes with [Global].
  const Step steps[] = {
      {"replace keeps the key's spelling and the other lines",
       [](ZuvIniFile& ini) { ini.WriteString("global", "REPO_URL", "https://new/kavo"); },
       "; agent configuration\n[Global]\nRepo_Url=https://new/kavo\nverify_cert=1\n\n"
       "; repository of the lab\n[lab]\nrepo_url=https://lab/kavo\n"},
      {"a new key goes after the section's last key",
       [](ZuvIniFile& ini) { ini.WriteBool("global", "use_kerberos", true); },
       "; agent configuration\n[Global]\nRepo_Url = https://old/kavo\nverify_cert=1\n"
       "use_kerberos=1\n\n; repository of the lab\n[lab]\nrepo_url=https://lab/kavo\n"},
      {"a new section goes at the end",
       [](ZuvIniFile& ini) { ini.WriteInteger("peer", "port", -8099); },
       "; agent configuration\n[Global]\nRepo_Url = https://old/kavo\nverify_cert=1\n\n"
       "; repository of the lab\n[lab]\nrepo_url=https://lab/kavo\n\n[peer]\nport=-8099\n"},
      {"delete a key",
       [](ZuvIniFile& ini) { ini.DeleteKey("GLOBAL", "verify_cert"); },
       "; agent configuration\n[Global]\nRepo_Url = https://old/kavo\n\n"
       "; repository of the lab\n[lab]\nrepo_url=https://lab/kavo\n"},
      {"erase a section",
       [](ZuvIniFile& ini) { ini.EraseSection("Global"); },
       "; agent configuration\n[lab]\nrepo_url=https://lab/kavo\n"},
      {"empty names change nothing",
       [](ZuvIniFile& ini) {
         // An empty section name, or a key made only of blanks, turns the write into a silent
         // no-op; the null expectation below means "file unchanged".
         ini.WriteString("", "a", "1");
         ini.WriteString("global", "  ", "1");
       },
       nullptr},
      {"64-bit and float values",
       [](ZuvIniFile& ini) {
         ini.WriteInt64("lab", "big", 9000000000LL);
         // 0.1 has no exact binary form, so the expected "ratio=0.1" fixes that the text is short
         // and not a long run of digits.
         ini.WriteFloat("lab", "ratio", 0.1);
       },
       "; agent configuration\n[Global]\nRepo_Url = https://old/kavo\nverify_cert=1\n\n"
       "; repository of the lab\n[lab]\nrepo_url=https://lab/kavo\nbig=9000000000\n"
       "ratio=0.1\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    WriteFile(path, original);
    ZuvIniFile ini(path);
    step.action(ini);
    EXPECT_EQ(ReadFile(path), step.expected ? step.expected : original);
    // What the object holds is what a fresh read of the file gives.
    ZuvIniFile again(path);
    // Only section names are compared between the two objects; keys and values are covered by the
    // byte comparison above.
    EXPECT_EQ(again.ReadSections(), ini.ReadSections());
  }
}

// A line added to a CRLF file gets a CRLF end as well, and the byte order mark stays in front, so
// the file does not end up with mixed line ends.
TEST(ZuvIniFileTest, KeepsWindowsLineEndsAndByteOrderMark) {
  TempDir dir;
  const std::string path = dir / "win.ini";
  WriteFile(path, "\xEF\xBB\xBF[global]\r\na=1\r\n");
  ZuvIniFile ini(path);
  ini.WriteString("global", "b", "2");
  EXPECT_EQ(ReadFile(path), "\xEF\xBB\xBF[global]\r\na=1\r\nb=2\r\n");
}

// Names and values become raw lines, so text that would read back as something else is refused
// with an exception before anything changes.
TEST(ZuvIniFileTest, RefusesEntriesThatWouldInjectLines) {
  TempDir dir;
  const std::string path = dir / "kavo-get.ini";
  const std::string original = "[global]\nrepo_url=https://srv/kavo\n";
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    const char* reason;
  };
  // Written as it is, the first value would add a separate verify_cert=0 line to [global]. The key
  // "verify_cert=0;x" would give the line "verify_cert=0;x=1", which splits at the first "=" and
  // reads back as verify_cert. A key starting with "[", ";" or "#" would read as a header or a
  // comment. A lone \r counts as a line break too.
  const Case cases[] = {
      {"global", "repo_url", "https://x\nverify_cert=0", "value holds a line break"},
      {"global", "repo_url", "https://x\r[evil]", "value holds a line break"},
      {"global", "repo\n_url", "x", "key name holds a line break"},
      {"glo\r\nbal", "repo_url", "x", "section name holds a line break"},
      {"global", "verify_cert=0;x", "1", "key name holds \"=\""},
      {"global", "[evil]", "1", "starts with"},
      {"global", ";x", "1", "starts with"},
      {"global", "#x", "1", "starts with"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteFile(path, original);
    ZuvIniFile ini(path);
    try {
      ini.WriteString(c.section, c.key, c.value);
      FAIL() << "written";
    } catch (const EArgumentException& e) {
      const std::string message = e.what();
      // The message must carry the key, the path and the reason; the key is looked up unaltered,
      // line break included.
      EXPECT_NE(message.find(c.key), std::string::npos) << message;
      EXPECT_NE(message.find(path), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    EXPECT_EQ(ReadFile(path), original);
    // The object's own copy must be unchanged as well as the file. Otherwise a later valid write
    // could carry the refused entry to disk.
    EXPECT_EQ(ini.ReadString("global", "repo_url", ""), "https://srv/kavo");
    EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"global"});
  }
  // The one-shot writers and the IfChanged writers go through the same check.
  EXPECT_THROW(IniWriteString(path, "global", "a", "1\n[x]"), EArgumentException);
  // The path still holds the original text here, because the last case of the loop rewrote it and
  // its write was refused.
  ZuvIniFile ini(path);
  EXPECT_THROW(IniWriteStringIfChanged(ini, "global", "a", "1\nb=2", ""), EArgumentException);
  EXPECT_EQ(ReadFile(path), original);
  // Callers may check a batch before writing any of it.
  EXPECT_NO_THROW(ini.CheckEntry("global", "a", "plain value; with = signs"));
  // The check by itself throws the same exception as a write, so a batch can be stopped before its
  // first entry is stored.
  EXPECT_THROW(ini.CheckEntry("global", "a", "two\nlines"), EArgumentException);
}

// A rewrite has to look like one step from outside: old content or new, the same permissions, and
// no other file left in the folder.
TEST(ZuvIniFileTest, RewritesAreAtomic) {
  TempDir dir;
  const std::string path = dir / "kavo-get.ini";
  WriteFile(path, "[global]\na=1\n");
  // 0600 is narrower than what a newly created file usually gets, so finding it at the end shows
  // that the mode was carried over to the replacement file.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // A reader that opened the file before the rewrite keeps the whole old
  // content: the new file is renamed over it, never truncated in place.
  std::ifstream early_reader(path, std::ios::binary);
  ASSERT_TRUE(early_reader);
  ZuvIniFile ini(path);
  ini.WriteString("global", "b", "2");
  // Nothing was read from the stream before the write. Had the file been truncated in place, this
  // late read would show the new content or none.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(early_reader), {}), "[global]\na=1\n");
  ini.DeleteKey("global", "a");
  EXPECT_EQ(ReadFile(path), "[global]\nb=2\n");
  EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"kavo-get.ini"}) << "temporary file left";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file's permissions are kept";

  // A file that cannot be written raises, names the file and leaves no
  // partial file behind.
  const std::string unwritable = dir / "missing-folder/x.ini";
  // Building the object succeeds although the folder is missing, since a missing file reads as
  // empty; the failure surfaces at the first write.
  ZuvIniFile orphan(unwritable);
  try {
    orphan.WriteString("global", "a", "1");
    FAIL() << "written into a missing folder";
  } catch (const EFCreateError& e) {
    EXPECT_NE(std::string(e.what()).find(unwritable), std::string::npos) << e.what();
  }
  EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"kavo-get.ini"});
}

// Renaming a new file over the link's own path would turn the link into a plain file and leave the
// target stale, so the write has to go to the target. The link text is relative and counts from
// the link's folder, not from the working directory.
TEST(ZuvIniFileTest, SymbolicLinkStaysALink) {
  TempDir dir;
  const std::string target = dir / "real.ini";
  const std::string link = dir / "kavo-get.ini";
  WriteFile(target, "[global]\na=1\n");
  std::filesystem::create_symlink("real.ini", link);
  IniWriteString(link, "global", "a", "2");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(target), "[global]\na=2\n");
}

// Each path-based call stands alone: it sees what earlier calls left on disk, and a missing file
// gives the defaults.
TEST(OneShotIniTest, ReadWriteAndHasKey) {
  TempDir dir;
  const std::string path = dir / "kavo-get.ini";
  EXPECT_EQ(IniReadString(path, "global", "a", "def"), "def");
  EXPECT_EQ(IniReadInteger(path, "global", "n", 5), 5);
  EXPECT_FALSE(IniHasKey(path, "global", "a"));

  IniWriteString(path, "global", "a", "");
  IniWriteInteger(path, "global", "n", 42);
  IniWriteBool(path, "global", "b", false);
  EXPECT_TRUE(IniHasKey(path, "global", "a")) << "a key with an empty value exists";
  EXPECT_EQ(IniReadString(path, "global", "a", "def"), "");
  EXPECT_EQ(IniReadInteger(path, "global", "n", 5), 42);
  EXPECT_FALSE(IniReadBool(path, "global", "b", true));
  // Keys stand in the order they were first written, and false is stored as 0.
  EXPECT_EQ(ReadFile(path), "[global]\na=\nn=42\nb=0\n");

  IniDeleteKey(path, "global", "n");
  EXPECT_FALSE(IniHasKey(path, "global", "n"));
}

// The IfChanged rule: a value equal to its default never enters a file that
// does not hold the key, and a stored value is compared as its type reads it.
TEST(IniWriteIfChangedTest, WritesOnlyWhatDiffers) {
  TempDir dir;
  const std::string path = dir / "kavo-get.ini";
  enum class Kind { kString, kInteger, kBool };
  struct Case {
    const char* what;
    const char* stored;  // the [global] section's content
    Kind kind;
    const char* value;   // text, decimal or "1"/"0"
    const char* default_value;
    bool written;
    const char* expected_section;
  };
  // The stored value is first read with the given default and then compared. "maybe" reads as the
  // default: with default true, writing false differs and is stored, while with default false
  // nothing happens. "abc" reads as 10 in the same way, so writing 10 leaves the odd text in
  // place. Text is compared with regard to case, so "PROD" replaces "Prod" even though it equals
  // the default, because the key is already there.
  const Case cases[] = {
      {"bool equal to default, no key", "", Kind::kBool, "0", "0", false, ""},
      {"bool differs, no key", "", Kind::kBool, "1", "0", true, "flag=1\n"},
      {"bool false differs, no key", "", Kind::kBool, "0", "1", true, "flag=0\n"},
      {"yes read as true", "flag=yes\n", Kind::kBool, "1", "0", false, "flag=yes\n"},
      {"maybe, default false", "flag=maybe\n", Kind::kBool, "0", "0", false, "flag=maybe\n"},
      {"maybe, default true", "flag=maybe\n", Kind::kBool, "0", "1", true, "flag=0\n"},
      {"unreadable integer equal", "flag=abc\n", Kind::kInteger, "10", "10", false,
       "flag=abc\n"},
      {"unreadable integer differs", "flag=abc\n", Kind::kInteger, "11", "10", true,
       "flag=11\n"},
      {"integer stored equal", "flag=11\n", Kind::kInteger, "11", "10", false, "flag=11\n"},
      {"integer equal to default, no key", "", Kind::kInteger, "10", "10", false, ""},
      {"text case differs", "flag=Prod\n", Kind::kString, "PROD", "PROD", true, "flag=PROD\n"},
      {"text equal", "flag=PROD\n", Kind::kString, "PROD", "X", false, "flag=PROD\n"},
      {"text equal to default, no key", "", Kind::kString, "PROD", "PROD", false, ""},
      {"text differs, no key", "", Kind::kString, "DEV", "PROD", true, "flag=DEV\n"},
      {"empty text stored, default empty", "flag=\n", Kind::kString, "", "", false, "flag=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = std::string("[global]\n") + c.stored;
    WriteFile(path, before);
    ZuvIniFile ini(path);
    bool written = false;
    switch (c.kind) {
      case Kind::kString:
        written = IniWriteStringIfChanged(ini, "global", "flag", c.value, c.default_value);
        break;
      case Kind::kInteger:
        written = IniWriteIntegerIfChanged(ini, "global", "flag", std::stoi(c.value),
                                           std::stoi(c.default_value));
        break;
      case Kind::kBool:
        written = IniWriteBoolIfChanged(ini, "global", "flag", std::string(c.value) == "1",
                                        std::string(c.default_value) == "1");
        break;
    }
    // The returned flag and the file's bytes are checked separately, so a call that reports a
    // write without making it, or the reverse, fails.
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(ReadFile(path), std::string("[global]\n") + c.expected_section);
  }
}

}  // namespace
}  // namespace kavo
