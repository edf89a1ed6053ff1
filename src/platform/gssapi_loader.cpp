#include "platform/gssapi_loader.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "platform/format.h"
#include "platform/shared_library.h"

namespace kavo {
namespace {

constexpr std::string_view kWhat = "the GSSAPI library";

template <typename Function>
void Resolve(const SharedLibrary& library, const char* name, Function& target) {
  ResolveFunction<EGssapi>(kWhat, library, name, target);
}

struct GssapiState {
  std::mutex mutex;
  std::string path;
  bool attempted = false;
  GssapiApi api{};
  std::string loaded;  // the file, once opened
  std::string error;   // why it could not be opened
};

GssapiState& State() {
  static GssapiState state;
  return state;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

void SetGssapiLibraryPath(std::string path) {
  GssapiState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.attempted) state.path = std::move(path);
}

std::string GssapiLibraryPath() {
  GssapiState& state = State();
  std::lock_guard lock(state.mutex);
  return state.path;
}

std::string GssapiLoadedLibrary() {
  GssapiState& state = State();
  std::lock_guard lock(state.mutex);
  return state.loaded;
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
  GssapiState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.attempted) {
    state.attempted = true;
    // A configured copy that is not there (an installation without its
    // own library) leaves the system's.
    const std::string file =
        !state.path.empty() && FileExists(state.path) ? state.path : std::string(kGssapiDefaultLibrary);
    try {
      state.api = OpenGssapiLibrary(file);
      state.loaded = file;
    } catch (const EGssapi& e) {
      state.error = e.Message();
    }
  }
  if (!state.error.empty()) throw EGssapi(state.error);
  return state.api;
}

}  // namespace kavo
