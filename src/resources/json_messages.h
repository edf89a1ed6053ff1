/*
 * Error texts for JSON values of the wrong kind and for integers outside their allowed range.
 */
#pragma once
// Messages of the JSON value helpers and conversions.

#include <string_view>

namespace kavo {

inline constexpr std::string_view kRsBadTargetObjectExpected =
    "Bad Superobject target type. stObject expected";
inline constexpr std::string_view kRsBadTargetArrayExpected =
    "Bad Superobject target type. stArray expected";
inline constexpr std::string_view kRsUnsupportedSourceType =
    "Unsupported source Superobject type. stObject or stArray expected";
inline constexpr std::string_view kRsNeedArray = "Need a TSuperObject Array";
// Filled in order: subject, rejected value, lowest and highest allowed, as in "n: 12 is out of
// range (1 to 10)".
inline constexpr std::string_view kRsInt32SettingOutOfRange = "%: % is out of range (% to %)";

}  // namespace kavo
