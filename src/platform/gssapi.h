#pragma once
// Kerberos through GSSAPI, the initiator side: credentials (from the
// ticket cache or from a user name and password), a security context with
// a service, the tokens it exchanges, and the per-message protection
// (wrap and unwrap) that SASL security layers use. Protocol-neutral: the
// LDAP client's SASL GSSAPI bind and HTTP Negotiate build on the same
// classes.
//
//   GssCredentials credentials;                       // the ticket cache
//   GssInitiator context(credentials, {.target = "ldap@dc1.corp.test"});
//   std::string token = context.Step({});             // first token
//   while (!context.Established()) token = context.Step(SendAndReceive(token));
//   context.SourcePrincipal();                         // "jdoe@CORP.TEST"
//
// The library is opened on first use (platform/gssapi_loader.h). Every
// failure raises EGssapi with the step and the library's explanation
// ("GSSAPI init_sec_context failed: Unspecified GSS failure. ... : Server
// not found in Kerberos database").

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gssapi_loader.h"

namespace kavo {

// The text of a GSSAPI status: the major code's messages, then the
// mechanism's minor ones, separated by ": ".
std::string GssStatusText(OM_uint32 major, OM_uint32 minor);

// A Kerberos principal from a user name as people write it: "user@domain"
// or "DOMAIN\user" give "user@DOMAIN" (a realm is upper case); a bare name
// stays as it is (the default realm applies).
std::string KerberosPrincipalFromUser(std::string_view user);
// "REALM\user" for "user@REALM", the realm in full; a name without "@"
// stays as it is.
std::string KerberosPrincipalToDomainUser(std::string_view principal);

// Credentials for initiating contexts; move-only.
//
// The exchanges with the KDC (here and in GssInitiator::Step) are waits
// on a peer that the library makes in one go: each runs on a thread of its
// own that the caller waits for in slices (RunOffThread), so that Ctrl-C
// ends it at once (EGssapi "... interrupted"). The exchange left behind
// finishes on its own and releases what it obtained; what it works on
// (the credential, the context) is shared with it until then.
class GssCredentials {
 public:
  // The default credentials: the ticket cache of the process
  // (KRB5CCNAME), looked up by the library when a context starts.
  GssCredentials() = default;
  // A ticket-granting ticket obtained from the KDC for `user` (see
  // KerberosPrincipalFromUser) with `password`, kept in memory for this
  // object only.
  static GssCredentials WithPassword(std::string_view user, std::string_view password);
  GssCredentials(GssCredentials&& other) noexcept = default;
  GssCredentials& operator=(GssCredentials&& other) noexcept = default;
  GssCredentials(const GssCredentials&) = delete;
  GssCredentials& operator=(const GssCredentials&) = delete;

  gss_cred_id_t handle() const { return handle_ ? handle_->id : GSS_C_NO_CREDENTIAL; }

  // The library's credential, released with the last holder.
  struct Handle {
    gss_cred_id_t id = GSS_C_NO_CREDENTIAL;
    Handle() = default;
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
  };

 private:
  friend class GssInitiator;
  std::shared_ptr<Handle> handle_;
};

struct GssInitiatorOptions {
  // The service: "service@host" (host-based, the realm found from the
  // host) or a Kerberos principal "service/host" or "service/host@REALM".
  std::string target;
  bool mutual = true;
  bool integrity = true;
  bool confidentiality = true;
  bool delegate = false;
  // Channel binding application data (see TlsServerEndPointBinding).
  std::optional<std::string> channel_binding;
};

// The Kerberos mechanism's security context on the initiator's side.
class GssInitiator {
 public:
  // Nothing is sent or checked before the first Step.
  GssInitiator(const GssCredentials& credentials, GssInitiatorOptions options);
  ~GssInitiator();
  GssInitiator(const GssInitiator&) = delete;
  GssInitiator& operator=(const GssInitiator&) = delete;

  // Processes the acceptor's token (empty for the first call) and returns
  // the token to send, which may be empty once the context is established.
  // Raises EGssapi when the context fails, when a step is asked of an
  // established context, and when the context establishes without the
  // mutual authentication or protection flags the options asked for. A
  // step that was interrupted leaves the context unusable.
  std::string Step(std::string_view input);
  bool Established() const { return established_; }
  // The flags the context was established with (GSS_C_*_FLAG).
  OM_uint32 Flags() const { return flags_; }
  // The initiator's principal ("jdoe@KAVO.TEST"); established contexts only.
  std::string SourcePrincipal() const;

  // Per-message protection: integrity always, confidentiality when asked
  // (raises when the context could not seal).
  std::string Wrap(std::string_view message, bool confidential) const;
  // Raises EGssapi for a token that does not verify.
  std::string Unwrap(std::string_view token, bool* confidential = nullptr) const;
  // The largest message whose wrapped form fits in `max_token` bytes.
  OM_uint32 WrapSizeLimit(OM_uint32 max_token, bool confidential) const;

 private:
  // What a step works on: shared with a step left to finish on its own.
  struct State;
  gss_ctx_id_t Context() const;

  GssInitiatorOptions options_;
  std::shared_ptr<State> state_;
  bool established_ = false;
  OM_uint32 flags_ = 0;
};

// The acceptor side, as a service that holds its keys in a keytab file
// answers HTTP Negotiate: one round, the client's token in, the answer
// token and the client's principal out. The library's replay cache stays
// on, so a token replayed to the same service is refused.
struct GssAcceptance {
  // The token for the client (mutual authentication); may be empty.
  std::string output_token;
  // The client's principal ("jdoe@KAVO.TEST").
  std::string source_principal;
};
// Accepts `token` with the keys of `keytab_path` for any of its principals.
// Raises EGssapi naming the step when no credentials come from the keytab,
// when the token is refused, or when the context needs another round.
GssAcceptance GssAcceptWithKeytab(const std::string& keytab_path, std::string_view token);

// The "tls-server-end-point" channel binding of RFC 5929 for a TLS
// session: "tls-server-end-point:" followed by the hash of the server's
// certificate (SHA-256 for MD5 and SHA-1 signatures, else the signature's
// own hash). nullopt without a peer certificate or with a signature whose
// hash is unknown.
std::optional<std::string> TlsServerEndPointBinding(SSL* session);
std::optional<std::string> TlsServerEndPointBinding(X509* server_certificate);

}  // namespace kavo
