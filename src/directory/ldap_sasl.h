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
// "ldap@" and the target host (when the target is an address, the name
// the server gives itself in its root entry's dnsHostName: services are
// known to Kerberos by host name); mutual authentication always; over TLS the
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

// Where a directory server that serves over TLS on `tls_port` serves
// without: 389 for 636, 3268 for the global catalogue's 3269; 0 for any
// other port.
uint16_t PlainLdapPort(uint16_t tls_port);

// BindSaslKerberos, and when that fails over TLS, once more on
// `plain_port` of the same host without TLS, where the bind must bring a
// sealing layer (a server may refuse Kerberos inside TLS, wanting signing
// and sealing that TLS makes needless). The connection and the settings'
// target then stay on that port; when that fails too, the target is the
// TLS one again (not connected) and ResultString() tells both reasons.
// `plain_port` 0: no second try.
bool BindSaslKerberosOrSealed(LdapClient& client, uint16_t plain_port, std::string_view authz_id = {},
                              std::string* kerberos_user = nullptr);

// The largest protected buffer the client accepts from the server (it
// announces this size during the GSSAPI negotiation).
inline constexpr uint32_t kSaslMaxIncoming = 0xFFFFFF;

}  // namespace kavo
