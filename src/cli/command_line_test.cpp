/*
 * Checks the reading of a command line from the raw parameters up to the settings it changes.
 * Tables of cases cover the split into action word and arguments, the lookup of options and the
 * text conversions; file masks are expanded in temporary folders. The last tests apply whole
 * command lines to a KavoSettings object and look at its members. Where options such as
 * "-template" take a value, the results depend on the program's own option table, which is
 * installed as the program starts.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/cmd_params.h"
#include "base/settings.h"
#include "platform/errors.h"
#include "support/test_support.h"

namespace kavo {
namespace {

// name labels the case in a failure message; action and arguments are the expected outcome for
// params.
struct SplitCase {
  const char* name;
  StringArray params;
  std::string action;
  StringArray arguments;
};

// ReadCmdLine is called directly, without a CommandLine, so only the split is under test.
TEST(ReadCmdLineTest, SplitsActionWordAndArguments) {
  // In "-c -q value word", -c takes nothing because a dash follows, -q takes "value", and "word"
  // is left as the action. A script as the action word ends the reading of options, so "-r y
  // --json" stay arguments; after "run a.py" the same -r is an option again and takes "y".
  const SplitCase cases[] = {
      {"empty", {}, "", {}},
      {"word and arguments", {"search-package", "firefox", "7zip"}, "search-package", {"firefox", "7zip"}},
      {"options anywhere", {"--json", "show", "-x", "a", "--quiet", "b"}, "show", {"a", "b"}},
      {"value of -c is skipped", {"-c", "myconsole", "search-package", "firefox"}, "search-package", {"firefox"}},
      {"each letter that takes a value",
       {"-r", "1", "-l", "2", "-p", "3", "-s", "4", "-e", "5", "-k", "6", "-w", "7", "-U", "8", "-g", "9", "-t",
        "10", "-L", "11", "-m", "12", "-q", "13", "-O", "14", "word"},
       "word",
       {}},
      {"letters are case-sensitive", {"-C", "x", "y"}, "x", {"y"}},
      {"two-dash option without = takes nothing", {"--config", "myconsole", "search-package"}, "myconsole",
       {"search-package"}},
      {"one-dash flag takes nothing", {"-config", "x", "y"}, "x", {"y"}},
      {"one-dash option that takes a value", {"-template", "t.mustache", "sysinfo"}, "sysinfo", {}},
      {"long value after =", {"--config=myconsole", "version"}, "version", {}},
      {"a value attached or after = leaves the next word", {"-r=u", "-ru", "word"}, "word", {}},
      {"value-taking option followed by an option", {"-c", "-q", "value", "word"}, "word", {}},
      {"lone dash is nothing", {"-", "word"}, "word", {}},
      {"value-taking option last", {"word", "-c"}, "word", {}},
      {"what follows a script is the script's", {"-q", "x", "tool.py", "-r", "y", "--json"}, "tool.py",
       {"-r", "y", "--json"}},
      {"a script as an argument is an argument", {"run", "a.py", "-r", "y"}, "run", {"a.py"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CmdLine line = ReadCmdLine(c.params);
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.arguments, c.arguments);
  }
}

// present is kept apart from value because an option without a value and an absent one both read
// as the empty text.
struct LookupCase {
  const char* name;
  StringArray params;
  char short_letter;  // 0: long name only
  std::string long_name;
  bool present;
  std::string value;
};

TEST(CommandLineTest, OptionLookup) {
  // The name is what remains after at most two dashes, hence "-x" for "---x". Only the first "="
  // separates name and value, so "{{a}}=b" stays whole.
  const LookupCase cases[] = {
      {"long alone", {"--quiet"}, 0, "quiet", true, ""},
      {"long with value", {"--output=a.txt"}, 0, "output", true, "a.txt"},
      {"value keeps later =", {"--templatestring={{a}}=b"}, 0, "templatestring", true, "{{a}}=b"},
      {"long without = has no value", {"--output", "a.txt"}, 0, "output", true, ""},
      {"long name after one dash takes the next parameter", {"-template", "x"}, 0, "template", true, "x"},
      {"one dash: next parameter starting with - is no value", {"-template", "-x"}, 0, "template", true, ""},
      {"one dash: a flag takes no value", {"-config", "x"}, 0, "config", true, ""},
      {"one dash with =", {"-output=a"}, 0, "output", true, "a"},
      {"short letter", {"-c", "console"}, 'c', "config", true, "console"},
      {"short letter after two dashes", {"--j"}, 'j', "json", true, ""},
      {"short letter sought before the long name", {"--config=long", "-c", "short"}, 'c', "config", true, "short"},
      {"long name when no short letter", {"--config=long"}, 'c', "config", true, "long"},
      {"last occurrence wins", {"--output=a", "word", "--output=b"}, 0, "output", true, "b"},
      {"case-sensitive", {"--Quiet"}, 0, "quiet", false, ""},
      {"absent", {"word"}, 0, "quiet", false, ""},
      {"a lone dash is no option", {"-"}, 0, "", false, ""},
      {"three dashes", {"---x"}, 0, "-x", true, ""},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLine options(c.params);
    // Chooses between the overloads with and without a letter, so that both public forms are
    // exercised.
    if (c.short_letter != 0) {
      EXPECT_EQ(options.HasOption(c.short_letter, c.long_name), c.present);
      EXPECT_EQ(options.GetOptionValue(c.short_letter, c.long_name), c.value);
    } else {
      EXPECT_EQ(options.HasOption(c.long_name), c.present);
      EXPECT_EQ(options.GetOptionValue(c.long_name), c.value);
    }
  }
}

// Each recognised word is paired with the opposite default, so its result cannot come from the
// default. "" and "Maybe" appear with both defaults, which shows that the default itself is
// returned. " yes" would give true if the text were trimmed.
TEST(StrToBoolDefaultTest, Table) {
  struct Case {
    const char* text;
    bool default_value;
    bool expected;
  };
  const Case cases[] = {
      {"", true, true},      {"", false, false},   {"YES", false, true},  {"On", false, true},
      {"1", false, true},    {"true", false, true}, {"Off", true, false}, {"0", true, false},
      {"no", true, false},   {"FALSE", true, false}, {"Maybe", true, true}, {"Maybe", false, false},
      {" yes", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(StrToBoolDefault(c.text, c.default_value), c.expected) << c.text;
}

// 2147483647 is the largest 32-bit value and must pass; 2147483648, one more, must raise.
TEST(StrToIntTest, AcceptsDecimalIntegersOnly) {
  EXPECT_EQ(StrToInt("8088"), 8088);
  EXPECT_EQ(StrToInt("-12"), -12);
  EXPECT_EQ(StrToInt("+7"), 7);
  EXPECT_EQ(StrToInt("2147483647"), 2147483647);
  // "+-5" guards the sign check: once the "+" is removed, the rest alone would convert to -5.
  for (const char* bad : {"", "abc", "12abc", " 12", "2147483648", "+-5", "1.5", "+"}) {
    // The message is compared as well as the type, hence the try block. ADD_FAILURE does not leave
    // the loop, so the remaining texts are still tried.
    try {
      StrToInt(bad);
      ADD_FAILURE() << "no error for \"" << bad << "\"";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "\"" + std::string(bad) + "\" is an invalid integer");
    }
  }
}

// "yes" and "on" are errors here although StrToBoolDefault accepts them; the two functions must
// not be exchanged.
TEST(StrToBoolTest, TrueFalseOrAnIntegerElseAnError) {
  for (const char* yes : {"true", "TRUE", "True", "1", "-3"}) EXPECT_TRUE(StrToBool(yes)) << yes;
  for (const char* no : {"false", "False", "0"}) EXPECT_FALSE(StrToBool(no)) << no;
  for (const char* bad : {"", "yes", "on", " true", "1x"}) {
    try {
      StrToBool(bad);
      ADD_FAILURE() << "no error for \"" << bad << "\"";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "\"" + std::string(bad) + "\" is not a valid boolean value");
    }
  }
}

// The folder is laid out so that a wrong expansion changes the count: sub/d.kavo would appear if
// the search went into subfolders, and folder.kavo if directories were listed.
TEST(ExpandFileMasksTest, ExpandsMasksInTheirFolderOnly) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a.kavo", "");
  testing::WriteFile(dir / "b.kavo", "");
  testing::WriteFile(dir / "c.txt", "");
  testing::WriteFile(dir / "sub/d.kavo", "");
  std::filesystem::create_directory(dir / "folder.kavo");

  // Five entries are expected: "first", the two files for "*.kavo", none for "*.none", then
  // "a?.kavo" and "last".
  StringArray expanded = ExpandFileMasks({"first", dir / "*.kavo", dir / "*.none", "a?.kavo", "last"});
  // An ASSERT, because the index and the iterators below need all five entries.
  ASSERT_EQ(expanded.size(), 5u);
  EXPECT_EQ(expanded.front(), "first");
  EXPECT_EQ(expanded.back(), "last");
  // "?" alone does not trigger expansion; a mask without match adds nothing.
  EXPECT_EQ(expanded[3], "a?.kavo");
  StringArray files(expanded.begin() + 1, expanded.begin() + 3);
  // Files come in directory order, which is not fixed, so they are sorted before the comparison.
  std::ranges::sort(files);
  EXPECT_EQ(files, (StringArray{dir / "a.kavo", dir / "b.kavo"}));
}

TEST(ExpandFileMasksTest, MaskWithoutFolderUsesTheCurrentFolder) {
  testing::TempDir dir;
  testing::WriteFile(dir / "x.json", "");
  // Declared outside the block because the paths are checked after in_dir is destroyed: a full
  // path is found from whatever folder is then current, a bare "x.json" need not be.
  StringArray expanded;
  {
    const testing::ScopedCurrentDir in_dir(dir.path());
    expanded = ExpandFileMasks({"*.json"});
  }
  ASSERT_EQ(expanded.size(), 1u);
  // Only the file name is compared, which leaves open how the folder is spelled; the next check
  // shows that the whole path leads to a file.
  EXPECT_EQ(std::filesystem::path(expanded[0]).filename(), "x.json");
  EXPECT_TRUE(std::filesystem::exists(expanded[0])) << expanded[0];
}

// GoogleTest builds a new fixture for each test, so settings changed by one test do not reach the
// next.
class ApplyCommandLineSettingsTest : public ::testing::Test {
 protected:
  KavoSettings settings;
};

// One command line carries every kind of conversion, with members set beforehand so that a change,
// or its absence, shows.
TEST_F(ApplyCommandLineSettingsTest, OverridesOnlyWhatIsGiven) {
  settings.kavo_server = "https://server";
  settings.repo_url = "https://repo";
  settings.use_kerberos = false;
  settings.use_http_proxy_for_repo = true;
  // Saved before the call, so the test need not know the default to prove that an option not given
  // leaves its setting alone.
  const std::string sources_root = settings.default_sources_root;
  // "-r" takes the next parameter as its value and reaches repo_url without the long name.
  // server_url is the option whose setting has a different name, kavo_server.
  ApplyCommandLineSettings(CommandLine({"--kavoservice_port=9000", "--server_url=https://other", "--verify_cert=",
                                        "--use_kerberos=YES", "--use_http_proxy_for_repo=Maybe",
                                        "--locales=fr,,en", "--maturities=DEV", "-r", "https://short"}),
                           settings);
  EXPECT_EQ(settings.kavoservice_port, 9000);
  EXPECT_EQ(settings.kavo_server, "https://other");
  EXPECT_EQ(settings.verify_cert, "");  // an empty value replaces too
  EXPECT_TRUE(settings.use_kerberos);
  EXPECT_TRUE(settings.use_http_proxy_for_repo);  // not a boolean: unchanged
  EXPECT_EQ(settings.locales, (StringArray{"fr", "", "en"}));
  EXPECT_EQ(settings.maturities, (StringArray{"DEV"}));
  EXPECT_EQ(settings.repo_url, "https://short");
  EXPECT_EQ(settings.default_sources_root, sources_root);
}

// Covers the text and integer rows that the test above does not use.
TEST_F(ApplyCommandLineSettingsTest, EveryTextOptionReachesItsSetting) {
  const std::pair<const char*, std::string KavoSettings::*> texts[] = {
      {"service_auth_type", &KavoSettings::service_auth_type},
      {"http_proxy", &KavoSettings::http_proxy},
      {"default_package_prefix", &KavoSettings::default_package_prefix},
      {"default_sources_root", &KavoSettings::default_sources_root},
      {"editor_for_packages", &KavoSettings::editor_for_packages},
      {"personal_certificate_path", &KavoSettings::personal_certificate_path},
      {"default_ca_key_path", &KavoSettings::default_ca_key_path},
      {"default_ca_cert_path", &KavoSettings::default_ca_cert_path},
      {"client_certificate", &KavoSettings::client_certificate},
      {"client_private_key", &KavoSettings::client_private_key},
      {"public_certs_dir", &KavoSettings::public_certs_dir},
      {"public_dir", &KavoSettings::public_dir},
      {"private_dir", &KavoSettings::private_dir},
      {"packages_cache_dir", &KavoSettings::packages_cache_dir},
      {"default_maturity", &KavoSettings::default_maturity},
  };
  for (const auto& [name, field] : texts) {
    // The value contains the option's own name, so a row that points at the wrong member fails the
    // comparison. The same settings object is used throughout, so earlier values stay in place.
    ApplyCommandLineSettings(CommandLine({std::string("--") + name + "=value-of-" + name}), settings);
    EXPECT_EQ(settings.*field, std::string("value-of-") + name);
  }
  const std::pair<const char*, int32_t KavoSettings::*> integers[] = {
      {"kavoservice_timeout", &KavoSettings::kavoservice_timeout},
      {"kavoservice_poll_timeout", &KavoSettings::kavoservice_poll_timeout},
      {"kavoservice_keep_alive_ms", &KavoSettings::kavoservice_keep_alive_ms},
      {"http_keep_alive_ms", &KavoSettings::http_keep_alive_ms},
  };
  for (const auto& [name, field] : integers) {
    ApplyCommandLineSettings(CommandLine({std::string("--") + name + "=4242"}), settings);
    EXPECT_EQ(settings.*field, 4242) << name;
  }
  // The one boolean override not used in the test above.
  ApplyCommandLineSettings(CommandLine({"--use_http_proxy_for_server=on"}), settings);
  EXPECT_TRUE(settings.use_http_proxy_for_server);
}

// ApplyCommandLineSettings catches the error of StrToInt to add the option's name and raises the
// same type, so callers need to handle only EConvertError.
TEST_F(ApplyCommandLineSettingsTest, BadIntegerRaisesConversionError) {
  EXPECT_THROW(ApplyCommandLineSettings(CommandLine({"--kavoservice_port=abc"}), settings), EConvertError);
}

}  // namespace
}  // namespace kavo
