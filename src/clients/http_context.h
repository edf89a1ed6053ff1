#pragma once
// What every HTTP party of the clients has in common (the central-server
// client and the repository client implement it): TLS material, proxy,
// time-out, Kerberos service domain, bearer token, the shared session and
// four callbacks. A request thread or a download configures itself from
// such a context alone.
//
// The callbacks:
// - OnAuthorize (HttpAuthorizer, platform/http.h): answers a 401; may put
//   new credentials in the request and asks for it to be sent again;
// - OnGetPrivateKeyPassword (TlsKeyPasswordCallback): the password of an
//   encrypted client key, asked while a connection loads it;
// - OnPrivateKeyError: told the client certificate path when the client key
//   cannot be used (wrong password, key not matching the certificate);
// - OnProxyConnectionRefused: told the proxy URL (parsed) when the proxy
//   refuses the connection; it may change or clear it before the download
//   tries again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http.h"
#include "platform/uri.h"

namespace kavo {

class KavoSession;

using OnAuthorize = HttpAuthorizer;
using OnGetPrivateKeyPassword = TlsKeyPasswordCallback;
using OnPrivateKeyError = TlsPrivateKeyErrorCallback;
using OnProxyConnectionRefused = std::function<void(std::optional<Uri>& proxy)>;

class KavoHttpContext {
 public:
  virtual ~KavoHttpContext() = default;

  virtual std::string GetClientCertificatePath() const = 0;
  virtual std::string GetClientPrivateKeyPath() const = 0;
  // Proxy URL, empty for none.
  virtual std::string GetHttpProxy() const = 0;
  virtual OnAuthorize GetOnAuthorize() const = 0;
  virtual OnGetPrivateKeyPassword GetOnGetPrivateKeyPassword() const = 0;
  virtual OnPrivateKeyError GetOnPrivateKeyError() const = 0;
  virtual OnProxyConnectionRefused GetOnProxyConnectionRefused() const = 0;
  // The verify_cert value ("0", "1", empty or a CA bundle path).
  virtual std::string GetServerCABundle() const = 0;
  virtual std::shared_ptr<KavoSession> GetSession() = 0;
  virtual int32_t GetDefaultTimeOutMS() const = 0;
  virtual std::string GetSPNDomain() const = 0;
  virtual std::string GetBaseURL() const = 0;
  virtual std::string GetAuthToken() const = 0;

  virtual void SetClientCertificatePath(const std::string& path) = 0;
  virtual void SetClientPrivateKeyPath(const std::string& path) = 0;
  virtual void SetHttpProxy(const std::string& proxy) = 0;
  virtual void SetOnAuthorize(OnAuthorize callback) = 0;
  virtual void SetOnGetPrivateKeyPassword(OnGetPrivateKeyPassword callback) = 0;
  virtual void SetOnPrivateKeyError(OnPrivateKeyError callback) = 0;
  virtual void SetOnProxyConnectionRefused(OnProxyConnectionRefused callback) = 0;
  virtual void SetServerCABundle(const std::string& value) = 0;
  virtual void SetSession(std::shared_ptr<KavoSession> session) = 0;
  virtual void SetDefaultTimeOutMS(int32_t timeout_ms) = 0;
  virtual void SetSPNDomain(const std::string& domain) = 0;
  virtual void SetAuthToken(const std::string& token) = 0;
};

// The transport options of a connection to `url` made from a context: TLS
// from InitHttpTlsContext (the context's CA-bundle value, client
// certificate and key, key-password callback, proxy), key errors to the
// context's OnPrivateKeyError (else the process-wide default), the proxy,
// the default time-out and the 401 authorizer. Redirections, gzip and
// keep-alive are the caller's to set.
HttpTransportOptions TransportOptionsForContext(KavoHttpContext& context, std::string_view url);

// The options of a stand-alone download or HEAD request (KavoWgetOptions,
// KavoWgetTryOptions of kavo_wget.h) from a context: proxy, CA-bundle
// value, session, client certificate and key, time-out, key-password
// callback and 401 authorizer.
template <class Options>
Options WgetOptionsForContext(KavoHttpContext& context) {
  Options options;
  options.http_proxy = context.GetHttpProxy();
  options.verify_cert = context.GetServerCABundle();
  options.session = context.GetSession();
  options.client_certificate_path = context.GetClientCertificatePath();
  options.client_private_key_path = context.GetClientPrivateKeyPath();
  options.timeout_ms = context.GetDefaultTimeOutMS();
  options.on_get_private_key_password = context.GetOnGetPrivateKeyPassword();
  options.on_authorize = context.GetOnAuthorize();
  return options;
}

}  // namespace kavo
