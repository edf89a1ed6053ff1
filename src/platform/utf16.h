#pragma once
// UTF-16LE, the text encoding of Active Directory's binary attributes
// (unicodePwd) and of Windows structures, to and from the tool's UTF-8.

#include <string>
#include <string_view>

namespace kavo {

// UTF-16LE bytes of `utf8` (characters above U+FFFF as surrogate pairs),
// without terminator. A byte sequence that is not UTF-8 becomes U+FFFD.
std::string Utf8ToUtf16Le(std::string_view utf8);

// UTF-8 of the UTF-16LE bytes `utf16` (an odd last byte is ignored); an
// unpaired surrogate becomes U+FFFD.
std::string Utf16LeToUtf8(std::string_view utf16);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace kavo
