/*
 * Shares files by digest between the machines of a network: a responder thread answers UDP
 * requests, an HTTP server streams the files, and Download looks near by before it goes to the
 * origin. Download tries the destination, the store, then the peers that Discover finds and
 * FetchFromPeer reads from; the other end of that exchange is AnswerDatagram and Serve. mutex_
 * guards the network, the bans, the last peer and the last result. It is held while the threads
 * are being stopped, so code running on the responder or server threads must not take it.
 */
#include "platform/peer_cache/peer_cache_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/file_io.h"
#include "platform/hash_algo.h"
#include "platform/http_server.h"
#include "platform/memory_give_back.h"
#include "platform/monotonic_clock.h"
#include "platform/network_interfaces.h"
#include "platform/openssl.h"

namespace kavo {

namespace {

namespace fs = std::filesystem;

// Lower bound for the transfer timeout in FetchFromPeer, however short the configured HTTP timeout
// is.
constexpr int64_t kPeerStallLimitMs = 30000;

// Wall clock, not monotonic: these seconds travel in datagrams and bearer tokens and are compared
// with the clock of another machine, so peers need roughly matching clocks.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Turns each pair of hex digits into one byte, so "0aff" gives 0x0a 0xff; a trailing odd digit is
// ignored. std::stoi throws on a pair that does not start as a number, so callers check the
// digest's form first, as Download does before Discover.
std::string HexToDigestBytes(const std::string& hexa) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hexa.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hexa.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Takes a dotted IPv4 address only: inet_pton resolves no host names, and anything else throws.
sockaddr_in SocketAddress(const std::string& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    throw EPeerCacheError("Peer cache: \"" + address + "\" is not an IPv4 address");
  return sa;
}

std::string AddressText(const sockaddr_in& sa) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return text;
}

// A non-blocking UDP socket bound to `address`; port 0 lets the system pick a free one. Since it
// never blocks, a recvfrom after poll returns at once even if the datagram is gone. SO_BROADCAST
// is needed for Discover, whose sendto to a broadcast address would otherwise be refused. When
// bind fails, the UniqueFd closes the socket as the exception leaves.
UniqueFd UdpSocket(const std::string& address, uint16_t port, bool reuse) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) throw EPeerCacheError("Peer cache: cannot open a UDP socket: " + ErrnoText(errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // Every instance of the network listens to the broadcast address; on one
  // machine (tests, several base folders) they share it.
  if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in sa = SocketAddress(address, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    throw EPeerCacheError("Peer cache: cannot listen on UDP " + address + ":" + std::to_string(port) + ": " +
                          ErrnoText(errno));
  return fd;
}

// True for the whole 127 block, not just its usual address: in host order the top byte is
// compared, as in 0x7F000001 >> 24 == 127. Text that is no IPv4 address gives false.
bool IsLoopback(const std::string& address) {
  in_addr probe{};
  return ::inet_pton(AF_INET, address.c_str(), &probe) == 1 && (ntohl(probe.s_addr) >> 24) == 127;
}

// The IPv4 address and broadcast address of the interface `name` (an
// interface name or one of its addresses; empty: the default route's).
std::pair<std::string, std::string> ResolveInterface(const std::string& name) {
  std::string wanted = name;
  // The target lies in a range reserved for documentation; it serves to learn which local address
  // the default route would use.
  if (wanted.empty()) wanted = LocalAddressToReach("192.0.2.1");
  if (wanted.empty()) throw EPeerCacheError("Peer cache: no default route to find the network interface by");
  in_addr probe{};
  if (::inet_pton(AF_INET, wanted.c_str(), &probe) == 1) {
    // Loopback is settled before the interface list is read, so any address of the block is
    // accepted, and it gets the block's own broadcast address instead of needing one from the
    // interface.
    if (IsLoopback(wanted)) return {wanted, "127.255.255.255"};
    for (const InterfaceAddress& a : ReadInterfaceAddresses())
      if (a.family == AF_INET && a.ip == wanted) {
        if (a.broadcast.empty()) throw EPeerCacheError("Peer cache: the interface of " + wanted + " has no broadcast address");
        return {a.ip, a.broadcast};
      }
    throw EPeerCacheError("Peer cache: " + wanted + " is not an address of this machine");
  }
  const unsigned index = ::if_nametoindex(wanted.c_str());
  if (index == 0) throw EPeerCacheError("Peer cache: no network interface \"" + wanted + "\"");
  // An interface can have several IPv4 addresses; the first one listed is taken. Naming an address
  // instead of the interface selects another one.
  for (const InterfaceAddress& a : ReadInterfaceAddresses())
    if (a.family == AF_INET && a.ifindex == static_cast<int>(index)) {
      if (IsLoopback(a.ip)) return {a.ip, "127.255.255.255"};
      if (a.broadcast.empty()) throw EPeerCacheError("Peer cache: the interface \"" + wanted + "\" has no broadcast address");
      return {a.ip, a.broadcast};
    }
  throw EPeerCacheError("Peer cache: the network interface \"" + wanted + "\" has no IPv4 address");
}

struct SelfSigned {
  EvpPkeyPtr key;
  X509Ptr certificate;
};

// Makes a fresh P-256 key and a certificate for it with the address as common name. Peers do not
// verify this certificate; FetchFromPeer relies on the keyed answer and the file's digest instead.
SelfSigned MakeSelfSigned(const std::string& address) {
  SelfSigned out;
  out.key.reset(EVP_EC_gen("P-256"));
  if (!out.key) throw EPeerCacheError("Peer cache: cannot make a key: " + OpenSslErrorText());
  out.certificate.reset(X509_new());
  X509* x = out.certificate.get();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x, 2);
  const std::string serial = CryptoRandom(8);
  // Eight random bytes as a number, shifted right by one so that the top bit is clear and the
  // serial fits in 63 bits.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), *reinterpret_cast<const uint64_t*>(serial.data()) >> 1);
  // Valid from an hour ago, which leaves room for a reader whose clock runs a little behind, until
  // 3650 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 86400);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(address.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, subject);
  // Signing comes last because the signature covers the fields set above; a change after it would
  // make the certificate invalid.
  if (X509_sign(x, out.key.get(), DigestOf(HashAlgo::kSha256)) == 0)
    throw EPeerCacheError("Peer cache: cannot sign the server certificate: " + OpenSslErrorText());
  return out;
}

// A peer's answer body into a temporary of the cache, digested as it
// arrives; cut at `max_size` (-1: none) so that a peer cannot fill the
// disk with bytes whose digest is only checked at the end.
class DigestingFileSink : public HttpBodySink {
 public:
  DigestingFileSink(const PeerCacheTemporary& file, const std::string& like_hexa, int64_t max_size)
      : file_(file), max_size_(max_size), hasher_(PeerHashAlgoOf(like_hexa)) {}
  bool Begin(const HttpResponse& head) override { return head.status == 200; }
  void Write(std::string_view data) override {
    written_ += static_cast<int64_t>(data.size());
    // The size is checked before the chunk is written, so the file never grows past the limit:
    // with a limit of 100, chunks of 60 and 50 leave 60 bytes on disk and throw. The total is
    // counted from the bytes received, not from a length the peer declares.
    if (max_size_ >= 0 && written_ > max_size_) throw EHttpError("Peer cache: the peer sends more than the file");
    hasher_.Update(data);
    if (!WriteAll(file_.fd(), data)) throw EInOutError("Cannot write \"" + file_.path() + "\": " + ErrnoText(errno));
  }
  std::string Finish() { return hasher_.FinalHex(); }

 private:
  const PeerCacheTemporary& file_;
  int64_t max_size_;
  int64_t written_ = 0;
  Hasher hasher_;
};

// Copies `from` to `to` through "<to>.part" and a rename.
void CopyThroughPart(const std::string& from, const std::string& to) {
  const std::string part = to + ".part";
  std::error_code error;
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, error);
  if (!error) fs::rename(part, to, error);
  if (error) {
    fs::remove(part, error);
    throw EFCreateError("Cannot copy \"" + from + "\" to \"" + to + "\": " + error.message());
  }
}

}  // namespace

const char* PeerStepName(PeerStep step) {
  switch (step) {
    case PeerStep::kAlreadExisting:
      return "wgsAlreadExisting";
    case PeerStep::kFromCache:
      return "wgsFromCache";
    case PeerStep::kAlternateFromCache:
      return "wgsAlternateFromCache";
    case PeerStep::kAlternateLastPeer:
      return "wgsAlternateLastPeer";
    case PeerStep::kAlternateBroadcast:
      return "wgsAlternateBroadcast";
    case PeerStep::kAlternateGet:
      return "wgsAlternateGet";
    case PeerStep::kAlternateGetNext:
      return "wgsAlternateGetNext";
    case PeerStep::kAlternateSuccess:
      return "wgsAlternateSuccess";
    case PeerStep::kAlternateFailed:
      return "wgsAlternateFailed";
    case PeerStep::kAlternateCopiedInCache:
      return "wgsAlternateCopiedInCache";
    case PeerStep::kAlternateFailedCopyInCache:
      return "wgsAlternateFailedCopyInCache";
    case PeerStep::kGet:
      return "wgsGet";
  }
  return "";
}

bool PeerDownloadResult::Has(PeerStep step) const {
  for (const PeerStep s : steps)
    if (s == step) return true;
  return false;
}

// The order of the tests matters, since one download records several steps. A success from a peer
// leaves kAlternateSuccess and gives "Peercache"; with kAlternateFromCache as well, which
// RecordLocalHit adds, it is "LocalPeercache". A download that had to go to the origin gives
// "Default", even after failed peers.
std::string PeerDownloadResult::SourceType() const {
  if (Has(PeerStep::kAlternateSuccess)) return Has(PeerStep::kAlternateFromCache) ? "LocalPeercache" : "Peercache";
  if (Has(PeerStep::kFromCache)) return "Localcache";
  if (Has(PeerStep::kAlreadExisting)) return "AlreadyExisting";
  return "Default";
}

// Names in the order of the enum values, each once, not in the order the steps happened: two peers
// that both failed add kAlternateFailed twice to `steps` but one name here.
std::vector<std::string> PeerDownloadResult::StepNames() const {
  std::vector<PeerStep> taken = steps;
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  std::vector<std::string> names;
  for (const PeerStep s : taken) names.emplace_back(PeerStepName(s));
  return names;
}

// What exists only while the peer cache runs. Members are destroyed in reverse order, so the
// server goes before the certificate and key it was given as raw pointers; keep it declared last.
// The responder must be joined before destruction, because destroying a joinable std::thread ends
// the process.
struct PeerCacheProcess::Network {
  std::string address;
  std::string broadcast;
  UniqueFd unicast;
  UniqueFd broadcast_socket;
  UniqueFd stop;  // an eventfd
  std::thread responder;
  std::optional<SelfSigned> tls;
  // Told what the server frees; outlives it.
  std::unique_ptr<MemoryGiveBack> give_back;
  std::unique_ptr<HttpServer> server;
};

// The initializers read options_, since the parameter has been moved from. The 16 random bytes
// name this instance in its datagrams and bearer tokens for as long as the object lives, also
// across a restart of the network.
PeerCacheProcess::PeerCacheProcess(PeerCacheProcessOptions options)
    : options_(std::move(options)),
      key_(DerivePeerCacheKey(options_.secret)),
      uuid_bytes_(CryptoRandom(16)),
      uuid_hexa_(HexLower(uuid_bytes_)),
      store_(options_.store) {}

PeerCacheProcess::~PeerCacheProcess() { Stop(); }

// Has its own mutex because the responder and server threads call it: with mutex_, a Stop that
// holds it and waits for those threads would deadlock.
std::string PeerCacheProcess::Key() const {
  std::lock_guard lock(key_mutex_);
  return key_;
}

// Refused while the network runs, so Stop must come first. The lock order is mutex_, then
// key_mutex_; code that holds key_mutex_ must not go on to take mutex_.
void PeerCacheProcess::SetSecret(const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (network_) throw EPeerCacheError("Peer cache: the secret of a running peer cache cannot change");
  std::lock_guard key_lock(key_mutex_);
  key_ = DerivePeerCacheKey(secret);
}

void PeerCacheProcess::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

void PeerCacheProcess::Verbose(const std::string& line) const {
  if (options_.verbose_log) Log(line);
}

// Safe to call again: with an unchanged address it does nothing, with a new one it stops the old
// network and starts on the new. If StartOn throws after that, nothing is left running and the
// next call starts from scratch. Download calls it before each search for peers.
void PeerCacheProcess::Start() {
  const auto [address, broadcast] = ResolveInterface(options_.interface_name);
  std::lock_guard lock(mutex_);
  if (network_ && network_->address == address) return;
  const bool first = network_ == nullptr;
  StopNetwork();
  StartOn(address, broadcast);
  // What earlier runs left: files past the limits as they stand now, the
  // temporaries of writers that died.
  if (first) store_.Evict(::time(nullptr));
}

// Builds the whole network in a local object and hands it to network_ at the very end, so a
// failure on the way leaves network_ empty. The caller holds mutex_ and has stopped any earlier
// network, which would still occupy the port.
void PeerCacheProcess::StartOn(const std::string& address, const std::string& broadcast) {
  auto network = std::make_unique<Network>();
  network->address = address;
  network->broadcast = broadcast;
  // Not shared, unlike the broadcast socket: a second instance on the same address and port fails
  // here, so each unicast request has one receiver.
  network->unicast = UdpSocket(address, options_.port, false);
  network->broadcast_socket = UdpSocket(broadcast, options_.port, true);
  network->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without it the responder could never be told to stop.
  if (network->stop.get() < 0)
    throw EPeerCacheError("Peer cache: cannot make an event descriptor: " + ErrnoText(errno));
  if (!options_.no_server) {
    HttpServerOptions server;
    server.address = address;
    server.port = options_.port;
    // Keeps at least one thread and at most 256: a configured 0 becomes 1, and 1000 becomes 256.
    server.thread_count = std::clamp(options_.limit_client_count, 1, 256);
    // Peers only ask (GET): a body is never needed.
    server.max_body_size = 64 * 1024;
    server.max_bodies_in_flight = uint64_t{1} << 20;
    // Any machine of the network can connect: a peer fetches a file or
    // two at a time, so one address gets few connections, and all
    // together stay well below what the run needs for its own files and
    // sockets.
    server.max_connections = 512;
    server.max_connections_per_address = 16;
    // A quarter of them stays for peers that showed a valid token: clients
    // that hold connections open without asking anything (one byte of a
    // request, of a handshake) cannot take them.
    server.trusted_connections = 128;
    // Zero or less sets no limit. The shift turns MiB into bytes: 10 becomes 10,485,760. The cast
    // comes first so that the shift is done in 64 bits and a large setting does not overflow int.
    if (options_.limit_mb_per_sec > 0)
      server.max_send_bytes_per_second = static_cast<uint64_t>(options_.limit_mb_per_sec) << 20;
    // What a flood of connections held goes back to the system once it
    // ends.
    try {
      network->give_back = std::make_unique<MemoryGiveBack>();
    } catch (const std::system_error& e) {
      throw EPeerCacheError(std::string("Peer cache: cannot start a thread: ") + e.what());
    }
    // Captures a plain pointer, which stays valid because give_back belongs to the same Network
    // and is destroyed after the server.
    server.on_freed = [give_back = network->give_back.get()](uint64_t bytes) { give_back->Freed(bytes); };
    if (options_.self_signed_https) {
      network->tls = MakeSelfSigned(address);
      server.certificate = network->tls->certificate.get();
      server.private_key = network->tls->key.get();
    }
    try {
      // Requests can arrive from here on, before network_ is set, so Serve must not depend on
      // network_.
      network->server = StartHttpServer(server, [this](const HttpServerRequest& request, HttpServerResponse& response) {
        Serve(request, response);
      });
    } catch (const EHttpServerError& e) {
      throw EPeerCacheError("Peer cache: " + e.Message());
    }
  }
  // The object stays where it is when the unique_ptr moves into network_ below, so the thread may
  // keep this pointer; StopNetwork joins the thread before it frees the object.
  Network* raw = network.get();
  try {
    network->responder = std::thread([this, raw] {
      try {
        Respond(*raw);
      } catch (const std::exception& e) {
        // An error leaving the thread would end the process without a word.
        Log(std::string("Peer cache: the responder stopped: ") + e.what());
      }
    });
  } catch (const std::system_error& e) {
    throw EPeerCacheError(std::string("Peer cache: cannot start a thread: ") + e.what());
  }
  network_ = std::move(network);
  Log("Peer cache started on " + address + ":" + std::to_string(options_.port));
}

// The caller holds mutex_. The order is fixed: wake and join the responder, stop the server, then
// free the Network, because both still use its sockets and members until they have ended. Without
// a network it does nothing, so Stop can be called twice.
void PeerCacheProcess::StopNetwork() {
  if (!network_) return;
  const uint64_t one = 1;
  if (::write(network_->stop.get(), &one, sizeof one) < 0) {
    // The responder also wakes every second and finds the flag below.
  }
  if (network_->responder.joinable()) network_->responder.join();
  if (network_->server) network_->server->Stop();
  network_.reset();
}

void PeerCacheProcess::Stop() {
  std::lock_guard lock(mutex_);
  StopNetwork();
}

bool PeerCacheProcess::Running() const {
  std::lock_guard lock(mutex_);
  return network_ != nullptr;
}

// "address:port" while the network runs, otherwise empty; LocalLookup uses the empty text as its
// sign that nothing is running.
std::string PeerCacheProcess::InterfaceText() const {
  std::lock_guard lock(mutex_);
  return network_ ? network_->address + ":" + std::to_string(options_.port) : std::string();
}

// Answers the requests for files the store holds; everything else is
// dropped without a word, so a scan learns nothing.
void PeerCacheProcess::Respond(Network& network) {
  PeerDatagramFilter filter(uuid_bytes_);
  pollfd fds[3] = {{network.unicast.get(), POLLIN, 0},
                   {network.broadcast_socket.get(), POLLIN, 0},
                   {network.stop.get(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 3, 1000);
    if (ready < 0 && errno != EINTR) {
      Log("Peer cache: the responder stopped: " + ErrnoText(errno));
      return;
    }
    // Looked at before the sockets, so a steady stream of datagrams cannot hold up a stop.
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      // Takes one datagram from each socket per round. Whatever is still queued makes the next
      // poll return at once, so nothing waits for the timeout and neither socket starves the
      // other.
      if ((fds[i].revents & POLLIN) == 0) continue;
      try {
        AnswerDatagram(fds[i].fd, network, filter);
      } catch (const std::exception& e) {
        // One datagram that could not be answered; the next may be.
        Log(std::string("Peer cache: a request could not be answered: ") + e.what());
      }
    }
  }
}

// Reads one datagram from `fd` and answers it when it asks for a file the
// store holds.
void PeerCacheProcess::AnswerDatagram(int fd, Network& network, PeerDatagramFilter& filter) {
  char buffer[512];
  sockaddr_in from{};
  socklen_t from_size = sizeof from;
  const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
  if (n <= 0) return;
  const auto request = ParsePeerDatagram(Key(), std::string_view(buffer, static_cast<size_t>(n)));
  // The checks run from left to right: the filter sees only datagrams that parsed with our key and
  // are requests, so others do not reach its state.
  if (!request || request->kind != PeerDatagramKind::kRequest || !filter.Accept(*request, NowSeconds())) {
    Verbose("Dropped a datagram of " + std::to_string(n) + " bytes from " + AddressText(from));
    return;
  }
  const std::string hash = HexLower(request->digest);
  const std::string path = store_.Find(hash);
  Verbose("Request for " + hash + " from " + AddressText(from) + (path.empty() ? ": not held" : ": held"));
  // Without a server the request is still logged, but an answer would send the peer to a port
  // where nothing serves the file.
  if (path.empty() || options_.no_server) return;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return;
  // A negative size means the asker does not know it. Otherwise the sizes must agree: an asker
  // expecting 100 bytes gets no answer from a holder of 120.
  if (request->size >= 0 && request->size != status.st_size) return;
  // Starting from a copy of the request carries over its nonce, digest and algorithm, which
  // Discover compares with what it sent; an answer lacking any of them would be dropped there.
  PeerDatagram answer = *request;
  answer.kind = PeerDatagramKind::kAnswer;
  answer.sender_uuid = uuid_bytes_;
  answer.size = status.st_size;
  answer.time = NowSeconds();
  answer.https = options_.self_signed_https;
  answer.port = options_.port;
  // Sent from the unicast socket even when the request came in by broadcast: that socket is bound
  // to the interface's address, and Discover takes the datagram's source address as the host to
  // fetch from.
  const std::string bytes = EncodePeerDatagram(Key(), answer);
  ::sendto(network.unicast.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&from),
           sizeof from);
}

// Runs on the server's threads. The digest comes either from a /peercache/ path, as FetchFromPeer
// builds it, or from the paths LocalLookup registered. The token is checked against that digest
// before the store is searched, so a caller without a valid one gets 403 whether the file is held
// or not; 404 is for authorized callers.
void PeerCacheProcess::Serve(const HttpServerRequest& request, HttpServerResponse& response) {
  if (request.method != "GET") return response.SetText(405, "Method not allowed");
  std::string digest;
  constexpr std::string_view kPrefix = "/peercache/";
  if (request.path.rfind(kPrefix, 0) == 0) {
    digest = request.path.substr(kPrefix.size());
  } else {
    std::lock_guard lock(direct_paths_mutex_);
    const auto it = direct_paths_.find(request.path);
    if (it != direct_paths_.end()) digest = it->second;
  }
  const std::string authorization = request.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  const bool authorized = IsPeerCacheDigestHexa(digest) && authorization.rfind(kBearer, 0) == 0 &&
                          CheckPeerBearerToken(Key(), std::string_view(authorization).substr(kBearer.size()), digest,
                                               NowSeconds());
  Verbose("GET " + request.path + " from " + request.remote_address + (authorized ? "" : ": refused"));
  if (!authorized) return response.SetText(403, "Forbidden");
  // A peer that knows the secret: its connection keeps a seat a flood
  // cannot take.
  response.trusted_client = true;
  const std::string path = store_.Find(digest);
  if (path.empty()) return response.SetText(404, "Not found");
  try {
    // Streamed: a large file never sits in memory whole. The open file
    // stays readable when eviction removes it meanwhile. The server paces
    // it with the others (max_send_bytes_per_second).
    response.SetFile(path, "application/octet-stream");
  } catch (const EFOpenError&) {
    return response.SetText(404, "Not found");
  }
}

// An expired entry stays in the map but no longer counts. Locks mutex_ itself, so it must not be
// called with that lock held.
bool PeerCacheProcess::Banned(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto it = banned_until_.find(address);
  return it != banned_until_.end() && it->second > NowSeconds();
}

void PeerCacheProcess::Ban(const std::string& address) {
  if (options_.no_ban_ip) return;
  Log("Peer " + address + " banned for " + std::to_string(options_.reject_instable_peers_min) + " minutes");
  std::lock_guard lock(mutex_);
  // Minutes to seconds, counted in 64 bits: 5 minutes end the ban 300 seconds from now, and 0
  // gives a ban that is over at once. A further ban replaces the old end time.
  banned_until_[address] = NowSeconds() + int64_t{options_.reject_instable_peers_min} * 60;
}

// Asks for the digest by UDP and collects the usable answers in order of arrival; empty when the
// network is not running. The digest must be well formed, since its algorithm is dereferenced
// unchecked. The steps taken are added to `result`.
std::vector<PeerCacheProcess::Answer> PeerCacheProcess::Discover(const std::string& hash_hexa, int64_t size,
                                                               PeerDownloadResult& result) {
  std::string address, broadcast, last_peer;
  {
    // Copies what is needed and lets go of the lock: the waiting below must not block other
    // callers, and Banned takes the same mutex.
    std::lock_guard lock(mutex_);
    if (!network_) return {};
    address = network_->address;
    broadcast = network_->broadcast;
    last_peer = last_peer_;
  }
  // A socket of its own on a free port, so the answers come back here and not to the responder's
  // socket.
  const UniqueFd socket = UdpSocket(address, 0, false);
  PeerDatagram request;
  request.kind = PeerDatagramKind::kRequest;
  request.sender_uuid = uuid_bytes_;
  request.algo = *PeerDigestAlgoOf(hash_hexa);
  request.digest = HexToDigestBytes(hash_hexa);
  request.size = size;
  request.nonce = 0;
  const std::string nonce = CryptoRandom(8);
  // Joins eight random bytes, first byte highest: 0x01, 0x02 build up 0x0102. The cast to unsigned
  // char keeps a byte such as 0xFF from being sign-extended and setting all the higher bits.
  for (const char c : nonce) request.nonce = (request.nonce << 8) | static_cast<unsigned char>(c);
  PeerDatagramFilter filter(uuid_bytes_);
  std::vector<Answer> answers;
  // Sends the request to one address and gathers answers until enough have come or the time is up.
  // Both rounds use the same nonce and socket, so a late answer to the first still matches in the
  // second.
  auto ask = [&](const std::string& to) {
    request.time = NowSeconds();
    const std::string bytes = EncodePeerDatagram(Key(), request);
    const sockaddr_in sa = SocketAddress(to, options_.port);
    ::sendto(socket.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    // Measured on the monotonic clock, so setting the system time neither cuts the wait short nor
    // stretches it. Dropped datagrams do not extend it either, as the remaining time is worked out
    // anew on each turn.
    const int64_t deadline = MonotonicMs() + std::max(options_.broadcast_timeout_ms, 1);
    const size_t wanted = options_.use_first_response ? 1 : static_cast<size_t>(std::max(options_.broadcast_max_responses, 1));
    while (answers.size() < wanted) {
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) break;
      pollfd fd = {socket.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[512];
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t n = ::recvfrom(socket.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n <= 0) continue;
      const auto answer = ParsePeerDatagram(Key(), std::string_view(buffer, static_cast<size_t>(n)));
      // An answer counts only if it repeats this request's nonce, digest and algorithm and, where
      // the size is known, the same size. A stray or late answer to another request fails here.
      if (!answer || answer->kind != PeerDatagramKind::kAnswer || answer->nonce != request.nonce ||
          answer->digest != request.digest || answer->algo != request.algo || (size >= 0 && answer->size != size) ||
          !filter.Accept(*answer, NowSeconds())) {
        Verbose("Dropped an answer from " + AddressText(from));
        continue;
      }
      const std::string peer = AddressText(from);
      if (Banned(peer)) continue;
      if (size < 0 && store_.TempCapBytes() >= 0 && answer->size > store_.TempCapBytes()) {
        // Nothing known of the file says it may be that large: the peer is
        // not to blame, the file just cannot come this way.
        Verbose("Answer for " + hash_hexa + " from " + peer + ": " + std::to_string(answer->size) +
                " bytes, more than the cache holds");
        continue;
      }
      Verbose("Answer for " + hash_hexa + " from " + peer + ":" + std::to_string(answer->port));
      answers.push_back({peer, answer->port, answer->https, answer->size});
    }
  };
  if (options_.try_last_peer && !last_peer.empty()) {
    result.steps.push_back(PeerStep::kAlternateLastPeer);
    ask(last_peer);
  }
  // The broadcast is sent only if the last peer gave no usable answer, so a search can take up to
  // two timeouts: with 100 ms configured, about 200 ms.
  if (answers.empty()) {
    result.steps.push_back(PeerStep::kAlternateBroadcast);
    ask(broadcast);
  }
  return answers;
}

// Fetches the file from one peer, verifies it and puts it at the destination, then offers it to
// the store. False means that the caller should go on to the next source; the destination is
// written only after the digest has matched.
bool PeerCacheProcess::FetchFromPeer(const Answer& peer, const PeerDownloadRequest& request) {
  const std::string& hash = request.hash_hexa;
  std::string folder = store_.options().temp_path;
  // Without a temporary folder of the store, the download goes beside the destination. Such a file
  // is not adopted by the store below; the temporary is dropped once it has been copied.
  if (folder.empty()) folder = fs::path(request.dest_file).parent_path().string();
  std::error_code error;
  fs::create_directories(folder, error);
  const std::string url = std::string(peer.https ? "https" : "http") + "://" + peer.address + ":" +
                          std::to_string(peer.port) + "/peercache/" + hash;
  try {
    // Locked while it is written, removed when the transfer fails; a run
    // killed meanwhile leaves it to the next run's trimming.
    PeerCacheTemporary temporary(folder, hash);
    HttpTransportOptions transport;
    // The peer proves itself by the HMAC of its answer, and the bytes by
    // their digest: its certificate is one it made itself.
    transport.tls.verify_peer = false;
    // HttpTimeoutMS is for reaching the peer: one that answered a moment
    // ago and does not accept at once is gone. Once connected, a busy
    // peer shares its bandwidth limit among its clients, so the stall
    // limit is wider.
    transport.connect_timeout_ms = options_.http_timeout_ms;
    // The larger of the two: a configured 500 ms becomes 30000, while 60000 stays as it is.
    transport.timeout_ms = std::max<int64_t>(options_.http_timeout_ms, kPeerStallLimitMs);
    transport.max_receive_bytes_per_second = request.max_bytes_per_second;
    HttpTransport client(transport);
    DigestingFileSink sink(temporary, hash, TransferBound(request.expected_size, peer.size));
    HttpRequest get;
    get.url = url;
    get.headers.emplace_back("Authorization",
                             "Bearer " + MakePeerBearerToken(Key(), hash, NowSeconds() + kPeerBearerLifetimeSeconds,
                                                              uuid_hexa_));
    get.sink = &sink;
    get.on_progress = request.on_progress;
    get.keep_alive = false;
    const HttpResponse response = client.Send(get);
    const std::string digest = sink.Finish();
    // Both tests are needed: the status shows that a file was sent at all, the digest that it is
    // the right one. Up to here the bytes exist only in the temporary.
    if (response.status != 200 || digest != hash) {
      Log("Peer " + url + " answered " + std::to_string(response.status) +
          (response.status == 200 ? " with a file of another digest" : ""));
      return false;
    }
    // The destination first: once the verified file is the cache's (a
    // rename in its folder), trimming may remove it at any moment.
    CopyThroughPart(temporary.path(), request.dest_file);
    // Adopting works only from the store's own folder. Once the store has taken the file, Release
    // stops the temporary from removing it on destruction; if it is not adopted, the destructor
    // cleans it up.
    if (folder == store_.options().temp_path && store_.AdoptVerified(hash, temporary.path())) temporary.Release();
    return true;
  } catch (const Exception& e) {
    Log("Peer " + url + " failed: " + e.Message());
    return false;
  }
}

// Goes from the cheapest source to the dearest: the destination itself, the local store, peers,
// then the origin through fetch_origin. Without a valid digest nothing can be verified or looked
// up, so it goes straight to the origin. Each attempt is recorded in result.steps, from which
// SourceType and StepNames are derived.
PeerDownloadResult PeerCacheProcess::Download(const PeerDownloadRequest& request) {
  PeerDownloadResult result;
  result.source = request.url;
  const std::string& hash = request.hash_hexa;
  const bool with_digest = IsPeerCacheDigestHexa(hash);
  auto finish = [&]() {
    std::lock_guard lock(mutex_);
    last_result_ = result;
    return result;
  };
  if (with_digest) {
    std::error_code error;
    if (fs::is_regular_file(request.dest_file, error) && PeerFileDigestHexa(request.dest_file, hash) == hash) {
      result.steps.push_back(PeerStep::kAlreadExisting);
      result.source = request.dest_file;
      return finish();
    }
    const std::string cached = store_.Find(hash);
    bool copied = false;
    if (!cached.empty()) {
      try {
        CopyThroughPart(cached, request.dest_file);
        copied = true;
      } catch (const EFCreateError&) {
        // Trimmed meanwhile (another download added a file): fetched as if
        // it had never been there.
        if (store_.Find(hash) == cached) throw;
      }
    }
    if (copied) {
      result.steps.push_back(PeerStep::kFromCache);
      result.source = cached;
      return finish();
    }
    // Small files skip the peers, as asking around costs a wait: with a minimum of 1000, a file of
    // 999 bytes goes to the origin and one of 1000 is searched for. An unknown size, negative, is
    // not small.
    const bool small = request.expected_size >= 0 && request.expected_size < options_.broadcast_direct_min_bytes;
    if (!small) {
      try {
        // The interface's address may have changed since the last
        // download: Start follows it.
        Start();
      } catch (const Exception& e) {
        // A network that cannot start does not fail the download: Discover then finds no network,
        // returns no answers, and the origin is used.
        Log("Peer cache network: " + e.Message());
      }
      const std::vector<Answer> answers = Discover(hash, request.expected_size, result);
      const size_t tries = options_.try_all_peers ? static_cast<size_t>(std::max(options_.try_all_peers_count, 1)) : 1;
      for (size_t i = 0; i < answers.size() && i < tries; ++i) {
        result.steps.push_back(i == 0 ? PeerStep::kAlternateGet : PeerStep::kAlternateGetNext);
        if (FetchFromPeer(answers[i], request)) {
          result.steps.push_back(PeerStep::kAlternateSuccess);
          result.source = answers[i].address + ":" + std::to_string(answers[i].port);
          // Does what finish does, but sets last_peer_ under the same lock; calling finish here
          // would lock mutex_ a second time. The next Discover can ask this peer first.
          std::lock_guard lock(mutex_);
          last_peer_ = answers[i].address;
          last_result_ = result;
          return result;
        }
        result.steps.push_back(PeerStep::kAlternateFailed);
        Ban(answers[i].address);
      }
    }
  }
  result.steps.push_back(PeerStep::kGet);
  // An exception from here goes to the caller and leaves last_result_ as it was after the previous
  // download.
  request.fetch_origin();
  if (with_digest) {
    try {
      // The file is already at its destination, so trouble in keeping a copy is recorded and
      // logged but does not fail the download. When Add returns false, no step is recorded.
      if (store_.Add(hash, request.dest_file)) result.steps.push_back(PeerStep::kAlternateCopiedInCache);
    } catch (const Exception& e) {
      result.steps.push_back(PeerStep::kAlternateFailedCopyInCache);
      Log("Cannot keep " + hash + " in the peer cache: " + e.Message());
    }
  }
  return finish();
}

PeerDownloadResult PeerCacheProcess::LastResult() const {
  std::lock_guard lock(mutex_);
  return last_result_;
}

// For a file served from this machine's own cache without going through Download. The two steps
// together make SourceType say "LocalPeercache".
PeerDownloadResult PeerCacheProcess::RecordLocalHit(const std::string& source) {
  PeerDownloadResult result;
  result.steps = {PeerStep::kAlternateFromCache, PeerStep::kAlternateSuccess};
  result.source = source;
  std::lock_guard lock(mutex_);
  last_result_ = result;
  return result;
}

// The most bytes to accept from a peer; -1 means no limit. A known size wins. Otherwise it is the
// smaller of the announced size and the store's cap: with a cap of 1000, an announced 300 gives
// 300 and 5000 gives 1000. Where one of those two is unknown, the other decides.
int64_t PeerCacheProcess::TransferBound(int64_t expected_size, int64_t announced_size) const {
  if (expected_size >= 0) return expected_size;
  const int64_t cap = store_.TempCapBytes();
  if (announced_size < 0) return cap;
  return cap < 0 ? announced_size : std::min(announced_size, cap);
}

std::optional<std::pair<std::string, std::string>> PeerCacheProcess::LocalLookup(const std::string& url,
                                                                                const std::string& hash_hexa) {
  if (!options_.http_direct || options_.no_server || store_.Find(hash_hexa).empty()) return std::nullopt;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string scheme = url.substr(0, scheme_end);
  const std::string rest = url.substr(scheme_end + 3);
  const std::string path = "/" + scheme + "/" + rest;
  const std::string interface_text = InterfaceText();
  if (interface_text.empty()) return std::nullopt;
  {
    std::lock_guard lock(direct_paths_mutex_);
    // Serve looks this path up to find the digest, so it is registered before the URL is handed
    // out. A later call for the same URL with another digest replaces the entry.
    direct_paths_[path] = hash_hexa;
  }
  const std::string own = options_.self_signed_https ? "https" : "http";
  return std::make_pair(own + "://" + interface_text + path,
                        "Authorization: Bearer " +
                            MakePeerBearerToken(Key(), hash_hexa, NowSeconds() + kPeerBearerLifetimeSeconds,
                                                uuid_hexa_));
}

}  // namespace kavo
