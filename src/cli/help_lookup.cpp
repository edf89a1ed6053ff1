#include "cli/help_lookup.h"

#include <algorithm>

namespace kavo {

namespace {

constexpr std::string_view kSharedOptionsHead = "    Options of ";

// The lines of `text`, without their line feeds.
std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// The part of `line` before " : " (or before a final ":"), without its
// leading blanks, split at ", ".
std::vector<std::string_view> FormsOf(std::string_view line) {
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  line = line.substr(0, line.find(" : "));
  if (line.ends_with(':')) line.remove_suffix(1);
  std::vector<std::string_view> forms;
  while (!line.empty()) {
    const size_t comma = line.find(", ");
    forms.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 2);
  }
  return forms;
}

// An entry line names the word of each of its forms (the form up to its
// first blank).
bool EntryNames(std::string_view entry_line, std::string_view word) {
  const std::vector<std::string_view> forms = FormsOf(entry_line);
  return std::any_of(forms.begin(), forms.end(),
                     [word](std::string_view form) { return form.substr(0, form.find(' ')) == word; });
}

bool IsEntryLine(std::string_view line) {
  return line.size() > 2 && line.starts_with("  ") && line[2] != ' ' && line[2] != '-';
}

bool IsEntryLevelOptionLine(std::string_view line) { return line.starts_with("  -"); }

bool IsOptionLine(std::string_view line) {
  const size_t start = line.find_first_not_of(' ');
  return start != std::string_view::npos && start >= 4 && line[start] == '-';
}

// An option line, or a line that explains the entry above it: indented
// further than an "Options of" head.
bool IsDetailLine(std::string_view line) {
  const size_t start = line.find_first_not_of(' ');
  return start != std::string_view::npos && start > kSharedOptionsHead.find_first_not_of(' ') &&
         (IsOptionLine(line) || start >= 6);
}

// The words an "Options of" line names.
bool SharedHeadNames(std::string_view line, std::string_view word) {
  const std::vector<std::string_view> words = FormsOf(line.substr(kSharedOptionsHead.size()));
  return std::find(words.begin(), words.end(), word) != words.end();
}

void AppendLine(std::string& lines, std::string_view line) {
  if (!lines.empty()) lines += '\n';
  lines += line;
}

}  // namespace

std::string HelpLinesOf(std::string_view help, std::string_view word) {
  if (word.empty()) return {};
  if (word.size() > 3 && word.ends_with(".py")) word = "<script>.py";
  const std::vector<std::string_view> lines = LinesOf(help);
  // The options of "Options of" blocks that name the word.
  std::string shared;
  bool in_shared = false;
  for (std::string_view line : lines) {
    if (line.starts_with(kSharedOptionsHead)) {
      in_shared = SharedHeadNames(line, word);
    } else if (in_shared && IsDetailLine(line)) {
      AppendLine(shared, line);
    } else {
      in_shared = false;
    }
  }
  std::string result;
  bool in_entry = false;
  for (std::string_view line : lines) {
    if (IsDetailLine(line)) {
      if (in_entry) AppendLine(result, line);
      continue;
    }
    in_entry = IsEntryLine(line) && EntryNames(line, word);
    if (in_entry) AppendLine(result, line);
  }
  // After the word's last entry, which the block follows.
  if (!result.empty() && !shared.empty()) AppendLine(result, shared);
  return result;
}

std::vector<HelpOption> HelpOptionsOf(std::string_view lines) {
  std::vector<HelpOption> options;
  for (std::string_view line : LinesOf(lines)) {
    if (!IsOptionLine(line) && !IsEntryLevelOptionLine(line)) continue;
    for (std::string_view form : FormsOf(line)) {
      if (!form.starts_with('-')) continue;
      form.remove_prefix(form.starts_with("--") ? 2 : 1);
      const size_t end = form.find_first_of("= ");
      options.push_back(HelpOption{std::string(form.substr(0, end)), end != std::string_view::npos});
    }
  }
  return options;
}

std::vector<HelpOption> GlobalHelpOptions(std::string_view help) {
  std::string entry_level;
  for (std::string_view line : LinesOf(help)) {
    if (IsEntryLevelOptionLine(line)) AppendLine(entry_level, line);
  }
  return HelpOptionsOf(entry_level);
}

}  // namespace kavo
