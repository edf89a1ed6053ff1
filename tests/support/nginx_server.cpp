/*
 * Runs a private nginx from a temporary folder for HTTP and HTTPS tests. The constructor lays out
 * the folder, mints certificates when TLS is asked for, and writes a configuration for each port
 * it tries until the server is up. Tests then add files under the root and read back what nginx
 * logged; RequestLog parses a log whose format WriteConfig defines, so the two have to change
 * together.
 */
#include "support/nginx_server.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace kavo::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kEchoModule = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

// nginx may not have created a log yet, and that reads as empty text rather than an error.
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
    leaf_ = MintCert(LoopbackServerOptions(), &ca_);
    // nginx needs the server's own certificate first in this file, with the CA's after it.
    WriteFile(dir_ / "server.crt", leaf_.cert_pem + ca_.cert_pem);
    WriteFile(dir_ / "server.key", leaf_.key_pem);
    ca_file_ = dir_ / "ca.crt";
    WriteFile(ca_file_, ca_.cert_pem);
  }
  const std::string d = dir_.str();
  try {
    ServerOnPort server = StartOnFreePort([&](int port) {
      // WriteConfig reads port_ for the listen line, so it is set first.
      port_ = port;
      WriteConfig(options);
      // Removed before each try, so that the log quoted on failure covers the last attempt alone.
      std::filesystem::remove(dir_ / "error.log");
      // -e names the error log for the time before the configuration is read, when nginx would
      // otherwise open its built-in path.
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

// The path has to be relative: joining an absolute one would replace the root.
void NginxServer::AddFile(const std::string& relative, const std::string& content) const {
  WriteFile((std::filesystem::path(root_) / relative).string(), content);
}

std::string NginxServer::ErrorLog() const { return ReadIfExists(dir_ / "error.log"); }

std::string NginxServer::AccessLog() const { return ReadIfExists(dir_ / "access.log"); }

// nginx writes the log line when a request is finished, which can be after the client has its
// answer, so this polls every 20 ms for up to about 5 seconds. On timeout it returns the entries
// there are, possibly fewer than at_least.
std::vector<NginxServer::LoggedRequest> NginxServer::RequestLog(size_t at_least) const {
  std::vector<LoggedRequest> out;
  for (int waited_ms = 0;; waited_ms += 20) {
    // Each pass parses the file from its start, so entries of the previous pass must go.
    out.clear();
    const std::string text = ReadIfExists(dir_ / "requests.log");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) break;  // a line being written
      std::vector<std::string> f;
      std::string_view line(text.data() + pos, end - pos);
      for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        // For the last field tab is npos and the length is huge, which substr cuts at the end of
        // the line.
        f.emplace_back(line.substr(start, tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
      }
      pos = end + 1;
      // log_format writes eight fields; a line with another count is skipped before its numbers
      // are converted.
      if (f.size() != 8) continue;
      // nginx logs an empty variable as "-", as with a request that has no User-Agent.
      auto dash = [](const std::string& v) { return v == "-" ? std::string() : v; };
      out.push_back({std::stoll(f[0]), f[1], f[2], std::stoi(f[3]), f[4], dash(f[5]), dash(f[6]), dash(f[7])});
    }
    if (out.size() >= at_least || waited_ms >= 5000) return out;
    usleep(20 * 1000);
  }
}

std::string NginxServer::Executable() { return kNginx; }

// Empty when the module is not installed or not readable.
std::string NginxServer::EchoModulePath() { return access(kEchoModule, R_OK) == 0 ? kEchoModule : ""; }

void NginxServer::WriteConfig(const NginxOptions& options) const {
  const std::string d = dir_.str();
  std::string conf;
  // One process in the foreground, so the child that gets started is the server itself.
  conf += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
  conf += "pid " + d + "/nginx.pid;\n";
  conf += "error_log " + d + "/error.log info;\n";
  // Placed ahead of the events block, where a load_module line has to stand.
  conf += options.main_directives + "\n";
  conf += "events { worker_connections 64; }\n";
  conf += "http {\n";
  conf += "  access_log " + d + "/access.log;\n";
  // The doubled backslash leaves \t for nginx to turn into a tab. nginx escapes control characters
  // inside values, so a tab in a header can't split a field.
  conf +=
      "  log_format kavo_requests '$connection\\t$request_method\\t$request_uri\\t$status\\t$server_protocol\\t"
      "$http_user_agent\\t$ssl_client_s_dn\\t$http_accept_encoding';\n";
  conf += "  access_log " + d + "/requests.log kavo_requests;\n";
  // The built-in temporary paths lie in system folders that an ordinary user may not write. nginx
  // creates just the last level, so the constructor makes tmp beforehand.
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
    // optional_no_ca asks for a certificate but neither insists on one nor checks its issuer. The
    // header returns its subject to the client, with "always" on error answers too.
    if (options.request_client_certificate) {
      conf += "    ssl_verify_client optional_no_ca;\n";
      conf += "    add_header X-Client-Subject $ssl_client_s_dn always;\n";
    }
  }
  conf += options.server_directives + "\n";
  conf += "  }\n}\n";
  WriteFile(dir_ / "nginx.conf", conf);
}

}  // namespace kavo::testing
