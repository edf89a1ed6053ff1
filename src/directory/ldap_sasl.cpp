/*
 * Authenticates an LDAP client by SASL, with DIGEST-MD5 or with Kerberos through GSSAPI. Both
 * binds open the connection, exchange tokens through one helper that records every server answer
 * on the client, and mark the client bound only once the whole exchange has succeeded, handing
 * over a closure that can repeat the bind. Kerberos also negotiates a security layer and, if one
 * is chosen, moves its context into a codec installed on the connection. A further entry point
 * retries a failed Kerberos bind without TLS and accepts the result only when the traffic is
 * encrypted.
 */
#include "directory/ldap_sasl.h"

#include <memory>
#include <optional>

#include "base/strings.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/format.h"
#include "platform/gssapi.h"
#include "platform/ldap_sasl_layer.h"
#include "platform/openssl.h"

namespace kavo {
namespace {

// LDAP result codes. 7 is also recorded here when a bind is refused locally, before anything is
// sent; 14 is no failure but means that the server expects another step.
constexpr int kAuthMethodNotSupported = 7;
constexpr int kSaslBindInProgress = 14;

// The security layers of RFC 4752 3.3, as bits of the negotiation byte.
constexpr uint8_t kLayerNone = 1;
constexpr uint8_t kLayerIntegrity = 2;
constexpr uint8_t kLayerConfidentiality = 4;

// Connects first when needed, as Bind does; the open connection or null.
LdapConnection* OpenWire(LdapClient& client) {
  // Done before connecting, so that a failed attempt does not leave the client marked with the
  // identity of an earlier bind.
  client.MarkUnbound();
  if (!client.Connected() && !client.Connect({LdapClientConnect::lccCldap}, 500)) return nullptr;
  return client.Wire();
}

// One step of a SASL exchange, recorded as the client's last result. When
// it fails the client may have dropped the connection: the caller must not
// use `wire` again then.
LdapOutcome Step(LdapClient& client, LdapConnection& wire, std::string_view mechanism,
                 const std::optional<std::string>& credentials) {
  // The bind name is empty because a SASL bind carries the identity in its credentials. Absent
  // credentials and an empty string are different things: the first DIGEST-MD5 step passes none,
  // its closing step an empty string.
  LdapOutcome outcome = wire.SaslBind("", mechanism, credentials);
  client.Record(outcome);
  return outcome;
}

bool Refuse(LdapClient& client, int code, std::string message) {
  client.RecordClientFailure(code, std::move(message));
  return false;
}

// The GSSAPI context as the per-message protection of the security layer.
class GssSaslCodec : public SaslSecurityCodec {
 public:
  // The peer's limit applies to the wrapped token, so the largest plain message is derived from it
  // for the chosen protection.
  GssSaslCodec(std::unique_ptr<GssInitiator> context, bool seal, uint32_t peer_max)
      : context_(std::move(context)), seal_(seal), max_message_(context_->WrapSizeLimit(peer_max, seal)) {}
  std::string Wrap(std::string_view message) override { return context_->Wrap(message, seal_); }
  std::string Unwrap(std::string_view token) override {
    bool sealed = false;
    std::string message = context_->Unwrap(token, &sealed);
    // A message that is only integrity protected still unwraps, so it has to be turned down here
    // once sealing was agreed. Its text is wiped before the throw.
    if (seal_ && !sealed) {
      WipeSecret(message);
      throw EGssapi("the server sent a message without the confidentiality it negotiated");
    }
    return message;
  }
  size_t MaxMessageSize() const override { return max_message_; }

 private:
  // Must stay declared before max_message_: members are initialised in this order, and the size is
  // computed through this pointer after the constructor's argument was moved from.
  std::unique_ptr<GssInitiator> context_;
  bool seal_;
  size_t max_message_;
};

// The host of the service principal: the target host, or, when that is an
// address, the name the server gives itself (the address when it gives
// none).
std::string ServiceHost(LdapClient& client) {
  const std::string host = client.settings().target_host;
  if (!IsIpAddress(host)) return host;
  const std::string named = client.DnsHostName();
  return named.empty() ? host : named;
}

}  // namespace

// Fetches the server's challenge with an empty first step, answers it, then checks the server's
// own proof before the client counts as bound.
bool BindSaslDigest(LdapClient& client, DigestAlgo algo) {
  LdapConnection* wire = OpenWire(client);
  if (!wire) return false;
  // A server that names its mechanisms and not this one would only refuse
  // it, after the user name went out; a root entry that cannot be read or
  // names none tells nothing, and the bind is tried.
  const std::vector<std::string> offered = client.Mechanisms();
  if (!offered.empty() && !client.Supports("DIGEST-MD5"))
    return Refuse(client, kAuthMethodNotSupported,
                  FormatUtf8("DIGEST-MD5 bind not sent: the server does not offer it; it offers %",
                             StrJoin(", ", offered)));
  // The mechanism queries above go through the client and may have changed its connection, so the
  // earlier pointer is not reused.
  wire = client.Wire();
  if (!wire) return false;
  const LdapClientSettings& settings = client.settings();
  const LdapOutcome first = Step(client, *wire, "DIGEST-MD5", std::nullopt);
  if (first.code != kSaslBindInProgress || !first.server_credentials) {
    // A success without a challenge means that no authentication took place, so it is turned into
    // a failure. Other outcomes keep the result that Step recorded.
    if (first.Success()) return Refuse(client, kLdapLocalError, "DIGEST-MD5: the server sent no challenge");
    return false;
  }
  std::string error;
  const std::optional<DigestChallenge> challenge = ParseDigestChallenge(*first.server_credentials, &error);
  if (!challenge) return Refuse(client, kLdapDecodingError, "DIGEST-MD5 challenge refused: " + error);

  DigestParameters p;
  p.algo = algo;
  p.user = settings.user_name;
  p.password = settings.password;
  p.realm = challenge->realms.empty() ? std::string() : challenge->realms.front();
  p.nonce = challenge->nonce;
  // 18 random bytes give exactly 24 Base64 characters without padding. A fresh value for each bind
  // keeps an old server proof from matching.
  p.cnonce = Base64Encode(CryptoRandom(18));
  p.digest_uri = "ldap/" + settings.target_host;
  p.utf8 = EqualsNoCase(challenge->charset, "utf-8");
  std::string response = DigestResponseText(p);
  // The value the server must return as rspauth. It depends on the password, so it is computed
  // before the wipe below.
  const std::string expected = DigestResponseValue(p, true);
  // Wipes this copy only; the settings keep theirs, which the rebind closure reads again.
  WipeSecret(p.password);
  const LdapOutcome second = Step(client, *wire, "DIGEST-MD5", response);
  WipeSecret(response);
  // The proof may arrive with the final success or with one more step pending, so both codes go on
  // to the check.
  if (second.code != kSaslBindInProgress && !second.Success()) return false;
  const std::optional<std::string> rspauth =
      second.server_credentials ? DigestRspAuth(*second.server_credentials) : std::nullopt;
  if (!rspauth || *rspauth != expected) {
    // The server accepted us without proving that it knows the password:
    // whoever answers is not to be trusted with what follows.
    client.Close();
    return Refuse(client, kLdapLocalError,
                  rspauth ? "DIGEST-MD5: the server's rspauth is wrong; the connection was closed"
                          : "DIGEST-MD5: the server sent no rspauth; the connection was closed");
  }
  if (second.code == kSaslBindInProgress && !Step(client, *wire, "DIGEST-MD5", std::string()).Success())
    return false;
  // The closure holds the client by reference and no password: a rebind runs the whole exchange
  // again with the settings of that moment.
  client.MarkBound(LdapClientBind::lcbDigest, settings.user_name,
                   [&client, algo] { return BindSaslDigest(client, algo); });
  return true;
}

// Runs the token exchange until the context is established, negotiates the security layer inside
// that context, then installs the layer. kerberos_user is emptied first and filled only at the
// end, so after a failure it stays empty.
bool BindSaslKerberos(LdapClient& client, std::string_view authz_id, std::string* kerberos_user) {
  if (kerberos_user) kerberos_user->clear();
  LdapConnection* wire = OpenWire(client);
  if (!wire) return false;
  const LdapClientSettings& settings = client.settings();
  std::string user;
  try {
    // A password logon needs both the name and the password; with either one missing, the default
    // credentials are used.
    const GssCredentials credentials = !settings.user_name.empty() && !settings.password.empty()
                                           ? GssCredentials::WithPassword(settings.user_name, settings.password)
                                           : GssCredentials();
    GssInitiatorOptions options;
    options.target = settings.kerberos_spn.empty() ? "ldap@" + ServiceHost(client) : settings.kerberos_spn;
    if (wire->tls_session() && !settings.kerberos_disable_channel_binding) {
      options.channel_binding = TlsServerEndPointBinding(wire->tls_session());
      if (!options.channel_binding)
        return Refuse(client, kLdapLocalError,
                      "Kerberos: no channel binding can be made for the server's certificate (set "
                      "KerberosDisableChannelBinding to bind without one)");
    }
    auto context = std::make_unique<GssInitiator>(credentials, options);
    std::string input;
    do {
      const LdapOutcome outcome = Step(client, *wire, "GSSAPI", context->Step(input));
      if (outcome.code != kSaslBindInProgress) {
        if (outcome.Success())
          return Refuse(client, kLdapLocalError,
                        "Kerberos: the server ended the bind before the security context was established");
        return false;
      }
      // The loop tests the context only after the server has answered, so when it ends, input
      // holds the wrapped layer offer and not another context token.
      input = outcome.server_credentials.value_or(std::string());
    } while (!context->Established());

    // The server's offer: the layers it supports and its largest buffer.
    const std::string offer = context->Unwrap(input);
    if (offer.size() != 4) return Refuse(client, kLdapDecodingError, "Kerberos: the security layer offer does not decode");
    const auto mask = static_cast<uint8_t>(offer[0]);
    // A 24-bit big-endian number after the mask byte: an offer of 07 01 00 00 gives mask 7 and
    // 65536 bytes. The casts to uint8_t keep bytes above 127 from being sign-extended where char
    // is signed.
    const uint32_t server_max = (uint32_t{static_cast<uint8_t>(offer[1])} << 16) |
                                (uint32_t{static_cast<uint8_t>(offer[2])} << 8) | static_cast<uint8_t>(offer[3]);
    const bool tls = wire->tls_session() != nullptr;
    // TLS already protects the traffic, so no layer comes first there; without it the strongest
    // comes first. A mask of 3 (none and integrity) selects none over TLS and integrity otherwise.
    const uint8_t preference[3] = {tls ? kLayerNone : kLayerConfidentiality, tls ? kLayerConfidentiality : kLayerIntegrity,
                                   tls ? kLayerIntegrity : kLayerNone};
    uint8_t layer = 0;
    for (uint8_t candidate : preference)
      if (mask & candidate) {
        layer = candidate;
        break;
      }
    if (layer == 0) return Refuse(client, kLdapLocalError, "Kerberos: the server offers no security layer we know");
    if (layer != kLayerNone && server_max == 0)
      return Refuse(client, kLdapDecodingError, "Kerberos: the server offers a security layer without a buffer size");
    // The reply mirrors the offer: the one chosen layer, then our receive limit in three bytes,
    // zero when there is no layer. The limit must fit in 24 bits, as higher ones are not sent.
    const uint32_t our_max = layer == kLayerNone ? 0 : kSaslMaxIncoming;
    std::string reply = {static_cast<char>(layer), static_cast<char>(our_max >> 16), static_cast<char>(our_max >> 8),
                         static_cast<char>(our_max)};
    // The authorization identity follows without a terminator; an empty one asks for the identity
    // that was authenticated.
    reply += authz_id;
    if (!Step(client, *wire, "GSSAPI", context->Wrap(reply, false)).Success()) return false;
    // Read before the context is moved into the codec below, which leaves this pointer null. The
    // layer itself goes in only after the server accepted the reply, since that step still travels
    // without it.
    user = KerberosPrincipalToDomainUser(context->SourcePrincipal());
    if (layer != kLayerNone) {
      const bool seal = layer == kLayerConfidentiality;
      InstallSaslSecurityLayer(*wire, std::make_unique<GssSaslCodec>(std::move(context), seal, server_max),
                               kSaslMaxIncoming, seal);
    }
  } catch (const EGssapi& e) {
    return Refuse(client, kLdapLocalError, e.Message());
  } catch (const ELdap& e) {
    // Closed before the failure is recorded, so that the reason stays the client's last result.
    client.Close();
    return Refuse(client, kLdapLocalError, e.Message());
  }
  // The identity is copied into the closure because the caller's view may be gone by the time of a
  // rebind. The kerberos_user pointer is left out for the same reason.
  client.MarkBound(LdapClientBind::lcbKerberos, user,
                   [&client, authz = std::string(authz_id)] { return BindSaslKerberos(client, authz); });
  if (kerberos_user) *kerberos_user = user;
  return true;
}

// Maps the standard LDAPS and global catalog TLS ports to their plain counterparts. Any other port
// gives 0, which BindSaslKerberosOrSealed takes as no plain port to try.
uint16_t PlainLdapPort(uint16_t tls_port) {
  switch (tls_port) {
    case 636: return 389;
    case 3269: return 3268;
    default: return 0;
  }
}

bool BindSaslKerberosOrSealed(LdapClient& client, uint16_t plain_port, std::string_view authz_id,
                              std::string* kerberos_user) {
  if (BindSaslKerberos(client, authz_id, kerberos_user)) return true;
  LdapClientSettings& settings = client.settings();
  if (!settings.tls || plain_port == 0) return false;
  // Kept because the second attempt overwrites both the last result and the port.
  const std::string over_tls = client.ResultString();
  const std::string tls_port = settings.target_port;
  // An open connection would be reused by the next bind, so it must be closed for the changed
  // settings to take effect.
  client.Close();
  settings.tls = false;
  settings.target_port = std::to_string(plain_port);
  if (BindSaslKerberos(client, authz_id, kerberos_user)) {
    // A bind can succeed with integrity alone or with no layer; that counts as failure here. After
    // a sealed success the changed settings stay, so a rebind uses the plain port too.
    if (client.Transmission() == LdapClientTransmission::lctEncrypted) return true;
    // Without TLS nothing but sealing keeps what follows private.
    client.RecordClientFailure(kLdapLocalError, "the server offers no sealing layer");
    if (kerberos_user) kerberos_user->clear();
  }
  // Read before the clean-up, which may change the last result. Unbinding is needed as well,
  // because an unsealed bind had already marked the client bound.
  const int code = client.ResultCode();
  const std::string plain = client.ResultString();
  client.Close();
  client.MarkUnbound();
  settings.tls = true;
  settings.target_port = tls_port;
  // Keeps the second attempt's code but joins both messages, so the reason TLS failed is not lost.
  client.RecordClientFailure(code, FormatUtf8("over TLS: %; without TLS on port % with sealing: %", over_tls,
                                              plain_port, plain));
  return false;
}

}  // namespace kavo
