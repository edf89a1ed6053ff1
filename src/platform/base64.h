#pragma once
// The tool's one Base64 codec: the standard alphabet (A-Z a-z 0-9 + /) with
// "=" padding, written on one line; and the URL alphabet ("-" and "_" in
// place of "+" and "/", no padding) of JSON Web Tokens.

#include <optional>
#include <string>
#include <string_view>

namespace kavo {

// Base64 of `bytes`; "" for no bytes.
std::string Base64Encode(std::string_view bytes);

// Whether Base64Decode skips blanks and line breaks (space, tab, CR, LF)
// wherever they stand, as in a signature file wrapped over several lines.
enum class Base64Blanks { kRefuse, kSkip };

// The bytes of `text`; nullopt when it is not Base64: a length that is not
// a multiple of 4, a byte outside the alphabet, or "=" anywhere but as the
// last one or two characters. "" gives "".
std::optional<std::string> Base64Decode(std::string_view text, Base64Blanks blanks = Base64Blanks::kRefuse);

// Base64 in the URL alphabet, without padding; "" for no bytes.
std::string Base64UrlEncode(std::string_view bytes);
// The bytes of `text` in the URL alphabet; padding is accepted but not
// needed. nullopt for a byte outside that alphabet (a "+" or "/" included)
// or a length no encoding gives.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace kavo
