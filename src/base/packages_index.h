#pragma once
// The one reader of control text: a package's "KAVO/control" (one record)
// and a repository's "Packages" index (one record per package, records
// separated by empty lines).
//
// Grammar, line by line:
//   key: value        a key line; blanks before the ":" and around the
//                     value are dropped. A key seen twice in one record
//                     keeps the later value (and its first position).
//    more text        a continuation line (first character a blank): LF and
//                     the text after that blank are appended to the value.
//   # ...             a comment, ignored; it does not end the record.
//   (empty line)      ends the record; a run of empty lines is one end.
//   anything else     a line without ":" ends the parse silently: the
//                     records read so far are the result.
// Only the space is a blank (a tab is an ordinary character). A CR LF pair
// is one line end, so a text written with CR LF line ends reads exactly
// like its LF twin. The text ends at its length or at its first NUL byte.
//
// Values of "size" and "installed_size" are stored as 64-bit integers; a
// value that is not an integer is left out. Every other value is a string.
//
// Each record gets, after its own keys:
//   "_repo"                   the repository name, when one is given
//   "_repo_url"               the repository URL, when one is given
//   "_localized_description"  when a language is given: the value of
//                             "description_<language>" when not empty, else
//                             that of "description" (null when none)
//
// Limits of the format: a key is cut to 254 bytes and a value (continuation
// lines included) to 16383 bytes, at a UTF-8 character boundary.
//
// The two parsers share all of the above and differ where their callers
// rely on it:
//
//                          ParsePackagesIndex     ParsePackagesIndexDV
//   line ends              LF, CR LF, a lone CR   LF, CR LF (a lone CR is an
//                                                 ordinary character)
//   stored value           as read                trimmed of characters up to
//                                                 the blank at both ends
//   first progress report  at once (0 MiB)        after the first MiB
//   record whose only key  kept, with the added   dropped
//   is a size key that is  members
//   not an integer
//
// Progress: with a progress step, the position is reported in whole MiB of
// text consumed (the maximum being the text length in MiB), at most once
// per MiB; the step's cancel flag is checked at each report and stops the
// parse with EKavoUserCanceled ("Action canceled by user"). The step's
// Finish is called whether the parse ends normally or not.
//
// Malformed text never raises.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.h"

namespace kavo {

class ProgressNotification;

// One value as the parser stores it. A text is valid during the call that
// hands it over; `in_source` says it is a view into the parsed text itself
// (a value of one line), which a store that keeps the text may keep as it
// is instead of copying it.
struct PackagesIndexValue {
  enum Kind { kText, kInteger, kNull };
  Kind kind = kNull;
  std::string_view text;
  bool in_source = false;
  int64_t integer = 0;

  static PackagesIndexValue Text(std::string_view text, bool in_source) {
    return {kText, text, in_source, 0};
  }
  static PackagesIndexValue Integer(int64_t value) { return {kInteger, {}, false, value}; }
  static PackagesIndexValue Null() { return {}; }
};

// Receives the records of a parse, member by member. Put replaces the value
// of a key the record holds already (keeping its position) and appends
// otherwise; Find answers from the record being built.
class PackagesIndexSink {
 public:
  virtual ~PackagesIndexSink() = default;
  virtual void Put(std::string_view key, const PackagesIndexValue& value) = 0;
  virtual std::optional<PackagesIndexValue> Find(std::string_view key) const = 0;
  // The record about to be closed came from `text`: its lines as the
  // parse read them, from its first line to the line end before what ended
  // it (an empty line, the end, or a line without ":"). Nothing else of the
  // parsed text decides its members, besides the name, URL and language.
  virtual void RecordText(std::string_view /*text*/) {}
  virtual void CloseRecord() = 0;
};

enum class PackagesIndexForm {
  kLoose,     // the rules of ParsePackagesIndex
  kDocument,  // the rules of ParsePackagesIndexDV
};

// The parse itself, in either form, into any sink: what the two functions
// below do into an array of JSON objects, and what a compact store of a
// large index does into its own records. True when the text was read to
// its end; false when a NUL byte or a line without ":" ended it (a text
// read in pieces then has no more records).
bool ParsePackagesIndexInto(PackagesIndexSink& sink, PackagesIndexForm form, std::string_view text,
                            std::string_view repo_name = {}, std::string_view repo_url = {},
                            std::string_view language = {}, ProgressNotification* progress = nullptr);

// The index of a repository that works with loose values: an array of one
// object per record.
Json ParsePackagesIndex(std::string_view text, std::string_view repo_name = {},
                        std::string_view repo_url = {}, std::string_view language = {},
                        ProgressNotification* progress = nullptr);

// The index of a repository that works with documents, and one control
// file (called with the text alone): an array of one object per record.
Json ParsePackagesIndexDV(std::string_view text, std::string_view repo_name = {},
                          std::string_view repo_url = {}, std::string_view language = {},
                          ProgressNotification* progress = nullptr);

}  // namespace kavo
