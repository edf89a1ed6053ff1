#pragma once
// OpenID Connect client for the authorization-code flow of a desktop
// program: discovery from the issuer, the user's browser on the
// authorization endpoint, the redirect caught by a one-shot server on the
// loopback port of redirect_uri, the token exchange, user info and
// introspection. The central-server login that sends the code as its
// password, the command openid-auth and the Python module stand on it.
//
// TLS toward the provider (verify_cert): "0" alone turns verification off;
// empty and "1" verify against the system CA bundle (GetSystemCABundlePath
// of the base folder); any other value is the path of a CA file. The code
// and the client secret travel to the provider, so they are never sent
// over unverified TLS unless "0" says so.
//
// Discovery and the filling of the endpoints are serialised by a
// re-entrant lock; the flow operations are not: one flow at a time per
// client (each GetAccessCode replaces the state).

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/load_once.h"

namespace kavo {

// The settings, in their published order (the key names are the member
// names).
struct OpenIdConnectSettings {
  std::string scope = "openid";
  std::string issuer;
  std::string redirect_uri = "http://127.0.0.1:8095/callback";
  // The claim holding the user name; kept for the users of the client.
  std::string username_key = "preferred_username";
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string userinfo_endpoint;
  std::string introspection_endpoint;
  std::string end_session_endpoint;
  std::string client_id;
  std::string client_secret;
  std::string http_proxy;
  std::string verify_cert;
  int32_t callback_timeout = 60;  // seconds
  std::string useragent_message =
      "<html><body>\n<script>\nsetTimeout(function() {\n    window.close()\n}, 5000);\n</script>\nYou can close "
      "this window.</body></html>";
};

// The settings' key names, in order.
const std::vector<std::string_view>& OpenIdConnectSettingNames();

class OpenIdConnectClient {
 public:
  OpenIdConnectClient() = default;
  OpenIdConnectClient(const OpenIdConnectClient&) = delete;
  OpenIdConnectClient& operator=(const OpenIdConnectClient&) = delete;

  OpenIdConnectSettings& settings() { return settings_; }
  const OpenIdConnectSettings& settings() const { return settings_; }

  // Fills the settings from the file's content taken as a JSON object,
  // else from its ini section `section`. True when the JSON load succeeded
  // or the ini section gave at least one setting; a missing, unreadable or
  // empty file gives false.
  bool LoadSettingsFile(const std::string& file_name, std::string_view section);
  // Fills the settings from the members of a JSON object text; true when
  // it was one. Unknown members are ignored. A callback_timeout outside the
  // 32-bit range raises ERangeError naming it, and nothing changes.
  bool LoadFromJson(std::string_view json_text);
  // The settings as a JSON object, in their order.
  Json SettingsAsJson() const;

  // Each returns its setting; when empty, the member of the same name of
  // the discovery document (a setting given explicitly is kept).
  std::string Getauthorization_endpoint();
  std::string Gettoken_endpoint();
  std::string Getuserinfo_endpoint();
  std::string Getintrospection_endpoint();
  std::string Getend_session_endpoint();

  // A copy of the discovery document, discovering first while it is empty.
  // Never raises: a failure leaves it empty (the next call tries again),
  // logs a warning and, for an error, sets last_error().
  Json Discover();
  const std::string& last_error() const { return last_error_; }

  // Opens the browser on the authorization endpoint with a new state and
  // waits for the redirect (ListenCodeState). Raises Exception
  // "Unable to get authorization_endpoint from issuer %" when there is no
  // authorization endpoint.
  bool GetAccessCode(std::string& code);
  // Which request ends the wait of ListenCodeState.
  enum class CodeCallback {
    // A request on the path of redirect_uri.
    kRedirectPath,
    // The first request carrying a "code" parameter, on any path (a helper
    // that only catches a code another program's flow sends it).
    kAnyPathWithCode,
  };
  // Waits up to callback_timeout seconds for the redirect on the port of
  // redirect_uri (127.0.0.1); other requests are answered 404 and the wait
  // goes on. With kRedirectPath, true when its "state" equals the state of
  // the last GetAccessCode exactly; with kAnyPathWithCode, true when it
  // carries no state (this client sent none). `code` is then its "code".
  bool ListenCodeState(std::string& code, CodeCallback callback = CodeCallback::kRedirectPath);
  // The token endpoint's answer, whatever its status (null when `code` is
  // empty and GetAccessCode failed); its "access_token" is kept.
  Json ExchangeCodeForToken(const std::string& code);
  // An empty token means the kept one; none kept runs the whole flow.
  Json UserInfo(const std::string& access_token);
  Json Introspect(const std::string& access_token);
  // True when the browser could be started on the end-session endpoint.
  bool OpenEndSession();

  const std::string& state() const { return state_; }
  const std::string& access_token() const { return access_token_; }

 private:
  using QueryPairs = std::vector<std::pair<std::string, std::string>>;

  std::string Endpoint(std::string OpenIdConnectSettings::*field, const char* name);
  // One exchange with the provider; status 0 and an empty body when `url`
  // is no http(s) URL. Errors of the transport propagate.
  HttpResponse Request(const std::string& url, std::string_view method, const std::string& path,
                       const QueryPairs& query, std::string_view body, std::string_view bearer,
                       std::string_view content_type);
  Json BearerGet(const std::string& endpoint, const std::string& access_token);
  // The verify_cert value handed to the transport.
  std::string CertificateMode() const;

  OpenIdConnectSettings settings_;
  ProcessLocalLock<std::recursive_mutex> lock_;
  Json discovery_ = Json::object();
  std::string last_error_;
  // Why the last discovery found nothing (its warning), for the error of a
  // missing endpoint; empty after a successful one.
  std::string discovery_failure_;
  std::string state_;
  std::string access_token_;
};

// Decodes the payload of a JSON Web Token without checking its signature
// or its times: 0 when `token` has the three-part form with a base64url
// JSON object as payload (then in `payload`), another code otherwise
// (`payload` untouched).
int JwtUnsafeParse(std::string_view token, Json& payload);

}  // namespace kavo
