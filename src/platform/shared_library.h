#pragma once
// A shared library opened at run time (dlopen), closed when the handle goes.

#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "platform/format.h"

namespace kavo {

// The library cannot be opened or lacks a symbol; the message carries the
// loader's own reason (dlerror), which Reason() gives alone.
class ESharedLibraryError : public Exception {
 public:
  explicit ESharedLibraryError(std::string message, std::string reason = {})
      : Exception(std::move(message)), reason_(std::move(reason)) {}
  const char* ClassName() const noexcept override { return "ESharedLibraryError"; }
  const std::string& Reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

class SharedLibrary {
 public:
  // dlopen flags, combined with "|".
  enum Flags : int {
    kNow = 1 << 0,     // resolve every symbol now (else lazily)
    kGlobal = 1 << 1,  // symbols serve libraries opened later
  };

  SharedLibrary() = default;
  // Opens `path`; throws ESharedLibraryError naming the file and the reason.
  SharedLibrary(const std::string& path, int flags);
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool IsOpen() const { return handle_ != nullptr; }
  const std::string& Path() const { return path_; }
  // The address of `name`, or nullptr when the library has none.
  void* FindSymbol(const char* name) const;
  // The address of `name`; throws ESharedLibraryError naming it.
  void* Symbol(const char* name) const;
  // Gives up the handle without closing the library: for libraries that
  // must stay until the process ends (an interpreter cannot be unloaded).
  void Release() noexcept;

 private:
  void Close() noexcept;
  void* handle_ = nullptr;
  std::string path_;
};

// The file of the loaded library (or executable) that holds `address`, as
// the loader opened it; "" when no loaded object holds it.
std::string LibraryPathOf(const void* address);

// For the tables of functions of the libraries opened on first use (curl,
// LDAP, GSSAPI): `file_name` opened with every symbol resolved now, so
// that a broken copy fails here with its name rather than in the middle of
// a request, and one function of it. Both raise `Error` naming `what`
// ("the HTTP library"), the file and the loader's reason.
template <typename Error>
SharedLibrary OpenLibraryFor(std::string_view what, const std::string& file_name) {
  try {
    return SharedLibrary(file_name, SharedLibrary::kNow);
  } catch (const ESharedLibraryError& e) {
    throw Error(FormatUtf8("Cannot load % %: %", what, file_name, e.Reason()));
  }
}
template <typename Error, typename Function>
void ResolveFunction(std::string_view what, const SharedLibrary& library, const char* name, Function& target) {
  try {
    target = reinterpret_cast<Function>(library.Symbol(name));
  } catch (const ESharedLibraryError& e) {
    throw Error(FormatUtf8("Cannot load % %: % is missing (%)", what, library.Path(), name, e.Reason()));
  }
}

}  // namespace kavo
