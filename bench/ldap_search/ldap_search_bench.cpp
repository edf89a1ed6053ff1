// The directory client's paged search into the JSON export built whole
// (SearchAllJson: pages of 1000, search_all's default options), the
// document then written out as text: what a caller that needs the document
// as one value pays, beside the streamed export of lds.
//   ldap_search_bench URI BASE FILTER OUTPUT
// Prints the entry count and the wall time; run it under /usr/bin/time for
// the peak memory.

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "directory/ldap_client.h"
#include "directory/ldap_export.h"
#include "platform/errors.h"
#include "platform/file_io.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URI BASE FILTER OUTPUT\n", argv[0]);
    return 2;
  }
  try {
    const auto started = std::chrono::steady_clock::now();
    kavo::LdapClientSettings settings;
    settings.SetTargetUri(argv[1]);
    settings.timeout = 60000;
    kavo::LdapClient client(settings);
    kavo::Json document;
    using O = kavo::LdapResultOption;
    if (!kavo::SearchAllJson(client, argv[2], argv[3], {},
                             {O::roAutoRange, O::roObjectNameAtRoot, O::roAllValuesAsArray}, "*", 0, document)) {
      std::fprintf(stderr, "search failed: %s\n", client.ResultString().c_str());
      return 1;
    }
    const std::string text = kavo::JsonToText(document);
    kavo::UniqueFd out(::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid() || !kavo::WriteAll(out.get(), text)) {
      std::perror(argv[4]);
      return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("kavo search_all: %zu entries, %.1f MB of JSON, wall %.2f s\n", document.size(),
                static_cast<double>(text.size()) / 1e6, seconds);
  } catch (const kavo::Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName(), e.what());
    return 1;
  }
  return 0;
}
