#include "platform/curl_loader.h"

#include <dlfcn.h>

#include <memory>
#include <string>

#include "platform/format.h"
#include "platform/http.h"

namespace kavo {
namespace {

struct DlCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using DlHandle = std::unique_ptr<void, DlCloser>;

std::string DlErrorText() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

template <typename Function>
void Resolve(void* library, const std::string& file_name, const char* name, Function& target) {
  dlerror();  // clears an older error, so that the one reported is this lookup's
  void* symbol = dlsym(library, name);
  if (!symbol)
    throw EHttpError(FormatUtf8("Cannot load the HTTP library %: % is missing (%)", file_name, name, DlErrorText()));
  target = reinterpret_cast<Function>(symbol);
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

}  // namespace

CurlApi OpenCurlLibrary(const std::string& file_name) {
  // Every function is resolved now rather than at its first call, so that
  // a broken copy fails here with the library's name instead of in the
  // middle of a request.
  DlHandle library(dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) throw EHttpError(FormatUtf8("Cannot load the HTTP library %: %", file_name, DlErrorText()));
  CurlApi api{};
  void* lib = library.get();
  Resolve(lib, file_name, "curl_global_init", api.global_init);
  Resolve(lib, file_name, "curl_easy_strerror", api.easy_strerror);
  Resolve(lib, file_name, "curl_easy_init", api.easy_init);
  Resolve(lib, file_name, "curl_easy_cleanup", api.easy_cleanup);
  Resolve(lib, file_name, "curl_easy_reset", api.easy_reset);
  Resolve(lib, file_name, "curl_easy_setopt", api.easy_setopt);
  Resolve(lib, file_name, "curl_easy_perform", api.easy_perform);
  Resolve(lib, file_name, "curl_easy_getinfo", api.easy_getinfo);
  Resolve(lib, file_name, "curl_slist_append", api.slist_append);
  Resolve(lib, file_name, "curl_slist_free_all", api.slist_free_all);
  Resolve(lib, file_name, "curl_url", api.url);
  Resolve(lib, file_name, "curl_url_cleanup", api.url_cleanup);
  Resolve(lib, file_name, "curl_url_set", api.url_set);
  Resolve(lib, file_name, "curl_url_get", api.url_get);
  Resolve(lib, file_name, "curl_free", api.free);

  const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw EHttpError(FormatUtf8("Cannot initialise the HTTP library: %", api.easy_strerror(rc)));
  // From here on the library stays for the life of the process: handles
  // held by objects that are destroyed at exit still call into it, and
  // libcurl is never globally cleaned up.
  library.release();
  return api;
}

const CurlApi& Curl() {
  // One attempt per process (the initialisation of a function's static is
  // thread-safe); a failure is kept and raised again to every caller.
  static const CurlLoad load = TryOpenCurl();
  if (!load.error.empty()) throw EHttpError(load.error);
  return load.api;
}

}  // namespace kavo
