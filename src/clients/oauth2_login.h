#pragma once
// The credentials of the central-server login method wlmOAuth2: the user
// "kavo_oidc_auth" with an OpenID Connect authorization code as password.
// The login itself (posting them, the refusals) is the server login's work.

#include <string>
#include <string_view>

namespace kavo {

class KavoServer;
struct HttpResponse;

// The user the login posts with the code as its password.
inline constexpr std::string_view kOAuth2LoginUser = "kavo_oidc_auth";

// Gets an authorization code for a login on `server` (the private copy
// the login works on): the client's settings come from section "openid" of
// the server's configuration file, overridden by the "result" of the
// server's "api/v3/oauth2_params" when that answer parses with "success"
// true; then the browser flow. True with `code`; false with
// `error_message` set to the first 200 bytes of the text of a failed
// oauth2_params answer, or to "Unable to get OIDC access code from
// authorization server". Transport errors and a missing authorization
// endpoint raise.
// `refusal`, when given, gets the answer of the server that refused (its
// status and URL; status 0 when no answer refused).
bool GetOAuth2LoginCode(KavoServer& server, std::string& code, std::string& error_message,
                        HttpResponse* refusal = nullptr);

}  // namespace kavo
