#include "python/pyldap/pyldap_common.h"

#include <string_view>

#include "python/python_errors.h"
#include "resources/python_messages.h"

namespace kavo {

std::string JoinStringArray(const StringArray& texts, int count) {
  const size_t taken = count < 0 ? texts.size() : static_cast<size_t>(count);
  if (taken > texts.size()) throw ERangeError(std::string(kRsRangeCheckError));
  std::string joined;
  for (size_t i = 0; i < taken; ++i) {
    if (i > 0) joined += ", ";
    joined += texts[i];
  }
  return joined;
}

}  // namespace kavo
