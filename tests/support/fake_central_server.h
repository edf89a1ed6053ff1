#pragma once
// The fake central server (tests/servers/central_server.py) and its control
// endpoints, for the tests of the server client. Header only: the tests
// that use it link the HTTP functions anyway.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/uri.h"
#include "support/python_server.h"

namespace kavo::testing {

class FakeCentralServer {
 public:
  explicit FakeCentralServer(std::vector<std::string> arguments = {}, bool tls = false)
      : server_("central_server.py", arguments), tls_(tls) {}

  std::string Url(const std::string& path = "") const {
    std::string url = tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:";
    url += std::to_string(server_.port());
    url += path;
    return url;
  }
  void Script(const std::string& path, const Json& responses) const {
    Json script = {{"path", path}, {"responses", responses}};
    const HttpResponse answer =
        HttpSendData(Url("/__test__/script"), JsonToText(script), "POST", "", "application/json", "0", 5000);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  Json Requests() const { return JsonParse(HttpGetRequest(Url("/__test__/requests"), "", "GET", "0", 5000).body); }
  void Users(const Json& users) const {
    const HttpResponse answer =
        HttpSendData(Url("/__test__/users"), JsonToText(users), "POST", "", "application/json", "0", 5000);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  // GET and HEAD of `path` answer `content` (see control_file of the
  // server for the query options).
  void ServeFile(const std::string& path, const std::string& content, const std::string& options = {}) const {
    std::string url = Url("/__test__/file?path=");
    url += UriEncode(path);
    if (!options.empty()) url += "&" + options;
    const HttpResponse answer = HttpSendData(url, content, "POST", "", "application/octet-stream", "0", 5000);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  Json Uploads() const { return JsonParse(HttpGetRequest(Url("/__test__/uploads"), "", "GET", "0", 5000).body); }
  void Reset() const { HttpSendData(Url("/__test__/reset"), "", "POST", "", "application/json", "0", 5000); }

 private:
  PythonTestServer server_;
  bool tls_;
};

}  // namespace kavo::testing
