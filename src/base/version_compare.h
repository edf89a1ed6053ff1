#pragma once
// Ordering of version texts such as "1.2.3-4": a dotted main part, then
// optionally "-" and a build part (everything after the first "-").

#include <string>
#include <string_view>

namespace kavo {

// -1 when v1 is older than v2, 0 when equal, 1 when newer.
// The main parts are compared member by member (split on "."): numerically
// when both members read as 64-bit integers, else byte by byte; a missing
// member counts as "0", so 1.2 equals 1.2.0. `members` > 0 compares only
// that many members. With `compare_build`, equal main parts are decided by
// the build numbers (a missing build counts as 0; builds that are not
// integers compare equal). Never throws.
int CompareVersion(std::string_view v1, std::string_view v2, int members = -1,
                   bool compare_build = true);

// True for a main part of integer members (at most `members` of them when
// `members` > 0) and, only with `allow_build`, a build part that is an
// integer of 0 or more. Empty texts, texts starting with "-" or ".", and
// empty members inside the main part ("1..2") are refused. Never throws.
bool IsValidVersion(std::string_view v, bool allow_build, int members = -1);

// A text that sorts like the version: every "."-separated piece starting
// with a digit is written as an integer of at least four digits, other
// pieces as they are, all run together ("1.2.10" gives "000100020010").
// Throws EConvertError when a piece starts with a digit but is not an
// integer ("2-3").
std::string VersionSortKey(std::string_view v);

}  // namespace kavo
