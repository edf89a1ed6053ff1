#pragma once
// A SASL security layer on an LDAP connection: once a SASL bind negotiated
// integrity or confidentiality (GSSAPI signing and sealing), every LDAP
// message travels in buffers of RFC 4422 3.7: a four-byte big-endian
// length, then the protected token. The layer sits in libldap's sockbuf
// above the TLS one (when there is one), so the LDAP wire
// (platform/ldap_connection.h) goes on unchanged.
//
// Incoming buffers are hostile: a length of 0 or above the maximum the
// client announced ends the connection, as does a token that does not
// unprotect.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ldap_connection.h"

namespace kavo {

// The per-message protection of one security context.
class SaslSecurityCodec {
 public:
  virtual ~SaslSecurityCodec() = default;
  virtual std::string Wrap(std::string_view message) = 0;
  // Throws (any exception) when the token does not unprotect.
  virtual std::string Unwrap(std::string_view token) = 0;
  // The largest message whose wrapped form the peer accepts.
  virtual size_t MaxMessageSize() const = 0;
};

// Pushes the layer onto the open connection, which owns the codec from
// then on and marks itself encrypted when `encrypts`. Throws ELdap when
// the layer cannot be added.
void InstallSaslSecurityLayer(LdapConnection& connection, std::unique_ptr<SaslSecurityCodec> codec,
                              uint32_t max_incoming, bool encrypts);

}  // namespace kavo
