#pragma once
// The part of the help text about one action word.

#include <string>
#include <string_view>

namespace kavo {

// The entries of `help` that name `word` (an entry line, two blanks then
// "<word> ..." or "..., <word> ..." before its " : "), each with the
// option lines indented under it, joined by line feeds; empty when no
// entry names the word.
std::string HelpLinesOf(std::string_view help, std::string_view word);

}  // namespace kavo
