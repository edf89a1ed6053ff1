#include "base/packages_index.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "platform/log_file.h"

namespace kavo {
namespace {

constexpr size_t kMaxKeyBytes = 254;
constexpr size_t kMaxValueBytes = 16383;
constexpr int64_t kMiB = 1048576;

// Which characters end a line. A CR LF pair is one line end in both.
enum class LineEnds {
  kCrOrLf,  // LF, CR LF, or a CR alone
  kLf,      // LF or CR LF; a CR alone is an ordinary character
};

enum class TokenKind { kSeparator, kComment, kKeyLine, kContinuation, kEnd, kSyntaxStop };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  const char* next = nullptr;
  std::string_view key;
  std::string_view value;
};

struct Line {
  const char* content_end;  // the line's text ends here
  const char* next;         // the next line starts here
};

// The line starting at `p`, with exactly one line end consumed.
Line SplitLine(const char* p, const char* end, LineEnds mode) {
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  const char* content_end = lf ? lf : end;
  const char* next = lf ? lf + 1 : end;
  if (mode == LineEnds::kCrOrLf) {
    const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(content_end - p)));
    if (cr != nullptr && cr + 1 != lf) return {cr, cr + 1};  // a CR alone
    if (cr != nullptr) return {cr, next};                     // CR LF
    return {content_end, next};
  }
  // A text written with CR LF line ends: the CR before the LF is part of
  // the line end, and so is a CR closing the text.
  if (content_end > p && content_end[-1] == '\r') --content_end;
  return {content_end, next};
}

// The length of the line end at `p`, 0 when `p` starts no line end.
size_t LineEndLength(const char* p, const char* end, LineEnds mode) {
  if (*p == '\n') return 1;
  if (*p != '\r') return 0;
  if (p + 1 < end && p[1] == '\n') return 2;
  return mode == LineEnds::kCrOrLf ? 1 : 0;
}

std::string_view TrimRightBlanks(const char* begin, const char* end) {
  while (end > begin && end[-1] == ' ') --end;
  return {begin, static_cast<size_t>(end - begin)};
}

Token NextToken(const char* p, const char* end, LineEnds mode) {
  Token t;
  if (p >= end) return t;
  if (size_t n = LineEndLength(p, end, mode); n > 0) {
    // The whole run of empty lines is one record separator.
    p += n;
    while (p < end && (n = LineEndLength(p, end, mode)) > 0) p += n;
    t.kind = TokenKind::kSeparator;
    t.next = p;
    return t;
  }
  const Line line = SplitLine(p, end, mode);
  t.next = line.next;
  if (*p == '#') {
    t.kind = TokenKind::kComment;
    return t;
  }
  if (*p == ' ') {
    t.kind = TokenKind::kContinuation;
    t.value = TrimRightBlanks(p + 1, line.content_end);
    return t;
  }
  const auto* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(line.content_end - p)));
  if (colon == nullptr) {
    t.kind = TokenKind::kSyntaxStop;
    return t;
  }
  t.kind = TokenKind::kKeyLine;
  t.key = TrimRightBlanks(p, colon);
  const char* v = colon + 1;
  while (v < line.content_end && *v == ' ') ++v;
  t.value = TrimRightBlanks(v, line.content_end);
  return t;
}

// The longest prefix of `s` of at most `max` bytes that does not split a
// UTF-8 sequence.
size_t Utf8Prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Optional sign and decimal digits that fit 64 bits; nothing else.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  const bool negative = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') i = 1;
  if (i == s.size()) return false;
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < '0' || c > '9') return false;
    const uint64_t d = c - '0';
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool IsSizeKey(std::string_view key) { return key == "size" || key == "installed_size"; }

void TrimControlAndBlanks(std::string& s) {
  size_t last = s.size();
  while (last > 0 && static_cast<unsigned char>(s[last - 1]) <= ' ') --last;
  s.erase(last);
  size_t first = 0;
  while (first < s.size() && static_cast<unsigned char>(s[first]) <= ' ') ++first;
  s.erase(0, first);
}

struct ParserOptions {
  LineEnds line_ends;
  // Trim the stored value at both ends of characters up to the blank.
  bool trim_values;
  // Report 0 MiB before the first token (else the first report comes after
  // the first MiB).
  bool report_at_start;
  // A record exists from its first store, even when that store left out a
  // size value that is no integer.
  bool record_from_first_store;
};

class IndexParser {
 public:
  IndexParser(const ParserOptions& options, std::string_view repo_name, std::string_view repo_url,
              std::string_view language)
      : options_(options), repo_name_(repo_name), repo_url_(repo_url), language_(language) {
    if (!language_.empty()) localized_key_ = "description_" + std::string(language_);
  }

  Json Parse(std::string_view text, ProgressNotification* progress) {
    // An empty view may have no storage at all: memchr needs a real pointer.
    if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size()); nul != nullptr) {
      text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
    }
    result_ = Json::array();
    if (progress == nullptr) {
      Run(text, nullptr);
      return std::move(result_);
    }
    try {
      Run(text, progress);
    } catch (...) {
      progress->Finish();
      throw;
    }
    progress->Finish();
    return std::move(result_);
  }

 private:
  void Run(std::string_view text, ProgressNotification* progress) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    int64_t reported_mib = options_.report_at_start ? -1 : 0;
    if (progress != nullptr) progress->SetProgress(0, static_cast<int64_t>(text.size()) / kMiB);
    const char* p = begin;
    for (;;) {
      if (progress != nullptr) {
        const int64_t mib = (p - begin) / kMiB;
        if (mib != reported_mib) {
          progress->SetProgress(mib, -1);
          reported_mib = mib;
          CheckCanceled(*progress);
        }
      }
      const Token t = NextToken(p, end, options_.line_ends);
      switch (t.kind) {
        case TokenKind::kKeyLine:
          StorePending();
          SetKey(t.key);
          AssignValue(t.value);
          break;
        case TokenKind::kContinuation:
          AppendValue(t.value);
          break;
        case TokenKind::kSeparator:
          StorePending();
          CloseRecord();
          break;
        case TokenKind::kComment:
          break;
        case TokenKind::kEnd:
        case TokenKind::kSyntaxStop:
          StorePending();
          CloseRecord();
          return;
      }
      p = t.next;
    }
  }

  void SetKey(std::string_view key) {
    if (key.size() > kMaxKeyBytes) {
      key = key.substr(0, Utf8Prefix(key, kMaxKeyBytes));
      KAVO_LOG(kWarning, "Control text: key cut to % bytes: %", kMaxKeyBytes, key);
    }
    key_ = key;
    value_cut_ = false;
  }

  void AssignValue(std::string_view value) {
    value_.clear();
    AddToValue(value);
  }

  void AppendValue(std::string_view line) {
    // Without a current key the value is dropped by the next store anyway.
    if (key_.empty() || value_cut_) return;
    if (value_.size() + 1 > kMaxValueBytes) {
      NoteValueCut();
      return;
    }
    value_ += '\n';
    AddToValue(line);
  }

  void AddToValue(std::string_view text) {
    const size_t room = kMaxValueBytes - value_.size();
    if (text.size() > room) {
      text = text.substr(0, Utf8Prefix(text, room));
      NoteValueCut();
    }
    value_.append(text);
  }

  void NoteValueCut() {
    if (value_cut_) return;
    value_cut_ = true;
    KAVO_LOG(kWarning, "Control text: value of % cut to % bytes", key_, kMaxValueBytes);
  }

  // The current key and value, when there is a key, go into the record.
  void StorePending() {
    if (key_.empty()) {
      value_.clear();
      return;
    }
    const std::string_view key = key_;
    key_ = {};
    if (options_.record_from_first_store) record_open_ = true;
    if (options_.trim_values) TrimControlAndBlanks(value_);
    if (IsSizeKey(key)) {
      int64_t n = 0;
      const bool ok = ParseInt64(value_, n);
      value_.clear();
      if (ok) Put(key, Json(n));
      return;
    }
    // Values built from continuation lines grew by doubling; the record
    // keeps them, so give back what they do not use.
    if (value_.capacity() > value_.size() + 16) value_.shrink_to_fit();
    Put(key, Json(std::move(value_)));
    value_ = std::string();
  }

  void Put(std::string_view key, Json value) {
    for (auto& member : members_) {
      if (member.first == key) {
        member.second = std::move(value);
        return;
      }
    }
    members_.emplace_back(key, std::move(value));
    record_open_ = true;
  }

  const Json* Find(std::string_view key) const {
    for (const auto& member : members_) {
      if (member.first == key) return &member.second;
    }
    return nullptr;
  }

  void CloseRecord() {
    if (!record_open_) return;
    if (!repo_name_.empty()) Put("_repo", Json(std::string(repo_name_)));
    if (!repo_url_.empty()) Put("_repo_url", Json(std::string(repo_url_)));
    if (!language_.empty()) {
      const Json* localized = Find(localized_key_);
      if (localized == nullptr || (localized->is_string() && localized->get_ref<const std::string&>().empty())) {
        localized = Find("description");
      }
      Put("_localized_description", localized != nullptr ? Json(*localized) : Json());
    }
    // The members are unique already: fill the object's storage directly,
    // sized once, instead of through its searching inserts.
    Json record = Json::object();
    auto& storage = static_cast<Json::object_t::Container&>(record.get_ref<Json::object_t&>());
    storage.reserve(members_.size());
    for (auto& member : members_) storage.emplace_back(std::string(member.first), std::move(member.second));
    members_.clear();
    record_open_ = false;
    result_.get_ref<Json::array_t&>().push_back(std::move(record));
  }

  const ParserOptions options_;
  const std::string_view repo_name_;
  const std::string_view repo_url_;
  const std::string_view language_;
  std::string localized_key_;

  Json result_;
  // The record being read; keys point into the text.
  std::vector<std::pair<std::string_view, Json>> members_;
  bool record_open_ = false;
  std::string_view key_;
  std::string value_;
  bool value_cut_ = false;
};

constexpr ParserOptions kLooseValueOptions{LineEnds::kCrOrLf, false, true, true};
constexpr ParserOptions kDocumentOptions{LineEnds::kLf, true, false, false};

}  // namespace

Json ParsePackagesIndex(std::string_view text, std::string_view repo_name, std::string_view repo_url,
                        std::string_view language, ProgressNotification* progress) {
  return IndexParser(kLooseValueOptions, repo_name, repo_url, language).Parse(text, progress);
}

Json ParsePackagesIndexDV(std::string_view text, std::string_view repo_name, std::string_view repo_url,
                          std::string_view language, ProgressNotification* progress) {
  return IndexParser(kDocumentOptions, repo_name, repo_url, language).Parse(text, progress);
}

}  // namespace kavo
