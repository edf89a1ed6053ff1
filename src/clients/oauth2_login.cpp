/*
 * Obtains the authorization code that an OAuth2 login uses as its password. Settings are loaded in
 * layers, the configuration file first and the server's answer second, and this order is what lets
 * the server win; the browser flow runs last on the merged result.
 */
#include "clients/oauth2_login.h"

#include <optional>

#include "clients/kavo_server.h"
#include "clients/openid_connect_client.h"
#include "platform/html_text.h"
#include "platform/json.h"
#include "resources/openid_messages.h"

namespace kavo {
namespace {

constexpr size_t kMaxErrorBytes = 200;

}  // namespace

bool GetOAuth2LoginCode(KavoServer& server, std::string& code, std::string& error_message, HttpResponse* refusal) {
  code.clear();
  OpenIdConnectClient client;
  if (!server.GetConfigFilename().empty()) client.LoadSettingsFile(server.GetConfigFilename(), "openid");
  ServerRequest request;
  request.path = "api/v3/oauth2_params";
  const HttpResponse answer = server.HttpRequest(request);
  const std::optional<Json> parsed = JsonTryParse(answer.GetText());
  if (!parsed || !parsed->is_object() || !JsonGetBool(*parsed, "success")) {
    error_message = HtmlToTextPrefix(answer.GetText(), kMaxErrorBytes);
    if (refusal != nullptr) *refusal = answer;
    return false;
  }
  const Json& result = JsonMember(*parsed, "result");
  // A success whose "result" is no object is accepted too: the flow then runs on the file's
  // settings and the client's defaults.
  if (result.is_object()) client.LoadFromJson(JsonToText(result));
  if (!client.GetAccessCode(code)) {
    // refusal is left as the caller passed it, since no server answer refused.
    error_message = std::string(kRsOpenIdNoAccessCode);
    return false;
  }
  return true;
}

}  // namespace kavo
