#pragma once
// Binary test inputs written by hand: byte lists, little-endian integers
// and DNS labels.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kavo::testing {

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

inline std::string Le16(uint16_t v) { return Bytes({v & 0xFF, v >> 8}); }

inline std::string Le32(uint32_t v) {
  return Bytes({static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
                static_cast<int>(v >> 24)});
}

inline std::string Le64(uint64_t v) { return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32)); }

// One label of a DNS name: its length byte, then its text.
inline std::string DnsLabel(const std::string& text) { return static_cast<char>(text.size()) + text; }

}  // namespace kavo::testing
