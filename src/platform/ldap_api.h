#pragma once
// OpenLDAP's libldap and liblber, opened when the first directory request
// needs them.
//
// libldap brings GnuTLS, nettle, GMP, p11-kit, Cyrus SASL and half a dozen
// more libraries into a process; most commands never speak LDAP. So, as
// with libcurl (platform/curl_loader.h), the executable does not link it:
// the wire layer compiles against OpenLDAP's headers and calls the
// libraries through the table below, filled on first use from
// kLdapLibraryName and kLberLibraryName (found through the executable's
// run path first, then the system's).
//
// libldap's own TLS (GnuTLS on Debian) and its configuration files are
// never used: LDAPNOINIT is set before the first call, and TLS is our
// OpenSSL layer (platform/ldap_connection.h).
//
// Only the LDAP wire layer (platform/ldap_*.cpp) uses this.

#include <lber.h>
#include <ldap.h>
#include <openldap.h>

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kavo {

// A failure of the directory client that ends the operation: a library
// that cannot be opened, a connection that cannot be made, a request the
// client refuses to send (a password in clear text), an answer that
// breaks the protocol. Outcomes the caller expects (a refused bind, an
// entry not found) are result codes, not exceptions.
KAVO_EXCEPTION(ELdap, Exception);

inline constexpr std::string_view kLdapLibraryName = "libldap-2.5.so.0";
inline constexpr std::string_view kLberLibraryName = "liblber-2.5.so.0";

struct LdapApi {
  // libldap
  decltype(&ldap_set_option) set_option;
  decltype(&ldap_get_option) get_option;
  decltype(&ldap_unbind_ext) unbind_ext;
  decltype(&ldap_sasl_bind) sasl_bind;
  decltype(&ldap_search_ext) search_ext;
  decltype(&ldap_add_ext) add_ext;
  decltype(&ldap_modify_ext) modify_ext;
  decltype(&ldap_rename) rename;
  decltype(&ldap_delete_ext) delete_ext;
  decltype(&ldap_compare_ext) compare_ext;
  decltype(&ldap_extended_operation) extended_operation;
  decltype(&ldap_abandon_ext) abandon_ext;
  decltype(&ldap_result) result;
  decltype(&ldap_msgfree) msgfree;
  decltype(&ldap_msgtype) msgtype;
  decltype(&ldap_parse_result) parse_result;
  decltype(&ldap_parse_extended_result) parse_extended_result;
  decltype(&ldap_parse_sasl_bind_result) parse_sasl_bind_result;
  decltype(&ldap_parse_reference) parse_reference;
  decltype(&ldap_get_dn_ber) get_dn_ber;
  decltype(&ldap_controls_free) controls_free;
  decltype(&ldap_memfree) memfree;
  decltype(&ldap_memvfree) memvfree;
  decltype(&ldap_err2string) err2string;
  decltype(&ldap_init_fd) init_fd;
  // liblber
  decltype(&ber_alloc_t) lber_alloc_t;
  decltype(&ber_init) lber_init;
  decltype(&ber_free) lber_free;
  decltype(&ber_printf) lber_printf;
  decltype(&ber_scanf) lber_scanf;
  decltype(&ber_peek_tag) lber_peek_tag;
  decltype(&ber_first_element) lber_first_element;
  decltype(&ber_next_element) lber_next_element;
  decltype(&ber_flatten) lber_flatten;
  decltype(&ber_bvfree) lber_bvfree;
  decltype(&ber_memfree) lber_memfree;
  decltype(&ber_sockbuf_add_io) lber_sockbuf_add_io;
  decltype(&ber_sockbuf_remove_io) lber_sockbuf_remove_io;
  decltype(&ber_sockbuf_ctrl) lber_sockbuf_ctrl;
};

// The functions, with both libraries opened (once per process, safe from
// any thread). Raises ELdap naming the library and the reason when one
// cannot be opened or lacks a function; every later call raises the same.
const LdapApi& Ldap();

// libldap's set-up of the process, which its first handle would otherwise
// make on the spot: it looks up the machine's own name while it holds a
// lock of libldap's, a wait on the name server that a fork must not catch
// half done and that Ctrl-C must be able to leave. So it is made under the
// one-time load lock (fork() waits for it), on a thread of its own that
// the caller waits for in slices (RunOffThread). Raises ELdap when the
// wait is interrupted; the set-up goes on and a later call finds it made.
// Before the first handle.
void SetUpLdapLibrary();

}  // namespace kavo
