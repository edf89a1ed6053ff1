// What a server's answer brings in: the header text (cookies, dates) and
// the body turned into message text. Whatever the bytes, the text that
// reaches messages and result documents is valid UTF-8, a text without a
// tag comes back unchanged, and every cookie stored belongs to the URL's
// host.

#include <string>
#include <string_view>

#include "clients/http_cookies.h"
#include "fuzz/fuzz_support.h"
#include "platform/html_text.h"
#include "platform/http.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> pieces = kavo::fuzz::SplitInput(kavo::fuzz::AsText(data, size), "\n--\n", 2);
  const std::string_view headers = pieces[0];
  const std::string_view body = pieces[1];
  try {
    const std::string text = kavo::HtmlToText(body);
    if (body.find('<') == std::string_view::npos) KAVO_FUZZ_CHECK(text == body);

    kavo::HttpResponse answer;
    answer.url = "https://srv.example/api";
    answer.status = 404;
    answer.body = std::string(body);
    // nlohmann's strict writer throws on invalid UTF-8: these texts must
    // never make it throw.
    (void)kavo::Json(answer.GetText()).dump();
    (void)kavo::Json(answer.StatusMessage()).dump();

    for (size_t start = 0; start < headers.size();) {
      const size_t end = std::min(headers.find('\n', start), headers.size());
      if (const auto date = kavo::ParseHttpDate(headers.substr(start, end - start))) {
        KAVO_FUZZ_CHECK(*date >= -62135596800);  // not before year 1
      }
      start = end + 1;
    }

    kavo::KavoCookieManager jar;
    jar.SetCookiesFromHeaders(answer.url, headers);
    for (const kavo::KavoCookie& cookie : jar.Cookies()) KAVO_FUZZ_CHECK(cookie.domain == "srv.example");
    (void)jar.GetCookieHeader("https://srv.example/api");
    (void)kavo::JsonParse(jar.AsJson());
    jar.ClearForURL("https://srv.example/api");
  } catch (const kavo::Exception&) {
  }
  return 0;
}
