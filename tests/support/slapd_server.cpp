#include "support/slapd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <vector>

#include "support/nginx_server.h"

namespace kavo::testing {
namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";

std::string Fill(std::string text, const std::string& dir, const std::string& source, const SlapdOptions& options) {
  text = std::regex_replace(text, std::regex("@DIR@"), dir);
  text = std::regex_replace(text, std::regex("@SOURCE@"), source);
  text = std::regex_replace(text, std::regex("@SASLSECPROPS@"), options.sasl_sec_props);
  return std::regex_replace(text, std::regex("@MAXSIZE@"), std::to_string(options.max_size));
}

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

std::string Quote(const std::string& s) { return "'" + s + "'"; }

void Run(const std::string& command, const std::string& what) {
  std::string output;
  if (RunCommand(command, &output) != 0) throw std::runtime_error(what + " failed:\n" + output);
}

}  // namespace

std::string SlapdServer::TemplateDir() { return SourceDir() + "/tests/servers/slapd"; }

SlapdServer::SlapdServer(SlapdOptions options) : options_(std::move(options)) {
  if (access(kSlapd, X_OK) != 0) throw std::runtime_error(std::string(kSlapd) + " is missing (Debian slapd)");
  const std::string d = dir_.str();
  const std::string source = TemplateDir();
  std::filesystem::create_directories(dir_ / "conf");
  std::filesystem::create_directories(dir_ / "db");
  const TestCert ca = MintCert(CaOptions("Kavo Test Directory CA"));
  TestCertOptions leaf = LeafOptions("127.0.0.1");
  leaf.key_usage = "digitalSignature,keyEncipherment";
  leaf.extended_key_usage = "serverAuth";
  leaf.subject_alt_names = "IP:127.0.0.1,DNS:localhost";
  const TestCert server = MintCert(leaf, &ca);
  WriteFile(dir_ / "server.crt", server.cert_pem + ca.cert_pem);
  WriteFile(dir_ / "server.key", server.key_pem);
  ca_file_ = dir_ / "ca.crt";
  WriteFile(ca_file_, ca.cert_pem);
  for (const char* name : {"config", "config_rootdse"})
    WriteFile(dir_ / (std::string(name) + ".ldif"),
              Fill(ReadFile(source + "/" + name + ".ldif.in"), d, source, options_));
  Run("slapadd -n0 -F " + Quote(d + "/conf") + " -l " + Quote(d + "/config.ldif"), "slapadd of cn=config");
  const std::string data = options_.data_ldif.empty() ? source + "/data.ldif" : options_.data_ldif;
  Run("slapadd -q -F " + Quote(d + "/conf") + " -b " + kBase + " -l " + Quote(data), "slapadd of " + data);
  for (int attempt = 0; attempt < 5; ++attempt) {
    ldap_port_ = static_cast<uint16_t>(FreeLoopbackPort());
    ldaps_port_ = static_cast<uint16_t>(FreeLoopbackPort());
    if (ldap_port_ != ldaps_port_ && Start()) {
      Run(std::string("ldapmodify -x -D cn=config -w config-secret -H ") + LdapUri() + " -f " +
              Quote(d + "/config_rootdse.ldif"),
          "setting the root entry of slapd");
      return;
    }
  }
  throw std::runtime_error("slapd found no free loopback ports; its output:\n" + ReadFile(d + "/slapd.log"));
}

std::string SlapdServer::LdapUri() const { return "ldap://127.0.0.1:" + std::to_string(ldap_port_); }
std::string SlapdServer::LdapsUri() const { return "ldaps://127.0.0.1:" + std::to_string(ldaps_port_); }

bool SlapdServer::Start() {
  const std::string d = dir_.str();
  const std::string log = d + "/slapd.log";
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("cannot create " + log);
  std::vector<std::unique_ptr<ScopedEnv>> environment;
  for (const auto& [name, value] : options_.environment)
    environment.push_back(std::make_unique<ScopedEnv>(name, value));
  slapd_.Start({kSlapd, "-F", d + "/conf", "-h", LdapUri() + "/ " + LdapsUri() + "/", "-d", "0"}, out);
  close(out);
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
    if (slapd_.Exited()) {
      const std::string text = ReadFile(log);
      if (text.find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("slapd exited at start:\n" + text);
    }
    if (Answers(ldap_port_) && Answers(ldaps_port_)) return true;
    usleep(10 * 1000);
  }
  slapd_.Stop();
  throw std::runtime_error("slapd does not answer:\n" + ReadFile(log));
}

SlapdServer& SharedSlapd() {
  static SlapdServer server;
  return server;
}

}  // namespace kavo::testing
