#include "support/nginx_server.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace kavo::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kEchoModule = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

std::string ReadIfExists(const std::string& path) {
  return std::filesystem::exists(path) ? ReadFile(path) : std::string();
}

}  // namespace

NginxServer::NginxServer(NginxOptions options) : root_(dir_ / "root"), tls_(options.tls) {
  if (access(kNginx, X_OK) != 0) throw std::runtime_error(std::string(kNginx) + " is missing (Debian nginx-light)");
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(dir_ / "tmp");
  if (tls_) {
    ca_ = MintCert(CaOptions("Kavo Test Server CA"));
    TestCertOptions leaf = LeafOptions("127.0.0.1");
    leaf.key_usage = "digitalSignature,keyEncipherment";
    leaf.extended_key_usage = "serverAuth";
    leaf.subject_alt_names = "IP:127.0.0.1,DNS:localhost";
    leaf_ = MintCert(leaf, &ca_);
    WriteFile(dir_ / "server.crt", leaf_.cert_pem + ca_.cert_pem);
    WriteFile(dir_ / "server.key", leaf_.key_pem);
    ca_file_ = dir_ / "ca.crt";
    WriteFile(ca_file_, ca_.cert_pem);
  }
  const std::string d = dir_.str();
  try {
    ServerOnPort server = StartOnFreePort([&](int port) {
      port_ = port;
      WriteConfig(options);
      std::filesystem::remove(dir_ / "error.log");
      return ChildOptions{.argv = {kNginx, "-e", d + "/error.log", "-p", d + "/", "-c", d + "/nginx.conf"},
                          .log_file = d + "/nginx.out"};
    });
    process_ = std::move(server.process);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + "\nnginx's error log:\n" + ErrorLog());
  }
}

NginxServer::~NginxServer() = default;

std::string NginxServer::Url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void NginxServer::AddFile(const std::string& relative, const std::string& content) const {
  WriteFile((std::filesystem::path(root_) / relative).string(), content);
}

std::string NginxServer::ErrorLog() const { return ReadIfExists(dir_ / "error.log"); }

std::string NginxServer::AccessLog() const { return ReadIfExists(dir_ / "access.log"); }

std::string NginxServer::Executable() { return kNginx; }

std::string NginxServer::EchoModulePath() { return access(kEchoModule, R_OK) == 0 ? kEchoModule : ""; }

void NginxServer::WriteConfig(const NginxOptions& options) const {
  const std::string d = dir_.str();
  std::string conf;
  conf += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
  conf += "pid " + d + "/nginx.pid;\n";
  conf += "error_log " + d + "/error.log info;\n";
  conf += options.main_directives + "\n";
  conf += "events { worker_connections 64; }\n";
  conf += "http {\n";
  conf += "  access_log " + d + "/access.log;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + kind + "_temp_path " + d + "/tmp/" + kind + ";\n";
  conf +=
      "  types { application/json json; text/plain txt; text/html html; text/css css; image/png png; "
      "image/jpeg jpg; application/zip zip; }\n";
  conf += "  default_type application/octet-stream;\n";
  conf += options.http_directives + "\n";
  conf += "  server {\n";
  conf += "    listen 127.0.0.1:" + std::to_string(port_) + (tls_ ? " ssl" : "") + ";\n";
  conf += "    server_name localhost;\n";
  conf += "    root " + root_ + ";\n";
  if (tls_) {
    conf += "    ssl_certificate " + d + "/server.crt;\n";
    conf += "    ssl_certificate_key " + d + "/server.key;\n";
  }
  conf += options.server_directives + "\n";
  conf += "  }\n}\n";
  WriteFile(dir_ / "nginx.conf", conf);
}

}  // namespace kavo::testing
