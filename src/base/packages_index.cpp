#include "base/packages_index.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "platform/log_file.h"
#include "platform/unicode.h"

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

// A trimmed sub-view: characters up to the blank dropped at both ends.
std::string_view TrimControlAndBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  return s;
}

// Builds the array of JSON records of the two document parsers.
class JsonRecordSink : public PackagesIndexSink {
 public:
  JsonRecordSink() : result_(Json::array()) {}

  void Put(std::string_view key, const PackagesIndexValue& value) override {
    Json v;
    if (value.kind == PackagesIndexValue::kInteger) {
      v = value.integer;
    } else if (value.kind == PackagesIndexValue::kText) {
      v = std::string(value.text);
    }
    for (auto& member : members_) {
      if (member.first == key) {
        member.second = std::move(v);
        return;
      }
    }
    members_.emplace_back(key, std::move(v));
  }

  std::optional<PackagesIndexValue> Find(std::string_view key) const override {
    for (const auto& member : members_) {
      if (member.first != key) continue;
      if (member.second.is_number_integer()) return PackagesIndexValue::Integer(member.second.get<int64_t>());
      if (member.second.is_string()) {
        return PackagesIndexValue::Text(member.second.get_ref<const std::string&>(), false);
      }
      return PackagesIndexValue::Null();
    }
    return std::nullopt;
  }

  void CloseRecord() override {
    // The members are unique already: fill the object's storage directly,
    // sized once, instead of through its searching inserts.
    Json record = Json::object();
    auto& storage = static_cast<Json::object_t::Container&>(record.get_ref<Json::object_t&>());
    storage.reserve(members_.size());
    for (auto& member : members_) storage.emplace_back(std::string(member.first), std::move(member.second));
    members_.clear();
    result_.get_ref<Json::array_t&>().push_back(std::move(record));
  }

  Json Take() { return std::move(result_); }

 private:
  Json result_;
  // The record being read; keys point into the text (or the parser's own
  // strings, which outlive the record).
  std::vector<std::pair<std::string_view, Json>> members_;
};

class IndexParser {
 public:
  IndexParser(const ParserOptions& options, PackagesIndexSink& sink, std::string_view repo_name,
              std::string_view repo_url, std::string_view language)
      : options_(options), sink_(sink), repo_name_(repo_name), repo_url_(repo_url), language_(language) {
    if (!language_.empty()) localized_key_ = "description_" + std::string(language_);
  }

  // True when the text was read to its end, false when a NUL byte or a
  // line without ":" ended it early.
  bool Parse(std::string_view text, ProgressNotification* progress) {
    bool whole = true;
    // An empty view may have no storage at all: memchr needs a real pointer.
    if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size()); nul != nullptr) {
      text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
      whole = false;
    }
    if (progress == nullptr) return Run(text, nullptr) && whole;
    try {
      whole = Run(text, progress) && whole;
    } catch (...) {
      progress->Finish();
      throw;
    }
    progress->Finish();
    return whole;
  }

 private:
  bool Run(std::string_view text, ProgressNotification* progress) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    int64_t reported_mib = options_.report_at_start ? -1 : 0;
    if (progress != nullptr) progress->SetProgress(0, static_cast<int64_t>(text.size()) / kMiB);
    const char* p = begin;
    record_begin_ = begin;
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
          CloseRecord(p);
          record_begin_ = t.next;
          break;
        case TokenKind::kComment:
          break;
        case TokenKind::kEnd:
        case TokenKind::kSyntaxStop:
          StorePending();
          CloseRecord(t.kind == TokenKind::kEnd ? end : p);
          return t.kind == TokenKind::kEnd;
      }
      p = t.next;
    }
  }

  void SetKey(std::string_view key) {
    if (key.size() > kMaxKeyBytes) {
      key = key.substr(0, Utf8PrefixSize(key, kMaxKeyBytes));
      KAVO_LOG(kWarning, "Control text: key cut to % bytes: %", kMaxKeyBytes, key);
    }
    key_ = key;
    value_cut_ = false;
  }

  // A value of one line stays a view into the text; the first continuation
  // line copies it into value_, which then grows.
  void AssignValue(std::string_view value) {
    owned_ = false;
    value_.clear();
    if (value.size() > kMaxValueBytes) {
      value = value.substr(0, Utf8PrefixSize(value, kMaxValueBytes));
      NoteValueCut();
    }
    view_ = value;
  }

  void AppendValue(std::string_view line) {
    // Without a current key the value is dropped by the next store anyway.
    if (key_.empty() || value_cut_) return;
    if (!owned_) {
      value_.assign(view_);
      owned_ = true;
    }
    if (value_.size() + 1 > kMaxValueBytes) {
      NoteValueCut();
      return;
    }
    value_ += '\n';
    const size_t room = kMaxValueBytes - value_.size();
    if (line.size() > room) {
      line = line.substr(0, Utf8PrefixSize(line, room));
      NoteValueCut();
    }
    value_.append(line);
  }

  void NoteValueCut() {
    if (value_cut_) return;
    value_cut_ = true;
    KAVO_LOG(kWarning, "Control text: value of % cut to % bytes", key_, kMaxValueBytes);
  }

  // The current key and value, when there is a key, go into the record.
  void StorePending() {
    if (key_.empty()) return;
    const std::string_view key = key_;
    key_ = {};
    if (options_.record_from_first_store) record_open_ = true;
    std::string_view value = owned_ ? std::string_view(value_) : view_;
    if (options_.trim_values) value = TrimControlAndBlanks(value);
    if (IsSizeKey(key)) {
      int64_t n = 0;
      if (ParseInt64(value, n)) Put(key, PackagesIndexValue::Integer(n));
      return;
    }
    Put(key, PackagesIndexValue::Text(value, !owned_));
  }

  void Put(std::string_view key, const PackagesIndexValue& value) {
    sink_.Put(key, value);
    record_open_ = true;
  }

  // `record_end`: where the token that ends the record starts.
  void CloseRecord(const char* record_end) {
    if (!record_open_) return;
    if (!repo_name_.empty()) Put("_repo", PackagesIndexValue::Text(repo_name_, false));
    if (!repo_url_.empty()) Put("_repo_url", PackagesIndexValue::Text(repo_url_, false));
    if (!language_.empty()) {
      std::optional<PackagesIndexValue> localized = sink_.Find(localized_key_);
      if (!localized || (localized->kind == PackagesIndexValue::kText && localized->text.empty())) {
        localized = sink_.Find("description");
      }
      Put("_localized_description", localized ? *localized : PackagesIndexValue::Null());
    }
    sink_.RecordText(std::string_view(record_begin_, static_cast<size_t>(record_end - record_begin_)));
    sink_.CloseRecord();
    record_open_ = false;
  }

  const ParserOptions options_;
  PackagesIndexSink& sink_;
  const std::string_view repo_name_;
  const std::string_view repo_url_;
  const std::string_view language_;
  std::string localized_key_;

  bool record_open_ = false;
  const char* record_begin_ = nullptr;  // the first line of the record being read
  std::string_view key_;
  std::string_view view_;  // the value while it is one line of the text
  std::string value_;      // the value once a continuation line was added
  bool owned_ = false;
  bool value_cut_ = false;
};

constexpr ParserOptions kLooseValueOptions{LineEnds::kCrOrLf, false, true, true};
constexpr ParserOptions kDocumentOptions{LineEnds::kLf, true, false, false};

const ParserOptions& OptionsOf(PackagesIndexForm form) {
  return form == PackagesIndexForm::kLoose ? kLooseValueOptions : kDocumentOptions;
}

}  // namespace

bool ParsePackagesIndexInto(PackagesIndexSink& sink, PackagesIndexForm form, std::string_view text,
                            std::string_view repo_name, std::string_view repo_url, std::string_view language,
                            ProgressNotification* progress) {
  return IndexParser(OptionsOf(form), sink, repo_name, repo_url, language).Parse(text, progress);
}

Json ParsePackagesIndex(std::string_view text, std::string_view repo_name, std::string_view repo_url,
                        std::string_view language, ProgressNotification* progress) {
  JsonRecordSink sink;
  ParsePackagesIndexInto(sink, PackagesIndexForm::kLoose, text, repo_name, repo_url, language, progress);
  return sink.Take();
}

Json ParsePackagesIndexDV(std::string_view text, std::string_view repo_name, std::string_view repo_url,
                          std::string_view language, ProgressNotification* progress) {
  JsonRecordSink sink;
  ParsePackagesIndexInto(sink, PackagesIndexForm::kDocument, text, repo_name, repo_url, language, progress);
  return sink.Take();
}

}  // namespace kavo
