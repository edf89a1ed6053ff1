#pragma once
// The tool's client of the local agent service: a daemon on this machine,
// reached on 127.0.0.1 at kavoservice_port over HTTPS whose certificate must
// verify against "localservice.crt" of public_dir alone (plain HTTP with
// disable_tls).
//
// Every request (KAVOLocalGet) opens a connection of its own and closes it
// ("Connection: Close"); nothing is kept between calls but the process-wide
// lock that runs the token exchanges one at a time.
//
// The token exchanges ("localtoken" for the user running the process,
// "login" for a user and password) send a fresh 64-character secret; the
// service answers the token encrypted with it (platform/aes.h,
// AesSecretDecrypt with the token salt and rounds), in Base64 under "token"
// or in a file named by "token_filepath". Whatever answers on the service
// port may name that file, so it is trusted only when it is a regular file
// (no symlink) of root or of the current user, of at most
// kMaxLocalTokenFileSize bytes, whose content decrypts with this exchange's
// secret into a token; only then is it deleted. Anything else fails the
// exchange and leaves the file alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/string_array.h"
#include "clients/http_context.h"
#include "platform/http.h"
#include "platform/json.h"

namespace kavo {

class KavoCookieManager;

inline constexpr int64_t kMaxLocalTokenFileSize = 64 * 1024;
inline constexpr int kLocalTokenSecretLength = 64;
inline constexpr std::string_view kLocalServiceCertificateName = "localservice.crt";

// "https://127.0.0.1:<kavoservice_port>/<path>" ("http" with disable_tls;
// the port left out when it is the scheme's default).
std::string GetLocalServiceBaseURL(std::string_view path);
// "<public_dir>/localservice.crt".
std::string LocalServiceCertificatePath();
// The settings' kavoservice_timeout in milliseconds (10 s when unset).
int64_t LocalServiceDefaultTimeoutMS();

// The TLS options of a connection to the service (nullopt with
// disable_tls): the pinned certificate as the only trust anchor. Raises
// EKavoException kRsMissingLocalServiceCertificate when it is missing.
std::optional<HttpTlsOptions> LocalServiceTlsOptions(std::string_view url);

// One request to the service: GET `path`, or POST of `post_data` as
// "application/json" when it is not empty. Basic authorization when `user`
// is not empty (an empty password is sent as such); "Authorization:
// Bearer" when `bearer_token` is not empty. `timeout_ms` of 0 or less means
// kavoservice_timeout. Raises the transport's error when no answer comes
// and EHTTPException for a client or server error status.
HttpResponse KAVOLocalGet(std::string_view path, std::string_view bearer_token, std::string_view user,
                          std::string_view password, int64_t timeout_ms, const OnAuthorize& on_authorize = {},
                          KavoCookieManager* cookie_manager = nullptr, std::string_view post_data = {});

// An answer body of `path` as JSON: null when empty; a body that is not
// JSON raises EKavoException kRsInvalidLocalServiceJson.
Json LocalServiceJsonBody(std::string_view path, std::string_view body);

// KAVOLocalGet (a GET) with the body parsed as JSON: null when the body is
// empty. A body that is not JSON raises EKavoException naming the path.
Json KAVOLocalJsonGetSO(std::string_view path, std::string_view bearer_token, std::string_view user,
                        std::string_view password, int64_t timeout_ms, const OnAuthorize& on_authorize = {},
                        KavoCookieManager* cookie_manager = nullptr);
// The same, with `parsed` telling whether the body was JSON (the result is
// null when it was not).
Json KAVOLocalJsonGetVariant(std::string_view path, std::string_view bearer_token, std::string_view user,
                             std::string_view password, int64_t timeout_ms, bool& parsed,
                             const OnAuthorize& on_authorize = {}, KavoCookieManager* cookie_manager = nullptr);

// The local token of the user running the process ("localtoken", Basic
// with GetUserAtDomain and an empty password); empty on any failure.
std::string GetLocalServiceToken();
// The token of `user` and `password` ("login"); `groups`, when given,
// receives the reply's "groups". Raises on failure; a reply that is not
// JSON gives the empty token.
std::string GetLocalServiceUserToken(std::string_view user, std::string_view password,
                                     StringArray* groups = nullptr);

// The encrypted token of a "token_filepath" reply, when the file may be
// trusted (see above), decrypted with `secret` and the file deleted;
// nullopt, the file left alone, otherwise. Exposed for tests.
std::optional<std::string> TakeLocalTokenFile(const std::string& path, std::string_view secret);
// The token encrypted with `secret` (IV first, Base64 not applied) when it
// decrypts into text without control characters; nullopt otherwise.
std::optional<std::string> DecryptLocalToken(std::string_view encrypted, std::string_view secret);

}  // namespace kavo
