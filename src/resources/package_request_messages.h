#pragma once
// Messages of package requests and their conditions.

#include <string_view>

namespace kavo {

// FormatUtf8: the whole OS condition text (a "(" without its ")").
inline constexpr std::string_view kRsBadlyFormedOsCondition = "Badly formed OS condition string: %";

}  // namespace kavo
