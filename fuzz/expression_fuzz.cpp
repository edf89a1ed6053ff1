// Expressions from outside (the EVALUATE helper of templates): parse and
// evaluate with a few variables of each type.

#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/expression.h"

namespace {

const kavo::ExpressionVariables& Variables() {
  static const kavo::ExpressionVariables variables = [] {
    kavo::ExpressionVariables v;
    v.Set("i", int64_t{42});
    v.Set("max", int64_t{9223372036854775807});
    v.Set("f", 2.5);
    v.Set("s", std::string("Kavo Get"));
    v.Set("b", true);
    return v;
  }();
  return variables;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kavo::fuzz::AsText(data, size);
  try {
    const kavo::Expression expression(text);
    const kavo::ExprValue first = expression.Evaluate(Variables());
    (void)kavo::ExprTypeName(first);
    // Evaluation has no side effect: twice gives the same value (a NaN
    // cannot come out: non-finite results are errors).
    KAVO_FUZZ_CHECK(expression.Evaluate(Variables()) == first);
  } catch (const kavo::Exception&) {
  }
  return 0;
}
