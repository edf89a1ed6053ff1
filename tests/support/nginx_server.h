#pragma once
// A real nginx (Debian's nginx-light) serving a throw-away folder on a free
// loopback port, for tests of HTTP and HTTPS clients. The test starts it,
// the destructor stops it: nothing is left running and nothing outside the
// object's temporary folder is touched.
//
//   NginxServer server;                       // http://127.0.0.1:<port>/
//   server.AddFile("data.json", R"({"a":1})");
//   HttpGetRequest(server.Url("/data.json"), ...);
//
//   NginxServer secure({.tls = true});         // https, certificate made by
//   secure.ca_file();                          // a test CA whose PEM is here
//
// Files are served from root() with these content types: .json
// application/json, .txt text/plain, .html text/html, .css text/css, .png
// image/png, .jpg image/jpeg, .zip application/zip, anything else
// application/octet-stream (no charset is added). A missing file answers
// 404. Further configuration (locations answering with `return`, charset
// rules, the echo module for request bodies) goes through the options.
//
// Besides nginx's usual access log, every request is written to a request
// log with a fixed format (RequestLog()): the connection serial number
// (equal numbers: one kept connection), method, URI, status, protocol, user
// agent, the client certificate's subject (TLS) and the Accept-Encoding
// header.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"
#include "support/loopback_socket.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo::testing {

struct NginxOptions {
  // Serve HTTPS with a certificate for 127.0.0.1 and localhost, signed by a
  // test CA made for this server.
  bool tls = false;
  // Ask for a client certificate without checking it against a CA
  // (ssl_verify_client optional_no_ca) and answer with its subject in the
  // header X-Client-Subject (empty without one). TLS only.
  bool request_client_certificate = false;
  // Configuration text added at the top level (load_module ...), inside
  // "http {}", and inside "server {}" (locations); the server has no
  // location of its own, so "location /" may be given here.
  std::string main_directives;
  std::string http_directives;
  std::string server_directives;
};

class NginxServer {
 public:
  // Starts nginx and waits until the port answers; throws
  // std::runtime_error with nginx's error log when it does not start.
  explicit NginxServer(NginxOptions options = {});
  // Stops nginx (ChildProcess::Stop).
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path = "/") const;
  // The folder served at "/".
  const std::string& root() const { return root_; }
  // Writes `content` to root()/`relative`, creating parent folders.
  void AddFile(const std::string& relative, const std::string& content) const;

  // PEM file of the CA that signed the server certificate (TLS only).
  const std::string& ca_file() const { return ca_file_; }
  const TestCert& ca() const { return ca_; }
  const TestCert& certificate() const { return leaf_; }

  // The server's temporary folder (configuration, logs, root).
  std::string dir() const { return dir_.str(); }
  std::string ErrorLog() const;
  std::string AccessLog() const;

  struct LoggedRequest {
    int64_t connection = 0;
    std::string method;
    std::string uri;
    int status = 0;
    std::string protocol;
    std::string user_agent;
    std::string client_subject;
    std::string accept_encoding;
  };
  // The requests logged so far, waiting up to 5 seconds until there are at
  // least `at_least` of them (nginx writes a line once the answer is sent,
  // which may be a moment after the client has it).
  std::vector<LoggedRequest> RequestLog(size_t at_least = 0) const;

  // The nginx executable.
  static std::string Executable();
  // Path of the echo module (load it with "load_module <path>;" in
  // main_directives to answer with request bodies); empty when missing.
  static std::string EchoModulePath();

 private:
  void WriteConfig(const NginxOptions& options) const;

  TempDir dir_;
  std::string root_;
  std::string ca_file_;
  TestCert ca_;
  TestCert leaf_;
  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kavo::testing
