#pragma once
// Regular expressions over PCRE2 (8-bit code units): the one engine of the
// tool.
//
//   const Regex re("^([0-9]+)(\\.([0-9]+))?$");
//   if (std::optional<RegexMatch> m = re.Match(text)) {
//     if (m->Matched(3)) minor = m->Group(3);
//   }
//
// A compiled Regex is immutable: one object may be shared by threads, each
// match gets its own match data.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace kavo {

// A pattern that does not compile, or a match that fails for another reason
// than "no match" (bad UTF-8 in a UTF pattern's subject, match limit hit).
// Reason() is PCRE2's own text, for callers that word their own message.
class ERegexError : public Exception {
 public:
  explicit ERegexError(std::string message, std::string reason = {})
      : Exception(std::move(message)), reason_(std::move(reason)) {}
  const char* ClassName() const noexcept override { return "ERegexError"; }
  const std::string& Reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// Compile options; combine with "|".
enum RegexOption : uint32_t {
  kRegexNone = 0,
  kRegexCaseless = 1u << 0,
  kRegexMultiline = 1u << 1,  // "^" and "$" at every line
  kRegexDotAll = 1u << 2,     // "." matches a line end too
  kRegexUtf = 1u << 3,        // pattern and subjects are UTF-8 text
  // "$" matches only at the very end, never before a final line end.
  kRegexDollarEndOnly = 1u << 4,
  // With kRegexUtf: invalid UTF-8 in a subject never matches instead of
  // raising ERegexError (text from outside may hold anything).
  kRegexMatchInvalidUtf = 1u << 5,
};

// The groups of one successful match. It keeps its own copy of the
// subject, so it stays valid whatever becomes of the text matched.
class RegexMatch {
 public:
  // Group 0 is the whole match; 1 to GroupCount() the capture groups.
  size_t GroupCount() const { return offsets_.size() / 2 - 1; }
  // Whether `group` took part in the match (false past GroupCount()).
  bool Matched(size_t group) const;
  // The text of `group`; empty when it did not take part.
  std::string_view Group(size_t group) const;
  // Byte offsets of `group` in the subject; npos when it did not take part.
  size_t Start(size_t group) const;
  size_t End(size_t group) const;

 private:
  friend class Regex;
  RegexMatch(std::string subject, std::vector<size_t> offsets)
      : subject_(std::move(subject)), offsets_(std::move(offsets)) {}
  std::string subject_;
  std::vector<size_t> offsets_;  // start, end per group; npos when unset
};

class Regex {
 public:
  // Throws ERegexError naming the pattern, the position and the reason.
  explicit Regex(std::string_view pattern, uint32_t options = kRegexNone);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  const std::string& Pattern() const { return pattern_; }
  size_t GroupCount() const;

  // The first match at or after byte `start`, or nullopt.
  std::optional<RegexMatch> Match(std::string_view subject, size_t start = 0) const;
  // Whether the pattern matches somewhere in `subject`.
  bool Matches(std::string_view subject) const { return Match(subject).has_value(); }

 private:
  struct Code;
  std::string pattern_;
  std::unique_ptr<Code> code_;
};

}  // namespace kavo
