#pragma once
// A throw-away MIT Kerberos realm for the tests (Debian's krb5-kdc,
// krb5-admin-server and krb5-user): a database made with kdb5_util in a
// temporary folder, krb5kdc on a free loopback port (UDP and TCP), a
// krb5.conf and kdc.conf of its own (rdns and hostname canonicalisation
// off, so "ldap/127.0.0.1" is the service principal of a server on
// 127.0.0.1), the user kUser with kPassword, the service principal
// ldap/127.0.0.1 in a keytab, and a ticket cache filled by kinit.
//
// Making one takes about a quarter of a second, so a test process shares
// one: SharedKerberosRealm() makes it on first use and points this
// process's KRB5_CONFIG, KRB5_KDC_PROFILE and KRB5CCNAME at it (servers
// started afterwards, slapd included, inherit them). The KDC is a
// ChildProcess (support/child_process.h): it never outlives the test
// process; the folder goes with the object.
//
// Another service (issue 22's HTTP/127.0.0.1) is one call:
//   std::string keytab = SharedKerberosRealm().ServiceKeytab("HTTP/127.0.0.1");

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/test_support.h"

namespace kavo::testing {

class KerberosRealm {
 public:
  static constexpr const char* kRealm = "KAVO.TEST";
  static constexpr const char* kUser = "jdoe";
  static constexpr const char* kPassword = "jdoe-secret";
  static constexpr const char* kLdapService = "ldap/127.0.0.1";

  // Throws std::runtime_error with the tools' output when a step fails.
  KerberosRealm();
  KerberosRealm(const KerberosRealm&) = delete;
  KerberosRealm& operator=(const KerberosRealm&) = delete;

  std::string dir() const { return dir_.str(); }
  std::string config_file() const { return dir_ / "krb5.conf"; }
  std::string kdc_profile() const { return dir_ / "kdc.conf"; }
  // "FILE:" and the cache that Kinit fills.
  std::string ccache() const { return "FILE:" + (dir_ / "ccache"); }
  uint16_t kdc_port() const { return kdc_port_; }

  // Runs kadmin.local with `commands` (one a line) on its standard input;
  // returns its output. Throws when it fails.
  std::string Kadmin(const std::string& commands) const;
  // Adds a user principal with a password.
  void AddUser(const std::string& name, const std::string& password) const;
  // The keytab holding `principal` (a service such as "HTTP/127.0.0.1",
  // created with a random key on first ask).
  std::string ServiceKeytab(const std::string& principal);
  // Fills ccache() with a ticket of `user` (its keys taken from the
  // database, so the password stays valid).
  void Kinit(const std::string& user = kUser);
  // Empties ccache().
  void Kdestroy() const;

  // Sets KRB5_CONFIG, KRB5_KDC_PROFILE and KRB5CCNAME of this process to
  // the realm's.
  void ExportEnvironment() const;
  // Those three as "NAME=value" assignments for a shell command.
  std::string ShellEnvironment() const;

 private:
  void Run(const std::string& command, const std::string& what) const;
  void WriteConfiguration() const;

  TempDir dir_;
  uint16_t kdc_port_ = 0;
  std::unique_ptr<ChildProcess> kdc_;
  std::map<std::string, std::string> keytabs_;
};

// The realm of this test process, made on first use, with the environment
// exported and the ticket cache filled for kUser.
KerberosRealm& SharedKerberosRealm();

}  // namespace kavo::testing
