/*
 * Small stateless helpers behind the module's types: they qualify type names, assemble the list
 * texts that reprs show, and turn an optional Python date into a native one.
 */
#include "python/pyldap/pyldap_common.h"

#include <string_view>

#include "python/py_binding.h"
#include "python/python_errors.h"
#include "resources/python_messages.h"

namespace kavo {

std::string PyLdapTypeName(const char* name) {
  std::string text(kPyLdapModuleName);
  text.append(".").append(name);
  return text;
}

std::string Bracketed(std::string_view open, std::string_view inner, std::string_view close) {
  std::string text(open);
  text.append(inner).append(close);
  return text;
}

std::string JoinStringArray(const StringArray& texts, int count) {
  // A negative count becomes the array's own size before the check, so only an explicit count can
  // fail it: with three texts, 4 throws and 0 gives "".
  const size_t taken = count < 0 ? texts.size() : static_cast<size_t>(count);
  if (taken > texts.size()) throw ERangeError(std::string(kRsRangeCheckError));
  std::string joined;
  for (size_t i = 0; i < taken; ++i) {
    if (i > 0) joined += ", ";
    joined += texts[i];
  }
  return joined;
}

DateTime PyDateTimeOrZero(PyObject* object) {
  if (object == nullptr || object == Py_None) return 0;
  return DateTimeFromPy(object);
}

}  // namespace kavo
