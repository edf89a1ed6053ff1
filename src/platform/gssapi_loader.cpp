#include "platform/gssapi_loader.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "platform/format.h"
#include "platform/load_once.h"
#include "platform/shared_library.h"

namespace kavo {
namespace {

constexpr std::string_view kWhat = "the GSSAPI library";

template <typename Function>
void Resolve(const SharedLibrary& library, const char* name, Function& target) {
  ResolveFunction<EGssapi>(kWhat, library, name, target);
}

// What the one attempt to open the library gave.
struct GssapiLoad {
  GssapiApi api{};
  std::string loaded;  // the file, once opened
  std::string error;   // why it could not be opened
};

// The path to open, under OneTimeLoadLock (which fork() waits for, as it
// does for the load).
std::string g_path;
constinit std::atomic<const GssapiLoad*> g_load{nullptr};

bool FileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

void SetGssapiLibraryPath(std::string path) {
  const std::unique_lock<std::mutex> lock = OneTimeLoadLock();
  if (g_load.load(std::memory_order_relaxed) == nullptr) g_path = std::move(path);
}

std::string GssapiLibraryPath() {
  const std::unique_lock<std::mutex> lock = OneTimeLoadLock();
  return g_path;
}

std::string GssapiLoadedLibrary() {
  const GssapiLoad* load = g_load.load(std::memory_order_acquire);
  return load != nullptr ? load->loaded : std::string();
}

GssapiApi OpenGssapiLibrary(const std::string& file_name) {
  SharedLibrary library = OpenLibraryFor<EGssapi>(kWhat, file_name);
  GssapiApi api{};
  Resolve(library, "gss_import_name", api.import_name);
  Resolve(library, "gss_release_name", api.release_name);
  Resolve(library, "gss_display_name", api.display_name);
  Resolve(library, "gss_acquire_cred", api.acquire_cred);
  Resolve(library, "gss_acquire_cred_with_password", api.acquire_cred_with_password);
  Resolve(library, "gss_inquire_cred", api.inquire_cred);
  Resolve(library, "gss_release_cred", api.release_cred);
  Resolve(library, "gss_init_sec_context", api.init_sec_context);
  Resolve(library, "gss_delete_sec_context", api.delete_sec_context);
  Resolve(library, "gss_inquire_context", api.inquire_context);
  Resolve(library, "gss_wrap", api.wrap);
  Resolve(library, "gss_unwrap", api.unwrap);
  Resolve(library, "gss_wrap_size_limit", api.wrap_size_limit);
  Resolve(library, "gss_release_buffer", api.release_buffer);
  Resolve(library, "gss_display_status", api.display_status);
  Resolve(library, "gss_acquire_cred_from", api.acquire_cred_from);
  Resolve(library, "gss_accept_sec_context", api.accept_sec_context);
  // Credentials and contexts held by objects destroyed at exit still call
  // into the library: it stays for the life of the process.
  library.Release();
  return api;
}

const GssapiApi& Gssapi() {
  const GssapiLoad& load = LoadOnce(g_load, [] {
    // A configured copy that is not there (an installation without its
    // own library) leaves the system's.
    const std::string file = !g_path.empty() && FileExists(g_path) ? g_path : std::string(kGssapiDefaultLibrary);
    GssapiLoad made;
    try {
      made.api = OpenGssapiLibrary(file);
      made.loaded = file;
    } catch (const EGssapi& e) {
      made.error = e.Message();
    }
    return made;
  });
  if (!load.error.empty()) throw EGssapi(load.error);
  return load.api;
}

}  // namespace kavo
