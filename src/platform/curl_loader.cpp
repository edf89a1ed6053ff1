#include "platform/curl_loader.h"

#include <atomic>
#include <string>

#include "platform/format.h"
#include "platform/http.h"
#include "platform/load_once.h"
#include "platform/shared_library.h"

namespace kavo {
namespace {

constexpr std::string_view kWhat = "the HTTP library";

template <typename Function>
void Resolve(const SharedLibrary& library, const char* name, Function& target) {
  ResolveFunction<EHttpError>(kWhat, library, name, target);
}

// The outcome of the one attempt to load the library.
struct CurlLoad {
  CurlApi api{};
  std::string error;  // empty when loaded
};

CurlLoad TryOpenCurl() {
  CurlLoad load;
  try {
    load.api = OpenCurlLibrary(std::string(kCurlLibraryName));
  } catch (const EHttpError& e) {
    load.error = e.Message();
  }
  return load;
}

constinit std::atomic<const CurlLoad*> g_curl{nullptr};

}  // namespace

CurlApi OpenCurlLibrary(const std::string& file_name) {
  // Every function is resolved now rather than at its first call, so that
  // a broken copy fails here with the library's name instead of in the
  // middle of a request.
  SharedLibrary library = OpenLibraryFor<EHttpError>(kWhat, file_name);
  CurlApi api{};
  Resolve(library, "curl_global_init", api.global_init);
  Resolve(library, "curl_easy_strerror", api.easy_strerror);
  Resolve(library, "curl_easy_init", api.easy_init);
  Resolve(library, "curl_easy_cleanup", api.easy_cleanup);
  Resolve(library, "curl_easy_reset", api.easy_reset);
  Resolve(library, "curl_easy_setopt", api.easy_setopt);
  Resolve(library, "curl_easy_perform", api.easy_perform);
  Resolve(library, "curl_easy_getinfo", api.easy_getinfo);
  Resolve(library, "curl_easy_pause", api.easy_pause);
  Resolve(library, "curl_slist_append", api.slist_append);
  Resolve(library, "curl_slist_free_all", api.slist_free_all);
  Resolve(library, "curl_multi_init", api.multi_init);
  Resolve(library, "curl_multi_cleanup", api.multi_cleanup);
  Resolve(library, "curl_multi_add_handle", api.multi_add_handle);
  Resolve(library, "curl_multi_remove_handle", api.multi_remove_handle);
  Resolve(library, "curl_multi_perform", api.multi_perform);
  Resolve(library, "curl_multi_poll", api.multi_poll);
  Resolve(library, "curl_multi_wakeup", api.multi_wakeup);
  Resolve(library, "curl_multi_info_read", api.multi_info_read);
  Resolve(library, "curl_multi_strerror", api.multi_strerror);

  const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw EHttpError(FormatUtf8("Cannot initialise the HTTP library: %", api.easy_strerror(rc)));
  // From here on the library stays for the life of the process: handles
  // held by objects that are destroyed at exit still call into it, and
  // libcurl is never globally cleaned up.
  library.Release();
  return api;
}

const CurlApi& Curl() {
  // One attempt per process, safe from any thread and across a fork; a
  // failure is kept and raised again to every caller.
  const CurlLoad& load = LoadOnce(g_curl, TryOpenCurl);
  if (!load.error.empty()) throw EHttpError(load.error);
  return load.api;
}

}  // namespace kavo
