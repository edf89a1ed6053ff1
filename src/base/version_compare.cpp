#include "base/version_compare.h"

#include <cstdint>
#include <cstdio>

#include "base/strings.h"
#include "platform/ascii.h"
#include "platform/errors.h"

namespace kavo {

namespace {

int CompareMember(std::string_view a, std::string_view b) {
  int64_t x = 0;
  int64_t y = 0;
  if (ParseDecimal(a, x) && ParseDecimal(b, y)) return (x > y) - (x < y);
  const int c = a.compare(b);  // unsigned byte order, a prefix first
  return (c > 0) - (c < 0);
}

// A member of CompareVersionOrder: numbers by value, texts byte by byte,
// and a number above a text whose first byte is below the first byte any
// number has ("+"), below every other text.
int CompareMemberOrder(std::string_view a, std::string_view b) {
  int64_t x = 0;
  int64_t y = 0;
  const bool a_number = ParseDecimal(a, x);
  const bool b_number = ParseDecimal(b, y);
  if (a_number && b_number) return (x > y) - (x < y);
  if (a_number != b_number) {
    const std::string_view text = a_number ? b : a;
    const bool text_below = static_cast<unsigned char>(text.front()) < '+';
    return (text_below == a_number) ? 1 : -1;
  }
  const int c = a.compare(b);
  return (c > 0) - (c < 0);
}

// The build of CompareVersionOrder: its number, 0 when it is none.
int64_t BuildRank(std::string_view build) {
  int64_t value = 0;
  return ParseDecimal(build, value) ? value : 0;
}

}  // namespace

namespace {

// CompareVersionOrder without its last step: 0 for two texts of one
// version.
int CompareVersionRank(std::string_view v1, std::string_view v2) {
  std::string_view b1 = v1;
  std::string_view b2 = v2;
  std::string_view rest1 = StrTokenAt(b1, "-");
  std::string_view rest2 = StrTokenAt(b2, "-");
  // The members as CompareVersion walks them: an empty or missing one
  // counts as "0".
  while (!rest1.empty() || !rest2.empty()) {
    std::string_view m1 = StrTokenAt(rest1, ".");
    std::string_view m2 = StrTokenAt(rest2, ".");
    if (m1.empty()) m1 = "0";
    if (m2.empty()) m2 = "0";
    if (const int c = CompareMemberOrder(m1, m2); c != 0) return c;
  }
  const int64_t x = BuildRank(b1);
  const int64_t y = BuildRank(b2);
  if (x != y) return x < y ? -1 : 1;
  return 0;
}

}  // namespace

int CompareVersionOrder(std::string_view v1, std::string_view v2) {
  if (const int c = CompareVersionRank(v1, v2); c != 0) return c;
  const int c = v1.compare(v2);
  return (c > 0) - (c < 0);
}

bool IsSameVersion(std::string_view v1, std::string_view v2) { return CompareVersionRank(v1, v2) == 0; }

int CompareVersion(std::string_view v1, std::string_view v2, int members, bool compare_build) {
  // StrTokenAt hands back the main part and leaves the build part behind.
  std::string_view b1 = v1;
  std::string_view b2 = v2;
  std::string_view rest1 = StrTokenAt(b1, "-");
  std::string_view rest2 = StrTokenAt(b2, "-");

  int result = 0;
  for (int i = 1;; ++i) {
    std::string_view m1 = StrTokenAt(rest1, ".");
    std::string_view m2 = StrTokenAt(rest2, ".");
    // Both main parts used up. An empty member with text still behind it
    // ("1..2") is a member of its own and counts as "0".
    if (m1.empty() && m2.empty() && rest1.empty() && rest2.empty()) break;
    if (m1.empty()) m1 = "0";
    if (m2.empty()) m2 = "0";
    result = CompareMember(m1, m2);
    if (result != 0 || (members > 0 && i >= members)) break;
  }

  if (compare_build && result == 0 && (!b1.empty() || !b2.empty())) {
    int64_t x = 0;
    int64_t y = 0;
    if (ParseDecimal(b1.empty() ? "0" : b1, x) && ParseDecimal(b2.empty() ? "0" : b2, y)) {
      result = (x > y) - (x < y);
    }
  }
  return result;
}

bool IsValidVersion(std::string_view v, bool allow_build, int members) {
  if (v.empty() || v.front() == '-') return false;
  std::string_view build = v;
  std::string_view main = StrTokenAt(build, "-");
  if (!main.empty() && main.front() == '.') return false;
  for (int count = 0; members < 1 || count < members; ++count) {
    const std::string_view member = StrTokenAt(main, ".");
    if (member.empty()) break;
    int64_t value = 0;
    if (!ParseDecimal(member, value)) return false;
  }
  if (!main.empty()) return false;
  if (!build.empty()) {
    int64_t value = 0;
    return allow_build && ParseDecimal(build, value) && value >= 0;
  }
  return true;
}

std::string VersionSortKey(std::string_view v) {
  std::string key;
  std::string_view rest = v;
  while (!rest.empty()) {
    const std::string_view piece = StrTokenAt(rest, ".");
    if (!piece.empty() && piece.front() >= '0' && piece.front() <= '9') {
      int64_t value = 0;
      if (!ParseDecimal(piece, value)) {
        throw EConvertError("\"" + std::string(piece) + "\" is an invalid integer");
      }
      char buffer[32];
      const int n = std::snprintf(buffer, sizeof buffer, "%04lld", static_cast<long long>(value));
      key.append(buffer, static_cast<size_t>(n));
    } else {
      key.append(piece);
    }
  }
  return key;
}

}  // namespace kavo
