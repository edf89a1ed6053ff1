#pragma once
// Messages of the string library (EJclStringError).

#include <string_view>

namespace kavo {

inline constexpr std::string_view kRsBlankSearchString = "Search string cannot be blank";
inline constexpr std::string_view kRsArgumentOutOfRange = "Argument out of range";
// FormatStr: the value, then the position of its first digit.
inline constexpr std::string_view kRsNumericConstantTooLarge = "Numeric constant too large (%d) at position %d.";

}  // namespace kavo
