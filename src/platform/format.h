#pragma once
// The two ways texts are formatted in this tool. Each message keeps the
// style it was written in:
//
// FormatUtf8("Unknown login method: %", name)
//   Each "%" takes the next argument: texts as they are, integers in
//   decimal, booleans as "1" or "0", doubles in their shortest exact form.
//   When the arguments run out, the "%" met is dropped and the rest of the
//   format is copied unchanged, further "%" included.
//
// FormatStr("Unable to load OpenSSL from %s", dir)
//   The run-time's printf-like formatting: %s, %d, %u, %x, %X, %f, %g, %e
//   and %% with optional "-" (left align), "0" (zero fill), width and
//   ".precision" ("%-18s: %s", "%.2f", "%08x"). A precision on %s cuts the
//   text. An argument of another type than the directive asks for is
//   printed by its natural text instead of failing; a directive with no
//   argument left prints nothing.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace kavo {

class FormatArg {
 public:
  enum class Kind { kText, kInt, kUInt, kDouble, kBool };

  FormatArg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const char* s) : kind_(Kind::kText), text_(s ? s : "") {}
  FormatArg(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}
  FormatArg(char c) : kind_(Kind::kText), text_(1, c) {}
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char> && std::is_signed_v<T>,
                             int> = 0>
  FormatArg(T v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char> && std::is_unsigned_v<T>,
                             int> = 0>
  FormatArg(T v) : kind_(Kind::kUInt), uint_(static_cast<uint64_t>(v)) {}
  FormatArg(double d) : kind_(Kind::kDouble), double_(d) {}
  FormatArg(float d) : kind_(Kind::kDouble), double_(d) {}

  Kind kind() const { return kind_; }
  // The argument's natural text ("%" formatting).
  std::string Text() const;
  int64_t AsInt() const;
  uint64_t AsUInt() const;
  double AsDouble() const;

 private:
  Kind kind_;
  std::string text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
};

std::string FormatUtf8List(std::string_view fmt, std::initializer_list<FormatArg> args);
std::string FormatStrList(std::string_view fmt, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string FormatUtf8(std::string_view fmt, const Args&... args) {
  return FormatUtf8List(fmt, {FormatArg(args)...});
}

template <typename... Args>
std::string FormatStr(std::string_view fmt, const Args&... args) {
  return FormatStrList(fmt, {FormatArg(args)...});
}

// Shortest decimal text that reads back to the same double ("0.1", "1",
// "1e+20"); "NaN", "Inf" and "-Inf" for the special values.
std::string DoubleToText(double value);

}  // namespace kavo
