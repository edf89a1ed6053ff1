#include "cli/help_lookup.h"


namespace kavo {

namespace {

// Whether the entry line (without its two leading blanks) names `word`:
// its part before " : " lists forms separated by ", ", each the word
// followed by its placeholders.
bool EntryNames(std::string_view entry, std::string_view word) {
  entry = entry.substr(0, entry.find(" : "));
  while (!entry.empty()) {
    const size_t comma = entry.find(", ");
    const std::string_view form = entry.substr(0, comma);
    if (form.substr(0, form.find(' ')) == word) return true;
    if (comma == std::string_view::npos) break;
    entry.remove_prefix(comma + 2);
  }
  return false;
}

}  // namespace

std::string HelpLinesOf(std::string_view help, std::string_view word) {
  std::string lines;
  bool in_entry = false;
  while (!help.empty()) {
    const size_t end = help.find('\n');
    const std::string_view line = help.substr(0, end);
    help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
    const bool option_line = line.starts_with("    ");
    // Lines of options ("  --service, -S : ...") name no word.
    const bool entry_line =
        !option_line && line.starts_with("  ") && line.size() > 2 && line[2] != ' ' && line[2] != '-';
    if (entry_line) in_entry = !word.empty() && EntryNames(line.substr(2), word);
    else if (!option_line) in_entry = false;
    if (in_entry) {
      if (!lines.empty()) lines += '\n';
      lines += line;
    }
  }
  return lines;
}

}  // namespace kavo
