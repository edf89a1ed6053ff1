#pragma once
// A real OpenLDAP slapd (Debian's slapd package) for the directory
// client's tests: a throw-away cn=config written with slapadd, back_mdb
// with the memberof overlay, the small Active Directory-like schema and
// directory of tests/servers/slapd/, on two free loopback ports (ldap://
// and ldaps:// with a certificate for 127.0.0.1 from a test CA).
//
// Starting one takes a few hundred milliseconds, so a test process shares
// one: SharedSlapd() starts it on first use and stops it at exit. It runs
// as a ChildProcess (support/child_process.h): it dies with the test
// process even when that one crashes, and its folder goes with the object.
//
// Tests that change the directory write below OU=Sandbox under names of
// their own, so that the tests sharing the server do not see each other.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/test_certs.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace kavo::testing {

struct SlapdOptions {
  // The directory's content (LDIF for slapadd); empty: the tests' own.
  std::string data_ldif;
  // The database's size limit.
  uint64_t max_size = 256u << 20;
  // What SASL binds must provide (olcSaslSecProps): "minssf=56" added
  // asks every SASL bind for a sealing layer.
  std::string sasl_sec_props = "noanonymous,noplain";
  // Variables set for the slapd process: KRB5_KTNAME (and KRB5_CONFIG,
  // unless this process has it already) for GSSAPI binds.
  std::vector<std::pair<std::string, std::string>> environment;
};

class SlapdServer {
 public:
  static constexpr const char* kBase = "DC=kavo,DC=test";
  static constexpr const char* kAdminDn = "CN=admin,DC=kavo,DC=test";
  static constexpr const char* kAdminPassword = "admin-secret";

  // Throws std::runtime_error with slapd's output when it does not start.
  explicit SlapdServer(SlapdOptions options = {});
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  uint16_t ldap_port() const { return ldap_port_; }
  uint16_t ldaps_port() const { return ldaps_port_; }
  std::string LdapUri() const;
  std::string LdapsUri() const;
  // PEM of the CA that signed the server certificate.
  const std::string& ca_file() const { return ca_file_; }
  std::string dir() const { return dir_.str(); }
  // The folder of the schema, root entry and data templates.
  static std::string TemplateDir();

 private:
  SlapdOptions options_;
  TempDir dir_;
  std::string ca_file_;
  uint16_t ldap_port_ = 0;
  uint16_t ldaps_port_ = 0;
  std::unique_ptr<ChildProcess> slapd_;
};

// The slapd of this test process.
SlapdServer& SharedSlapd();

}  // namespace kavo::testing
