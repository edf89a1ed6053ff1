/*
 * Keeps an ini file in memory as an ordered list of lines, each with its raw text and, for headers
 * and keys, the parsed name and value. Lookups scan that list, and a key belongs to the nearest
 * header above it, so line order carries meaning. Typed reads convert the text from ReadString;
 * typed writes turn their value into text for WriteString. Changes edit the list first and then
 * rewrite the file from the raw texts, which is how comments and blank lines survive. The free
 * functions at the end wrap a short-lived object or skip writes that would change nothing.
 */
#include "base/ini_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/format.h"

namespace kavo {

namespace {

// The words the lenient boolean read accepts, compared after ASCII
// lower-casing.
constexpr std::array<std::string_view, 4> kTrueWords = {"true", "1", "yes", "on"};
constexpr std::array<std::string_view, 4> kFalseWords = {"false", "0", "no", "off"};

// Taken off before parsing, since it would otherwise stand in front of the first line's "[" or key
// name and hide it from lookups; Serialize puts it back.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool FileIsMissing(const std::string& path) {
  struct stat st {};
  // Only a path that does not exist counts as missing. Other failures, such as a denied folder,
  // return false so that the constructor goes on to read and fails there; treating them as an
  // empty file would let the next write replace settings nobody has seen.
  if (::stat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// Where a rewrite must go: the target of a symbolic link, so that a linked
// configuration stays linked.
std::string WriteTarget(const std::string& path) {
  // The error_code overloads report trouble without throwing, and a failure falls back to the path
  // as given. canonical follows a chain of links to the final file, because renaming a new file
  // onto a link would replace the link itself.
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec) && std::filesystem::exists(path, ec)) {
    auto target = std::filesystem::canonical(path, ec);
    if (!ec) return target.string();
  }
  return path;
}

}  // namespace

ZuvIniFile::ZuvIniFile(std::string file_name) : file_name_(std::move(file_name)) {
  if (file_name_.empty() || FileIsMissing(file_name_)) return;
  std::string content = ReadWholeFile(file_name_, kConfigFile);
  // rest and line are views into content, so content must stay alive and unchanged during the
  // loop; ParseLine gets its own copy of each line.
  std::string_view rest = content;
  if (rest.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    bom_ = true;
    rest.remove_prefix(kUtf8Bom.size());
  }
  bool first = true;
  // A final line break leaves rest empty and adds no extra line: "a=1\nb=2\n" and "a=1\nb=2" both
  // give two lines.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const bool ends_with_cr = !line.empty() && line.back() == '\r';
    // raw must not hold the line ending, as Serialize appends one to each line.
    if (ends_with_cr) line.remove_suffix(1);
    // The first line decides the ending for the whole file, so a file with mixed endings comes out
    // uniform after a rewrite. A single line without a break says nothing and leaves the default
    // "\n".
    if (first && nl != std::string_view::npos) crlf_ = ends_with_cr;
    first = false;
    lines_.push_back(ParseLine(std::string(line)));
  }
}

ZuvIniFile::Line ZuvIniFile::ParseLine(std::string raw) {
  Line line;
  const std::string_view trimmed = TrimBlanksAndControls(raw);
  // The size test comes first because front and back need a non-empty view; "[]" passes and
  // becomes a section with an empty name.
  if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
    line.kind = LineKind::kSection;
    line.name = std::string(TrimBlanksAndControls(trimmed.substr(1, trimmed.size() - 2)));
  } else if (!trimmed.empty() && trimmed.front() != ';' && trimmed.front() != '#') {
    // Only the first "=" splits the line: "url = a=b" gives the name "url" and the value "a=b".
    const size_t eq = trimmed.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = TrimBlanksAndControls(trimmed.substr(0, eq));
      // A line such as "=5" stays kOther: it is kept in the file but no lookup finds it.
      if (!key.empty()) {
        line.kind = LineKind::kKey;
        line.name = std::string(key);
        line.value = std::string(TrimBlanksAndControls(trimmed.substr(eq + 1)));
      }
    }
  }
  // trimmed points into raw, so raw may be moved only after the last use of that view.
  line.raw = std::move(raw);
  return line;
}

long ZuvIniFile::FindSection(std::string_view section) const {
  // Stored names are already trimmed, so the argument is trimmed too before comparing.
  section = TrimBlanksAndControls(section);
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == LineKind::kSection && EqualsNoCase(lines_[i].name, section))
      return static_cast<long>(i);
  return -1;
}

long ZuvIniFile::FindKey(std::string_view section, std::string_view key) const {
  section = TrimBlanksAndControls(section);
  key = TrimBlanksAndControls(key);
  // Stays false until the first header, so keys above it never match.
  bool in_section = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == LineKind::kSection) {
      // Set anew at each header, so the scan leaves a section and enters it again if it is
      // repeated. With "[A] x=1 [B] y=1 [A] y=2", one item per line, key y of A is found with
      // value 2.
      in_section = EqualsNoCase(line.name, section);
    } else if (in_section && line.kind == LineKind::kKey && EqualsNoCase(line.name, key)) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

std::string ZuvIniFile::ReadString(std::string_view section, std::string_view key,
                                   std::string_view default_value) const {
  const long index = FindKey(section, key);
  if (index < 0) return std::string(default_value);
  std::string_view value = lines_[static_cast<size_t>(index)].value;
  // The size test keeps a lone quote character from counting as its own pair. Only the returned
  // text loses the quotes; the stored line keeps them, so rewriting the file does not alter them.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

int32_t ZuvIniFile::ReadInteger(std::string_view section, std::string_view key,
                                int32_t default_value) const {
  int32_t value = 0;
  // Reading with an empty default makes a missing key fail to parse, so it takes the same path to
  // default_value as malformed text.
  return ParseDecimal(ReadString(section, key, ""), value) ? value : default_value;
}

int64_t ZuvIniFile::ReadInt64(std::string_view section, std::string_view key,
                              int64_t default_value) const {
  int64_t value = 0;
  return ParseDecimal(ReadString(section, key, ""), value) ? value : default_value;
}

double ZuvIniFile::ReadFloat(std::string_view section, std::string_view key,
                             double default_value) const {
  const std::string text = ReadString(section, key, "");
  double value = 0;
  // Text that parses to an infinity or a NaN is turned down as well, so callers get such a value
  // only if they passed it as the default.
  return ParseDecimal(text, value) && std::isfinite(value) ? value : default_value;
}

bool ZuvIniFile::ReadBool(std::string_view section, std::string_view key,
                          bool default_value) const {
  const std::string word = AsciiLowerText(ReadString(section, key, ""));
  // Covers both a missing key and a key with nothing after "=".
  if (word.empty()) return default_value;
  if (std::find(kTrueWords.begin(), kTrueWords.end(), word) != kTrueWords.end()) return true;
  if (std::find(kFalseWords.begin(), kFalseWords.end(), word) != kFalseWords.end()) return false;
  return default_value;
}

void ZuvIniFile::CheckEntry(std::string_view section, std::string_view key,
                            std::string_view value) const {
  // The tests on "=" and the first character use the trimmed key, since that is the form
  // WriteString stores. Line breaks are sought in the untrimmed arguments, so a break at the very
  // end of a name is refused too, although trimming would remove it.
  const std::string_view trimmed_key = TrimBlanksAndControls(key);
  // refuse always throws, so the first rule broken is the one reported.
  auto refuse = [&](std::string_view why) {
    throw EArgumentException(FormatUtf8("Refusing to write key \"%\" of section [%] to \"%\": %",
                                        key, section, file_name_, why));
  };
  if (HasLineBreak(section)) refuse("the section name holds a line break");
  if (HasLineBreak(key)) refuse("the key name holds a line break");
  if (HasLineBreak(value)) refuse("the value holds a line break");
  if (trimmed_key.find('=') != std::string_view::npos) refuse("the key name holds \"=\"");
  if (!trimmed_key.empty() &&
      (trimmed_key.front() == '[' || trimmed_key.front() == ';' || trimmed_key.front() == '#'))
    refuse("the key name starts with \"[\", \";\" or \"#\"");
}

void ZuvIniFile::WriteString(std::string_view section, std::string_view key,
                             std::string_view value) {
  const std::string_view trimmed_section = TrimBlanksAndControls(section);
  const std::string_view trimmed_key = TrimBlanksAndControls(key);
  // Comes before the check, so a write without a section or key name is ignored even if its value
  // would be refused.
  if (trimmed_section.empty() || trimmed_key.empty()) return;
  // Must run before lines_ is touched, so that a refused entry leaves both the object and the file
  // unchanged.
  CheckEntry(section, key, value);

  const long index = FindKey(trimmed_section, trimmed_key);
  if (index >= 0) {
    // The key keeps the spelling it has in the file.
    Line& line = lines_[static_cast<size_t>(index)];
    // The line is rebuilt, so indentation and blanks around "=" are lost: "  Port = 80" set to 90
    // becomes "Port=90". Only the first match changes, which is the one reads return; later
    // duplicates stay.
    line = ParseLine(std::string(line.name) + "=" + std::string(value));
  } else {
    Line new_line = ParseLine(std::string(trimmed_key) + "=" + std::string(value));
    const long header = FindSection(trimmed_section);
    if (header >= 0) {
      // After the section's last key, so that blank lines and comments
      // that precede the next section stay where they are.
      size_t insert_at = static_cast<size_t>(header) + 1;
      // insert_at moves just past each key found. With a header at 0, a key at 1, a blank line at
      // 2 and the next header at 3, it goes from 1 to 2 and the new key lands before the blank
      // line. A section without keys gets it right below its header.
      for (size_t i = insert_at; i < lines_.size() && lines_[i].kind != LineKind::kSection; ++i)
        if (lines_[i].kind == LineKind::kKey) insert_at = i + 1;
      lines_.insert(lines_.begin() + static_cast<long>(insert_at), std::move(new_line));
    } else {
      // Sets a new section off with one blank line, unless the file is empty or already ends with
      // a blank one.
      if (!lines_.empty() && !TrimBlanksAndControls(lines_.back().raw).empty()) lines_.push_back(ParseLine(""));
      std::string header_line = "[";
      header_line.append(trimmed_section).append("]");
      lines_.push_back(ParseLine(header_line));
      lines_.push_back(std::move(new_line));
    }
  }
  UpdateFile();
}

void ZuvIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void ZuvIniFile::WriteInt64(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void ZuvIniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
  WriteString(section, key, DoubleToText(value));
}

void ZuvIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  // Both texts are in the word lists above, so ReadBool gets the same value back.
  WriteString(section, key, value ? "1" : "0");
}

void ZuvIniFile::DeleteKey(std::string_view section, std::string_view key) {
  bool changed = false;
  // Erasing shifts the later indexes, so the search starts over each time. Going on until nothing
  // is found matters: a leftover duplicate would otherwise become the value that reads return.
  for (long index = FindKey(section, key); index >= 0; index = FindKey(section, key)) {
    lines_.erase(lines_.begin() + index);
    changed = true;
  }
  if (changed) UpdateFile();
}

void ZuvIniFile::EraseSection(std::string_view section) {
  bool changed = false;
  for (long header = FindSection(section); header >= 0; header = FindSection(section)) {
    // The range runs from the header to the next header or the end, so comments and blank lines
    // just above the next section go as well. The erase makes these iterators invalid, hence the
    // fresh FindSection in each round.
    auto first = lines_.begin() + header;
    auto last = first + 1;
    while (last != lines_.end() && last->kind != LineKind::kSection) ++last;
    lines_.erase(first, last);
    changed = true;
  }
  if (changed) UpdateFile();
}

bool ZuvIniFile::SectionExists(std::string_view section) const { return FindSection(section) >= 0; }

bool ZuvIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindKey(section, key) >= 0;
}

std::vector<std::string> ZuvIniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const Line& line : lines_) {
    if (line.kind != LineKind::kSection) continue;
    // Names are compared without case, as lookups do, so "[Net]" followed by "[NET]" is listed
    // once, as "Net".
    const bool seen = std::any_of(names.begin(), names.end(),
                                  [&](const std::string& n) { return EqualsNoCase(n, line.name); });
    if (!seen) names.push_back(line.name);
  }
  return names;
}

std::string ZuvIniFile::Serialize() const {
  const std::string_view eol = crlf_ ? "\r\n" : "\n";
  std::string out;
  if (bom_) out += kUtf8Bom;
  for (const Line& line : lines_) {
    out += line.raw;
    // The last line gets an ending too, so a file that lacked a final line break gains one when
    // rewritten.
    out += eol;
  }
  return out;
}

// The link is resolved at each write, so one that was redirected since the file was read sends the
// content to its new target.
void ZuvIniFile::UpdateFile() { WriteFileAtomic(WriteTarget(file_name_), Serialize()); }

std::string IniReadString(const std::string& file_name, std::string_view section,
                          std::string_view key, std::string_view default_value) {
  // The temporary object reads the whole file for this single value; to fetch several values from
  // one state of the file, keep one ZuvIniFile.
  return ZuvIniFile(file_name).ReadString(section, key, default_value);
}

int32_t IniReadInteger(const std::string& file_name, std::string_view section,
                       std::string_view key, int32_t default_value) {
  return ZuvIniFile(file_name).ReadInteger(section, key, default_value);
}

bool IniReadBool(const std::string& file_name, std::string_view section, std::string_view key,
                 bool default_value) {
  return ZuvIniFile(file_name).ReadBool(section, key, default_value);
}

bool IniHasKey(const std::string& file_name, std::string_view section, std::string_view key) {
  return ZuvIniFile(file_name).ValueExists(section, key);
}

void IniWriteString(const std::string& file_name, std::string_view section,
                    std::string_view key, std::string_view value) {
  // Reads, edits and rewrites the file within one call, so a series of these calls rewrites it
  // once per changed value.
  ZuvIniFile(file_name).WriteString(section, key, value);
}

void IniWriteInteger(const std::string& file_name, std::string_view section,
                     std::string_view key, int32_t value) {
  ZuvIniFile(file_name).WriteInteger(section, key, value);
}

void IniWriteBool(const std::string& file_name, std::string_view section, std::string_view key,
                  bool value) {
  ZuvIniFile(file_name).WriteBool(section, key, value);
}

void IniDeleteKey(const std::string& file_name, std::string_view section, std::string_view key) {
  ZuvIniFile(file_name).DeleteKey(section, key);
}

bool IniWriteStringIfChanged(ZuvIniFile& ini, std::string_view section, std::string_view key,
                             std::string_view value, std::string_view default_value) {
  // With default "a": a missing key and value "b" writes here; a missing key and value "a" reads
  // as "a" below and writes nothing; a stored "b" and value "a" writes "a", although that is the
  // default.
  if (!ini.ValueExists(section, key) && value != default_value) {
    ini.WriteString(section, key, value);
    return true;
  }
  if (ini.ReadString(section, key, default_value) == value) return false;
  ini.WriteString(section, key, value);
  return true;
}

bool IniWriteIntegerIfChanged(ZuvIniFile& ini, std::string_view section, std::string_view key,
                              int32_t value, int32_t default_value) {
  if (!ini.ValueExists(section, key) && value != default_value) {
    ini.WriteInteger(section, key, value);
    return true;
  }
  // Stored text that is no valid number reads as the default, so it stays in the file when value
  // equals the default and is replaced otherwise.
  if (ini.ReadInteger(section, key, default_value) == value) return false;
  ini.WriteInteger(section, key, value);
  return true;
}

bool IniWriteBoolIfChanged(ZuvIniFile& ini, std::string_view section, std::string_view key,
                           bool value, bool default_value) {
  if (!ini.ValueExists(section, key) && value != default_value) {
    ini.WriteBool(section, key, value);
    return true;
  }
  // Compares meaning and not spelling: a stored "yes" with value true is left as "yes" and not
  // turned into "1".
  if (ini.ReadBool(section, key, default_value) == value) return false;
  ini.WriteBool(section, key, value);
  return true;
}

std::vector<std::string> IniReadSections(const ZuvIniFile& ini) { return ini.ReadSections(); }

}  // namespace kavo
