/*
 * Converts login methods to and from text. Parsing lower-cases the input once and scans a table of
 * digit and word pairs, while naming goes through a separate switch, so a new method that can be
 * given by name has to be entered in both places.
 */
#include "clients/login_method.h"

#include <string>

#include "base/errors.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "resources/server_login_messages.h"

namespace kavo {

namespace {

struct MethodNames {
  std::string_view digit;
  std::string_view word;
  KavoLoginMethod method;
};

// wlmX509 has no row, so both "6" and "x509" run through the whole scan and end in the exception.
constexpr MethodNames kNamedMethods[] = {
    {"0", "auto", KavoLoginMethod::wlmAuto},
    {"1", "password", KavoLoginMethod::wlmPassword},
    {"2", "sessionkerberos", KavoLoginMethod::wlmSessionKerberos},
    {"3", "kerberos", KavoLoginMethod::wlmKerberos},
    {"4", "oauth2", KavoLoginMethod::wlmOAuth2},
    {"5", "token", KavoLoginMethod::wlmToken},
};

}  // namespace

KavoLoginMethod LoginMethodFromName(std::string_view text, KavoLoginMethod default_method) {
  if (text.empty()) return default_method;
  const std::string lower = AsciiLowerText(text);
  for (const MethodNames& names : kNamedMethods) {
    if (lower == names.digit || lower == names.word) return names.method;
  }
  throw EKavoException(FormatUtf8(kRsUnknownLoginMethod, text));
}

std::string_view LoginMethodName(KavoLoginMethod method) {
  switch (method) {
    case KavoLoginMethod::wlmAuto:
      return "Auto";
    case KavoLoginMethod::wlmPassword:
      return "Password";
    case KavoLoginMethod::wlmSessionKerberos:
      return "SessionKerberos";
    case KavoLoginMethod::wlmKerberos:
      return "Kerberos";
    case KavoLoginMethod::wlmOAuth2:
      return "OAuth2";
    case KavoLoginMethod::wlmToken:
      return "Token";
    case KavoLoginMethod::wlmX509:
      return "X509";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; the caller
  // then gets an empty view.
  return {};
}

}  // namespace kavo
