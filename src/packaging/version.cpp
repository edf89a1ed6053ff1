/*
 * Turns version texts such as 1.2.3-4 into five numbers and back, and edits single parts of them.
 * Parse matches the whole text against one expression, compiled on first use, and fills the parts
 * array, where a negative number stands for an absent part. Both ToString overloads hand that
 * array to one printing function, while Increment reads and writes it directly. The numeric values
 * of VersionPart index the array, so the order of the enum and of the array must stay the same.
 */
#include "packaging/version.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>

#include "platform/errors.h"
#include "platform/format.h"
#include "platform/load_once.h"
#include "platform/regex.h"

namespace kavo {

namespace {

constexpr std::string_view kNotAValidVersion = "%s is not a valid version string";
constexpr std::string_view kCantIncrementBuild = "Can't increment build of version %s";
constexpr std::string_view kCannotIncrementMissingPart = "Cannot incrementing a missing version part";
constexpr std::string_view kCannotIncrementPast = "Cannot increment version %s: a part would exceed %d";

// "$" must not accept a final line end: "1.2\n" is no version. A one-time
// load: the threads of an index build, or a script's thread without the
// interpreter's lock, may compile it while another forks.
constinit std::atomic<const Regex*> g_version_regex{nullptr};

const Regex& VersionRegex() {
  return LoadOnce(g_version_regex, [] {
    return Regex("^([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?(\\.([0-9]+))?(\\-([0-9A-Za-z]+(\\.[0-9A-Za-z]+)*))?$",
                 kRegexDollarEndOnly);
  });
}

// Groups of the expression holding Major, Minor, Patch, Subpatch, Build.
constexpr size_t kPartGroups[5] = {1, 3, 5, 7, 9};

// A decimal number that fits in a signed 32-bit integer, else -1.
int32_t PartValue(std::string_view text) {
  int32_t value = -1;
  if (text.empty()) return -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "2.1" yields 2 with `end` on the
  // dot; the second test makes that absent instead of 2. "99999999999" fails the first test as out
  // of range.
  if (ec != std::errc() || end != text.data() + text.size()) return -1;
  return value;
}

size_t Index(VersionPart part) { return static_cast<size_t>(part); }

bool Excluded(const VersionPart* first, const VersionPart* last, VersionPart part) {
  return std::find(first, last, part) != last;
}

}  // namespace

Version Version::Parse(std::string_view text) {
  const std::optional<RegexMatch> match = VersionRegex().Match(text);
  if (!match) throw Exception(FormatStr(kNotAValidVersion, text));
  // Reached only after a match, so a refused text leaves the earlier parts alone. The groups in
  // kPartGroups hold the digits without their separator; for 1.2-7 groups 5 and 7 are unmatched
  // and give -1, and group 9 gives 7.
  for (size_t i = 0; i < 5; ++i)
    parts_[i] = match->Matched(kPartGroups[i]) ? PartValue(match->Group(kPartGroups[i])) : -1;
  return *this;
}

namespace {

std::string Print(const int32_t (&parts)[5], const VersionPart* first, const VersionPart* last) {
  std::string text;
  for (size_t i = 0; i < 4; ++i) {
    if (parts[i] < 0 || Excluded(first, last, static_cast<VersionPart>(i))) continue;
    // Tests the text, not the index: with the major part excluded, 1.2.3 must print "2.3" without
    // a dot in front.
    if (!text.empty()) text += '.';
    text += std::to_string(parts[i]);
  }
  if (parts[4] >= 0 && !Excluded(first, last, VersionPart::kBuild)) {
    text += '-';
    text += std::to_string(parts[4]);
  }
  return text;
}

}  // namespace

std::string Version::ToString(std::initializer_list<VersionPart> excluded) const {
  return Print(parts_, excluded.begin(), excluded.end());
}

std::string Version::ToString(const std::vector<VersionPart>& excluded) const {
  return Print(parts_, excluded.data(), excluded.data() + excluded.size());
}

int32_t Version::GetPart(VersionPart part) const {
  // kUnknow has the value 5, one past the end of the array, so it must not be used as an index.
  return part == VersionPart::kUnknow ? -1 : parts_[Index(part)];
}

Version Version::SetPart(VersionPart part, int32_t value) {
  if (part != VersionPart::kUnknow) parts_[Index(part)] = value;
  return *this;
}

Version Version::Increment(VersionPart part) {
  if (part == VersionPart::kUnknow) {
    // Searches from the build down to major: 1.2.3-4 picks the 4, 1.2.3 picks the 3.
    for (size_t i = 5; i-- > 0;) {
      if (parts_[i] >= 0) {
        part = static_cast<VersionPart>(i);
        break;
      }
    }
    if (part == VersionPart::kUnknow) throw Exception(FormatStr(kCantIncrementBuild, ToString()));
  } else if (parts_[Index(part)] < 0) {
    throw Exception(std::string(kCannotIncrementMissingPart));
  }
  int32_t& value = parts_[Index(part)];
  // Wrapping round would turn the part negative, that is absent: a rebuild
  // of 1.0-2147483647 would silently become 1.0.
  if (value == std::numeric_limits<int32_t>::max())
    throw Exception(FormatStr(kCannotIncrementPast, ToString(), std::numeric_limits<int32_t>::max()));
  ++value;
  return *this;
}

VersionPart Version::PartFromName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  if (lower == "major") return VersionPart::kMajor;
  if (lower == "minor") return VersionPart::kMinor;
  if (lower == "patch") return VersionPart::kPatch;
  if (lower == "subpatch") return VersionPart::kSubpatch;
  if (lower == "build") return VersionPart::kBuild;
  return VersionPart::kUnknow;
}

}  // namespace kavo
