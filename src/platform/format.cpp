/*
 * Renders numbers as text and expands the two kinds of format string against a list of FormatArg
 * values. Both expanders copy literal text and take arguments from left to right through one
 * iterator, which stops at the end of the list. FormatUtf8List inserts each argument's Text() as
 * it is. FormatStrList parses a directive, builds a bare body from the conversion letter and the
 * argument's kind, adds precision zeros for whole numbers, and leaves the width to Pad. Doubles
 * end up in FloatText either way, so the decimal point does not follow the locale.
 */
#include "platform/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/ascii.h"

namespace kavo {

namespace {

// printf's %.<precision>f, %e or %g, whatever the process's locale (a
// script may have set one whose decimal point is a comma).
std::string FloatText(double value, std::chars_format format, int precision) {
  // Room for the 309 digits of the largest double in %f, a sign, a point
  // and the largest precision the formatter lets through.
  char buf[400];
  // to_chars writes no terminating zero, so the length comes from `end`. The longest text is 309 +
  // 64 digits, a sign and a point, 375 characters; one that did not fit would give an empty
  // string.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format, precision);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

}  // namespace

std::string DoubleToText(double value) {
  // NaN is unequal even to itself, so the read-back test below could not accept it.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "Inf";
  // Shortest precision that reads back exactly.
  std::string text;
  // 17 significant digits are enough for any IEEE double. 0.1 stops at the first pass, while 1.0 /
  // 3 goes on to 16 digits.
  for (int precision = 1; precision <= 17; ++precision) {
    text = FloatText(value, std::chars_format::general, precision);
    double back = 0;
    if (ParseDecimal(std::string_view(text), back) && back == value) break;
  }
  return text;
}

std::string FormatArg::Text() const {
  switch (kind_) {
    case Kind::kText:
      return text_;
    case Kind::kInt:
    case Kind::kBool:
      return std::to_string(int_);
    case Kind::kUInt:
      return std::to_string(uint_);
    case Kind::kDouble:
      return DoubleToText(double_);
  }
  return {};
}

// Text yields the whole number it begins with ("12abc" gives 12), and 0 when there is none or it
// overflows. Unlike AsDouble, this skips no leading blanks and no "+". Doubles lose their fraction
// toward zero, and unsigned values above the int64_t maximum come out negative.
int64_t FormatArg::AsInt() const {
  switch (kind_) {
    case Kind::kInt:
    case Kind::kBool:
      return int_;
    case Kind::kUInt:
      return static_cast<int64_t>(uint_);
    case Kind::kDouble:
      return static_cast<int64_t>(double_);
    case Kind::kText: {
      int64_t v = 0;
      std::from_chars(text_.data(), text_.data() + text_.size(), v);
      return v;
    }
  }
  return 0;
}

// An unsigned value bypasses AsInt and keeps its full range. A negative integer wraps, so -1 under
// %x prints sixteen "f".
uint64_t FormatArg::AsUInt() const {
  return kind_ == Kind::kUInt ? uint_ : static_cast<uint64_t>(AsInt());
}

double FormatArg::AsDouble() const {
  switch (kind_) {
    case Kind::kDouble:
      return double_;
    case Kind::kUInt:
      return static_cast<double>(uint_);
    case Kind::kText: {
      // The number the text begins with (blanks skipped), else 0.
      std::string_view text = text_;
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      // from_chars accepts a leading "-" but not a "+".
      if (text.starts_with('+')) text.remove_prefix(1);
      double v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      return ec == std::errc() ? v : 0.0;
    }
    default:
      return static_cast<double>(int_);
  }
}

// There is no escape for "%": "100%" without arguments gives "100". Surplus arguments are ignored.
std::string FormatUtf8List(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto arg = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (arg == args.end()) {
      // Out of arguments: drop this "%" and copy the rest as it stands.
      out.append(fmt.substr(i + 1));
      break;
    }
    out += arg->Text();
    ++arg;
  }
  return out;
}

namespace {

// Widths count bytes, and a body already as wide as `width` is copied uncut. Zeros go between the
// sign and the digits: "-7" in width 5 becomes "-0007".
void Pad(std::string& out, const std::string& body, int width, bool left, char fill) {
  int len = static_cast<int>(body.size());
  if (width <= len) {
    out += body;
    return;
  }
  if (left) {
    out += body;
    out.append(width - len, ' ');
  } else if (fill == '0' && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    out += body[0];
    out.append(width - len, '0');
    out.append(body, 1);
  } else {
    out.append(width - len, fill);
    out += body;
  }
}

}  // namespace

std::string FormatStrList(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto arg = args.begin();
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    // The start is kept so that a directive cut off by the end of the format can be copied as it
    // was written.
    size_t start = i++;
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    bool left = false;
    char fill = ' ';
    // Every leading "0" is taken here as a flag, so "%05d" leaves 5 for the width.
    while (i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0')) {
      if (fmt[i] == '-') left = true; else fill = '0';
      ++i;
    }
    int width = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = width * 10 + (fmt[i++] - '0');
    // -1 means no precision was given, which differs from an explicit 0: "%.0s" prints nothing.
    int precision = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') precision = precision * 10 + (fmt[i++] - '0');
    }
    // These caps bound the padding and keep FloatText's buffer large enough.
    if (width > 4096) width = 4096;
    if (precision > 64) precision = 64;
    if (i >= fmt.size()) {
      out.append(fmt.substr(start));
      break;
    }
    char conv = fmt[i++];
    if (left) fill = ' ';
    // The directive has been parsed to its end by now, so it vanishes whole, width included.
    if (arg == args.end()) continue;
    const FormatArg& a = *arg++;
    std::string body;
    char buf[128];
    switch (conv) {
      case 'd':
      case 'i':
        // Only a double needs converting. Text() prints an unsigned value above the int64_t
        // maximum correctly, where AsInt would make it negative.
        body = a.kind() == FormatArg::Kind::kDouble ? std::to_string(a.AsInt()) : a.Text();
        break;
      case 'u':
        body = a.kind() == FormatArg::Kind::kText ? a.Text() : std::to_string(a.AsUInt());
        break;
      case 'x':
      case 'X':
        if (a.kind() == FormatArg::Kind::kText) {
          body = a.Text();
        } else {
          std::snprintf(buf, sizeof buf, conv == 'x' ? "%llx" : "%llX",
                        static_cast<unsigned long long>(a.AsUInt()));
          body = buf;
        }
        break;
      case 'f':
      case 'g':
      case 'e':
        if (a.kind() == FormatArg::Kind::kText) {
          body = a.Text();
        } else {
          const std::chars_format format = conv == 'f'   ? std::chars_format::fixed
                                           : conv == 'e' ? std::chars_format::scientific
                                                         : std::chars_format::general;
          // Without a precision, %f and %e use printf's 6 digits, but %g uses 15 significant ones.
          body = FloatText(a.AsDouble(), format, precision < 0 ? (conv == 'g' ? 15 : 6) : precision);
        }
        break;
      case 's':
      default:
        body = a.Text();
        if (precision >= 0 && conv == 's' && static_cast<int>(body.size()) > precision) body.resize(precision);
        break;
    }
    if (precision >= 0 && a.kind() != FormatArg::Kind::kText &&
        (conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x' || conv == 'X')) {
      // For a whole number the precision is its least number of digits.
      const size_t sign = !body.empty() && body[0] == '-' ? 1 : 0;
      // The sign is not counted: "%.3d" with -7 has one digit, so two zeros go in after the "-",
      // giving "-007".
      if (body.size() - sign < static_cast<size_t>(precision))
        body.insert(sign, static_cast<size_t>(precision) - (body.size() - sign), '0');
    }
    Pad(out, body, width, left, conv == 's' ? ' ' : fill);
  }
  return out;
}

}  // namespace kavo
