#include "cli/help_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "cli/credentials.h"
#include "cli/native_commands.h"
#include "cli/option_table.h"
#include "cli/service_mode.h"
#include "resources/help_text.h"

namespace kavo {
namespace {

constexpr std::string_view kHelp =
    "Usage: tool <action>\n"
    "\n"
    "Section\n"
    "-------\n"
    "  --service, -S : an option entry\n"
    "  show <file> : show a file\n"
    "      <file> : a file name\n"
    "      --full : everything\n"
    "  edit <package>, edit-package <package> : edit\n"
    "      --skip : do not check\n"
    "  install -S <package,package> : install\n"
    "  remove -S <package,package> : remove\n"
    "    Options of install, remove:\n"
    "      --force, -f : even so\n"
    "  show-all : all of them\n"
    "  <script>.py : a script\n"
    "\n"
    "Other\n"
    "-----\n"
    "  show <request> : show an entry\n"
    "  KEY : not a word\n";

TEST(HelpLookup, EntriesOfOneWord) {
  struct Case {
    const char* word;
    const char* lines;
  };
  const Case cases[] = {
      // The lines that explain it, and its options.
      {"show", "  show <file> : show a file\n      <file> : a file name\n      --full : everything\n"
               "  show <request> : show an entry"},
      {"edit", "  edit <package>, edit-package <package> : edit\n      --skip : do not check"},
      {"edit-package", "  edit <package>, edit-package <package> : edit\n      --skip : do not check"},
      // The options an "Options of" line heads go with each word it names.
      {"install", "  install -S <package,package> : install\n      --force, -f : even so"},
      {"remove", "  remove -S <package,package> : remove\n      --force, -f : even so"},
      {"show-all", "  show-all : all of them"},
      {"any.py", "  <script>.py : a script"},
      // Neither a prefix, an option nor a placeholder is a word.
      {"sho", ""},
      {"-S", ""},
      {"<package", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HelpLinesOf(kHelp, c.word), c.lines) << c.word;
}

TEST(HelpLookup, OptionsOfTheLinesAndThoseOfEveryWord) {
  const std::vector<HelpOption> options = HelpOptionsOf(
      "  build <folder> : build\n"
      "      --inc-release, -i : more\n"
      "      --target_dir=<folder> : where\n"
      "      <folder> : a folder, not an option\n"
      "      -O <file>, --filename=<file> : which\n");
  std::vector<std::string> names;
  for (const HelpOption& option : options) names.push_back(option.name + (option.takes_value ? "=" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"inc-release", "i", "target_dir=", "O=", "filename="}));
  const std::vector<HelpOption> global = GlobalHelpOptions(kHelp);
  ASSERT_EQ(global.size(), 2u);
  EXPECT_EQ(global[0].name, "service");
  EXPECT_EQ(global[1].name, "S");
}

// Every word the program takes, whichever tier runs it, has an entry in
// the help: its usage line first, then the options it reads.
TEST(HelpText, EveryWordOfTheDispatchHasAnEntry) {
  std::vector<std::string> words;
  for (const NativeCommand& command : NativeCommands()) words.emplace_back(command.word);
  for (std::string_view word : ServiceWords()) words.emplace_back(word);
  for (std::string_view word : AlwaysServiceWords()) words.emplace_back(word);
  for (std::string_view word : {"run", "shell", "myscript.py", "help"}) words.emplace_back(word);
  for (const std::string& word : words) {
    const std::string entry = HelpLinesOf(kHelpText, word);
    EXPECT_FALSE(entry.empty()) << word << " has no help entry";
  }
}

TEST(OptionTable, WhatAWordReads) {
  struct Case {
    const char* word;
    StringArray params;
    StringArray not_read;
  };
  const Case cases[] = {
      // Its own options, whatever the run reached.
      {"build-package", {"src", "--target_dir=/x", "--inc-release", "-i", "--keep-signature-date"}, {}},
      {"build-package", {"src", "--inc_build", "--hash=1", "--inc_build=2"}, {"--inc_build", "--hash"}},
      // Those of every word: output, routing, setting overrides.
      {"dnsdebug", {"--json", "-j", "--quiet", "--nopython", "-r", "x", "--public_certs_dir=/c", "-lDEBUG"}, {}},
      {"dnsdebug", {"-x", "--target_dir=/x"}, {"-x", "--target_dir"}},
      // An override nothing reads once applied, by no word.
      {"download-package", {"p", "--packages_cache_dir=/c", "--private_dir=/p"}, {"--packages_cache_dir"}},
      // A credential option in its dashed and Base64 forms, which the
      // credential lookup reads; any other option under its name alone.
      {"sign-package", {"--private-key-password=p", "--private_key_password_64=cA==", "--no-private-key-password"},
       {}},
      {"create-keycert", {"--common-name=x", "--private-dir=/k", "--base_name_64=eA==", "--key-size=3072"}, {}},
      {"search-package", {"--repo-url=http://x", "-r", "y"}, {"--repo-url"}},
      {"check-package", {"--public-certs-dir=/c", "--public_certs_dir=/c"}, {"--public-certs-dir"}},
      {"build-package", {"src", "--target-dir=/x", "--personal-certificate-path=p", "--Target_dir=/x"},
       {"--target-dir", "--personal-certificate-path", "--Target_dir"}},
      {"dnsdebug", {"--private-dir=/x", "--private_key_password=p", "--Quiet"},
       {"--private-dir", "--private_key_password", "--Quiet"}},
      // Read by the signing words, also by a run that ends before it came
      // to them.
      {"build-package", {"src", "--no_private_key_password", "--NoPrivateKeyPassword", "-w", "f"}, {}},
      // A letter option with its value attached.
      {"wget", {"-Ofile", "--header=X: 1"}, {}},
      // The shared options of the service words.
      {"install", {"-S", "--only_priorities=critical", "--waitevents=1"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(OptionsNotReadBy(c.word, c.params), c.not_read) << c.word;
}

// The setting overrides are read by every word: the help says so in one
// section, which lists each of them with its value.
TEST(OptionTable, TheHelpListsEverySettingOverride) {
  const std::vector<HelpOption> global = GlobalHelpOptions(kHelpText);
  for (std::string_view name : SettingOverrideOptions()) {
    const auto listed = std::find_if(global.begin(), global.end(),
                                     [name](const HelpOption& option) { return option.name == name; });
    EXPECT_TRUE(listed != global.end() && listed->takes_value) << name;
  }
}

// The other spellings the credential lookup reads are those the check
// knows: a name outside its list is read under that name only.
TEST(OptionTable, TheCredentialLookupReadsOnlyTheSpellingsTheCheckAccepts) {
  const CommandLine options({"--target-dir=/x", "--target_dir_64=eA==", "--private-key-password=p"});
  EXPECT_EQ(FindOptionValueOrBase64(options, {"target_dir"}), std::nullopt);
  EXPECT_EQ(FindOptionValueOrBase64(options, {"private_key_password"}), "p");
  EXPECT_FALSE(HasDashedAndBase64Forms("target_dir"));
  EXPECT_TRUE(HasDashedAndBase64Forms("private_key_password"));
}

TEST(OptionTable, AValueOptionWithoutItsValue) {
  struct Case {
    const char* word;
    StringArray params;
    const char* option;
  };
  const Case cases[] = {
      {"search-package", {"--repo_url", "http://x/kavo"}, "repo_url"},
      {"search-package", {"--repo_url=", "http://x/kavo"}, ""},
      {"search-package", {"-r", "http://x/kavo"}, ""},
      {"build-package", {"src", "--target_dir"}, "target_dir"},
      {"build-package", {"src", "--inc-release"}, ""},
      // Flags of the console configuration and of a service word.
      {"dnsdebug", {"--config"}, ""},
      {"install", {"-S", "--update", "--force"}, ""},
      {"dnsdebug", {"--kavoservice_port"}, "kavoservice_port"},
      {"dnsdebug", {"--template"}, "template"},
  };
  for (const Case& c : cases) EXPECT_EQ(OptionWithoutValue(c.word, c.params), c.option) << c.word;
}

}  // namespace
}  // namespace kavo
