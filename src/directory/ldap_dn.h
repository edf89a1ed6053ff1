#pragma once
// Distinguished names and filter values: splitting, escaping, and the
// derived names the directory tools show.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavo {

// One component of a distinguished name: its attribute type and value,
// the value as written (escapes kept).
struct DnComponent {
  std::string type;
  std::string value;
};

// Splits `dn` at each "," not escaped by "\" and each component at its
// first "=" not escaped; blanks before type and value skipped, blanks and
// control characters after them trimmed. nullopt for an empty text or a
// component without "=".
std::optional<std::vector<DnComponent>> SplitDn(std::string_view dn);

// A value with its escapes decoded: "\" and two hexadecimal digits give
// that byte, "\" and a line break drop both with any further line-break
// characters, "\" and another character give that character, a "\" at the
// very end is dropped.
std::string DecodeDnValue(std::string_view value);

// The (type, decoded value) pairs of `dn`; empty when it does not split.
std::vector<std::pair<std::string, std::string>> ParseDn(std::string_view dn);

// The CN, OU and DC components of `dn` rebuilt in that order ("CN=a,
// OU=b,DC=c", types in upper case, values as written); "" when `dn` does
// not split or holds a component of another type.
std::string NormalizeDn(std::string_view dn);

// "kavo.test/Users/jdoe" for CN=jdoe,CN=Users,DC=kavo,DC=test: the DNS
// name of the DC components, then the other values (decoded) from the top
// down, joined by "/". `dn` itself when it does not split.
std::string DnToCanonicalName(std::string_view dn);
// The DC values joined by "." ("kavo.test"); "" when there are none.
std::string DnToDnsName(std::string_view dn);
// `dn` without its DC components (as written); "" when nothing else
// remains.
std::string DnWithoutDc(std::string_view dn);
// The decoded value of the first component ("jdoe" for CN=jdoe,...); ""
// when `dn` does not split.
std::string DnFirstValue(std::string_view dn);

// A value for an LDAP filter (RFC 4515): each byte 0 to 31 and each of
// ! & ( ) * / < = > \ | ~ written as "\" and two upper-case hexadecimal
// digits.
std::string EscapeFilterValue(std::string_view value);

// A value for a distinguished name (RFC 4514): "\" before each of
// " + , ; < = > \ and before a leading "#" or blank and a trailing blank;
// control characters (NUL included) written as "\" and two hexadecimal
// digits.
std::string EscapeDnValue(std::string_view value);

}  // namespace kavo
