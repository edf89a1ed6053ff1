// Control text and Packages indexes from outside (a repository's index, a
// package's KAVO/control): both index parsers and the control record
// reader never raise, agree on what the format fixes, and the control
// writer's text reads back as the record it was written from.

#include <string>
#include <string_view>

#include "base/packages_index.h"
#include "base/packages_index_store.h"
#include "fuzz/fuzz_support.h"
#include "packaging/control.h"
#include "platform/json.h"

namespace {

constexpr size_t kMaxKeyBytes = 254;
constexpr size_t kMaxValueBytes = 16383;

void CheckLimits(const kavo::Json& records) {
  KAVO_FUZZ_CHECK(records.is_array());
  for (const kavo::Json& record : records) {
    KAVO_FUZZ_CHECK(record.is_object());
    for (const auto& item : record.items()) {
      KAVO_FUZZ_CHECK(item.key().size() <= kMaxKeyBytes);
      if (item.value().is_string()) KAVO_FUZZ_CHECK(item.value().get_ref<const std::string&>().size() <= kMaxValueBytes);
    }
  }
}

std::string WithCrLf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// What a value reads back as once written: the writer turns CR LF and CR
// into LF, drops NUL bytes and the line ends at the end; the reader drops
// the blanks at the end of every line. (Only a value that held a lone CR
// can have blanks before a line end.)
std::string Written(const kavo::Json& value) {
  std::string text = kavo::AttributeValueText(value);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') continue;
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += '\n';
      continue;
    }
    out += text[i];
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  std::string trimmed;
  for (char c : out) {
    if (c == '\n')
      while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    trimmed += c;
  }
  return trimmed;
}

void CheckControlRoundTrip(std::string_view text) {
  const std::optional<kavo::Json> record = kavo::ParseControlRecord(text);
  if (!record) return;
  const std::string written = kavo::WriteControlText(*record, true, false);
  const std::optional<kavo::Json> reread = kavo::ParseControlRecord(written);
  KAVO_FUZZ_CHECK(reread.has_value());
  auto same = [&](std::string_view key) {
    KAVO_FUZZ_CHECK_EQ(Written(kavo::JsonMember(*record, key)),
                       kavo::AttributeValueText(kavo::JsonMember(*reread, key)));
  };
  for (std::string_view key : kavo::kControlKeys) same(key);
  for (std::string_view key : kavo::kRepoIndexKeys) same(key);
  // Once read back, the text is stable: written and read again, it does
  // not change.
  const std::string again = kavo::WriteControlText(*reread, true, false);
  const std::optional<kavo::Json> third = kavo::ParseControlRecord(again);
  KAVO_FUZZ_CHECK(third.has_value());
  KAVO_FUZZ_CHECK_EQ(kavo::WriteControlText(*third, true, false), again);
}

// The text read from a file in pieces that end where a record ends, each
// parsed on its own until one ends early, gives the records of the whole.
void CheckPieces(std::string_view text, const kavo::Json& dv) {
  static const kavo::fuzz::ScratchDir scratch;
  const std::string path = scratch.path() + "/Packages";
  kavo::fuzz::WriteScratchFile(path, text);
  for (const size_t piece_size : {size_t{1}, 1 + text.size() % 13}) {
    kavo::PackagesIndexPieces pieces(path, kavo::kIndexFile, piece_size);
    kavo::Json records = kavo::Json::array();
    std::string piece;
    bool more = true;
    while (more && pieces.Next(piece)) {
      kavo::PackagesIndexStore store;
      more = store.Load(piece, kavo::PackagesIndexForm::kDocument, "repo", "https://repo/kavo", "fr");
      for (size_t i = 0; i < store.size(); ++i) records.push_back(store.RecordToJson(i));
    }
    KAVO_FUZZ_CHECK_EQ(records, dv);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kavo::fuzz::AsText(data, size);
  // "Malformed text never raises": nothing is caught here.
  const kavo::Json loose = kavo::ParsePackagesIndex(text, "repo", "https://repo/kavo", "fr");
  const kavo::Json dv = kavo::ParsePackagesIndexDV(text, "repo", "https://repo/kavo", "fr");
  CheckLimits(loose);
  CheckLimits(dv);
  (void)kavo::ParsePackagesIndexDV(text);

  // The text ends at its first NUL byte.
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    KAVO_FUZZ_CHECK_EQ(kavo::ParsePackagesIndex(text.substr(0, nul), "repo", "https://repo/kavo", "fr"), loose);
    KAVO_FUZZ_CHECK_EQ(kavo::ParsePackagesIndexDV(text.substr(0, nul), "repo", "https://repo/kavo", "fr"), dv);
  }
  // A text written with CR LF line ends reads exactly like its LF twin.
  if (text.find('\r') == std::string_view::npos) {
    const std::string crlf = WithCrLf(text);
    KAVO_FUZZ_CHECK_EQ(kavo::ParsePackagesIndex(crlf, "repo", "https://repo/kavo", "fr"), loose);
    KAVO_FUZZ_CHECK_EQ(kavo::ParsePackagesIndexDV(crlf, "repo", "https://repo/kavo", "fr"), dv);
  }
  CheckPieces(text, dv);
  CheckControlRoundTrip(text);
  return 0;
}
