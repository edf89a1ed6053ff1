#pragma once
// Messages of the system's template helpers.

#include <string_view>

namespace kavo {

// EVALUATE without a fallback, when the expression fails.
inline constexpr std::string_view kEvaluateError = "Error evaluating: %";
// JOIN handed an object where it joins the items of a list.
inline constexpr std::string_view kJoinExpectsArray = "ToRawUtf8DynArray expects a dvArray";
// PAD and PADLEFT with a width that is no integer.
inline constexpr std::string_view kInvalidInteger = "\"%\" is an invalid integer";

}  // namespace kavo
