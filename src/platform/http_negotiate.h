#pragma once
// The client side of HTTP "Negotiate" authentication (RFC 4559) with
// Kerberos, on our GSSAPI layer (platform/gssapi.h).
//
// A server that wants Kerberos answers 401 with "WWW-Authenticate:
// Negotiate"; the client sends the request again with "Authorization:
// Negotiate " and the Base64 of its GSSAPI token for the server's service
// principal. One round is enough with Kerberos (no mutual authentication is
// asked: the TLS connection already authenticates the server); a server
// that answers a token of its own in a further 401 gets the next step.
//
// Credentials are the user's ticket cache, or a ticket obtained for an
// explicit user and password and kept in memory for this object alone.
// The service principal is given whole ("HTTP/host" or "HTTP/host@REALM"):
// libcurl's own SPNEGO takes neither explicit credentials nor that form,
// which is why the tool does this itself.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gssapi.h"

namespace kavo {

class HttpNegotiator {
 public:
  // `principal`: the service principal; `user` and `password`: explicit
  // credentials, or nullopt for the ticket cache. Nothing is asked of the
  // library before the first AuthorizationLine.
  HttpNegotiator(std::string principal, std::optional<std::string> user, std::optional<std::string> password);
  ~HttpNegotiator();
  HttpNegotiator(const HttpNegotiator&) = delete;
  HttpNegotiator& operator=(const HttpNegotiator&) = delete;

  // The header line answering a challenge: `www_authenticate` is the value
  // of the server's WWW-Authenticate header ("Negotiate" alone for the
  // first round, "Negotiate <token>" later). Raises EGssapi when the
  // context fails (no ticket, unknown principal, library missing), and when
  // the server asks for a further round of an established context.
  std::string AuthorizationLine(std::string_view www_authenticate);

 private:
  std::string principal_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::unique_ptr<GssCredentials> credentials_;
  std::unique_ptr<GssInitiator> context_;
};

// The service principal of a Negotiate exchange with `host`: "HTTP/" and
// the host in lower case, then "@" and `spn_domain` as given when that is
// not empty.
std::string NegotiatePrincipalName(std::string_view host, std::string_view spn_domain);

}  // namespace kavo
