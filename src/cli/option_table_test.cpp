#include "cli/option_table.h"

#include <gtest/gtest.h>

#include "base/cmd_params.h"
#include "cli/command_line.h"
#include "cli/help_lookup.h"
#include "resources/help_text.h"
#include "support/scoped_arguments.h"

namespace kavo {
namespace {

// One reading of the command line serves every reader: the front end's
// lookup, the base library's, the split into action word and arguments,
// and the report of options the word does not read. Each row is run
// through all of them; a reader that took a parameter otherwise than
// another would fail its row.
TEST(OptionReading, EveryReaderTakesAParameterAlike) {
  enum Given { kAbsent, kNoValue, kValue };
  struct Row {
    const char* name;
    StringArray params;
    char letter;  // 0: the long name only
    const char* long_name;
    Given given;
    std::string value;
    StringArray arguments;  // of the action word, the first parameter that is one
    StringArray not_read;   // by the action word
  };
  const Row rows[] = {
      // A letter takes its value after "=", attached or as the next word.
      {"letter, =", {"search-package", "-r=http://h/k"}, 'r', "repo_url", kValue, "http://h/k", {}, {}},
      {"letter, attached", {"search-package", "-rhttp://h/k"}, 'r', "repo_url", kValue, "http://h/k", {}, {}},
      {"letter, next word", {"search-package", "-r", "http://h/k"}, 'r', "repo_url", kValue, "http://h/k", {}, {}},
      {"letter, empty after =", {"search-package", "-r="}, 'r', "repo_url", kValue, "", {}, {}},
      {"letter, then an option", {"search-package", "-r", "--json"}, 'r', "repo_url", kNoValue, "", {}, {}},
      {"letter of the configuration", {"build-package", "src", "-c=release"}, 'c', "config", kValue, "release",
       {"src"}, {}},
      {"letter of the configuration, attached", {"build-package", "src", "-crelease"}, 'c', "config", kValue,
       "release", {"src"}, {}},
      {"letter of the log level", {"dnsdebug", "-l=debug"}, 'l', "loglevel", kValue, "debug", {}, {}},
      {"letter of a word's own", {"wget", "http://h/f", "-O", "out"}, 'O', "filename", kValue, "out",
       {"http://h/f"}, {}},
      {"a letter is no value of the letter before it", {"list-hosts", "-c", "-q", "text"}, 'q', "search", kValue,
       "text", {}, {}},
      // A long option takes its value after "=" only; after one dash, a
      // known name is that option, and one that takes a value takes the
      // next word.
      {"long, =", {"search-package", "--repo_url=http://h/k"}, 'r', "repo_url", kValue, "http://h/k", {}, {}},
      {"long, blank", {"search-package", "--repo_url", "http://h/k"}, 'r', "repo_url", kNoValue, "",
       {"http://h/k"}, {}},
      {"long after one dash, =", {"search-package", "-repo_url=http://h/k"}, 'r', "repo_url", kValue,
       "http://h/k", {}, {}},
      {"long after one dash, next word", {"sysinfo", "-template", "t.mustache"}, 0, "template", kValue,
       "t.mustache", {}, {}},
      {"long after one dash beginning with a letter that takes a value", {"dnsdebug", "-loglevel=debug"}, 'l',
       "loglevel", kValue, "debug", {}, {}},
      {"credential spelling after one dash", {"sign-package", "src", "-private-key-password=p"}, 0,
       "private-key-password", kValue, "p", {"src"}, {}},
      {"repeated: the last", {"--output=a", "dnsdebug", "--output=b"}, 0, "output", kValue, "b", {}, {}},
      // Unknown: read by nothing, reported as written.
      {"unknown letter", {"dnsdebug", "-x"}, 'x', "", kNoValue, "", {}, {"-x"}},
      {"letter nothing reads", {"dnsdebug", "-s", "v"}, 's', "", kValue, "v", {}, {"-s"}},
      {"unknown name after one dash", {"dnsdebug", "-Qvalue"}, 0, "Qvalue", kNoValue, "", {}, {"-Qvalue"}},
      {"misspelled long", {"search-package", "--repo-url=http://h/k"}, 'r', "repo_url", kAbsent, "", {},
       {"--repo-url"}},
      {"an option of another word", {"dnsdebug", "--target_dir=/t"}, 0, "target_dir", kValue, "/t", {},
       {"--target_dir"}},
      // After a script every parameter is the script's.
      {"after a script", {"tool.py", "-r", "x", "--json"}, 'r', "repo_url", kAbsent, "", {"-r", "x", "--json"},
       {}},
      {"before a script", {"-r=x", "tool.py", "-r", "y"}, 'r', "repo_url", kValue, "x", {"-r", "y"}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const CommandLine options(r.params);
    const bool present = r.given != kAbsent;
    const std::string value = r.given == kValue ? r.value : std::string();
    if (r.letter != 0) {
      EXPECT_EQ(options.HasOption(r.letter, r.long_name), present);
      EXPECT_EQ(options.GetOptionValue(r.letter, r.long_name), value);
    } else {
      EXPECT_EQ(options.HasOption(r.long_name), present);
      EXPECT_EQ(options.GetOptionValue(r.long_name), value);
    }
    {
      testing::ScopedArguments arguments(r.params);
      const std::string letter = r.letter != 0 ? std::string(1, r.letter) : std::string();
      EXPECT_EQ(GetCmdParamEx(r.long_name, letter, "<default>"), r.given == kValue ? r.value : "<default>");
    }
    const CmdLine& line = options.reading();
    EXPECT_EQ(line.arguments, r.arguments);
    EXPECT_EQ(OptionsNotReadBy(line.action, r.params), r.not_read);
  }
}

// A long option given without its value is refused before anything runs:
// the value meant for it would be the action word or an argument.
TEST(OptionReading, ALongOptionWithoutItsValue) {
  struct Case {
    const char* word;
    StringArray params;
    const char* option;
  };
  const Case cases[] = {
      {"search-package", {"-repo_url"}, "repo_url"},
      {"search-package", {"-repo_url", "--json"}, "repo_url"},
      {"search-package", {"-repo_url", "http://x/kavo"}, ""},
      {"search-package", {"-r"}, ""},
      {"search-package", {"-r=", "--json"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OptionWithoutValue(c.word, c.params), c.option) << c.params[0];
}

// The letters that take a value are those the help writes with one, and
// the names the help writes after two dashes are known after one.
TEST(OptionReading, TheReadingKnowsTheHelpsOptions) {
  for (const HelpOption& option : HelpOptionsOf(kHelpText)) {
    if (option.name.size() == 1) {
      EXPECT_EQ(kValueLetters.find(option.name[0]) != std::string_view::npos, option.takes_value) << option.name;
    }
  }
  for (const char* name : {"repo_url", "template", "target_dir", "private_key_password", "kavo_server_password_64",
                           "private-key-password", "memcache"})
    EXPECT_EQ(ProgramOptionArity(name), OptionArity::kValue) << name;
  for (const char* name : {"json", "quiet", "config", "inc-release", "not-interactive", "nopython", "direct"})
    EXPECT_EQ(ProgramOptionArity(name), OptionArity::kFlag) << name;
  for (const char* name : {"r", "lDEBUG", "rhttp://h", "Quiet"})
    EXPECT_EQ(ProgramOptionArity(name), OptionArity::kUnknown) << name;
}

}  // namespace
}  // namespace kavo
