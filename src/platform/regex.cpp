/*
 * Wraps PCRE2 so that a pattern is compiled once, in the Regex constructor, and can then be run by
 * Match many times. Match allocates fresh match data per call and leaves the compiled code
 * untouched, then copies the subject and the offsets into a RegexMatch that no longer needs
 * PCRE2's memory. A plain miss is an empty optional, while other failures surface as ERegexError.
 */
#include "platform/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <utility>

namespace kavo {

namespace {

// PCRE2 returns the length of the text, or a negative number when it does not know the code or the
// buffer is too small; the bare number is reported then.
std::string Pcre2ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof(buffer));
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  // After a failed compile code is still null, which pcre2_code_free ignores, so the Regex
  // constructor can throw without cleaning up.
  ~Code() { pcre2_code_free(code); }
};

bool RegexMatch::Matched(size_t group) const {
  // The range test must come first, as it keeps the index inside offsets_.
  return group <= GroupCount() && offsets_[2 * group] != std::string::npos;
}

std::string_view RegexMatch::Group(size_t group) const {
  if (!Matched(group)) return {};
  const size_t start = offsets_[2 * group];
  return std::string_view(subject_).substr(start, offsets_[2 * group + 1] - start);
}

size_t RegexMatch::Start(size_t group) const {
  return Matched(group) ? offsets_[2 * group] : std::string::npos;
}

size_t RegexMatch::End(size_t group) const {
  return Matched(group) ? offsets_[2 * group + 1] : std::string::npos;
}

Regex::Regex(std::string_view pattern, uint32_t options)
    : pattern_(pattern), code_(std::make_unique<Code>()) {
  uint32_t flags = 0;
  if (options & kRegexCaseless) flags |= PCRE2_CASELESS;
  if (options & kRegexMultiline) flags |= PCRE2_MULTILINE;
  if (options & kRegexDotAll) flags |= PCRE2_DOTALL;
  if (options & kRegexUtf) flags |= PCRE2_UTF;
  if (options & kRegexDollarEndOnly) flags |= PCRE2_DOLLAR_ENDONLY;
  if (options & kRegexMatchInvalidUtf) flags |= PCRE2_MATCH_INVALID_UTF;
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The length is passed explicitly, so a NUL byte in the pattern does not end it.
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), flags, &error,
                              &offset, nullptr);
  if (!code_->code) {
    const std::string reason = Pcre2ErrorText(error);
    throw ERegexError("Invalid regular expression \"" + pattern_ + "\" at offset " + std::to_string(offset) +
                          ": " + reason,
                      reason);
  }
}

// Defaulted here and not in the header, because unique_ptr can only delete Code where it is a
// complete type.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

size_t Regex::GroupCount() const {
  uint32_t count = 0;
  if (pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &count) != 0) return 0;
  return count;
}

std::optional<RegexMatch> Regex::Match(std::string_view subject, size_t start) const {
  // A start equal to the size is let through: a pattern that accepts empty text can still match at
  // the very end.
  if (start > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!data) throw ERegexError("Out of memory matching regular expression \"" + pattern_ + "\"");
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                             0, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    const std::string reason = Pcre2ErrorText(rc);
    throw ERegexError("Unable to match regular expression \"" + pattern_ + "\": " + reason, reason);
  }

  // The match data has room for every group of the pattern; groups past
  // the highest one set (rc - 1) did not take part.
  const uint32_t pairs = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  std::vector<size_t> offsets(2 * pairs, std::string::npos);
  // With five groups of which only group 1 matched, pairs is 6 and rc is 2, so groups 2 to 5 keep
  // npos.
  for (uint32_t i = 0; i < pairs && i < static_cast<uint32_t>(rc); ++i) {
    // A group below the highest one set can be unset as well, when it sits in an optional part
    // that was skipped.
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    offsets[2 * i] = ovector[2 * i];
    offsets[2 * i + 1] = ovector[2 * i + 1];
  }
  return RegexMatch(std::string(subject), std::move(offsets));
}

}  // namespace kavo
