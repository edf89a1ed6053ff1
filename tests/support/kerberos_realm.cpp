#include "support/kerberos_realm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/nginx_server.h"

namespace kavo::testing {
namespace {

constexpr const char* kKrb5Kdc = "/usr/sbin/krb5kdc";

std::string Quote(const std::string& s) { return "'" + s + "'"; }

bool Answers(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

KerberosRealm::KerberosRealm() {
  if (access(kKrb5Kdc, X_OK) != 0)
    throw std::runtime_error(std::string(kKrb5Kdc) + " is missing (Debian krb5-kdc, krb5-admin-server, krb5-user)");
  const std::string d = dir_.str();
  for (int attempt = 0; attempt < 5; ++attempt) {
    kdc_port_ = static_cast<uint16_t>(FreeLoopbackPort());
    const std::string port = std::to_string(kdc_port_);
    WriteFile(config_file(),
              "[libdefaults]\n"
              "  default_realm = " + std::string(kRealm) + "\n"
              "  dns_lookup_realm = false\n"
              "  dns_lookup_kdc = false\n"
              "  rdns = false\n"
              "  dns_canonicalize_hostname = false\n"
              "  udp_preference_limit = 1\n"
              "[realms]\n"
              "  " + std::string(kRealm) + " = {\n"
              "    kdc = 127.0.0.1:" + port + "\n"
              "  }\n"
              "[domain_realm]\n"
              "  127.0.0.1 = " + std::string(kRealm) + "\n");
    WriteFile(kdc_profile(),
              "[kdcdefaults]\n"
              "  kdc_ports = " + port + "\n"
              "  kdc_tcp_ports = " + port + "\n"
              "[realms]\n"
              "  " + std::string(kRealm) + " = {\n"
              "    database_name = " + d + "/principal\n"
              "    key_stash_file = " + d + "/stash\n"
              "    acl_file = " + d + "/kadm5.acl\n"
              "  }\n"
              "[logging]\n"
              "  kdc = FILE:" + d + "/kdc.log\n");
    if (attempt == 0) {
      Run("kdb5_util create -s -r " + std::string(kRealm) + " -P kavo-master-key", "kdb5_util create");
      AddUser(kUser, kPassword);
      ServiceKeytab(kLdapService);
    }
    const std::string log = d + "/krb5kdc.out";
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot create " + log);
    // The KDC reads its files from the environment of the test process.
    ScopedEnv config("KRB5_CONFIG", config_file());
    ScopedEnv profile("KRB5_KDC_PROFILE", kdc_profile());
    kdc_.Start({kKrb5Kdc, "-n", "-r", kRealm}, out);
    close(out);
    for (int waited_ms = 0; waited_ms < 10000 && !kdc_.Exited() && !Answers(kdc_port_); waited_ms += 10)
      usleep(10 * 1000);
    if (Answers(kdc_port_)) return;
    kdc_.Stop();
    const std::string text = ReadFile(log) + ReadFile(d + "/kdc.log");
    if (text.find("Address already in use") == std::string::npos)
      throw std::runtime_error("krb5kdc does not start:\n" + text);
  }
  throw std::runtime_error("krb5kdc found no free loopback port");
}

KerberosRealm::~KerberosRealm() { kdc_.Stop(); }

std::string KerberosRealm::ShellEnvironment() const {
  return "KRB5_CONFIG=" + Quote(config_file()) + " KRB5_KDC_PROFILE=" + Quote(kdc_profile()) +
         " KRB5CCNAME=" + Quote(ccache());
}

void KerberosRealm::ExportEnvironment() const {
  setenv("KRB5_CONFIG", config_file().c_str(), 1);
  setenv("KRB5_KDC_PROFILE", kdc_profile().c_str(), 1);
  setenv("KRB5CCNAME", ccache().c_str(), 1);
}

void KerberosRealm::Run(const std::string& command, const std::string& what) const {
  std::string output;
  if (RunCommand(ShellEnvironment() + " " + command + " 2>&1", &output) != 0)
    throw std::runtime_error(what + " failed:\n" + output);
}

std::string KerberosRealm::Kadmin(const std::string& commands) const {
  const std::string input = dir_ / "kadmin.in";
  WriteFile(input, commands);
  std::string output;
  if (RunCommand(ShellEnvironment() + " kadmin.local -r " + kRealm + " < " + Quote(input) + " 2>&1", &output) != 0)
    throw std::runtime_error("kadmin.local failed:\n" + output);
  return output;
}

void KerberosRealm::AddUser(const std::string& name, const std::string& password) const {
  Kadmin("addprinc -pw " + password + " " + name + "\n");
}

std::string KerberosRealm::ServiceKeytab(const std::string& principal) {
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
  if (access(keytab.c_str(), R_OK) != 0) Kadmin("ktadd -k " + keytab + " -norandkey " + user + "\n");
  Run("kinit -k -t " + Quote(keytab) + " " + user, "kinit " + user);
}

void KerberosRealm::Kdestroy() const { Run("kdestroy -q", "kdestroy"); }

KerberosRealm& SharedKerberosRealm() {
  static KerberosRealm& realm = [] () -> KerberosRealm& {
    static KerberosRealm r;
    r.ExportEnvironment();
    r.Kinit();
    return r;
  }();
  return realm;
}

}  // namespace kavo::testing
