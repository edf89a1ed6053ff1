/*
 * Checks the login method conversions in both directions with GoogleTest: texts to methods,
 * refused texts with their message, and the ordinal and name of each method. The rows run in loops
 * with EXPECT macros, so one failing row does not hide those after it.
 */
#include "clients/login_method.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "support/test_support.h"

namespace kavo {
namespace {

TEST(LoginMethodTest, NamesAndDigitsInAnyCase) {
  const struct {
    std::string_view text;
    KavoLoginMethod expected;
  } cases[] = {
      {"", KavoLoginMethod::wlmKerberos},  // the caller's default
      {"0", KavoLoginMethod::wlmAuto},
      {"auto", KavoLoginMethod::wlmAuto},
      {"1", KavoLoginMethod::wlmPassword},
      {"Password", KavoLoginMethod::wlmPassword},
      {"2", KavoLoginMethod::wlmSessionKerberos},
      {"SessionKerberos", KavoLoginMethod::wlmSessionKerberos},
      {"3", KavoLoginMethod::wlmKerberos},
      {"kerberos", KavoLoginMethod::wlmKerberos},
      {"4", KavoLoginMethod::wlmOAuth2},
      {"OAUTH2", KavoLoginMethod::wlmOAuth2},
      {"5", KavoLoginMethod::wlmToken},
      {"TOKEN", KavoLoginMethod::wlmToken},
  };
  // The default passed is wlmKerberos throughout, so a row expecting another method cannot pass by
  // falling back on it.
  for (const auto& c : cases) {
    EXPECT_EQ(LoginMethodFromName(c.text, KavoLoginMethod::wlmKerberos), c.expected) << c.text;
  }
}

TEST(LoginMethodTest, UnknownNamesRaiseWithTheTextAsGiven) {
  // The certificate method has a value but no name.
  for (const std::string_view text : {"6", "x509", "X509", " token", "tok", "-1"}) {
    // The whole text has to match: " token" is not trimmed and "tok" is not taken as a prefix. The
    // "X509" case expects its capitals back, which shows that the message is built from the
    // caller's text and not from the lower-case copy.
    EXPECT_EQ(testing::ThrownMessage<EKavoException>([&] { LoginMethodFromName(text, KavoLoginMethod::wlmAuto); }),
              "Unknown login method: " + std::string(text));
  }
}

TEST(LoginMethodTest, OrdinalsAndNamesAreFixed) {
  const struct {
    KavoLoginMethod method;
    int ordinal;
    std::string_view name;
  } cases[] = {
      {KavoLoginMethod::wlmAuto, 0, "Auto"},       {KavoLoginMethod::wlmPassword, 1, "Password"},
      {KavoLoginMethod::wlmSessionKerberos, 2, "SessionKerberos"}, {KavoLoginMethod::wlmKerberos, 3, "Kerberos"},
      {KavoLoginMethod::wlmOAuth2, 4, "OAuth2"},   {KavoLoginMethod::wlmToken, 5, "Token"},
      {KavoLoginMethod::wlmX509, 6, "X509"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.method), c.ordinal) << c.name;
    EXPECT_EQ(LoginMethodName(c.method), c.name);
  }
}

}  // namespace
}  // namespace kavo
