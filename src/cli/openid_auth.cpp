// openid-auth: a diagnostic of the machine's OpenID Connect settings. It
// runs the authorization-code flow in the user's browser and shows what the
// provider answers at each step. The token payloads and, on an error, the
// token answer are shown as message lines: they reach the console and the
// result document, never the log file.

#include <exception>
#include <string>

#include "base/settings.h"
#include "base/templates.h"
#include "cli/kavo_get_app.h"
#include "cli/native_commands.h"
#include "clients/openid_connect_client.h"
#include "platform/json.h"
#include "resources/openid_messages.h"

namespace kavo {
namespace {

// The payload of the JSON Web Token in member `name` of `answer`; null when
// the member is absent or does not decode.
Json TokenPayload(const Json& answer, std::string_view name) {
  const Json& token = JsonMember(answer, name);
  Json payload;
  if (token.is_string() && JwtUnsafeParse(token.get<std::string>(), payload) == 0) return payload;
  return Json();
}

}  // namespace

void CmdOpenIdAuth(KavoGetApp& app) {
  OpenIdConnectClient client;
  const std::string page = LoadTemplate(std::string(kRsOidcUserAgentTemplate));
  client.settings().useragent_message = page.empty() ? std::string() : RenderMustacheJson(page, "{}", true);
  // No login is a failed run, whatever stopped it.
  if (!client.LoadSettingsFile(KavoSettings::Instance().GetConfigFileName(), kRsOidcSection)) {
    app.PrintLine(kRsOidcBadConfiguration);
    app.SetExitCode(KavoGetExitCode::ecServerAuthFailed);
    return;
  }
  std::string code;
  if (!client.GetAccessCode(code)) {
    app.PrintLine(kRsOidcError);
    app.SetExitCode(KavoGetExitCode::ecServerAuthFailed);
    return;
  }
  Json& result = app.result();
  result["code"] = code;
  app.PrintFmt(kRsOidcCode, code);
  if (client.settings().client_secret.empty()) return;

  app.PrintLine(kRsOidcClientSecretKnown);
  const Json token = client.ExchangeCodeForToken(code);
  result["token"] = token;
  try {
    const Json payload = TokenPayload(token, "access_token");
    if (!payload.is_null()) result["token_payload"] = payload;
    app.PrintFmt(kRsOidcToken, JsonToText(payload));
  } catch (const std::exception&) {
    app.PrintFmt("%", JsonToText(token));
  }
  try {
    const Json payload = TokenPayload(token, "id_token");
    if (!payload.is_null()) result["id_token_payload"] = payload;
    app.PrintFmt(kRsOidcIdToken, JsonToText(payload));
  } catch (const std::exception&) {
    // The ID token is shown when it can be; nothing depends on it.
  }

  const Json user_info = client.UserInfo("");
  result["user_info"] = user_info;
  app.PrintFmt(kRsOidcUserAuthenticated, JsonValueToText(JsonMember(user_info, "name")));
  if (!client.Getend_session_endpoint().empty()) {
    app.PrintFmt(kRsOidcEndSession, client.OpenEndSession() ? "1" : "0");
  }
}

}  // namespace kavo
