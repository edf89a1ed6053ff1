#pragma once
// Ini files as the agent keeps them ("kavo-get.ini", console configurations,
// the sections JSON configurations are merged into).
//
// File syntax:
// - Each line is trimmed of blanks and control characters. "[name]" opens a
//   section; "key=value" is a key line (key and value trimmed; the value is
//   everything after the first "="). Lines starting with ";" or "#", blank
//   lines and lines without "=" are kept as they are when the file is
//   rewritten. Keys before the first section belong to no section.
// - Section and key names match without regard to ASCII case. A section
//   written twice in a file reads as one: the first key found wins.
// - A value of two characters or more enclosed in a pair of the same quote
//   (" or ') reads without that pair.
// - Integers are decimal with an optional sign; anything else, or a number
//   out of range, reads as the default.
//
// Writing: the file is read whole when the object is created (a missing
// file reads as empty) and every write or deletion that changes something
// rewrites the whole file atomically (temporary file in the same folder,
// flushed, renamed into place), so a crash never leaves a truncated
// configuration. A symbolic link to the file stays a link: its target is
// rewritten. A write with an empty section or key name does nothing.
//
// Every write checks its section, key and value first (CheckEntry): a line
// break would let a value add keys or sections of its own, and a key with
// "=" or a leading "[", ";" or "#" would not read back as itself. Such a
// write throws EArgumentException naming the key and the file, and the
// file is left as it was. This is the one place that check lives; code that
// puts outside data (JSON configurations, command-line values) into an ini
// file relies on it.
//
// An object is used by one thread at a time. Two objects (or processes)
// writing the same file can lose each other's changes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

class ZuvIniFile {
 public:
  // Reads `file_name` whole. A missing file reads as empty; any other
  // failure to read throws EFOpenError naming the file.
  explicit ZuvIniFile(std::string file_name);

  const std::string& FileName() const { return file_name_; }

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  int32_t ReadInteger(std::string_view section, std::string_view key,
                      int32_t default_value) const;
  int64_t ReadInt64(std::string_view section, std::string_view key,
                    int64_t default_value) const;
  double ReadFloat(std::string_view section, std::string_view key, double default_value) const;
  // Lenient: "true", "1", "yes", "on" read as true and "false", "0", "no",
  // "off" as false, in any ASCII case; anything else (an empty value
  // included) gives the default.
  bool ReadBool(std::string_view section, std::string_view key, bool default_value) const;

  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteInt64(std::string_view section, std::string_view key, int64_t value);
  // Shortest decimal text that reads back to the same double.
  void WriteFloat(std::string_view section, std::string_view key, double value);
  // "1" or "0".
  void WriteBool(std::string_view section, std::string_view key, bool value);

  // Removes every line of the key in the section; the file is rewritten
  // only when there was one.
  void DeleteKey(std::string_view section, std::string_view key);
  // Removes the section with all its lines (every occurrence).
  void EraseSection(std::string_view section);

  bool SectionExists(std::string_view section) const;
  // True when the section holds the key, also with an empty value.
  bool ValueExists(std::string_view section, std::string_view key) const;
  // Section names in file order, each once (as first written).
  std::vector<std::string> ReadSections() const;

  // Writes the content to the file now. Every change is already written
  // when its call returns; this is for callers that want to be explicit.
  void UpdateFile();

  // Throws EArgumentException when the entry cannot be written safely (see
  // above). Writes call it; callers may call it to check a batch of entries
  // before writing any of them.
  void CheckEntry(std::string_view section, std::string_view key, std::string_view value) const;

 private:
  enum class LineKind { kOther, kSection, kKey };
  struct Line {
    std::string raw;    // the line as it stands in the file
    LineKind kind = LineKind::kOther;
    std::string name;   // section or key name, trimmed
    std::string value;  // key value, trimmed
  };

  static Line ParseLine(std::string raw);
  // Index of the first line of `key` in `section`, or -1.
  long FindKey(std::string_view section, std::string_view key) const;
  // Index of the header line of the first occurrence of `section`, or -1.
  long FindSection(std::string_view section) const;
  std::string Serialize() const;

  std::string file_name_;
  std::vector<Line> lines_;
  bool crlf_ = false;
  bool bom_ = false;
};

// One-shot access: each opens the file, does one operation and closes it.
// Reads of a missing file give the default (IniHasKey: false).
std::string IniReadString(const std::string& file_name, std::string_view section,
                          std::string_view key, std::string_view default_value);
int32_t IniReadInteger(const std::string& file_name, std::string_view section,
                       std::string_view key, int32_t default_value);
bool IniReadBool(const std::string& file_name, std::string_view section, std::string_view key,
                 bool default_value);
bool IniHasKey(const std::string& file_name, std::string_view section, std::string_view key);
void IniWriteString(const std::string& file_name, std::string_view section,
                    std::string_view key, std::string_view value);
void IniWriteInteger(const std::string& file_name, std::string_view section,
                     std::string_view key, int32_t value);
void IniWriteBool(const std::string& file_name, std::string_view section, std::string_view key,
                  bool value);
void IniDeleteKey(const std::string& file_name, std::string_view section, std::string_view key);

// Settings savers write each value with these, so that a value equal to its
// built-in default never enters a file that does not hold the key already.
// The value is written when the key is missing and differs from the
// default, or when the stored value, read as its type (text exactly,
// integers and booleans by value, booleans leniently), differs from it.
// True when something was written.
bool IniWriteStringIfChanged(ZuvIniFile& ini, std::string_view section, std::string_view key,
                             std::string_view value, std::string_view default_value);
bool IniWriteIntegerIfChanged(ZuvIniFile& ini, std::string_view section, std::string_view key,
                              int32_t value, int32_t default_value);
bool IniWriteBoolIfChanged(ZuvIniFile& ini, std::string_view section, std::string_view key,
                           bool value, bool default_value);

// Section names of an open file, in file order.
std::vector<std::string> IniReadSections(const ZuvIniFile& ini);

}  // namespace kavo
