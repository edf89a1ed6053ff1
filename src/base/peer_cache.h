#pragma once
// The peer download cache of a run: one process-wide download process
// (KavoMGetProcess over the layer of platform/peer_cache/), set up from the
// agent settings and started on demand. The process is handed out as a
// shared_ptr taken under the lock, so freeing or replacing it never pulls
// it from under a download that runs.

#include <memory>
#include <optional>
#include <string>

#include "base/settings.h"
#include "platform/json.h"
#include "platform/log_file.h"
#include "platform/peer_cache/peer_cache_process.h"

namespace kavo {

// Our download process: the layer's, under the name the clients use,
// with the settings it was made from.
class KavoMGetProcess : public PeerCacheProcess {
 public:
  using PeerCacheProcess::PeerCacheProcess;
  KavoMGetProcess(PeerCacheSettings settings, PeerCacheProcessOptions options)
      : PeerCacheProcess(std::move(options)), settings_(std::move(settings)) {}
  // The settings copy; its uuid is the host identifier the process was
  // set up with.
  const PeerCacheSettings& settings() const { return settings_; }

 private:
  const PeerCacheSettings settings_;
};

// The "peercache" log family ("TPeercacheLog").
LogFamily& PeercacheLog();

// The layer's options from the settings: `host_uuid` (a GUID text, any
// case, braces and dashes allowed; any other text becomes 32 hex digits
// of its HMAC-SHA-256 keyed "kavo-peercache-uuid"),
// the secret, or `secret_hexa` decoded when given.
PeerCacheProcessOptions PeerCacheOptionsFrom(const std::string& host_uuid, const PeerCacheSettings& settings,
                                             const std::string& secret, const std::string& secret_hexa);

// Under the lock: frees the current process, sets up the "peercache" log
// from the option loglevel_peercache (else the setting) and makes a new
// process. True when it was set up; failures raise.
bool PeerCacheInit(const std::string& host_uuid, const PeerCacheSettings& settings, const std::string& secret,
                   const std::string& secret_hexa);
// PeerCacheInit, then starts the process. A start that fails is logged
// ("StartPeerCache raised %: will retry next time") and retried by the
// next download; the result is still true.
bool PeerCacheStart(const std::string& host_uuid, const PeerCacheSettings& settings, const std::string& secret,
                    const std::string& secret_hexa);
// The process when one is set up, else null.
std::shared_ptr<KavoMGetProcess> CurrentPeerCacheProcess();
// The process when it runs, starting it again when its start failed
// before; null when none is set up or it still cannot start.
std::shared_ptr<KavoMGetProcess> RunningPeerCacheProcess();
// Starts the process set up (a failure is logged, as PeerCacheStart
// does); true when it runs. Raises EKavoException "Peercache not
// initialized" without one.
bool PeerCacheStartCurrent();
// Null without a process; else {"running": bool, "settings": the settings'
// properties (PeerCacheSettings::ToJson), "interface": "<address>:<port>"
// or empty}.
Json PeerCacheStatus();
// A new shared secret in hexadecimal. A running process is replaced by a
// new one started with it (the answer: whether that runs); one that does
// not run keeps it for its next start (no answer). Raises EKavoException
// for an empty or non-hexadecimal text and without a process.
std::optional<bool> PeerCacheSetSecret(const std::string& secret_hexa);
// Frees the process (downloads under way keep theirs until they end);
// false when there was none.
bool PeerCacheFree();

}  // namespace kavo
