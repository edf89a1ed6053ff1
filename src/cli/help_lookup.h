#pragma once
// What the help text says about one action word: its entries, and the
// options they name.
//
// An entry is a line of two blanks, then "<word> <placeholders>" (or
// several such forms separated by ", ") before " : " and its explanation.
// The option lines indented under it (six blanks, then "-") name the
// options the word reads, the other lines indented as far explain it; a line "    Options of <word>, <word>...:" heads
// option lines that each word it names reads. Option lines at entry level
// (two blanks, then "-") name the options every word reads.

#include <string>
#include <string_view>
#include <vector>

namespace kavo {

// The entries of `help` that name `word`, each followed by the option lines
// the word reads there, joined by line feeds; empty when no entry names
// the word. A word ending in ".py" (a script file) is looked up as
// "<script>.py".
std::string HelpLinesOf(std::string_view help, std::string_view word);

// One option as an option line writes it: "--target_dir=<folder>",
// "-O <filename>", "--force".
struct HelpOption {
  std::string name;          // without its dashes
  bool takes_value = false;  // written with "=" and a value, or a value after a blank
};

// The options named by the option lines among `lines` (each form of each
// line).
std::vector<HelpOption> HelpOptionsOf(std::string_view lines);

// The options every word reads: the option lines of `help` at entry level.
std::vector<HelpOption> GlobalHelpOptions(std::string_view help);

}  // namespace kavo
