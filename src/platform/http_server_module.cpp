// The HTTP server module kavo-http-server.so: the server of
// platform/http_server.h over Boost.Beast and Boost.Asio (OpenSSL for TLS),
// loaded on first use. Linked into kavo-get, a server library and OpenSSL's
// TLS set-up made every start of the tool slower (bench/startup). The module
// uses nothing of the tool but the declarations of platform/http_server.h
// and its request reader (platform/http_request_reader.h, header-only), and
// no exception leaves it: errors come back as text.
//
// Each worker thread runs an event loop of its own; accepted connections
// are dealt to the loops in turn, and each connection is one coroutine on
// its loop. An idle or half-sent connection therefore costs a socket and a
// few kilobytes, never a thread: a handful of clients that keep their
// connections open cannot hold up the others.
#include "platform/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/http_request_reader.h"

namespace kavo {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Everything runs on the loops of io_contexts: naming their executor, not
// the type-erased any_io_executor, spares each operation and each resumed
// coroutine the copies and indirect calls of the erasure.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Clock = std::chrono::steady_clock;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Executor>;
template <class T = void>
using Task = net::awaitable<T, Executor>;
constexpr net::use_awaitable_t<Executor> kAwait;

// Beast's table of header names is a static made on first use, which would
// be a worker's first request: a fork then could leave the child its
// initialisation guard taken. Made as the module is opened, which fork()
// waits for.
[[maybe_unused]] const bool kFieldTableMadeAtLoad = (http::string_to_field("Host"), true);

// Pieces a streamed body is asked for and written in.
constexpr size_t kStreamPiece = size_t{256} << 10;
// What a paced body writes at a time: the connections ready to send take
// turns of about this much.
constexpr size_t kPacedPiece = size_t{64} << 10;
// Bytes read at a time while a connection waits for its next request.
constexpr size_t kFirstRead = 4096;
// About what a plain connection holds besides its buffers (its coroutines'
// frames, the socket's state): 10,000 closed connections left some 100 MB
// to give back. A TLS one holds its session's state and record buffers
// besides.
constexpr uint64_t kConnectionHolds = 8192;
constexpr uint64_t kTlsConnectionHolds = 40960;
// What waits unsent in a connection's socket: past it the socket takes no
// more until the client has read some. Without it the kernel lets the
// buffer grow to some 4 MB, which a client that reads nothing holds, and
// which a send rate would count as sent while it only waits there.
constexpr int kMostUnsent = 128 * 1024;

// Runs `action` when it leaves its scope, an exception's way included.
template <class Action>
class OnExit {
 public:
  explicit OnExit(Action action) : action_(std::move(action)) {}
  ~OnExit() { action_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  Action action_;
};

std::string_view View(beast::string_view text) { return std::string_view(text.data(), text.size()); }

std::string_view View(const beast::flat_buffer& buffer) {
  return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
}

std::chrono::milliseconds Milliseconds(int64_t value) { return std::chrono::milliseconds(std::max<int64_t>(1, value)); }

// What the caps and the body budget close to make room: a connection, from
// its own loop. `why` (a text that lives for ever) is what the connection's
// debug line says of its end.
class Evictable {
 public:
  virtual ~Evictable() = default;
  virtual void Evict(const char* why) = 0;
};

constexpr const char* kMadeRoom = "closed to make room for a new connection";
constexpr const char* kBodyCut = "its body was cut for one arriving faster";

// A connection: its stream and the deadline by which what it waits for
// must have come (or gone), past which it is closed. The deadline moves on
// with every step while one timer watches it, set again only when it fires
// before the deadline or the deadline moves earlier: a timer armed and
// cancelled around every read and write (as beast::tcp_stream does) cost
// more than the rest of a small request, two timer-queue changes and two
// cancelled waits to run each time.
template <class Stream>
class Connection : public Evictable, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  explicit Connection(Socket socket, Args&... args)
      : stream(std::move(socket), args...), timer_(socket_of().get_executor()) {}

  Stream stream;

  Socket& socket_of() { return beast::get_lowest_layer(stream); }
  bool timed_out() const { return timed_out_; }
  // Why it was closed for another; null when it was not.
  const char* evicted() const { return evicted_; }

  void CutAt(Clock::time_point at) {
    deadline_ = at;
    if (at < armed_) Arm();
  }
  void CutAfter(Clock::duration wait) { CutAt(Clock::now() + wait); }

  // Closed to make room for another (ConnectionCaps, BodyBudget): what the
  // connection waits for ends with an error.
  void Evict(const char* why) override {
    evicted_ = why;
    error_code ignored;
    socket_of().close(ignored);
  }

  // The connection is over: the watch ends and the socket closes.
  void End() {
    ended_ = true;
    timer_.cancel();
    error_code ignored;
    socket_of().close(ignored);
  }

 private:
  void Arm() {
    armed_ = deadline_;
    // A wait under way ends with operation_aborted, and its handler leaves
    // the watch to this one.
    timer_.expires_at(armed_);
    timer_.async_wait([self = this->shared_from_this()](const error_code& error) { self->Fired(error); });
  }

  void Fired(const error_code& error) {
    if (error || ended_) return;
    if (Clock::now() < deadline_) {
      Arm();
      return;
    }
    // What the connection waits for ends with an error.
    timed_out_ = true;
    error_code ignored;
    socket_of().close(ignored);
  }

  Timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool ended_ = false;
  bool timed_out_ = false;
  const char* evicted_ = nullptr;
};

using PlainConnection = Connection<Socket>;
using TlsConnection = Connection<beast::ssl_stream<Socket>>;

// What of `buffers` the socket takes at once: a plain connection's socket
// is tried before the loop is (it takes a small answer whole, and the
// answer is then done without another trip through the loop); a TLS one
// takes nothing here.
template <class Stream, class Buffers>
size_t WriteAtOnce(Stream& stream, const Buffers& buffers) {
  if constexpr (std::is_same_v<Stream, Socket>) {
    error_code error;
    const size_t written = stream.write_some(buffers, error);
    if (error && error != net::error::would_block && error != net::error::try_again)
      throw boost::system::system_error(error);
    return written;
  } else {
    return 0;
  }
}

// Writes `buffers` but their first `written` bytes, waiting in the loop.
template <class Stream, class Buffers>
Task<> WriteRest(Stream& stream, const Buffers& buffers, size_t written) {
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  co_await net::async_write(stream, rest, kAwait);
}

template <class Stream, class Buffers>
Task<> WriteAll(Stream& stream, const Buffers& buffers) {
  const size_t written = WriteAtOnce(stream, buffers);
  if (written < net::buffer_size(buffers)) co_await WriteRest(stream, buffers, written);
}

// Bytes allocated for the bodies of requests being received by all
// connections together. A body's buffer is allocated only while the total
// stays within the server's budget, so that many clients sending large
// bodies at once cannot make the process grow beyond it. A body that needs
// more than is left takes it from bodies arriving slower than it does:
// they are cut, their connections closed. Clients that keep many bodies
// coming slowly (within the pace each must keep) therefore cannot keep the
// budget from one that arrives at once; a body is refused only when the
// bodies slower than it do not hold what it lacks.
class BodyBudget {
 public:
  // `on_freed` (may be empty) is told the bytes of bodies freed.
  BodyBudget(uint64_t limit, std::function<void(uint64_t bytes)> on_freed)
      : limit_(limit), on_freed_(std::move(on_freed)) {}

  // A share of the budget a request holds until it is answered: the bytes
  // its body holds allocated. What the share gives back was freed.
  class Share {
   public:
    // `connection` is closed, from `executor`, when the body is cut; both
    // must outlive the share.
    Share(BodyBudget& budget, const std::weak_ptr<Evictable>& connection, const Executor& executor)
        : budget_(budget), connection_(connection), executor_(executor) {}
    ~Share() {
      if (touched_) Set(0, 0);
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Makes the share `bytes` for a body of which `arrived` bytes came so
    // far; false, the share left as it was, when the budget cannot give
    // that much (or the body was cut).
    bool Set(uint64_t bytes, uint64_t arrived) {
      touched_ = true;
      std::unique_lock lock(budget_.mutex_);
      if (bytes <= held_) {
        const uint64_t freed = held_ - bytes;
        budget_.used_ -= freed;
        held_ = bytes;
        if (held_ == 0 && arriving_) budget_.Unlist(*this);
        lock.unlock();
        budget_.Freed(freed);
        return true;
      }
      if (cut_) return false;
      const Clock::time_point now = Clock::now();
      if (!arriving_ && !received_) {
        began_ = now;
        last_arrival_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        budget_.List(*this);
      }
      Arrived(arrived, now);
      const uint64_t more = bytes - held_;
      uint64_t freed = 0;
      const bool room = budget_.used_ + more <= budget_.limit_ || budget_.MakeRoom(*this, more, now, freed);
      if (room) {
        budget_.used_ += more;
        held_ = bytes;
      }
      lock.unlock();
      budget_.Freed(freed);
      return room;
    }
    // `bytes` of the body arrived so far, at `now`.
    void Arrived(uint64_t bytes, Clock::time_point now) {
      if (bytes <= arrived_.load(std::memory_order_relaxed)) return;
      arrived_.store(bytes, std::memory_order_relaxed);
      last_arrival_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    // The body is whole: from now on it is not cut for another.
    void Received() {
      if (!touched_) return;
      std::lock_guard lock(budget_.mutex_);
      received_ = true;
      if (arriving_) budget_.Unlist(*this);
    }
    // The body went elsewhere but for `freed` bytes: the share ends.
    void Drop(uint64_t freed) {
      if (touched_) {
        std::lock_guard lock(budget_.mutex_);
        budget_.used_ -= held_;
        held_ = 0;
        if (arriving_) budget_.Unlist(*this);
      }
      budget_.Freed(freed);
    }

   private:
    friend class BodyBudget;
    // Bytes a second the body has arrived at; one that began a moment ago
    // has not shown its pace yet and counts as the fastest, and one that
    // has had nothing for as long counts as the slowest. (An average since
    // its start made a body that sent a megabyte at once and then nothing
    // look as fast, for seconds, as one the server itself was still
    // reading, busy with the others: the body that arrived at once was
    // then refused beside stopped ones.)
    double Pace(Clock::time_point now) const {
      const std::chrono::duration<double> elapsed = now - began_;
      if (elapsed < kJudgedAfter) return std::numeric_limits<double>::infinity();
      const Clock::time_point last(Clock::duration(last_arrival_.load(std::memory_order_relaxed)));
      if (now - last >= kJudgedAfter) return 0;
      return static_cast<double>(arrived_.load(std::memory_order_relaxed)) / elapsed.count();
    }

    BodyBudget& budget_;
    const std::weak_ptr<Evictable>& connection_;
    const Executor& executor_;
    // Set by the share's own connection once it asked for memory: until
    // then the share has nothing the budget's lock guards.
    bool touched_ = false;
    // Written by the share's own connection, read by others that look for
    // a body to cut.
    std::atomic<uint64_t> arrived_{0};
    std::atomic<Clock::rep> last_arrival_{0};  // when arrived_ last grew
    // Guarded by the budget's lock.
    uint64_t held_ = 0;
    Clock::time_point began_;
    Share* previous_ = nullptr;
    Share* next_ = nullptr;
    bool arriving_ = false;  // among the bodies being received, which may be cut
    bool received_ = false;
    bool cut_ = false;
  };

 private:
  // A body is judged by its pace only after this: its first bytes come as
  // the network and the loops let them, and a busy machine may take a good
  // part of a second over a body of a few MiB. One that has had nothing
  // for this long has stopped, for the moment at least.
  static constexpr std::chrono::seconds kJudgedAfter{1};

  // Under mutex_.
  void List(Share& share) {
    share.arriving_ = true;
    share.previous_ = nullptr;
    share.next_ = first_arriving_;
    if (first_arriving_) first_arriving_->previous_ = &share;
    first_arriving_ = &share;
  }
  void Unlist(Share& share) {
    (share.previous_ ? share.previous_->next_ : first_arriving_) = share.next_;
    if (share.next_) share.next_->previous_ = share.previous_;
    share.previous_ = share.next_ = nullptr;
    share.arriving_ = false;
  }

  // Under mutex_: cuts bodies arriving far slower than `asker` (a quarter
  // of its pace at most: bodies coming at about one pace, a flood of them
  // say, do not cut each other), slowest first, until `more` bytes fit;
  // false, with none cut, when those do not hold enough. `freed` is told
  // what the cut bodies held; their buffers go a moment later, as their
  // connections end on their own loops.
  bool MakeRoom(Share& asker, uint64_t more, Clock::time_point now, uint64_t& freed) {
    static constexpr double kFaster = 4;
    const uint64_t lacking = used_ + more - limit_;
    const double pace = asker.Pace(now);
    std::vector<std::pair<double, Share*>> slower;
    uint64_t available = 0;
    for (Share* share = first_arriving_; share; share = share->next_) {
      if (share == &asker || share->held_ == 0) continue;
      const double its = share->Pace(now);
      // A body that has not shown its pace yet is not cut.
      if (its < std::numeric_limits<double>::infinity() && pace > 0 && its * kFaster <= pace) {
        slower.emplace_back(its, share);
        available += share->held_;
      }
    }
    if (available < lacking) return false;
    std::sort(slower.begin(), slower.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [its, share] : slower) {
      if (used_ + more <= limit_) break;
      used_ -= share->held_;
      freed += share->held_;
      share->held_ = 0;
      share->cut_ = true;
      Unlist(*share);
      // Its buffers go as its connection ends, on its own loop.
      net::post(share->executor_, [connection = share->connection_] {
        if (const auto alive = connection.lock()) alive->Evict(kBodyCut);
      });
    }
    return true;
  }

  void Freed(uint64_t bytes) const {
    if (bytes > 0 && on_freed_) on_freed_(bytes);
  }

  const uint64_t limit_;
  const std::function<void(uint64_t bytes)> on_freed_;
  std::mutex mutex_;
  uint64_t used_ = 0;
  Share* first_arriving_ = nullptr;  // the shares of bodies being received
};

// Paces the streamed bodies of all connections to one rate: a connection
// that sent some bytes waits until they, and those sent before them, had
// their time at the rate, and writes a bounded piece at a time, so that
// the connections ready to send take turns. Idle time is not saved up, so
// a burst after a pause goes at the rate too. Only what a socket took
// counts, after it took it: a client that reads nothing, whose socket is
// full, holds no share of the rate.
class SendPacer {
 public:
  // 0: no limit.
  explicit SendPacer(uint64_t bytes_per_second) : bytes_per_second_(bytes_per_second) {}

  bool limited() const { return bytes_per_second_ > 0; }

  // `bytes` were sent: when the connection may send more.
  Clock::time_point Sent(size_t bytes) {
    const auto cost = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(bytes_per_second_)));
    std::lock_guard lock(mutex_);
    next_ = std::max(next_, Clock::now()) + cost;
    return next_;
  }

 private:
  const uint64_t bytes_per_second_;
  std::mutex mutex_;
  Clock::time_point next_{};
};

// What the client has taken of an answer so far. Each wait for the socket
// may last the read time-out, from the last byte the socket took, and the
// answer must keep the pace a request's body keeps (HttpBodyPace), counted
// over the time spent waiting for the socket only (a wait for the send
// rate is the server's, not the client's): a slow reader is served to the
// end, one that takes nothing or a byte now and then is cut.
class AnswerProgress {
 public:
  explicit AnswerProgress(Clock::duration timeout) : timeout_(timeout), pace_(Clock::time_point(), timeout) {}

  // When the connection is cut if the socket takes nothing from `now` on.
  Clock::time_point Deadline(Clock::time_point now) const {
    const Clock::duration left = pace_.Deadline() - (Clock::time_point() + waited_);
    return now + std::min(timeout_, left);
  }

  // The socket took `bytes` after a wait of `waited`.
  void Took(size_t bytes, Clock::duration waited) {
    waited_ += waited;
    taken_ += bytes;
    pace_.Arrived(taken_, Clock::time_point() + waited_);
  }

 private:
  const Clock::duration timeout_;
  HttpBodyPace pace_;
  Clock::duration waited_{};
  uint64_t taken_ = 0;
};

// Connections of all the servers of the process: together they leave the
// process a quarter of its descriptors (256 at least, but never more than
// half) for its own files and sockets, whatever each server's own cap.
std::atomic<size_t> g_process_connections{0};

size_t ProcessConnectionCeiling() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<size_t>::max();
  const size_t descriptors = static_cast<size_t>(limit.rlim_cur);
  const size_t kept = std::max(std::min<size_t>(256, descriptors / 2), descriptors / 4);
  return std::max<size_t>(1, descriptors - kept);
}

class ConnectionCaps;

// A connection's place among those a server serves, held while it is
// served. It is idle while the connection waits for the first byte of a
// request (or of its TLS handshake), begun from there until the request's
// head is whole, and busy from then on until it waits again: an idle or
// begun connection may be closed to make room for a new one, a busy one
// never is.
class Seat {
 public:
  Seat(ConnectionCaps& caps, std::string address, size_t worker, Executor executor)
      : caps_(caps), address_(std::move(address)), worker_(worker), executor_(std::move(executor)) {}
  ~Seat();
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;

  // Before the connection is first idle.
  void Attach(std::weak_ptr<Evictable> connection) { connection_ = std::move(connection); }
  const std::string& address() const { return address_; }

  // Each false once the connection was chosen to make room: it ends.
  bool Idle();
  bool Begun();
  bool Busy();
  // Its last answer is written and it only waits to close (a second at
  // most): its address may connect anew, and it may be closed at once to
  // make room.
  void Closing();
  // Its client proved who it is (HttpServerResponse::trusted_client).
  void Trust();

 private:
  friend class ConnectionCaps;
  ConnectionCaps& caps_;
  const std::string address_;
  const size_t worker_;
  const Executor executor_;
  std::weak_ptr<Evictable> connection_;
  // In one of the lists of its worker (ConnectionCaps::List), oldest
  // first; guarded by that worker's lock.
  Seat* previous_ = nullptr;
  Seat* next_ = nullptr;
  Clock::time_point since_;
  int list_ = -1;  // -1: none
  bool evicted_ = false;  // chosen to make room (no longer counted from then on)
  bool closing_ = false;  // no longer counted for its address (guarded by the caps' mutex)
  bool trusted_ = false;  // set on its own loop, under both locks
};

// The caps on the connections of one server, nginx's way: past the cap
// of connections from one address a new connection from it is closed at
// once; past the cap of all connections (or the process's share of
// descriptors) a connection is closed to make room: an idle one, else one
// whose request head (or TLS handshake) began and is not whole yet, the
// oldest first, those of the address holding the most connections before
// others (see EvictOldest); when there is neither, the new one is closed at
// once.
// Connections of clients that have not proved themselves have a cap of
// their own, the seats above it being kept for clients that did; these are
// closed for another only while idle. A request whose head is whole is
// never cut for another.
class ConnectionCaps {
 public:
  // As nginx frees 32 idle connections at most when it runs short.
  static constexpr size_t kMostEvictionsUnderWay = 32;

  ConnectionCaps(size_t max_total, size_t max_per_address, size_t trusted, size_t workers)
      : max_total_(std::max<size_t>(1, max_total)),
        max_untrusted_(max_total_ - std::min(trusted, max_total_ - 1)),
        max_per_address_(max_per_address),
        process_ceiling_(ProcessConnectionCeiling()),
        lists_(workers) {}

  // Why Take gave no seat.
  enum class Refusal {
    kAddressFull,
    kFull,          // no connection idle or begun
    kStillClosing,  // the connections closed to make room are not closed yet: ask again soon
  };

  // A seat for a connection from `address` served on `worker`; null, with
  // the reason in `refusal`, when there is none for it.
  std::unique_ptr<Seat> Take(const std::string& address, size_t worker, Executor executor, Refusal& refusal) {
    std::lock_guard lock(mutex_);
    const auto from_address = per_address_.find(address);
    if (max_per_address_ > 0 && from_address != per_address_.end() && from_address->second >= max_per_address_) {
      refusal = Refusal::kAddressFull;
      return nullptr;
    }
    const bool untrusted_full = untrusted_ >= max_untrusted_;
    if (untrusted_full || total_ >= max_total_ || g_process_connections.load() >= process_ceiling_) {
      if (evictions_under_way_ >= kMostEvictionsUnderWay) {
        refusal = Refusal::kStillClosing;
        return nullptr;
      }
      if (!EvictOne(untrusted_full)) {
        refusal = Refusal::kFull;
        return nullptr;
      }
    }
    ++per_address_[address];  // looked up again: the one closed may have been its last
    ++total_;
    ++untrusted_;
    g_process_connections.fetch_add(1);
    return std::make_unique<Seat>(*this, address, worker, std::move(executor));
  }

 private:
  friend class Seat;
  enum class State { kIdle, kBegun, kBusy };
  // The connections of a worker that may be closed to make room, in lists
  // by the order they are closed in, each oldest first.
  enum List { kIdle, kBegun, kTrustedIdle, kLists };
  struct Lists {
    std::mutex mutex;
    std::array<Seat*, kLists> oldest{};
    std::array<Seat*, kLists> newest{};
  };

  // Under the worker's lock.
  static void Unlink(Lists& lists, Seat& seat) {
    const auto list = static_cast<size_t>(seat.list_);
    (seat.previous_ ? seat.previous_->next_ : lists.oldest[list]) = seat.next_;
    (seat.next_ ? seat.next_->previous_ : lists.newest[list]) = seat.previous_;
    seat.previous_ = seat.next_ = nullptr;
    seat.list_ = -1;
  }
  static void Append(Lists& lists, Seat& seat, List list) {
    seat.list_ = list;
    seat.since_ = Clock::now();
    seat.previous_ = lists.newest[list];
    (lists.newest[list] ? lists.newest[list]->next_ : lists.oldest[list]) = &seat;
    lists.newest[list] = &seat;
  }

  // Puts the seat in the list of its new state; false once it was chosen
  // to make room. A seat that stays in its list keeps its time there.
  bool Move(Seat& seat, State state) {
    Lists& lists = lists_[seat.worker_];
    std::lock_guard lock(lists.mutex);
    if (seat.evicted_) return false;
    int list = -1;
    if (state == State::kIdle) list = seat.trusted_ ? kTrustedIdle : kIdle;
    if (state == State::kBegun && !seat.trusted_) list = kBegun;
    if (seat.list_ == list) return true;
    if (seat.list_ >= 0) Unlink(lists, seat);
    if (list >= 0) Append(lists, seat, static_cast<List>(list));
    return true;
  }

  void Trust(Seat& seat) {
    std::lock_guard lock(mutex_);
    std::lock_guard list_lock(lists_[seat.worker_].mutex);
    if (seat.trusted_ || seat.evicted_) return;
    // Busy while its answer is made: in no list.
    seat.trusted_ = true;
    --untrusted_;
  }

  // Under mutex_.
  void ReleaseAddress(Seat& seat) {
    if (std::exchange(seat.closing_, true)) return;
    const auto it = per_address_.find(seat.address_);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }

  // Under mutex_: the seat no longer counts from here on.
  void Release(Seat& seat) {
    ReleaseAddress(seat);
    --total_;
    if (!seat.trusted_) --untrusted_;
    g_process_connections.fetch_sub(1);
  }

  void Closing(Seat& seat) {
    {
      std::lock_guard lock(mutex_);
      ReleaseAddress(seat);
    }
    Move(seat, State::kIdle);
  }

  void Leave(Seat& seat) {
    {
      Lists& lists = lists_[seat.worker_];
      std::lock_guard lock(lists.mutex);
      if (seat.list_ >= 0) Unlink(lists, seat);
      if (seat.evicted_) return;  // released when it was chosen
    }
    std::lock_guard lock(mutex_);
    Release(seat);
  }

  // Under mutex_: closes a connection to make room, if one may be: idle
  // ones first, then begun ones, then (unless only those of clients that
  // have not proved themselves may go) idle ones of clients that did.
  bool EvictOne(bool only_untrusted) {
    for (const List list : {kIdle, kBegun, kTrustedIdle}) {
      if (list == kTrustedIdle && only_untrusted) break;
      if (EvictOldest(list)) return true;
    }
    return false;
  }

  // Under mutex_: closes a connection of `list`, if there is one: among
  // the oldest few of each worker, the one from the address that holds the
  // most connections, the oldest of those. A client that makes many
  // connections (a flood from a few addresses, made again as fast as they
  // are closed) then loses its own before a peer's one connection, whose
  // handshake takes a few turns of the loops. Its own loop closes it: while
  // many are still to close (a flood keeps the loops busy), no more are
  // chosen (see Take), so that the descriptors in use pass the caps by that
  // many at most.
  bool EvictOldest(List list) {
    static constexpr size_t kLookedAt = 8;
    // Every worker's lock at once, taken in order: no thread takes two of
    // them otherwise, so this waits for none that waits for it.
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(lists_.size());
    for (Lists& lists : lists_) locks.emplace_back(lists.mutex);
    Lists* from = nullptr;
    Seat* chosen = nullptr;
    size_t chosen_count = 0;
    for (Lists& lists : lists_) {
      Seat* seat = lists.oldest[list];
      for (size_t i = 0; seat && i < kLookedAt; ++i, seat = seat->next_) {
        const auto it = per_address_.find(seat->address_);
        const size_t count = it == per_address_.end() ? 0 : it->second;
        if (!chosen || count > chosen_count || (count == chosen_count && seat->since_ < chosen->since_)) {
          from = &lists;
          chosen = seat;
          chosen_count = count;
        }
      }
    }
    if (!chosen) return false;
    Unlink(*from, *chosen);
    chosen->evicted_ = true;
    Release(*chosen);
    ++evictions_under_way_;
    net::post(chosen->executor_, [this, connection = chosen->connection_] {
      if (const auto alive = connection.lock()) alive->Evict(kMadeRoom);
      std::lock_guard lock(mutex_);
      --evictions_under_way_;
    });
    return true;
  }

  const size_t max_total_;
  const size_t max_untrusted_;
  const size_t max_per_address_;
  const size_t process_ceiling_;
  std::mutex mutex_;  // the counts, and the choice of a connection to close
  size_t total_ = 0;
  size_t untrusted_ = 0;  // of total_, those of clients that have not proved themselves
  size_t evictions_under_way_ = 0;
  std::unordered_map<std::string, size_t> per_address_;
  std::vector<Lists> lists_;  // one per worker: a request touches only its own
};

Seat::~Seat() { caps_.Leave(*this); }
bool Seat::Idle() { return caps_.Move(*this, ConnectionCaps::State::kIdle); }
bool Seat::Begun() { return caps_.Move(*this, ConnectionCaps::State::kBegun); }
bool Seat::Busy() { return caps_.Move(*this, ConnectionCaps::State::kBusy); }
void Seat::Closing() { caps_.Closing(*this); }
void Seat::Trust() { caps_.Trust(*this); }

struct Worker {
  net::io_context context{1};
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(context);
  std::thread thread;
};

class BeastServer final : public HttpServer {
 public:
  BeastServer(const HttpServerOptions& options, HttpServerHandler handler, HttpServerModuleHooks hooks)
      : options_(options),
        handler_(std::move(handler)),
        hooks_(std::move(hooks)),
        budget_(options.max_bodies_in_flight, options.on_freed),
        pacer_(options.max_send_bytes_per_second) {
    const std::string where = std::string(options.address).append(":").append(std::to_string(options.port));
    tls_ = options.certificate != nullptr && options.private_key != nullptr;
    if (tls_) {
      ssl_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
      SSL_CTX* native = ssl_->native_handle();
      SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
      if (SSL_CTX_use_certificate(native, options.certificate) != 1 ||
          SSL_CTX_use_PrivateKey(native, options.private_key) != 1 || SSL_CTX_check_private_key(native) != 1)
        throw std::runtime_error(std::string("Cannot serve TLS on ").append(where).append(": the certificate or key is refused"));
    }
    const int threads = options.thread_count > 0
                            ? options.thread_count
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
    caps_ = std::make_unique<ConnectionCaps>(options.max_connections, options.max_connections_per_address,
                                             options.trusted_connections, workers_.size());

    error_code error;
    const net::ip::address address = net::ip::make_address(options.address, error);
    if (error) throw std::runtime_error(std::string("Cannot listen on ").append(where).append(": not a numeric address"));
    const tcp::endpoint endpoint(address, options.port);
    acceptor_ = std::make_unique<Acceptor>(workers_.front()->context.get_executor());
    // Each step's own error: the message names the system's reason.
    if (!acceptor_->open(endpoint.protocol(), error) &&
        !acceptor_->set_option(tcp::acceptor::reuse_address(true), error) && !acceptor_->bind(endpoint, error) &&
        !acceptor_->listen(std::max(1, options.backlog), error)) {
      port_ = acceptor_->local_endpoint(error).port();
    }
    if (error) {
      std::string message = std::string("Cannot listen on ").append(where);
      const int code = error.category() == boost::system::system_category() ? error.value() : 0;
      message.append(": ").append(code != 0 ? std::strerror(code) : error.message());
      throw std::runtime_error(message);
    }
    reader_settings_.max_body_size = options.max_body_size;
    reader_settings_.address = options.address;
    reader_settings_.port = port_;
    reader_settings_.tls = tls_;
    // The socket listens already: connections made from here on wait in
    // its queue until a loop accepts them.
    net::co_spawn(workers_.front()->context.get_executor(), Accept(), net::detached);
    try {
      for (auto& worker : workers_) worker->thread = std::thread([this, &context = worker->context] { Run(context); });
    } catch (const std::system_error& e) {
      // Threads that did start are stopped and joined: a thread left
      // joinable as the server goes would end the process.
      Stop();
      throw std::runtime_error(std::string("Cannot serve on ").append(where).append(": ").append(e.what()));
    }
  }

  ~BeastServer() override { Stop(); }

  uint16_t port() const override { return port_; }
  bool tls() const override { return tls_; }

  void Stop() override {
    std::lock_guard lock(stop_mutex_);
    if (workers_.empty()) return;
    // A loop stops between two steps of its connections: a handler under
    // way finishes first. Destroying the loops then ends every connection
    // they still hold, kept-alive or half-read.
    for (auto& worker : workers_) worker->context.stop();
    for (auto& worker : workers_)
      if (worker->thread.joinable()) worker->thread.join();
    error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
    workers_.clear();
  }

 private:
  // A worker's loop, until the server stops. An error that leaves it (no
  // handler of this module lets one go; memory may run out) is logged and
  // the loop goes on: a thread that ended by it would end the process,
  // without a word in the log.
  void Run(net::io_context& context) {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        Error(std::string("a worker's loop goes on after an error: ").append(e.what()));
      }
    }
  }

  // Accepts connections until the server stops. A connection that cannot
  // be taken on (memory ran out) is closed and logged: the accepting goes
  // on, where an error leaving this coroutine would end it without a word.
  Task<> Accept() {
    size_t next = 0;
    Timer pause(workers_.front()->context.get_executor());
    for (;;) {
      const size_t worker = next++ % workers_.size();
      const Executor executor = workers_[worker]->context.get_executor();
      Socket socket(executor);
      error_code error;
      co_await acceptor_->async_accept(socket, net::redirect_error(kAwait, error));
      if (error == net::error::operation_aborted || !acceptor_->is_open()) co_return;
      bool failed = static_cast<bool>(error);
      if (!failed) {
        try {
          co_await TakeOn(std::move(socket), worker, executor, pause);
        } catch (const std::exception& e) {
          Error(std::string("a new connection was closed: ").append(e.what()));
          failed = true;
        }
      }
      if (failed) {
        // Out of descriptors or memory: waiting a little lets connections
        // end rather than spinning on the same failure.
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(net::redirect_error(kAwait, error));
      }
      if (!acceptor_->is_open()) co_return;
    }
  }

  // Gives a connection just accepted its seat and its coroutine, or closes
  // it when there is no seat for it.
  Task<> TakeOn(Socket socket, size_t worker, Executor executor, Timer& pause) {
    error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error) co_return;  // gone already
    const std::string remote = endpoint.address().to_string();
    ConnectionCaps::Refusal refusal{};
    std::unique_ptr<Seat> seat = caps_->Take(remote, worker, executor, refusal);
    // While the connections closed to make room are still to close, the
    // new one waits, and with it those behind it in the listening queue
    // (as nginx stops accepting when it runs short), rather than being
    // refused for a moment's lag of the loops.
    for (int waited = 0; !seat && refusal == ConnectionCaps::Refusal::kStillClosing && waited < 100; ++waited) {
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(net::redirect_error(kAwait, error));
      if (!acceptor_->is_open()) co_return;
      seat = caps_->Take(remote, worker, executor, refusal);
    }
    if (!seat) {
      const bool address_full = refusal == ConnectionCaps::Refusal::kAddressFull;
      Debug(std::string("connection from ")
                .append(remote)
                .append(address_full ? " refused: too many from its address"
                                     : " refused: too many connections, none idle or begun"));
      socket.close(error);
      co_return;
    }
    socket.set_option(tcp::no_delay(true), error);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kMostUnsent, sizeof kMostUnsent);
    if (tls_) {
      net::co_spawn(executor, Serve(std::make_shared<TlsConnection>(std::move(socket), *ssl_), std::move(seat)),
                    net::detached);
    } else {
      // Answers are written at once where the socket takes them (see
      // WriteAtOnce); the loop's own operations are not affected.
      socket.non_blocking(true, error);
      net::co_spawn(executor, Serve(std::make_shared<PlainConnection>(std::move(socket)), std::move(seat)),
                    net::detached);
    }
  }

  template <class Stream>
  Task<> Serve(std::shared_ptr<Connection<Stream>> connection, std::unique_ptr<Seat> seat) {
    seat->Attach(connection);
    const std::string& remote = seat->address();
    // The connection ends; the server goes on. Clients that go away or
    // stall end here every day: a debug line says who and why.
    try {
      co_await ServeConnection(*connection, *seat);
    } catch (const std::exception& e) {
      Debug(std::string("connection from ")
                .append(remote)
                .append(" ended: ")
                .append(connection->timed_out()  ? "its time-out passed"
                        : connection->evicted() ? connection->evicted()
                                                : e.what()));
    } catch (...) {
      Debug(std::string("connection from ").append(remote).append(" ended by an unknown error"));
    }
    connection->End();
    Freed(std::is_same_v<Stream, Socket> ? kConnectionHolds : kTlsConnectionHolds);
  }

  void Debug(const std::string& line) const {
    if (hooks_.debug) hooks_.debug(line);
  }

  // Never raises: it is what is left to say when something went wrong.
  void Error(const std::string& line) const noexcept {
    try {
      if (hooks_.error) hooks_.error(line);
    } catch (const std::exception&) {
      // The log could not take the line (memory ran out): nothing is left
      // to tell it with.
    }
  }

  void Freed(uint64_t bytes) const {
    if (bytes > 0 && options_.on_freed) options_.on_freed(bytes);
  }

  template <class Stream>
  Task<> ServeConnection(Connection<Stream>& connection, Seat& seat) {
    auto& stream = connection.stream;
    const std::string& remote = seat.address();
    const auto read_timeout = Milliseconds(options_.read_timeout_ms);
    // A new connection's first request (its handshake first, with TLS) has
    // begun with the connection: it may be closed to make room after the
    // idle ones, the oldest first. Taken for idle, it would go before the
    // connections of a flood that send a byte and no more, whenever its
    // client sends a moment after connecting.
    if (!seat.Begun()) co_return;
    if constexpr (!std::is_same_v<Stream, Socket>) {
      connection.CutAfter(read_timeout);
      co_await stream.async_handshake(net::ssl::stream_base::server, kAwait);
    }
    beast::flat_buffer buffer;
    // The read buffer goes with the connection.
    const OnExit freed_buffer([&] { Freed(buffer.capacity()); });
    error_code error;
    // More of the request from the client, as much as the reader lets
    // come. What the buffer holds is parsed first: only a reader that
    // needs more bytes waits for them, so a request that came in one piece
    // takes one read.
    const auto read_more = [&](const HttpRequestReader& reader) {
      const size_t size =
          std::min(reader.ReadAllowance(buffer.size()), std::max(kFirstRead, beast::read_size(buffer, 65536)));
      return stream.async_read_some(buffer.prepare(size), net::redirect_error(kAwait, error));
    };
    // Kept from one request to the next, their strings with their room:
    // the request the reader writes into, the answer the handler fills
    // (a text answer's type takes no allocation) and the answer's header.
    HttpServerRequest request;
    HttpServerResponse answer;
    std::string head;
    // What a body's share of the budget closes when the body is cut.
    const std::weak_ptr<Evictable> cut = connection.weak_from_this();
    const Executor executor = connection.socket_of().get_executor();
    for (int served = 0;; ++served) {
      // What arrives of a body holds a share of the budget, counted as its
      // buffers are allocated: a client that announces a large body and
      // sends little holds little.
      BodyBudget::Share share(budget_, cut, executor);
      HttpRequestReader reader(request, reader_settings_,
                               [&share](uint64_t bytes, uint64_t arrived) { return share.Set(bytes, arrived); });
      // Between requests a connection may stay idle for the keep-alive
      // time, and be closed meanwhile to make room; the request itself,
      // once begun, must come within the read time-out (its header),
      // however slowly its bytes trickle in.
      bool begun = served == 0 || buffer.size() > 0;
      connection.CutAfter(begun ? read_timeout : Milliseconds(options_.keep_alive_ms));
      if (!begun && !seat.Idle()) co_return;
      while (!reader.header_done() && !reader.refused()) {
        if (buffer.size() > 0) {
          buffer.consume(reader.Put(View(buffer)));
          if (!reader.needs_more()) continue;
        }
        // Waiting for the rest of a head begun, the connection may be
        // closed to make room too, after the idle ones, the one begun
        // longest ago first: a client that sends a byte and no more holds
        // no seat that another needs. (A seat that stays begun keeps its
        // time.)
        if (begun && !seat.Begun()) co_return;
        const size_t n = co_await read_more(reader);
        // A client that closes between requests is done, not failing; one
        // that closes within a request leaves nothing to answer.
        if (error == net::error::eof) co_return;
        if (error) throw boost::system::system_error(error);
        buffer.commit(n);
        if (!begun) {
          begun = true;
          connection.CutAfter(read_timeout);
        }
      }
      if (reader.refused()) {
        seat.Closing();
        co_await Refuse(connection, reader.refusal());
        co_return;
      }
      // The head is whole: from here on the request is not cut for another.
      if (!seat.Busy()) co_return;
      if (!reader.done()) {
        // HTTP/1.0 has no interim answers: its client sends the body
        // without waiting for one, and would take one for the answer.
        if (reader.expects_continue() && reader.http_version() >= 11) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          connection.CutAfter(read_timeout);
          co_await WriteAll(stream, net::buffer(kContinue.data(), kContinue.size()));
        }
        // The body is counted while it arrives, whatever its framing: a
        // chunked body is refused at the cap as one with a length is, and
        // one whose buffers the budget cannot give, even by cutting bodies
        // slower than it, is refused (503). Each read may wait the read
        // time-out, and the body must keep its pace (a client that sends a
        // byte now and then to keep its share is cut, also after it sent
        // much at first).
        HttpBodyPace pace(Clock::now(), read_timeout);
        while (!reader.done() && !reader.refused()) {
          if (buffer.size() > 0) {
            buffer.consume(reader.Put(View(buffer)));
            if (reader.refused()) break;
            if (!reader.needs_more()) continue;
          }
          const auto now = Clock::now();
          pace.Arrived(reader.body_size(), now);
          share.Arrived(reader.body_size(), now);
          connection.CutAt(std::min(now + read_timeout, pace.Deadline()));
          const size_t n = co_await read_more(reader);
          if (error == net::error::eof) co_return;
          if (error) throw boost::system::system_error(error);
          buffer.commit(n);
        }
        if (reader.refused()) {
          seat.Closing();
          co_await Refuse(connection, reader.refusal());
          co_return;
        }
      }
      share.Received();
      const bool keep_alive = reader.keep_alive() && served + 1 < options_.max_requests_per_connection;
      request.remote_address = remote;
      answer.status = 200;
      answer.content_type.clear();
      answer.headers.clear();
      answer.trusted_client = false;
      try {
        handler_(request, answer);
      } catch (const std::exception& e) {
        // The tool's handler logs and answers its own errors; this is for
        // what that could not (memory ran out).
        Debug(std::string("the handler failed for ").append(remote).append(": ").append(e.what()));
        answer = HttpServerResponse();
        answer.SetText(500, "Internal Server Error");
      }
      if (answer.trusted_client) seat.Trust();
      // A body the handler took (a stored value) is no longer the
      // budget's; what is left of it is freed here.
      share.Drop(request.body.capacity());
      request.body.clear();
      request.body.shrink_to_fit();
      co_await Write(connection, request.method == "HEAD", answer, keep_alive, reader.http_version(), head,
                     read_timeout);
      if (options_.on_answered) options_.on_answered(request, answer.status);
      // What the answer holds goes with it: a stored value (deleted
      // meanwhile, perhaps), an open file, a body.
      answer.shared_body.reset();
      answer.stream = nullptr;
      answer.stream_size = 0;
      std::string().swap(answer.body);
      if (!keep_alive) {
        // Requests sent behind the last one (pipelined) are read and
        // dropped: closed with them unread, the connection would be reset
        // and the client could lose answers it was sent.
        seat.Closing();
        co_await CloseGently(connection, read_timeout);
        co_return;
      }
    }
  }

  // Ends the sending half, then reads and drops what the client still
  // sends until it closes or `wait` passes: the client gets every answer
  // written and then the end of the connection, not a reset.
  template <class Stream>
  static Task<> CloseGently(Connection<Stream>& connection, std::chrono::milliseconds wait) {
    auto& socket = connection.socket_of();
    error_code error;
    socket.shutdown(Socket::shutdown_send, error);
    connection.CutAfter(wait);
    char sink[16384];
    while (!error) co_await socket.async_read_some(net::buffer(sink), net::redirect_error(kAwait, error));
  }

  // Ends the sending half and reads nothing more: the connection closes
  // once `wait` has passed, which gives the client the time to take the
  // answer before what it still sends (unread) resets the connection.
  template <class Stream>
  static Task<> CloseUnread(Connection<Stream>& connection, std::chrono::milliseconds wait) {
    auto& socket = connection.socket_of();
    error_code error;
    socket.shutdown(Socket::shutdown_send, error);
    Timer pause(socket.get_executor());
    pause.expires_after(wait);
    co_await pause.async_wait(net::redirect_error(kAwait, error));
  }

  // The answer to a request that is not read to its end; the connection
  // closes after it (see HttpReadRefusal for what is read meanwhile).
  template <class Stream>
  Task<> Refuse(Connection<Stream>& connection, const HttpReadRefusal& refusal) {
    HttpServerResponse answer;
    answer.SetText(refusal.status, std::string(refusal.text));
    std::string head;
    try {
      co_await Write(connection, false, answer, false, 11, head, std::chrono::seconds(1));
    } catch (const boost::system::system_error&) {
      co_return;
    }
    // A client still sending its body could lose the answer with a reset.
    if (refusal.drain) {
      co_await CloseGently(connection, std::chrono::seconds(1));
    } else {
      co_await CloseUnread(connection, std::chrono::seconds(1));
    }
  }

  // The status line and header fields of an answer whose body has
  // `length` bytes, in `out`. Beast's serializer took a fifth of a small
  // request's instructions for these few lines (a field list allocated
  // field by field, then walked as nested buffer sequences); the parsing
  // of what clients send stays Beast's.
  static void Head(const HttpServerResponse& answer, uint64_t length, bool keep_alive, unsigned version,
                   std::string& out) {
    using namespace std::string_view_literals;
    char number[24];
    out.assign(version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
    out.append(number, std::to_chars(number, number + sizeof number, answer.status).ptr).append(" "sv);
    out.append(View(http::obsolete_reason(static_cast<http::status>(answer.status)))).append("\r\n"sv);
    const std::string_view type = !answer.content_type.empty()            ? std::string_view(answer.content_type)
                                  : answer.stream || answer.shared_body ? "application/octet-stream"sv
                                                                        : ""sv;
    if (!type.empty()) out.append("Content-Type: "sv).append(type).append("\r\n"sv);
    for (const auto& [name, value] : answer.headers) out.append(name).append(": "sv).append(value).append("\r\n"sv);
    // What each version takes without saying.
    if (version == 10 && keep_alive) out.append("Connection: keep-alive\r\n"sv);
    if (version != 10 && !keep_alive) out.append("Connection: close\r\n"sv);
    out.append("Content-Length: "sv).append(number, std::to_chars(number, number + sizeof number, length).ptr);
    out.append("\r\n\r\n"sv);
  }

  // The header and a body held whole go out in one write, a shared one
  // (a stored value) from where it lies; a streamed body follows in pieces,
  // at the send rate when there is one. A HEAD answer is the header alone,
  // with the length a GET would have. Each wait for the socket is bounded
  // as AnswerProgress says, `timeout` being its read time-out.
  template <class Stream>
  Task<> Write(Connection<Stream>& connection, bool head_only, HttpServerResponse& answer, bool keep_alive,
               unsigned version, std::string& head, std::chrono::milliseconds timeout) {
    const bool streamed = static_cast<bool>(answer.stream);
    const std::string* whole = streamed ? nullptr : answer.shared_body ? answer.shared_body.get() : &answer.body;
    Head(answer, streamed ? answer.stream_size : whole->size(), keep_alive, version, head);
    // The usual answer is written here at once, without a frame more.
    const bool with_body = !head_only && !streamed;
    const std::array<net::const_buffer, 2> buffers{net::buffer(head),
                                                   with_body ? net::buffer(*whole) : net::const_buffer()};
    const size_t written = WriteAtOnce(connection.stream, buffers);
    std::optional<AnswerProgress> progress;
    if (written < net::buffer_size(buffers)) {
      progress.emplace(timeout);
      co_await Send(connection, buffers, written, *progress, nullptr);
    }
    if (head_only || !streamed) co_return;
    HttpServerBodyReader reader = std::move(answer.stream);
    std::string piece;
    if (!progress) progress.emplace(timeout);
    SendPacer* const pacer = pacer_.limited() ? &pacer_ : nullptr;
    for (uint64_t offset = 0; offset < answer.stream_size;) {
      piece.clear();
      const size_t want = static_cast<size_t>(std::min<uint64_t>(answer.stream_size - offset, kStreamPiece));
      // A body that cannot be produced to its end is cut short: the
      // client sees a transfer error, never a complete-looking wrong body.
      // The reader's own error ends the connection the same way.
      if (!reader(offset, want, piece) || piece.empty()) throw std::runtime_error("the answer's body ended early");
      if (piece.size() > want) piece.resize(want);
      const net::const_buffer out = net::buffer(std::as_const(piece));
      co_await Send(connection, out, pacer ? 0 : WriteAtOnce(connection.stream, out), *progress, pacer);
      offset += piece.size();
    }
  }

  // Writes what is left of `buffers` past their first `written` bytes (the
  // socket took those at once), as much at a time as the socket takes.
  // The connection is cut when a wait for the socket passes its deadline
  // (see AnswerProgress). With `pacer`, it writes a piece at a time and
  // waits its turn after each, on a timer: the loop serves its other
  // connections meanwhile.
  template <class Stream, class Buffers>
  Task<> Send(Connection<Stream>& connection, const Buffers& buffers, size_t written, AnswerProgress& progress,
              SendPacer* pacer) {
    beast::buffers_suffix<Buffers> rest(buffers);
    size_t left = net::buffer_size(buffers);
    size_t taken = written;
    Clock::duration waited{};
    std::optional<Timer> turn;
    for (;;) {
      if (taken > 0) {
        rest.consume(taken);
        left -= taken;
        progress.Took(taken, waited);
        const Clock::time_point resume = pacer ? pacer->Sent(taken) : Clock::time_point();
        if (resume > Clock::now()) {
          connection.CutAt(Clock::time_point::max());
          if (!turn) turn.emplace(connection.socket_of().get_executor());
          turn->expires_at(resume);
          co_await turn->async_wait(kAwait);
        }
      }
      if (left == 0) co_return;
      const Clock::time_point start = Clock::now();
      connection.CutAt(progress.Deadline(start));
      if (pacer) {
        taken = co_await connection.stream.async_write_some(beast::buffers_prefix(kPacedPiece, rest), kAwait);
      } else {
        taken = co_await connection.stream.async_write_some(rest, kAwait);
      }
      waited = Clock::now() - start;
    }
  }

  const HttpServerOptions options_;
  const HttpServerHandler handler_;
  const HttpServerModuleHooks hooks_;
  BodyBudget budget_;
  SendPacer pacer_;
  std::unique_ptr<ConnectionCaps> caps_;  // before the loops: their connections hold seats
  HttpReaderSettings reader_settings_;  // set before the loops run, read by them
  std::unique_ptr<net::ssl::context> ssl_;  // before the loops: connections use it
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<Acceptor> acceptor_;
  std::mutex stop_mutex_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace

}  // namespace kavo

extern "C" __attribute__((visibility("default"))) kavo::HttpServer* KavoStartHttpServer(
    const kavo::HttpServerOptions* options, kavo::HttpServerHandler* handler, const kavo::HttpServerModuleHooks* hooks,
    std::string* error) {
  try {
    return new kavo::BeastServer(*options, std::move(*handler), *hooks);
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}
