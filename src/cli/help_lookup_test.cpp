#include "cli/help_lookup.h"

#include <gtest/gtest.h>

#include <string>

namespace kavo {
namespace {

constexpr std::string_view kHelp =
    "Usage: tool <action>\n"
    "\n"
    "Section\n"
    "-------\n"
    "  --service, -S : an option entry\n"
    "  show <file> : show a file\n"
    "      --full : everything\n"
    "  edit <package>, edit-package <package> : edit\n"
    "      --skip : do not check\n"
    "  install -S <package,package> : install\n"
    "  show-all : all of them\n"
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
      {"show", "  show <file> : show a file\n      --full : everything\n  show <request> : show an entry"},
      {"edit", "  edit <package>, edit-package <package> : edit\n      --skip : do not check"},
      {"edit-package", "  edit <package>, edit-package <package> : edit\n      --skip : do not check"},
      {"install", "  install -S <package,package> : install"},
      {"show-all", "  show-all : all of them"},
      // Neither a prefix, an option nor a placeholder is a word.
      {"sho", ""},
      {"-S", ""},
      {"<package", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HelpLinesOf(kHelp, c.word), c.lines) << c.word;
}

}  // namespace
}  // namespace kavo
