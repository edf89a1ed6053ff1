/*
 * Opens liblber and libldap at run time and hands out one table of their functions for the
 * process. Ldap() fills it through LoadOnce and TryOpen, which keeps a failure as text so that
 * later calls can raise it again. SetUpLdapLibrary builds on that table and makes libldap's first
 * call on another thread, under the load lock. g_ldap holds the outcome of the load, g_set_up
 * whether that first call is done.
 */
#include "platform/ldap_api.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/format.h"
#include "platform/load_once.h"
#include "platform/peer_wait.h"
#include "platform/shared_library.h"

namespace kavo {
namespace {

constexpr std::string_view kWhat = "the LDAP library";

// The function type is deduced from the table's field, so a call site needs no cast.
template <typename Function>
void Resolve(const SharedLibrary& library, const char* name, Function& target) {
  ResolveFunction<ELdap>(kWhat, library, name, target);
}

SharedLibrary OpenOne(std::string_view file_name) { return OpenLibraryFor<ELdap>(kWhat, std::string(file_name)); }

LdapApi OpenLdapLibraries() {
  // Before libldap's first call reads them: no ldap.conf, no .ldaprc, no
  // LDAP* variables decide what this tool does.
  setenv("LDAPNOINIT", "1", 1);
  // Both libraries belong to these locals until Release at the end, which is reached only when
  // every lookup has succeeded.
  SharedLibrary lber = OpenOne(kLberLibraryName);
  SharedLibrary ldap = OpenOne(kLdapLibraryName);
  LdapApi api{};
  // Nothing ties the string to the field: a name paired with the wrong field would still compile
  // and then be called with the wrong signature. Keep both in step, and look up ldap_ names in
  // ldap and ber_ names in lber.
  Resolve(ldap, "ldap_set_option", api.set_option);
  Resolve(ldap, "ldap_get_option", api.get_option);
  Resolve(ldap, "ldap_unbind_ext", api.unbind_ext);
  Resolve(ldap, "ldap_sasl_bind", api.sasl_bind);
  Resolve(ldap, "ldap_search_ext", api.search_ext);
  Resolve(ldap, "ldap_add_ext", api.add_ext);
  Resolve(ldap, "ldap_modify_ext", api.modify_ext);
  Resolve(ldap, "ldap_rename", api.rename);
  Resolve(ldap, "ldap_delete_ext", api.delete_ext);
  Resolve(ldap, "ldap_compare_ext", api.compare_ext);
  Resolve(ldap, "ldap_extended_operation", api.extended_operation);
  Resolve(ldap, "ldap_abandon_ext", api.abandon_ext);
  Resolve(ldap, "ldap_result", api.result);
  Resolve(ldap, "ldap_msgfree", api.msgfree);
  Resolve(ldap, "ldap_msgtype", api.msgtype);
  Resolve(ldap, "ldap_parse_result", api.parse_result);
  Resolve(ldap, "ldap_parse_extended_result", api.parse_extended_result);
  Resolve(ldap, "ldap_parse_sasl_bind_result", api.parse_sasl_bind_result);
  Resolve(ldap, "ldap_parse_reference", api.parse_reference);
  Resolve(ldap, "ldap_get_dn_ber", api.get_dn_ber);
  Resolve(ldap, "ldap_controls_free", api.controls_free);
  Resolve(ldap, "ldap_memfree", api.memfree);
  Resolve(ldap, "ldap_memvfree", api.memvfree);
  Resolve(ldap, "ldap_err2string", api.err2string);
  Resolve(ldap, "ldap_init_fd", api.init_fd);
  Resolve(lber, "ber_alloc_t", api.lber_alloc_t);
  Resolve(lber, "ber_init", api.lber_init);
  Resolve(lber, "ber_free", api.lber_free);
  Resolve(lber, "ber_printf", api.lber_printf);
  Resolve(lber, "ber_scanf", api.lber_scanf);
  Resolve(lber, "ber_peek_tag", api.lber_peek_tag);
  Resolve(lber, "ber_first_element", api.lber_first_element);
  Resolve(lber, "ber_next_element", api.lber_next_element);
  Resolve(lber, "ber_flatten", api.lber_flatten);
  Resolve(lber, "ber_bvfree", api.lber_bvfree);
  Resolve(lber, "ber_memfree", api.lber_memfree);
  Resolve(lber, "ber_sockbuf_add_io", api.lber_sockbuf_add_io);
  Resolve(lber, "ber_sockbuf_remove_io", api.lber_sockbuf_remove_io);
  Resolve(lber, "ber_sockbuf_ctrl", api.lber_sockbuf_ctrl);
  // Connections held by objects destroyed at exit still call into the
  // libraries: they stay for the life of the process.
  lber.Release();
  ldap.Release();
  return api;
}

struct LdapLoad {
  LdapApi api{};
  std::string error;  // empty when loaded
};

// Turns only ELdap into a stored outcome; other exceptions pass through to the caller.
LdapLoad TryOpen() {
  LdapLoad load;
  try {
    load.api = OpenLdapLibraries();
  } catch (const ELdap& e) {
    load.error = e.Message();
  }
  return load;
}

// constinit makes both ready before any dynamic initializer runs, so start-up code of other files
// may already call in here.
constinit std::atomic<const LdapLoad*> g_ldap{nullptr};
constinit std::atomic<bool> g_set_up{false};

}  // namespace

const LdapApi& Ldap() {
  const LdapLoad& load = LoadOnce(g_ldap, TryOpen);
  // Builds a new exception from the stored text for each call.
  if (!load.error.empty()) throw ELdap(load.error);
  return load.api;
}

void SetUpLdapLibrary() {
  // Pairs with the release store below: a thread that reads true also sees the finished set-up.
  if (g_set_up.load(std::memory_order_acquire)) return;
  // Called here first so that a load failure reaches the caller directly and both libraries are
  // open before the lock below is taken.
  Ldap();  // raises when the libraries cannot be opened
  PeerWaitEnd end = PeerWaitEnd::kReady;
  // The lambda captures nothing from this frame, because it may still be running after an
  // interrupted wait has returned.
  const std::optional<bool> made = RunOffThread(
      [] {
        const std::unique_lock<std::mutex> lock = OneTimeLoadLock();
        // Two threads can both pass the first check; the one that gets the lock second finds the
        // work done. The lock already orders this read, so relaxed is enough.
        if (!g_set_up.load(std::memory_order_relaxed)) {
          // libldap's first call of the process makes its set-up.
          int version = 0;
          // A null handle asks for the library's global options, which is enough to start its
          // initialization; the version itself is not used.
          Ldap().get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
          g_set_up.store(true, std::memory_order_release);
        }
        return true;
      },
      PeerDeadline(), end);
  // The lambda returns true whenever it finishes, so an empty result means that the wait was left
  // early.
  if (!made) throw ELdap("The LDAP library's set-up (a lookup of this machine's name) was interrupted");
}

}  // namespace kavo
