#pragma once
// The ways the tool can log in to the central server. The ordinals are
// fixed: they are stored in configuration files (lastloginmethod) and
// accepted as digits on the command line (login_method).

#include <cstdint>
#include <string_view>

namespace kavo {

enum class KavoLoginMethod : uint8_t {
  wlmAuto = 0,             // chosen from the user name and password at login
  wlmPassword = 1,         // user and password in the login request
  wlmSessionKerberos = 2,  // Negotiate with the current user's Kerberos ticket
  wlmKerberos = 3,         // Negotiate with the given user and password
  wlmOAuth2 = 4,           // OpenID Connect authorization code as the password
  wlmToken = 5,            // bearer token as the password
  wlmX509 = 6,             // TLS client certificate
};

// The method named by `text`, compared in lower case: "0"/"auto",
// "1"/"password", "2"/"sessionkerberos", "3"/"kerberos", "4"/"oauth2",
// "5"/"token". An empty text gives `default_method`. wlmX509 has no name;
// any other text raises EKavoException "Unknown login method: <text>".
KavoLoginMethod LoginMethodFromName(std::string_view text, KavoLoginMethod default_method);

// The method's name without its "wlm" prefix: "Auto", "Password",
// "SessionKerberos", "Kerberos", "OAuth2", "Token", "X509".
std::string_view LoginMethodName(KavoLoginMethod method);

}  // namespace kavo
