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

// The order in which versions rank, newest last: one total order that
// agrees with CompareVersion (every member, build compared) wherever that
// comparison is an order, and decides where it is not, so that a pick of
// the newest never depends on the order the versions come in.
// CompareVersion goes round when numbers meet texts that start with a
// digit ("4" < "24" < "2p" < "4") and calls a build that is no number equal
// to every other; here, member by member, a number ranks below a text, but
// above one starting below "+" (as CompareVersion ranks them: texts
// starting with a letter above every number, texts starting with "!"
// below), a build that is no number counts as an absent one (0, as the
// version parser reads it), and versions still equal are ranked by their
// texts, byte by byte. Only the same text gives 0. Never throws.
int CompareVersionOrder(std::string_view v1, std::string_view v2);

// True for two texts of one version, which CompareVersionOrder ranks apart
// by their texts alone: "1.2.0-1" and "1.2-1", "1.02" and "1.2".
bool IsSameVersion(std::string_view v1, std::string_view v2);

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
