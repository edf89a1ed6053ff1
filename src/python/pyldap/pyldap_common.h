#pragma once
// Small routines the pyldap types share.

#include <string>

#include "base/string_array.h"

namespace kavo {

inline constexpr const char* kPyLdapModuleName = "pyldap";

// The first `count` texts (all of them when `count` is negative) joined by
// ", ", as the repr texts show value lists; "" for none. A count beyond the
// array raises ERangeError "Range check error". Byte strings join the same
// way: both are std::string here.
std::string JoinStringArray(const StringArray& texts, int count = -1);

}  // namespace kavo
