#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace kavo::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kEchoModule = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  }
  ~Socket() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

int FreeLoopbackPort() {
  Socket s;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("cannot bind a loopback port: ") + strerror(errno));
  return ntohs(addr.sin_port);
}

namespace {

bool Answers(int port) {
  Socket s;
  sockaddr_in addr = Loopback(port);
  return connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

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
  // The free port may be taken by someone else before nginx binds it: try
  // a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    WriteConfig(options);
    if (Start()) return;
  }
  throw std::runtime_error("nginx found no free loopback port; its log says:\n" + ErrorLog());
}

NginxServer::~NginxServer() { Stop(); }

std::string NginxServer::Url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void NginxServer::AddFile(const std::string& relative, const std::string& content) const {
  WriteFile((std::filesystem::path(root_) / relative).string(), content);
}

std::string NginxServer::ErrorLog() const { return ReadIfExists(dir_ / "error.log"); }

std::string NginxServer::AccessLog() const { return ReadIfExists(dir_ / "access.log"); }

std::vector<NginxServer::LoggedRequest> NginxServer::RequestLog(size_t at_least) const {
  std::vector<LoggedRequest> out;
  for (int waited_ms = 0;; waited_ms += 20) {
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
        f.emplace_back(line.substr(start, tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
      }
      pos = end + 1;
      if (f.size() != 8) continue;
      auto dash = [](const std::string& v) { return v == "-" ? std::string() : v; };
      out.push_back({std::stoll(f[0]), f[1], f[2], std::stoi(f[3]), f[4], dash(f[5]), dash(f[6]), dash(f[7])});
    }
    if (out.size() >= at_least || waited_ms >= 5000) return out;
    usleep(20 * 1000);
  }
}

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
  conf +=
      "  log_format kavo_requests '$connection\\t$request_method\\t$request_uri\\t$status\\t$server_protocol\\t"
      "$http_user_agent\\t$ssl_client_s_dn\\t$http_accept_encoding';\n";
  conf += "  access_log " + d + "/requests.log kavo_requests;\n";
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
    if (options.request_client_certificate) {
      conf += "    ssl_verify_client optional_no_ca;\n";
      conf += "    add_header X-Client-Subject $ssl_client_s_dn always;\n";
    }
  }
  conf += options.server_directives + "\n";
  conf += "  }\n}\n";
  WriteFile(dir_ / "nginx.conf", conf);
}

bool NginxServer::Start() {
  std::filesystem::remove(dir_ / "error.log");
  const std::string d = dir_.str();
  const std::string out = d + "/nginx.out";
  std::vector<std::string> argv = {kNginx, "-e", d + "/error.log", "-p", d + "/", "-c", d + "/nginx.conf"};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) throw std::runtime_error("posix_spawn_file_actions_init failed");
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid_, kNginx, &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start ") + kNginx + ": " + strerror(rc));
  }

  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 20) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      const std::string log = ErrorLog() + ReadIfExists(out);
      if (log.find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("nginx exited at start (status " + std::to_string(status) + "):\n" + log);
    }
    if (Answers(port_)) return true;
    usleep(20 * 1000);
  }
  const std::string log = ErrorLog();
  Stop();
  throw std::runtime_error("nginx does not answer on port " + std::to_string(port_) + ":\n" + log);
}

void NginxServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int waited_ms = 0; waited_ms < 5000; waited_ms += 10) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    usleep(10 * 1000);
  }
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace kavo::testing
