/*
 * Sets up a private Kerberos realm in a temporary folder and drives the MIT command-line tools
 * against it. The constructor writes the configuration, creates the database and its principals,
 * and starts the KDC last, once a port is known. Tool commands carry the realm's environment as a
 * prefix, and a nonzero exit becomes a std::runtime_error with their output. SharedKerberosRealm
 * keeps one realm for the process, exports its environment and then gets the first ticket.
 */
#include "support/kerberos_realm.h"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

namespace kavo::testing {
namespace {

constexpr const char* kKrb5Kdc = "/usr/sbin/krb5kdc";

std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// Depends on kdc_port_, so it has to run again whenever the port changes.
void KerberosRealm::WriteConfiguration() const {
  const std::string d = dir_.str();
  const std::string port = std::to_string(kdc_port_);
  const std::string realm = kRealm;
  // With udp_preference_limit at 1, clients try TCP first for any message longer than one byte.
  WriteFile(config_file(),
            "[libdefaults]\n"
            "  default_realm = " + realm + "\n"
            "  dns_lookup_realm = false\n"
            "  dns_lookup_kdc = false\n"
            "  rdns = false\n"
            "  dns_canonicalize_hostname = false\n"
            "  udp_preference_limit = 1\n"
            "[realms]\n"
            "  " + realm + " = {\n"
            "    kdc = 127.0.0.1:" + port + "\n"
            "  }\n"
            "[domain_realm]\n"
            "  127.0.0.1 = " + realm + "\n");
  // The tools and krb5kdc all read this profile, which is how they come to share one database.
  WriteFile(kdc_profile(),
            "[kdcdefaults]\n"
            "  kdc_ports = " + port + "\n"
            "  kdc_tcp_ports = " + port + "\n"
            "[realms]\n"
            "  " + realm + " = {\n"
            "    database_name = " + d + "/principal\n"
            "    key_stash_file = " + d + "/stash\n"
            "    acl_file = " + d + "/kadm5.acl\n"
            "  }\n"
            "[logging]\n"
            "  kdc = FILE:" + d + "/kdc.log\n");
}

KerberosRealm::KerberosRealm() {
  if (access(kKrb5Kdc, X_OK) != 0)
    throw std::runtime_error(std::string(kKrb5Kdc) + " is missing (Debian krb5-kdc, krb5-admin-server, krb5-user)");
  WriteConfiguration();  // the database does not depend on the port
  // -s stashes the master key in key_stash_file, so kadmin.local and krb5kdc can open the database
  // without asking for it.
  Run("kdb5_util create -s -r " + std::string(kRealm) + " -P kavo-master-key", "kdb5_util create");
  AddUser(kUser, kPassword);
  ServiceKeytab(kLdapService);
  ServerOnPort started = StartOnFreePort([&](int port) {
    // krb5kdc takes its port from kdc.conf and clients take it from krb5.conf, so both are
    // rewritten before the start.
    kdc_port_ = static_cast<uint16_t>(port);
    WriteConfiguration();
    // -n keeps krb5kdc in the foreground, so the child process is the KDC itself and not a parent
    // that exits.
    return ChildOptions{.argv = {kKrb5Kdc, "-n", "-r", kRealm},
                        .env = {{"KRB5_CONFIG", config_file()}, {"KRB5_KDC_PROFILE", kdc_profile()}},
                        .log_file = dir_ / "krb5kdc.out"};
  });
  // kdc_ is declared after dir_ and so destroyed before it: the KDC goes first, then its folder.
  kdc_ = std::move(started.process);
}

std::string KerberosRealm::ShellEnvironment() const {
  return "KRB5_CONFIG=" + Quote(config_file()) + " KRB5_KDC_PROFILE=" + Quote(kdc_profile()) +
         " KRB5CCNAME=" + Quote(ccache()) + " KRB5RCACHEDIR=" + Quote(dir_.str());
}

void KerberosRealm::ExportEnvironment() const {
  setenv("KRB5_CONFIG", config_file().c_str(), 1);
  setenv("KRB5_KDC_PROFILE", kdc_profile().c_str(), 1);
  setenv("KRB5CCNAME", ccache().c_str(), 1);
  // Acceptors (slapd, our Negotiate helper) keep their replay cache with the
  // realm rather than in /var/tmp.
  setenv("KRB5RCACHEDIR", dir_.str().c_str(), 1);
}

void KerberosRealm::Run(const std::string& command, const std::string& what) const {
  std::string output;
  if (RunCommand(ShellEnvironment() + " " + command + " 2>&1", &output) != 0)
    throw std::runtime_error(what + " failed:\n" + output);
}

// kadmin.local opens the database files directly and needs no running KDC, so the constructor can
// add principals before starting one. Each call reuses kadmin.in, so calls must not overlap.
std::string KerberosRealm::Kadmin(const std::string& commands) const {
  const std::string input = dir_ / "kadmin.in";
  WriteFile(input, commands);
  std::string output;
  if (RunCommand(ShellEnvironment() + " kadmin.local -r " + kRealm + " < " + Quote(input) + " 2>&1", &output) != 0)
    throw std::runtime_error("kadmin.local failed:\n" + output);
  return output;
}

// Both values go into the kadmin line unquoted, so each has to be a single word.
void KerberosRealm::AddUser(const std::string& name, const std::string& password) const {
  Kadmin("addprinc -pw " + password + " " + name + "\n");
}

std::string KerberosRealm::ServiceKeytab(const std::string& principal) {
  // ktadd without -norandkey draws new keys, so returning the known path also keeps a service's
  // keys unchanged between calls.
  if (const auto found = keytabs_.find(principal); found != keytabs_.end()) return found->second;
  std::string file_name = principal;
  for (char& c : file_name)
    if (c == '/' || c == '@') c = '_';
  const std::string keytab = dir_ / (file_name + ".keytab");
  Kadmin("addprinc -randkey " + principal + "\nktadd -k " + keytab + " " + principal + "\n");
  keytabs_[principal] = keytab;
  return keytab;
}

void KerberosRealm::Kinit(const std::string& user) {
  const std::string keytab = dir_ / (user + ".user.keytab");
  // Exported once per user and then reused. Without -norandkey, ktadd would replace the keys and
  // the password would stop working.
  if (access(keytab.c_str(), R_OK) != 0) Kadmin("ktadd -k " + keytab + " -norandkey " + user + "\n");
  Run("kinit -k -t " + Quote(keytab) + " " + user, "kinit " + user);
}

void KerberosRealm::Kdestroy() const { Run("kdestroy -q", "kdestroy"); }

KerberosRealm& SharedKerberosRealm() {
  // If Kinit throws, realm stays uninitialised while r is already built, so the next call repeats
  // the export and Kinit on the same realm.
  static KerberosRealm& realm = [] () -> KerberosRealm& {
    static KerberosRealm r;
    r.ExportEnvironment();
    r.Kinit();
    return r;
  }();
  return realm;
}

}  // namespace kavo::testing
