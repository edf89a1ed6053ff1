#pragma once
// Service mode (service_mode.cpp; the rest are members of KavoGetApp).

#include <span>
#include <string>
#include <string_view>

namespace kavo {

// Words the local agent service carries out when the option service asks
// for it (without direct or m).
bool IsServiceWord(std::string_view word);
// Words that always go to the local agent service.
bool IsAlwaysServiceWord(std::string_view word);
// The two lists, in their order.
std::span<const std::string_view> ServiceWords();
std::span<const std::string_view> AlwaysServiceWords();

// A local date and time "YYYY-MM-DD hh:mm:ss" as the UTC moment
// "YYYY-MM-DDThh:mm:ss" (no fraction, no zone); the empty text when it is
// not such a date or lies out of range.
std::string NormalizeDateTimeParam(std::string_view text);

}  // namespace kavo
