/*
 * Prepares a slapd folder offline, then starts the server on it. The constructor writes
 * certificates and filled-in templates, loads the configuration and then the data with slapadd,
 * starts slapd on two ports and finally changes the root entry over LDAP. Each step needs the
 * files or the server left by the one before, and a failing command ends construction with its
 * output.
 */
#include "support/slapd_server.h"

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <stdexcept>


namespace kavo::testing {
namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";

// The values are used as regex replacement formats, where `$` has a meaning, so they must not
// contain one.
std::string Fill(std::string text, const std::string& dir, const std::string& source, const SlapdOptions& options) {
  text = std::regex_replace(text, std::regex("@DIR@"), dir);
  text = std::regex_replace(text, std::regex("@SOURCE@"), source);
  text = std::regex_replace(text, std::regex("@SASLSECPROPS@"), options.sasl_sec_props);
  return std::regex_replace(text, std::regex("@MAXSIZE@"), std::to_string(options.max_size));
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
  const TestCert server = MintCert(LoopbackServerOptions(), &ca);
  // The server's own certificate must come first in the file, with its issuer after it.
  WriteFile(dir_ / "server.crt", server.cert_pem + ca.cert_pem);
  WriteFile(dir_ / "server.key", server.key_pem);
  ca_file_ = dir_ / "ca.crt";
  WriteFile(ca_file_, ca.cert_pem);
  for (const char* name : {"config", "config_rootdse"})
    WriteFile(dir_ / (std::string(name) + ".ldif"),
              Fill(ReadFile(source + "/" + name + ".ldif.in"), d, source, options_));
  Run("slapadd -n0 -F " + Quote(d + "/conf") + " -l " + Quote(d + "/config.ldif"), "slapadd of cn=config");
  const std::string data = options_.data_ldif.empty() ? source + "/data.ldif" : options_.data_ldif;
  // Needs the configuration loaded above, which tells slapadd the database that holds kBase.
  Run("slapadd -q -F " + Quote(d + "/conf") + " -b " + kBase + " -l " + Quote(data), "slapadd of " + data);
  ServerOnPorts started = StartOnFreePorts(2, [&](const std::vector<int>& ports) {
    // Set before LdapUri() and LdapsUri() are called below, as both build their text from these
    // members.
    ldap_port_ = static_cast<uint16_t>(ports[0]);
    ldaps_port_ = static_cast<uint16_t>(ports[1]);
    // Given -d, even with level 0, slapd stays in the foreground instead of detaching, so the
    // child process remains the server itself.
    ChildOptions child{.argv = {kSlapd, "-F", d + "/conf", "-h", LdapUri() + "/ " + LdapsUri() + "/", "-d", "0"},
                       .log_file = d + "/slapd.log"};
    for (const auto& [name, value] : options_.environment) child.env[name] = value;
    return child;
  });
  // `slapd_` is declared after `dir_` and so destroyed first, before the folder goes.
  slapd_ = std::move(started.process);
  Run(std::string("ldapmodify -x -D cn=config -w config-secret -H ") + LdapUri() + " -f " +
          Quote(d + "/config_rootdse.ldif"),
      "setting the root entry of slapd");
}

std::string SlapdServer::LdapUri() const { return "ldap://127.0.0.1:" + std::to_string(ldap_port_); }
std::string SlapdServer::LdapsUri() const { return "ldaps://127.0.0.1:" + std::to_string(ldaps_port_); }

// If the constructor throws, the static stays uninitialized and the next call tries again.
SlapdServer& SharedSlapd() {
  static SlapdServer server;
  return server;
}

}  // namespace kavo::testing
