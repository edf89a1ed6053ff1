#pragma once
// The peer download cache of one machine (the wire protocol is described
// in peer_cache_protocol.h): a UDP responder that tells peers which files
// it holds, an HTTP(S) server that hands them out against a bearer token,
// and the download that asks the network before the origin.
//
// The network interface is an interface name ("eth0") or an IPv4 address
// of this machine; empty: the interface of the default route. Its address
// is read again before each download, and a change restarts the responder
// and the server on the new one (a laptop moving between networks).
// Loopback addresses (127/8) broadcast to 127.255.255.255.
//
// A download with a digest goes, first match wins:
//   the destination has the digest already     -> kept      (wgsAlreadExisting)
//   the cache store holds the digest           -> copied    (wgsFromCache)
//   a peer answers and sends the right bytes   -> from it   (wgsAlternate*)
//   otherwise                                  -> the origin (wgsGet)
// and every file verified on the way joins the store. A download without
// a digest cannot be verified, so it never involves peers. A peer that
// fails, sends other bytes or more bytes than the file has is banned for
// some minutes. The digest is only known at the end of a transfer, so a
// peer's answer is cut at the file's size: the one the caller knows (the
// packages index), else the one the peer announced, and never more than
// the store's cap when the caller knows none.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/http_server.h"
#include "platform/peer_cache/peer_cache_protocol.h"
#include "platform/peer_cache/peer_cache_store.h"

namespace kavo {

KAVO_EXCEPTION(EPeerCacheError, Exception);

struct PeerCacheProcessOptions {
  // This machine's identifier, as published. The datagrams carry a random
  // identifier of the process instead: machines cloned from one image, or
  // several base folders of one machine, share the host identifier, and
  // each must still tell its own datagrams from its peers'.
  std::string uuid;
  std::string secret;  // the shared secret, raw bytes
  std::string interface_name;
  uint16_t port = 8008;
  bool no_server = false;
  bool self_signed_https = false;
  bool try_last_peer = false;
  bool try_all_peers = false;
  bool use_first_response = false;
  bool no_ban_ip = false;
  bool http_direct = false;
  bool verbose_log = false;
  int broadcast_timeout_ms = 10;
  int broadcast_max_responses = 24;
  int64_t broadcast_direct_min_bytes = 65536;
  int try_all_peers_count = 10;
  int http_timeout_ms = 500;
  int reject_instable_peers_min = 4;
  // What the server sends, all clients together, in MiB per second;
  // 0 or less: no limit.
  int limit_mb_per_sec = 10;
  int limit_client_count = 32;
  PeerCacheStoreOptions store;
  // Lines for the "peercache" log (debug: each exchange with
  // verbose_log); empty: none.
  std::function<void(const std::string& line)> log;
};

// The steps a download took, by the names the statistics use, in the
// order the statistics list them.
enum class PeerStep {
  kAlreadExisting,
  kFromCache,
  kAlternateFromCache,  // served by this machine's own peer cache server
  kAlternateLastPeer,
  kAlternateBroadcast,
  kAlternateGet,
  kAlternateGetNext,
  kAlternateSuccess,
  kAlternateFailed,
  kAlternateCopiedInCache,
  kGet,
  kAlternateFailedCopyInCache,
};
// "wgsAlreadExisting", ...
const char* PeerStepName(PeerStep step);

struct PeerDownloadRequest {
  std::string url;
  std::string dest_file;
  std::string hash_hexa;      // empty: no digest, no peers
  int64_t expected_size = -1;  // -1: unknown
  // The caller's bandwidth limit, for peer transfers as for the origin's;
  // 0: none.
  int64_t max_bytes_per_second = 0;
  // Fetches `url` from the origin into `dest_file` (complete and verified
  // when it returns; raises otherwise).
  std::function<void()> fetch_origin;
  HttpProgressCallback on_progress;  // peer transfers
};

struct PeerDownloadResult {
  std::vector<PeerStep> steps;
  std::string source;  // the peer ("127.0.0.2:8008"), "cache", the URL
  bool Has(PeerStep step) const;
  // "LocalPeercache", "Peercache", "Localcache", "AlreadyExisting" or
  // "Default".
  std::string SourceType() const;
  // The names of the steps taken, each once, in the statistics' order.
  std::vector<std::string> StepNames() const;
};

class PeerCacheProcess {
 public:
  explicit PeerCacheProcess(PeerCacheProcessOptions options);
  ~PeerCacheProcess();
  PeerCacheProcess(const PeerCacheProcess&) = delete;
  PeerCacheProcess& operator=(const PeerCacheProcess&) = delete;

  // Binds the responder and starts the server on the interface; when it
  // runs already, moves to the interface's current address if that
  // changed. Raises EPeerCacheError naming the interface and the reason.
  void Start();
  void Stop();
  bool Running() const;
  // Replaces the shared secret (raw bytes) of a process that does not run,
  // for its next start; raises EPeerCacheError while it runs (peers would
  // see a half-changed process: restart a new one instead).
  void SetSecret(const std::string& secret);
  // "<address>:<port>" of the interface in use; empty when not running.
  std::string InterfaceText() const;

  // Runs one download as the header describes; failures raise (from the
  // origin's fetch).
  PeerDownloadResult Download(const PeerDownloadRequest& request);
  // The steps and source of the last download.
  PeerDownloadResult LastResult() const;
  // Records as the last download one that a caller took from this
  // machine's own server (the URL of LocalLookup) from `source`; returns
  // what it recorded.
  PeerDownloadResult RecordLocalHit(const std::string& source);

  // When the store holds `hash_hexa` (and http_direct is on): the URL on
  // this machine's server that serves it for `url` and the header line
  // that authorizes it ("Authorization: Bearer ...").
  std::optional<std::pair<std::string, std::string>> LocalLookup(const std::string& url, const std::string& hash_hexa);

  PeerCacheStore& store() { return store_; }
  const PeerCacheProcessOptions& options() const { return options_; }

 private:
  struct Network;
  struct Answer {
    std::string address;
    uint16_t port;
    bool https;
    int64_t size;  // as the peer announced it
  };
  void StartOn(const std::string& address, const std::string& broadcast);
  void StopNetwork();
  void Respond(Network& network);
  void AnswerDatagram(int fd, Network& network, PeerDatagramFilter& filter);
  void Serve(const HttpServerRequest& request, HttpServerResponse& response);
  std::vector<Answer> Discover(const std::string& hash_hexa, int64_t size, PeerDownloadResult& result);
  bool FetchFromPeer(const Answer& peer, const PeerDownloadRequest& request);
  // The most bytes a peer's answer may carry (see the header); -1: no
  // bound.
  int64_t TransferBound(int64_t expected_size, int64_t announced_size) const;
  bool Banned(const std::string& address);
  void Ban(const std::string& address);
  void Log(const std::string& line) const;
  std::string Key() const;
  void Verbose(const std::string& line) const;

  const PeerCacheProcessOptions options_;
  // The key of every HMAC; a lock of its own, as direct_paths_mutex_.
  mutable std::mutex key_mutex_;
  std::string key_;
  const std::string uuid_bytes_;  // of this process (see uuid above)
  const std::string uuid_hexa_;
  PeerCacheStore store_;
  mutable std::mutex mutex_;
  std::unique_ptr<Network> network_;
  std::string last_peer_;
  std::map<std::string, int64_t> banned_until_;
  // Paths served for local lookups -> digest. A lock of its own: the
  // server's handlers take it, and stopping the server under mutex_ waits
  // for them.
  std::mutex direct_paths_mutex_;
  std::map<std::string, std::string> direct_paths_;
  PeerDownloadResult last_result_;
};

}  // namespace kavo
