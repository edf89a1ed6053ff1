#include "base/peer_cache.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/cmd_params.h"
#include "base/errors.h"
#include "base/logging.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/http_hooks.h"
#include "platform/load_once.h"
#include "platform/openssl.h"
#include "resources/settings_messages.h"

namespace kavo {

namespace {

// Made as the program starts (load_once.h's rules): the process set up,
// under a lock held only to read or replace it, and a second lock that
// keeps the set-ups and starts of threads apart (a start waits for its
// server to listen) without a fork waiting for it.
constinit std::shared_ptr<KavoMGetProcess> g_process;
constinit ForkSafeMutex g_process_mutex;
constinit ForkSafeMutex g_start_mutex(ForkSafeMutex::Held::kAcrossWaits);
// The process g_process was set up in. In a fork child the process set up
// is the parent's: its threads are not in the child, and its sockets, its
// event loop and the descriptor that stops them are the parent's. The child
// finds none set up (its downloads go without one), and one it sets up
// replaces it without stopping or freeing the parent's.
MadeInProcess g_process_owner;

std::shared_ptr<KavoMGetProcess> Process() {
  const std::lock_guard lock(g_process_mutex);
  return g_process_owner.Here() ? g_process : nullptr;
}

std::shared_ptr<KavoMGetProcess> ReplaceProcess(std::shared_ptr<KavoMGetProcess> process) {
  const std::lock_guard lock(g_process_mutex);
  if (!g_process_owner.Here()) {
    // Never destroyed here: its destructor would stop the parent's.
    if (g_process) static_cast<void>(new std::shared_ptr<KavoMGetProcess>(std::move(g_process)));
    g_process.reset();
    g_process_owner.Claim();
  }
  g_process.swap(process);
  return process;
}

std::string UuidHexa(const std::string& host_uuid) {
  std::string hexa;
  for (const char c : host_uuid)
    if (c != '-' && c != '{' && c != '}') hexa.push_back(AsciiLower(c));
  const std::string bytes = StrHexToBytes(hexa);
  if (hexa.size() == 32 && bytes.size() == 16) return hexa;
  // Any other identifier still names this machine steadily.
  std::string derived = HexLower(HmacSha256("kavo-peercache-uuid", host_uuid));
  derived.resize(32);
  return derived;
}

// Said once per process, on the first start under the built-in secret: on
// standard error, where whoever started it sees it, and in the log.
void NoteDefaultSecret(const KavoMGetProcess& process) {
  static std::atomic<bool> said{false};
  if (!process.Running() || process.options().secret != kDefaultPeercacheSecret || said.exchange(true)) return;
  PeercacheLog().Write(LogFileLevel::kWarning, std::string(kLogPeercacheDefaultSecret));
  std::fprintf(stderr, "Warning: %s\n", ConsoleSafeLine(kLogPeercacheDefaultSecret).c_str());
  std::fflush(stderr);
}

}  // namespace

LogFamily& PeercacheLog() {
  static LogFamily family("TPeercacheLog");
  return family;
}

namespace {

// Made as the program starts: a first line on a thread that a fork
// interrupts would leave the child the family's guard taken.
[[maybe_unused]] const bool kPeercacheLogMadeAtStart = (PeercacheLog(), true);

}  // namespace

PeerCacheProcessOptions PeerCacheOptionsFrom(const std::string& host_uuid, const PeerCacheSettings& settings,
                                             const std::string& secret, const std::string& secret_hexa) {
  PeerCacheProcessOptions o;
  o.uuid = UuidHexa(host_uuid);
  o.secret = secret_hexa.empty() ? secret : StrHexToBytes(secret_hexa);
  o.interface_name = settings.interface_name;
  o.port = static_cast<uint16_t>(settings.port);
  o.no_server = settings.HasOption(PeerCacheOption::kNoServer);
  o.self_signed_https = settings.HasOption(PeerCacheOption::kSelfSignedHttps);
  o.try_last_peer = settings.HasOption(PeerCacheOption::kTryLastPeer);
  o.try_all_peers = settings.HasOption(PeerCacheOption::kTryAllPeers);
  o.use_first_response = settings.HasOption(PeerCacheOption::kUseFirstResponse);
  o.no_ban_ip = settings.HasOption(PeerCacheOption::kNoBanIP);
  o.http_direct = settings.HasOption(PeerCacheOption::kHttpDirect);
  o.verbose_log = settings.HasOption(PeerCacheOption::kVerboseLog);
  o.broadcast_timeout_ms = settings.broadcast_timeout_ms;
  o.broadcast_max_responses = settings.broadcast_max_responses;
  o.broadcast_direct_min_bytes = settings.broadcast_direct_min_bytes;
  o.try_all_peers_count = settings.try_all_peers_count;
  o.http_timeout_ms = settings.http_timeout_ms;
  o.reject_instable_peers_min = settings.reject_instable_peers_min;
  o.limit_mb_per_sec = settings.limit_mb_per_sec;
  o.limit_client_count = settings.limit_client_count;
  o.store.temp_path = settings.cache_temp_path;
  o.store.temp_min_bytes = settings.cache_temp_min_bytes;
  o.store.temp_max_mb = settings.cache_temp_max_mb;
  o.store.temp_max_minutes = settings.cache_temp_max_min;
  o.store.perm_path = settings.cache_perm_path;
  o.store.perm_min_bytes = settings.cache_perm_min_bytes;
  o.log = [](const std::string& line) { PeercacheLog().Write(LogFileLevel::kDebug, line); };
  return o;
}

bool PeerCacheInit(const std::string& host_uuid, const PeerCacheSettings& settings, const std::string& secret,
                   const std::string& secret_hexa) {
  const std::lock_guard start(g_start_mutex);
  ReplaceProcess(nullptr);
  const std::string word = GetCmdParamEx("loglevel_peercache", "", KavoSettings::Instance().loglevel_peercache);
  SetupLogging(PeercacheLog(), word, "peercache", "", KavoBaseDir());
  PeerCacheSettings copy = settings;
  copy.uuid = host_uuid;
  ReplaceProcess(
      std::make_shared<KavoMGetProcess>(std::move(copy), PeerCacheOptionsFrom(host_uuid, settings, secret, secret_hexa)));
  return true;
}

bool PeerCacheStart(const std::string& host_uuid, const PeerCacheSettings& settings, const std::string& secret,
                    const std::string& secret_hexa) {
  if (!PeerCacheInit(host_uuid, settings, secret, secret_hexa)) return false;
  const std::lock_guard start(g_start_mutex);
  const std::shared_ptr<KavoMGetProcess> process = Process();
  if (!process) return true;  // freed meanwhile
  try {
    process->Start();
  } catch (const Exception& e) {
    PeercacheLog().Write(LogFileLevel::kWarning, FormatUtf8(kLogStartPeerCacheRaised, e.what()));
  }
  NoteDefaultSecret(*process);
  return true;
}

std::shared_ptr<KavoMGetProcess> CurrentPeerCacheProcess() { return Process(); }

std::shared_ptr<KavoMGetProcess> RunningPeerCacheProcess() {
  std::shared_ptr<KavoMGetProcess> process = CurrentPeerCacheProcess();
  if (!process || process->Running()) return process;
  try {
    process->Start();
  } catch (const Exception& e) {
    PeercacheLog().Write(LogFileLevel::kWarning, FormatUtf8(kLogStartPeerCacheRaised, e.what()));
    return nullptr;
  }
  NoteDefaultSecret(*process);
  return process;
}

bool PeerCacheStartCurrent() {
  const std::lock_guard start(g_start_mutex);
  const std::shared_ptr<KavoMGetProcess> process = Process();
  if (!process) throw EKavoException(std::string(kRsPeercacheNotInitialized));
  try {
    process->Start();
  } catch (const Exception& e) {
    PeercacheLog().Write(LogFileLevel::kWarning, FormatUtf8(kLogStartPeerCacheRaised, e.what()));
  }
  NoteDefaultSecret(*process);
  return process->Running();
}

Json PeerCacheStatus() {
  const std::shared_ptr<KavoMGetProcess> process = Process();
  if (!process) return Json();
  Json status = Json::object();
  status["running"] = process->Running();
  status["settings"] = process->settings().ToJson(false);
  status["interface"] = process->InterfaceText();
  return status;
}

std::optional<bool> PeerCacheSetSecret(const std::string& secret_hexa) {
  if (secret_hexa.empty()) throw EKavoException(std::string(kRsPeercacheEmptySecret));
  const std::string secret = StrHexToBytes(secret_hexa);
  if (secret.size() * 2 != secret_hexa.size()) throw EKavoException(FormatUtf8(kRsPeercacheSecretNotHexa, secret_hexa));
  std::shared_ptr<KavoMGetProcess> process = CurrentPeerCacheProcess();
  if (!process) throw EKavoException(std::string(kRsPeercacheNotInitialized));
  if (process->Running()) {
    // Peers must never see one process under two secrets: a new process
    // replaces it (downloads under way finish with the old one).
    const PeerCacheSettings settings = process->settings();
    process.reset();
    PeerCacheStart(settings.uuid, settings, "", secret_hexa);
    process = CurrentPeerCacheProcess();
    return process && process->Running();
  }
  const std::lock_guard start(g_start_mutex);
  process->SetSecret(secret);
  return std::nullopt;
}

bool PeerCacheFree() { return ReplaceProcess(nullptr) != nullptr; }

}  // namespace kavo
