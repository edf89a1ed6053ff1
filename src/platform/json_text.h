#pragma once
// The pieces of a document's JSON text, for a writer that makes the text of
// a large value without building it as a Json first. Each writes exactly
// what JsonAppendText (platform/json.h) writes for the same value.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavo {

// A string, quoted and escaped (bytes that are not UTF-8 as U+FFFD).
void JsonAppendString(std::string_view text, std::string& out);
void JsonAppendInteger(int64_t value, std::string& out);
// The shortest text that reads back to the same double; NaN and the
// infinities as null.
void JsonAppendDouble(double value, std::string& out);

}  // namespace kavo
