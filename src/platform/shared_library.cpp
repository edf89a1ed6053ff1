/*
 * Opens libraries with dlopen and ties the handle to a movable object whose destructor closes it.
 * Loader failures become exceptions carrying the dlerror text, which is cleared before each call
 * so that an older message is not reported.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace kavo {
namespace {

// Reading dlerror also clears it, so the result is kept and not asked for twice.
std::string LastDlError() {
  const char* reason = ::dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

SharedLibrary::SharedLibrary(const std::string& path, int flags) : path_(path) {
  // dlopen requires one of the two binding modes; RTLD_GLOBAL is only an addition to it.
  int mode = (flags & kNow) != 0 ? RTLD_NOW : RTLD_LAZY;
  if ((flags & kGlobal) != 0) mode |= RTLD_GLOBAL;
  ::dlerror();
  handle_ = ::dlopen(path.c_str(), mode);
  if (handle_ == nullptr) {
    std::string reason = LastDlError();
    throw ESharedLibraryError("Cannot load library \"" + path + "\": " + reason, reason);
  }
}

SharedLibrary::~SharedLibrary() { Close(); }

// The source is left with a null handle, so just one of the two objects closes the library.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

void* SharedLibrary::FindSymbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  ::dlerror();
  return ::dlsym(handle_, name);
}

void* SharedLibrary::Symbol(const char* name) const {
  void* address = FindSymbol(name);
  if (address == nullptr) {
    throw ESharedLibraryError("Library \"" + path_ + "\" has no symbol \"" + name + "\"", LastDlError());
  }
  return address;
}

// With the handle forgotten, Close does nothing and addresses already looked up stay valid.
void SharedLibrary::Release() noexcept { handle_ = nullptr; }

void SharedLibrary::Close() noexcept {
  if (handle_ != nullptr) {
    // A failing dlclose leaves the library mapped, which costs nothing.
    (void)::dlclose(handle_);
    handle_ = nullptr;
  }
}

std::string LibraryPathOf(const void* address) {
  Dl_info info{};
  // Unlike most calls of this family, dladdr returns 0 on failure.
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

}  // namespace kavo
