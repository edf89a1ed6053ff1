#pragma once
// The SASL binds of the directory client: DIGEST (RFC 2831, with the
// algorithm of DigestAlgo) and GSSAPI (Kerberos, RFC 4752).
//
// Both connect first when the client is not connected (discovery
// lccCldap, 500 ms, as Bind does), answer false with the reason in the
// client's ResultString() when the bind does not succeed, and mark the
// client bound (with the method, the user and a rebind for reconnections)
// when it does.
//
// DIGEST: the user name and password of the settings; the realm the
// server offers first; the digest-uri "ldap/" and the target host; qop
// "auth". The bind counts only once the server's rspauth proves that it
// knows the password too: a missing or wrong rspauth is a failure (and the
// connection is closed).
//
// GSSAPI: the settings' user name and password when both are set
// (credentials obtained from the KDC for this bind alone), else the ticket
// cache of the process; the service principal from KerberosSpn, else
// "ldap@" and the target host; mutual authentication always; over TLS the
// tls-server-end-point channel binding unless
// KerberosDisableChannelBinding. The security layer: over TLS none when
// the server offers it, else sealing, then signing, then none, in that
// order of preference; a signing or sealing layer then protects every
// message (platform/ldap_sasl_layer.h), and sealing counts as encryption
// (Transmission() lctEncrypted). The bound user is the Kerberos principal
// as "REALM\user", the realm in full.

#include <string>
#include <string_view>

#include "directory/ldap_client.h"
#include "directory/sasl_digest.h"

namespace kavo {

bool BindSaslDigest(LdapClient& client, DigestAlgo algo = DigestAlgo::daMD5_Sess);

// `authz_id`: the authorisation identity ("" for none). `kerberos_user`
// receives the bound user ("REALM\user"), "" on failure.
bool BindSaslKerberos(LdapClient& client, std::string_view authz_id = {}, std::string* kerberos_user = nullptr);

// The largest protected buffer the client accepts from the server (it
// announces this size during the GSSAPI negotiation).
inline constexpr uint32_t kSaslMaxIncoming = 0xFFFFFF;

}  // namespace kavo
