#pragma once
// Messages of the local parameter commands (set-param, get-param, ...).

#include <string_view>

namespace kavo {

// Stands for a parameter that does not exist when it is read as text.
inline constexpr std::string_view kRsParamNotDefined = "<<not defined>>";
// Message line of get-param and get-public-param for a missing parameter.
inline constexpr std::string_view kRsUnknownParameter = "Unknown parameter";

// Usage lines of the commands that need arguments.
inline constexpr std::string_view kRsUsageSetParam = "Usage: set-param <param-name> <param-value>";
inline constexpr std::string_view kRsUsageSetPublicParam = "Usage: set-public-param <param-name> <param-value>";
inline constexpr std::string_view kRsUsageDeleteParam = "Usage: delete-param <param-name>";
inline constexpr std::string_view kRsUsageDeletePublicParam = "Usage: delete-public-param <param-name>";
inline constexpr std::string_view kRsUsageGetParam = "Usage: get-param <param-name>";
inline constexpr std::string_view kRsUsageGetPublicParam = "Usage: get-public-param <param-name>";

}  // namespace kavo
