#pragma once
// How the HTTP server module reads a request out of the bytes a client
// sends: Beast's parser, with the bounds and the one reading of a request
// this server adds, and the pace a body must keep. Only the module
// (kavo-http-server.so), its tests and its fuzz target include this header:
// it brings Boost.Beast, which the tool's executable must not hold.
//
// Every part of a request is bounded where it is read, counted in bytes
// received whatever the reads' boundaries:
//   - the head (request line, header fields, the empty line that ends
//     them): 64 KiB, past it 431;
//   - a chunk-size line with its extensions: 64 KiB, past it 400;
//   - the last chunk's line with the trailer section behind it: 64 KiB,
//     past it 431;
//   - the body: the server's maximum, past it 413.
// Beast on its own bounds the head only within one call of its parser (so
// the verdict depended on where the reads ended) and the chunk lines and
// the trailer not at all: it holds what came until their end arrives. A
// request past one of these bounds is answered and its connection closed
// with nothing more read. ReadAllowance says how much the next read may
// bring, so that no read takes more than the bound lets through.
//
// One reading of a request, where two readers could differ:
//   - Transfer-Encoding, when present, is one field saying exactly
//     "chunked": a list, identity or another coding would leave the body
//     to be read as the next request by one reader and as the body by
//     another (400);
//   - one Host field (a second: 400);
//   - an absolute-form target ("http://host:port/path") must name this
//     server (its address, or localhost on a loopback address, with its
//     port and scheme), else 421; its authority then stands as the Host
//     field, so that the handler checks the host the request acts on;
//   - trailer fields are read (within their bound) and dropped: a handler
//     never takes a field sent after the body for one of the head.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_server.h"

namespace kavo {

// The head of a request, and the last chunk's line with its trailer, may
// not pass this; nor may a chunk-size line with its extensions.
inline constexpr uint64_t kHttpHeadLimit = 64 * 1024;

// Why a request is not read to its end, and its answer. The connection
// closes after the answer; with `drain`, what the client still sends is
// read and dropped for a moment first (a client still sending its body
// then gets the answer, not a reset). A request past a bound gets no more
// of its bytes read.
struct HttpReadRefusal {
  int status = 0;  // 0: none
  std::string_view text;
  bool drain = true;
};

struct HttpReaderSettings {
  // A body larger is refused (413).
  uint64_t max_body_size = uint64_t{64} << 20;
  // Where the server listens (numeric, as in HttpServerOptions), and
  // whether with TLS: an absolute-form target must name them.
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  bool tls = false;
};

// Asked before a request's body takes more memory, with the bytes it would
// then hold allocated and those of it that arrived so far (false: it may
// not, and the request is refused with 503), and told when it holds less.
// Empty: no bound but the body's size.
using HttpBodyMemory = std::function<bool(uint64_t allocated, uint64_t arrived)>;

namespace http_reader {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr HttpReadRefusal kBadRequest{400, "Bad Request", true};
constexpr HttpReadRefusal kChunkLineTooLong{400, "Bad Request", false};
constexpr HttpReadRefusal kHeadTooLarge{431, "Request Header Fields Too Large", false};
constexpr HttpReadRefusal kTooLarge{413, "Payload Too Large", true};
constexpr HttpReadRefusal kMisdirected{421, "Misdirected Request", true};
constexpr HttpReadRefusal kOverBudget{503, "Service Unavailable", true};

inline std::string_view View(beast::string_view text) { return std::string_view(text.data(), text.size()); }

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

inline bool IsLoopbackAddress(std::string_view address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

// "scheme://authority/rest": the three parts; nothing for any other form
// of target (origin-form "/x", "*", authority-form "host:port").
struct AbsoluteTarget {
  std::string_view scheme;
  std::string_view authority;
  std::string_view rest;  // the path and query, possibly empty
};

inline std::optional<AbsoluteTarget> SplitAbsoluteTarget(std::string_view target) {
  const size_t separator = target.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = target.substr(0, separator);
  for (size_t i = 0; i < scheme.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(scheme[i]);
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
  }
  const std::string_view after = target.substr(separator + 3);
  const size_t end = std::min(after.find_first_of("/?#"), after.size());
  return AbsoluteTarget{scheme, after.substr(0, end), after.substr(end)};
}

// Whether `authority` of an absolute-form target with `scheme` names the
// server of `settings`: no user part, its address (bracketed when IPv6) or
// localhost when that is a loopback address, and its port, given or the
// scheme's own.
inline bool NamesThisServer(std::string_view scheme, std::string_view authority, const HttpReaderSettings& settings) {
  if (!EqualsNoCase(scheme, settings.tls ? "https" : "http")) return false;
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  uint32_t port = settings.tls ? 443 : 80;
  if (port_text && !port_text->empty()) {
    if (port_text->size() > 5) return false;
    port = 0;
    for (const char c : *port_text) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  if (port != settings.port) return false;
  const std::string own = settings.address.find(':') != std::string::npos
                              ? std::string("[").append(settings.address).append("]")
                              : settings.address;
  return EqualsNoCase(host, own) || (IsLoopbackAddress(settings.address) && EqualsNoCase(host, "localhost"));
}

// Beast's parser of a request, writing straight into the request the
// handler sees. That request is kept from one request of a connection to
// the next, so its strings keep their room: a small request allocates
// nothing for its line and fields (a parser keeping them in a message of
// its own allocated each field, to be copied and freed again).
//
// A body's buffer grows with what arrived, never with what was announced:
// a client announcing 64 MiB and sending a little holds a little. One of
// known length gets its buffer at once up to 64 KiB, then doubles with
// what arrived up to that length, so that it ends at its exact size; a
// chunked one arrives in pieces joined once at its end. A string grown by
// doubling without that cap kept up to twice its size, and kept it in the
// store.
//
// Every buffer the body takes is asked for before it is allocated (see
// HttpBodyMemory), the old buffer of one being replaced and the pieces of a
// chunked body being joined counted with the new one, so that what the
// bodies of all connections hold can be kept within a budget.
class RequestParser final : public http::basic_parser<true> {
 public:
  // `request`'s body must be empty.
  RequestParser(HttpServerRequest& request, const HttpReaderSettings& settings, HttpBodyMemory memory)
      : request_(request), settings_(settings), memory_(std::move(memory)) {}

  // Bytes of the body so far.
  uint64_t body_size() const { return size_; }
  // Bytes allocated for the body now.
  uint64_t body_allocated() const { return allocated_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned http_version() const { return version_; }
  // The client waits for "100 Continue" before it sends the body.
  bool expects_continue() const { return expects_continue_; }
  // Set when the request was refused for its form rather than its syntax.
  const HttpReadRefusal& refusal() const { return refusal_; }
  // Between chunks: what comes next is a chunk-size line (after the
  // line ending of the chunk before, when there was one).
  bool between_chunks() const { return is_header_done() && !is_done() && chunked() && chunk_left_ == 0; }
  bool after_chunk_data() const { return chunks_ > 0; }

 private:
  void Refuse(const HttpReadRefusal& refusal, boost::system::error_code& error) {
    refusal_ = refusal;
    error = http::error::bad_value;
  }

  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       boost::system::error_code&) override {
    request_.method.assign(View(method));
    std::string_view whole = View(target);
    const std::optional<AbsoluteTarget> absolute = SplitAbsoluteTarget(whole);
    absolute_form_ = absolute.has_value();
    if (absolute) {
      scheme_.assign(absolute->scheme);
      authority_.assign(absolute->authority);
      whole = absolute->rest;
    }
    const size_t question = whole.find('?');
    request_.path.assign(whole.substr(0, question));
    if (absolute_form_ && request_.path.empty()) request_.path.assign("/");
    request_.query.assign(question == std::string_view::npos ? std::string_view() : whole.substr(question + 1));
    version_ = static_cast<unsigned>(version);
    request_.http_version = version_;
  }

  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}

  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     boost::system::error_code& error) override {
    // A trailer field: read within its bound, and dropped.
    if (is_header_done()) return;
    if (name == http::field::transfer_encoding) {
      // Beast itself reads "chunked, identity" or "identity" as a body
      // without framing, that is, none: the body would be the next request.
      if (transfer_encoding_seen_ || !beast::iequals(value, "chunked")) return Refuse(kBadRequest, error);
      transfer_encoding_seen_ = true;
    } else if (name == http::field::host) {
      if (host_seen_) return Refuse(kBadRequest, error);
      host_seen_ = true;
    } else if (name == http::field::expect && !expect_seen_) {
      expect_seen_ = true;
      expects_continue_ = beast::iequals(value, "100-continue");
    }
    auto& headers = request_.headers;
    if (fields_ == headers.size()) headers.emplace_back();
    headers[fields_].first.assign(View(name_text));
    headers[fields_].second.assign(View(value));
    ++fields_;
  }

  void on_header_impl(boost::system::error_code& error) override {
    auto& headers = request_.headers;
    headers.resize(fields_);
    if (!absolute_form_) return;
    if (!NamesThisServer(scheme_, authority_, settings_)) return Refuse(kMisdirected, error);
    // The target's authority is the host the request is for, whatever a
    // Host field says.
    for (auto& [key, value] : headers)
      if (EqualsNoCase(key, "Host")) {
        value = authority_;
        return;
      }
    headers.emplace_back("Host", authority_);
  }

  void on_body_init_impl(const boost::optional<uint64_t>& length, boost::system::error_code&) override {
    length_ = length;
  }

  size_t on_body_impl(beast::string_view body, boost::system::error_code& error) override {
    if (!Append(body.data(), body.size())) Refuse(kOverBudget, error);
    return body.size();
  }

  void on_chunk_header_impl(uint64_t size, beast::string_view, boost::system::error_code&) override {
    if (size == 0) return;
    chunk_left_ = size;
    ++chunks_;
  }

  size_t on_chunk_body_impl(uint64_t, beast::string_view body, boost::system::error_code& error) override {
    if (!Append(body.data(), body.size())) Refuse(kOverBudget, error);
    chunk_left_ -= std::min<uint64_t>(chunk_left_, body.size());
    return body.size();
  }

  void on_finish_impl(boost::system::error_code& error) override {
    if (pieces_.empty()) return;
    // The pieces go as they are copied, but the whole is there first.
    if (!Hold(allocated_ + size_)) return Refuse(kOverBudget, error);
    std::string whole;
    whole.reserve(static_cast<size_t>(size_));
    whole.append(request_.body);
    for (std::string& piece : pieces_) {
      whole.append(piece);
      std::string().swap(piece);  // the peak stays near the body's size
    }
    pieces_.clear();
    request_.body = std::move(whole);
    Hold(size_);
  }

  // Records that the body now holds `bytes` allocated; false, with nothing
  // recorded, when that is more than it may have.
  bool Hold(uint64_t bytes) {
    if (bytes > allocated_ && memory_ && !memory_(bytes, size_)) return false;
    if (bytes < allocated_ && memory_) memory_(bytes, size_);
    allocated_ = bytes;
    return true;
  }

  // False when the buffer the bytes need cannot be had.
  bool Append(const char* data, size_t n) {
    size_ += n;
    std::string& text = request_.body;
    if (length_) {
      // The parser never lets more than the announced length through. A
      // new string: one grown in place is given twice its old capacity
      // when that is more than asked, past the announced length.
      if (text.capacity() - text.size() < n) {
        const uint64_t room =
            std::min<uint64_t>(*length_, std::max<uint64_t>({size_, uint64_t{2} * text.capacity(), kAtOnce}));
        // The old buffer lives until the new one has its bytes.
        if (!Hold(allocated_ + room)) return false;
        std::string whole;
        whole.reserve(static_cast<size_t>(room));
        whole.append(text);
        text.swap(whole);
        std::string().swap(whole);
        Hold(room);
      }
      text.append(data, n);
      return true;
    }
    if (pieces_.empty() && text.capacity() - text.size() >= n) {
      text.append(data, n);
      return true;
    }
    while (n > 0) {
      if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
        const uint64_t room = std::clamp(size_, kFirstPiece, kLargestPiece);
        if (!Hold(allocated_ + room)) return false;
        pieces_.emplace_back().reserve(static_cast<size_t>(room));
      }
      std::string& piece = pieces_.back();
      const size_t take = std::min(n, piece.capacity() - piece.size());
      piece.append(data, take);
      data += take;
      n -= take;
    }
    return true;
  }

  // A body of known length gets a buffer of up to this size at once.
  static constexpr uint64_t kAtOnce = 64 * 1024;
  // Pieces of a chunked body: from this size, growing with the body up to
  // the largest.
  static constexpr uint64_t kFirstPiece = 4096;
  static constexpr uint64_t kLargestPiece = 1 << 20;

  HttpServerRequest& request_;
  const HttpReaderSettings& settings_;
  const HttpBodyMemory memory_;
  uint64_t allocated_ = 0;
  HttpReadRefusal refusal_;
  size_t fields_ = 0;
  unsigned version_ = 11;
  bool expect_seen_ = false;
  bool expects_continue_ = false;
  bool transfer_encoding_seen_ = false;
  bool host_seen_ = false;
  bool absolute_form_ = false;
  std::string scheme_;
  std::string authority_;
  uint64_t size_ = 0;
  uint64_t chunk_left_ = 0;
  uint64_t chunks_ = 0;
  boost::optional<uint64_t> length_;
  std::vector<std::string> pieces_;
};

}  // namespace http_reader

// One request of a connection: bytes go in as they arrive (Put), the
// request the handler sees fills, and the reader says whether it needs
// more, has the header, is done or refuses the request.
class HttpRequestReader {
 public:
  // `request`'s body must be empty; both must outlive the reader.
  HttpRequestReader(HttpServerRequest& request, const HttpReaderSettings& settings, HttpBodyMemory memory = {})
      : parser_(request, settings, std::move(memory)) {
    // Our own count decides (see Put): Beast's counts within one call.
    parser_.header_limit(static_cast<uint32_t>(kHttpHeadLimit));
    parser_.body_limit(settings.max_body_size);
  }

  // Parses what it can of `bytes` (everything received and not used yet);
  // returns how many it used. Stops at the end of the header, after each
  // piece of the body and at the end of the request.
  size_t Put(std::string_view bytes) {
    const size_t used = PutInParser(bytes);
    if (refused()) needs_more_ = false;
    return used;
  }

  // The most bytes the next read may bring: one more than the section
  // being read can still take, so that passing its bound shows and nothing
  // beyond is read. `held`: the bytes received and not used yet.
  size_t ReadAllowance(size_t held) const {
    switch (CurrentSection()) {
      case Section::kHead:
        return Left(head_bytes_ + held);
      case Section::kChunkLine:
        return Left(held - std::min(held, CrlfBefore()));
      case Section::kOther:
        break;
    }
    return std::numeric_limits<size_t>::max();
  }

  bool header_done() const { return parser_.is_header_done(); }
  bool done() const { return parser_.is_done(); }
  // The last Put stopped for want of bytes.
  bool needs_more() const { return needs_more_; }
  const HttpReadRefusal& refusal() const { return refusal_; }
  bool refused() const { return refusal_.status != 0; }
  uint64_t body_size() const { return parser_.body_size(); }
  uint64_t body_allocated() const { return parser_.body_allocated(); }
  unsigned http_version() const { return parser_.http_version(); }
  bool expects_continue() const { return parser_.expects_continue(); }
  // Once the header is done.
  bool keep_alive() const { return parser_.keep_alive(); }

 private:
  enum class Section { kHead, kChunkLine, kOther };

  size_t PutInParser(std::string_view bytes) {
    const Section section = CurrentSection();
    // Beast takes the last chunk's line once it holds 5 bytes at least (the
    // shortest last chunk with its empty trailer), and asserts so when it
    // is given that line again; what follows any chunk-size line makes
    // that many, so waiting for them holds up no client.
    if (section == Section::kChunkLine && bytes.size() < CrlfBefore() + kShortestChunk) {
      needs_more_ = true;
      return 0;
    }
    boost::system::error_code error;
    const size_t used = parser_.put(boost::asio::const_buffer(bytes.data(), bytes.size()), error);
    needs_more_ = error == http_reader::http::error::need_more;
    // What is held unused belongs to the section being read: the parser
    // waits for its end. A section past its bound is refused as such,
    // whatever else is wrong with it.
    const size_t held = needs_more_ ? bytes.size() - used : 0;
    if (section == Section::kHead) {
      head_bytes_ += used;
      if (head_bytes_ + held > kHttpHeadLimit) {
        refusal_ = http_reader::kHeadTooLarge;
        return used;
      }
    } else if (section == Section::kChunkLine) {
      // The parser takes a chunk-size line whole, and the last one with
      // the trailer behind it: what it took or holds is that line (after
      // the line ending of the chunk before).
      std::string_view line = bytes.substr(0, used + held);
      line.remove_prefix(std::min(line.size(), CrlfBefore()));
      if (line.size() > kHttpHeadLimit) {
        // The line itself within the bound: the trailer passed it.
        const bool line_ended = line.substr(0, kHttpHeadLimit + 1).find("\r\n") != std::string_view::npos;
        refusal_ = line_ended ? http_reader::kHeadTooLarge : http_reader::kChunkLineTooLong;
        return used;
      }
    }
    if (parser_.refusal().status != 0) {
      refusal_ = parser_.refusal();
    } else if (error && !needs_more_) {
      refusal_ = RefusalOf(error);
    }
    return used;
  }

  Section CurrentSection() const {
    if (!parser_.is_header_done()) return Section::kHead;
    return parser_.between_chunks() ? Section::kChunkLine : Section::kOther;
  }
  size_t CrlfBefore() const { return parser_.after_chunk_data() ? 2 : 0; }
  static constexpr size_t kShortestChunk = 5;  // "0\r\n\r\n"

  static size_t Left(uint64_t counted) {
    return counted >= kHttpHeadLimit ? 1 : static_cast<size_t>(kHttpHeadLimit - counted + 1);
  }

  static HttpReadRefusal RefusalOf(const boost::system::error_code& error) {
    if (error == http_reader::http::error::body_limit) return http_reader::kTooLarge;
    if (error == http_reader::http::error::header_limit) return http_reader::kHeadTooLarge;
    return http_reader::kBadRequest;
  }

  http_reader::RequestParser parser_;
  HttpReadRefusal refusal_;
  uint64_t head_bytes_ = 0;
  bool needs_more_ = false;
};

// The pace a body must keep while it arrives: 64 KiB per `period` (the
// read time-out), measured over a sliding window of the last few periods,
// so that a client cannot bank time: sending much at first used to buy a
// period per 64 KiB, during which a byte now and then kept the connection
// and its share of the body budget. In its first window a body must keep
// the pace since its start, one period of grace included; after it, each
// window of kWindowPeriods periods must bring (kWindowPeriods - 1) × 64 KiB.
class HttpBodyPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kBytesPerPeriod = 64 * 1024;
  static constexpr int kWindowPeriods = 4;

  HttpBodyPace(Clock::time_point start, Clock::duration period)
      : start_(start), period_(std::max<Clock::duration>(period, std::chrono::milliseconds(1))) {}

  // The body has `total` bytes at `now`.
  void Arrived(uint64_t total, Clock::time_point now) {
    if (total <= Total()) return;
    // Bytes that left the window count only in the whole.
    while (count_ > 0 && Slot(0).start + Window() < now) {
      before_slots_ = Slot(0).total;
      first_ = (first_ + 1) % kSlots;
      --count_;
    }
    // Arrivals close together share a slot dated by its first: a body is
    // then taken for a little older than it is, never for younger.
    if (count_ > 0 && now - Slot(count_ - 1).start < period_ / kSlotsPerPeriod) {
      Slot(count_ - 1).total = total;
    } else {
      ring_[(first_ + count_++) % kSlots] = {now, total};
    }
  }

  // When the body falls behind if nothing more arrives.
  Clock::time_point Deadline() const {
    const uint64_t total = Total();
    const uint64_t periods = std::min<uint64_t>(1 + total / kBytesPerPeriod, kWindowPeriods + 1);
    const Clock::time_point first_window_end = start_ + Window();
    if (start_ + period_ * static_cast<int64_t>(periods) < first_window_end) return start_ + period_ * static_cast<int64_t>(periods);
    // The latest slot from which on the bytes received fill a window.
    constexpr uint64_t kNeeded = (kWindowPeriods - 1) * kBytesPerPeriod;
    for (size_t i = count_; i-- > 0;) {
      const uint64_t before = i == 0 ? before_slots_ : Slot(i - 1).total;
      if (total - before >= kNeeded) return std::max(first_window_end, Slot(i).start + Window());
    }
    return first_window_end;
  }

 private:
  struct Arrivals {
    Clock::time_point start;
    uint64_t total;  // the body's bytes at the slot's last arrival
  };
  // Slots start a fraction of a period apart at least, and leave once out
  // of the window: a ring of this many holds them all.
  static constexpr int kSlotsPerPeriod = 8;
  static constexpr size_t kSlots = kSlotsPerPeriod * kWindowPeriods + 2;

  Clock::duration Window() const { return period_ * kWindowPeriods; }
  Arrivals& Slot(size_t i) { return ring_[(first_ + i) % kSlots]; }
  const Arrivals& Slot(size_t i) const { return ring_[(first_ + i) % kSlots]; }
  uint64_t Total() const { return count_ == 0 ? before_slots_ : Slot(count_ - 1).total; }

  const Clock::time_point start_;
  const Clock::duration period_;
  std::array<Arrivals, kSlots> ring_{};
  size_t first_ = 0;
  size_t count_ = 0;
  uint64_t before_slots_ = 0;
};

}  // namespace kavo
