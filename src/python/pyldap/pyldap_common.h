#pragma once
// Small routines the pyldap types share.

#include <string>
#include <string_view>

#include "base/conversions.h"
#include "base/string_array.h"
#include "python/py_ref.h"

namespace kavo {

inline constexpr const char* kPyLdapModuleName = "pyldap";

// "pyldap.<name>": a type's __module__ and __name__.
std::string PyLdapTypeName(const char* name);

// `inner` between `open` and `close`, as the reprs enclose lists.
std::string Bracketed(std::string_view open, std::string_view inner, std::string_view close);

// The first `count` texts (all of them when `count` is negative) joined by
// ", ", as the repr texts show value lists; "" for none. A count beyond the
// array raises ERangeError "Range check error". Byte strings join the same
// way: both are std::string here.
std::string JoinStringArray(const StringArray& texts, int count = -1);

// The zero date-time for no object or None; otherwise DateTimeFromPy
// (a datetime, else "Value is not a datetime").
DateTime PyDateTimeOrZero(PyObject* object);

}  // namespace kavo
