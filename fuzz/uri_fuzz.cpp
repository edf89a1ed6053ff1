// URLs from outside (settings, server replies, redirects, command lines):
// a URL that parses prints as a URL that parses to the same parts; the
// percent coding round-trips.

#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kavo::fuzz::AsText(data, size);
  KAVO_FUZZ_CHECK(kavo::UriDecode(kavo::UriEncode(text)) == text);
  (void)kavo::UriDecode(text);

  const std::optional<kavo::Uri> uri = kavo::ParseUri(text);
  if (!uri) return 0;
  (void)uri->HostForUrl();
  (void)uri->PortNumber();
  (void)uri->Root();
  (void)uri->RequestPath();
  (void)uri->FilePath();
  const std::string printed = uri->ToString();
  const std::optional<kavo::Uri> again = kavo::ParseUri(printed);
  KAVO_FUZZ_CHECK(again.has_value());
  KAVO_FUZZ_CHECK(again->scheme == uri->scheme);
  KAVO_FUZZ_CHECK(again->user == uri->user);
  KAVO_FUZZ_CHECK(again->password == uri->password);
  KAVO_FUZZ_CHECK(again->host == uri->host);
  KAVO_FUZZ_CHECK(again->port == uri->port);
  KAVO_FUZZ_CHECK(again->path == uri->path);
  KAVO_FUZZ_CHECK(again->query == uri->query);
  KAVO_FUZZ_CHECK(again->fragment == uri->fragment);
  return 0;
}
