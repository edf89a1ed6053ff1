/*
 * Holds four process-wide callbacks in one object behind a single mutex. Getters copy a callback
 * out under the lock and setters swap one in, both through a pointer to the member concerned.
 * Callbacks run after the lock is released, so a hook may itself call these functions without
 * deadlock.
 */
#include "platform/http_hooks.h"

#include <mutex>
#include <utility>

#include "platform/load_once.h"

namespace kavo {
namespace {

struct Hooks {
  ForkSafeMutex mutex;
  TlsKeyPasswordCallback key_password;
  TlsPrivateKeyErrorCallback key_error;
  HttpAuthorizer authorize;
  HttpAuditCallback audit;
};

// Built on first call, so static initialisers of other sources may use it in whatever order they
// run.
Hooks& TheHooks() {
  static Hooks hooks;
  return hooks;
}

// Made as the program starts (ForkSafeMutex): a download without the
// interpreter's lock may be the first to read them.
[[maybe_unused]] const bool kHooksMadeAtStart = (TheHooks(), true);

template <typename Callback>
Callback Get(Callback Hooks::*member) {
  Hooks& hooks = TheHooks();
  std::lock_guard<ForkSafeMutex> lock(hooks.mutex);
  // The copy is made before `lock` is destroyed, so it cannot overlap a swap in Set.
  return hooks.*member;
}

template <typename Callback>
void Set(Callback Hooks::*member, Callback value) {
  Hooks& hooks = TheHooks();
  Callback previous;
  {
    std::lock_guard<ForkSafeMutex> lock(hooks.mutex);
    previous = std::exchange(hooks.*member, std::move(value));
  }
  // `previous` goes here, outside the lock: its captures may take locks of
  // their own when they are destroyed.
}

}  // namespace

TlsKeyPasswordCallback DefaultOnGetPrivateKeyPassword() { return Get(&Hooks::key_password); }
void SetDefaultOnGetPrivateKeyPassword(TlsKeyPasswordCallback callback) {
  Set(&Hooks::key_password, std::move(callback));
}

TlsPrivateKeyErrorCallback DefaultOnPrivateKeyError() { return Get(&Hooks::key_error); }
void SetDefaultOnPrivateKeyError(TlsPrivateKeyErrorCallback callback) { Set(&Hooks::key_error, std::move(callback)); }

HttpAuthorizer DefaultOnAuthorize() { return Get(&Hooks::authorize); }
void SetDefaultOnAuthorize(HttpAuthorizer callback) { Set(&Hooks::authorize, std::move(callback)); }

HttpAuthorizer AuthorizerOrDefault(HttpAuthorizer own) {
  if (own) return own;
  // Looks the hook up at each 401, so one set later still applies; with none set it returns false
  // and the 401 stands.
  return [](HttpRequest& request, const HttpResponse& answer) {
    const HttpAuthorizer hook = DefaultOnAuthorize();
    return hook && hook(request, answer);
  };
}

HttpAuditCallback OnWgetAudit() { return Get(&Hooks::audit); }
void SetOnWgetAudit(HttpAuditCallback callback) { Set(&Hooks::audit, std::move(callback)); }

// Takes the lock once per hook: a concurrent reader may find some emptied and others still set.
void ClearHttpHooks() {
  SetDefaultOnGetPrivateKeyPassword(nullptr);
  SetDefaultOnPrivateKeyError(nullptr);
  SetDefaultOnAuthorize(nullptr);
  SetOnWgetAudit(nullptr);
}

}  // namespace kavo
