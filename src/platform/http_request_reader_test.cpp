#include "platform/http_request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "support/http_request_stream.h"
#include "support/loopback_socket.h"

namespace kavo {
namespace {

using testing::HttpReadOutcome;
using testing::ReadHttpStream;

constexpr size_t kWhole = std::numeric_limits<size_t>::max();

HttpReaderSettings Settings() {
  HttpReaderSettings settings;
  settings.address = "127.0.0.1";
  settings.port = 8080;
  return settings;
}

std::string Repeat(std::string_view text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out.append(text);
  return out;
}

// A GET whose head is exactly `size` bytes long, padded in one field.
std::string HeadOfSize(size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

const std::string kChunkedPost = "POST /?key=t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// What the reader makes of a stream of requests is the same however the
// stream is cut into reads, every bound counted in bytes received. A
// request past a bound is refused with nothing read beyond the byte that
// passed it; one that could be read two ways is refused; trailer fields
// never join the request's fields; an absolute-form target must name this
// server, whose authority then stands as the Host field.
TEST(HttpRequestReader, EveryReadingOfAStreamGivesOneVerdict) {
  const std::string padded_fields = Repeat("X-Field: 0123456\r\n", 10000);  // 180,000 bytes
  const std::string trailer = Repeat("X-Pad: " + std::string(1000, 'a') + "\r\n", 1050);  // over 1 MiB
  const std::string trailer_start = kChunkedPost + "5\r\nhello\r\n";
  const struct {
    const char* what;
    std::string stream;
    int status;  // of the refusal; 0: none
    std::vector<std::string> requests;
    size_t most_read = 0;  // the most bytes read before the refusal; 0: not checked
  } cases[] = {
      {"head of 64 KiB", HeadOfSize(65536), 0,
       {"GET /? HTTP/1.1\nHost: h\nX-Pad: " + std::string(65536 - 36, 'p') + "\n"}},
      {"head of 64 KiB and a byte", HeadOfSize(65537), 431, {}, 65537},
      {"10,000 fields, short request line", "GET / HTTP/1.1\r\nHost: h\r\n" + padded_fields + "\r\n", 431, {}, 65537},
      {"10,000 fields, long request line",
       "GET /" + std::string(300, 'x') + " HTTP/1.1\r\nHost: h\r\n" + padded_fields + "\r\n", 431, {}, 65537},
      {"a head that never ends", "GET / HTTP/1.1\r\n" + Repeat("X: y\r\n", 20000), 431, {}, 65537},
      {"a trailer of 1 MiB", trailer_start + "0\r\n" + trailer + "\r\n", 431, {}, trailer_start.size() + 65537},
      {"a small trailer, dropped", trailer_start + "0\r\nX-Trailer: v\r\nHost: elsewhere\r\n\r\n", 0,
       {"POST /?key=t HTTP/1.1\nHost: h\nTransfer-Encoding: chunked\nhello"}},
      {"an extension of 1 MiB", kChunkedPost + "5;x=" + std::string(1 << 20, 'a') + "\r\nhello\r\n0\r\n\r\n", 400, {},
       kChunkedPost.size() + 65537},
      {"an extension of 1 MiB on the last chunk",
       trailer_start + "0;x=" + std::string(1 << 20, 'a') + "\r\n\r\n", 400, {}, trailer_start.size() + 65537},
      {"a chunk size of leading zeros", kChunkedPost + std::string(70000, '0') + "5\r\nhello\r\n0\r\n\r\n", 400, {},
       kChunkedPost.size() + 65537},
      {"small extensions", kChunkedPost + "5;x=y;z=\"q\"\r\nhello\r\n0;e\r\n\r\n", 0,
       {"POST /?key=t HTTP/1.1\nHost: h\nTransfer-Encoding: chunked\nhello"}},
      {"Transfer-Encoding: chunked, identity",
       "POST /?key=t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: identity, a request as its body",
       "POST /?key=t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n"
       "DELETE /?key=victim HTTP/1.1\r\nHost: h\r\n\r\n",
       400},
      {"Transfer-Encoding: xchunked",
       "POST /?key=t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding twice",
       "POST /?key=t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       400},
      {"Transfer-Encoding: Chunked",
       "POST /?key=t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0,
       {"POST /?key=t HTTP/1.1\nHost: h\nTransfer-Encoding: Chunked\nhello"}},
      {"two Host fields", "GET /?key=k HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nHost: evil.example\r\n\r\n", 400},
      {"absolute-form, a foreign host", "GET http://evil.example/?key=k HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 421},
      {"absolute-form, this server", "GET http://127.0.0.1:8080/?key=k HTTP/1.1\r\nHost: evil.example\r\n\r\n", 0,
       {"GET /?key=k HTTP/1.1\nHost: 127.0.0.1:8080\n"}},
      {"absolute-form, localhost without a path", "GET HTTP://LocalHost:8080?key=k HTTP/1.1\r\n\r\n", 0,
       {"GET /?key=k HTTP/1.1\nHost: LocalHost:8080\n"}},
      {"absolute-form, a user part", "GET http://a@127.0.0.1:8080/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 421},
      {"absolute-form, another port", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 421},
      {"absolute-form, another scheme", "GET https://127.0.0.1:8080/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 421},
      {"absolute-form, a longer name", "GET http://127.0.0.1.evil:8080/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
       421},
      {"absolute-form, another loopback name", "GET http://[::1]:8080/ HTTP/1.1\r\n\r\n", 421},
      {"HTTP/1.0 without Host", "GET /?key=k HTTP/1.0\r\n\r\n", 0, {"GET /?key=k HTTP/1.0\n"}},
      {"pipelined requests",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\n" + kChunkedPost + "3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n" +
           "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nfgGET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
           "GET /never HTTP/1.1\r\n\r\n",
       0,
       {"GET /a? HTTP/1.1\nHost: h\n", "POST /?key=t HTTP/1.1\nHost: h\nTransfer-Encoding: chunked\nabcde",
        "POST /b? HTTP/1.1\nHost: h\nContent-Length: 2\nfg", "GET /c? HTTP/1.1\nHost: h\nConnection: close\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReadOutcome whole = ReadHttpStream(c.stream, kWhole, Settings());
    EXPECT_EQ(whole.refusal.status, c.status);
    EXPECT_EQ(whole.requests, c.requests);
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(piece);
      const HttpReadOutcome cut = ReadHttpStream(c.stream, piece, Settings());
      EXPECT_TRUE(cut == whole) << cut.refusal.status << " " << cut.requests.size();
      if (c.most_read != 0) {
        EXPECT_LE(cut.bytes_read, c.most_read);
      }
    }
    if (c.most_read != 0) {
      EXPECT_LE(whole.bytes_read, c.most_read);
      EXPECT_FALSE(whole.refusal.drain);
    }
  }
}

// A body's buffer grows with what arrived, not with what was announced: a
// client announcing 64 MiB and sending 1 MiB holds about 1 MiB, while a body
// that does arrive whole ends in a buffer of its exact size.
TEST(HttpRequestReader, ABodysBufferFollowsWhatArrived) {
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: ";
  const HttpReadOutcome announced =
      ReadHttpStream(head + std::to_string(64 << 20) + "\r\n\r\n" + std::string(1 << 20, 'b'), 4096, Settings());
  EXPECT_LE(announced.largest_body_room, size_t{2} << 20);

  const size_t size = (size_t{3} << 20) + 17;
  HttpServerRequest request;
  HttpRequestReader reader(request, Settings());
  std::string stream = head + std::to_string(size) + "\r\n\r\n" + std::string(size, 'c');
  for (size_t at = 0; at < stream.size() && !reader.done();) {
    std::string piece = stream.substr(at, 4096);
    at += piece.size();
    while (!piece.empty() && !reader.done()) piece.erase(0, reader.Put(piece));
  }
  ASSERT_TRUE(reader.done());
  EXPECT_EQ(request.body.size(), size);
  EXPECT_EQ(request.body.capacity(), size);
}

// What a body's buffers take is asked for before they are allocated, the
// old buffer of one being replaced and the pieces of a chunked one being
// joined counted with the new one; the body ends holding what its buffer
// has, and a budget that cannot give what it asks refuses the request
// (503) rather than letting the body grow.
TEST(HttpRequestReader, ABodysBuffersAreAskedForBeforeTheyAreTaken) {
  const size_t size = (size_t{1} << 20) + 17;
  const std::string body(size, 'b');
  const struct {
    const char* what;
    std::string stream;
  } cases[] = {
      {"with a length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body},
      {"chunked", kChunkedPost + testing::ChunkedBody(body, 4096)},
  };
  const auto read = [](HttpRequestReader& reader, const std::string& stream) {
    for (size_t at = 0; at < stream.size() && !reader.done() && !reader.refused();) {
      std::string piece = stream.substr(at, 4096);
      at += piece.size();
      while (!piece.empty() && !reader.done() && !reader.refused()) piece.erase(0, reader.Put(piece));
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t held = 0;
    uint64_t most = 0;
    HttpServerRequest request;
    HttpRequestReader reader(request, Settings(), [&](uint64_t bytes, uint64_t) {
      held = bytes;
      most = std::max(most, bytes);
      return true;
    });
    read(reader, c.stream);
    ASSERT_TRUE(reader.done());
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(held, request.body.capacity());
    // The peak, two buffers at once (a chunked body's last piece not
    // full), was counted.
    EXPECT_GT(most, size);
    EXPECT_LE(most, 2 * size + (1 << 20));

    HttpServerRequest refused_request;
    HttpRequestReader refused(refused_request, Settings(), [&](uint64_t bytes, uint64_t) { return bytes <= size / 2; });
    read(refused, c.stream);
    ASSERT_TRUE(refused.refused());
    EXPECT_EQ(refused.refusal().status, 503);
    EXPECT_LE(refused_request.body.capacity(), size / 2);
  }
}

// The pace a body must keep: 64 KiB per period, over the last four periods
// once the body is older than that; bytes sent at first buy no time later.
TEST(HttpBodyPace, TheDeadlineFollowsTheLastWindow) {
  using std::chrono::milliseconds;
  constexpr uint64_t kPace = HttpBodyPace::kBytesPerPeriod;
  const auto start = HttpBodyPace::Clock::time_point() + std::chrono::hours(1);
  const struct {
    const char* what;
    std::vector<std::pair<int, uint64_t>> arrivals;  // at (ms after the start), the body's size
    int deadline_ms;
  } cases[] = {
      {"nothing", {}, 1000},
      {"one pace", {{0, kPace}}, 2000},
      {"much at first", {{0, uint64_t{1} << 20}}, 4000},
      {"much at first, then the pace",
       {{0, uint64_t{1} << 20},
        {1000, (uint64_t{1} << 20) + kPace},
        {2000, (uint64_t{1} << 20) + 2 * kPace},
        {3000, (uint64_t{1} << 20) + 3 * kPace},
        {4000, (uint64_t{1} << 20) + 4 * kPace},
        {5000, (uint64_t{1} << 20) + 5 * kPace},
        {6000, (uint64_t{1} << 20) + 6 * kPace}},
       8000},
      {"half the pace", {{1000, kPace / 2}, {2000, kPace}, {3000, kPace * 3 / 2}}, 2000},
      {"the pace exactly",
       {{1000, kPace}, {2000, 2 * kPace}, {3000, 3 * kPace}, {4000, 4 * kPace}, {5000, 5 * kPace}},
       7000},
      {"close arrivals share a slot dated by the first",
       {{1000, kPace}, {2000, 2 * kPace}, {3000, 3 * kPace}, {4000, 4 * kPace}, {4100, 5 * kPace}, {4120, 6 * kPace}},
       8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpBodyPace pace(start, milliseconds(1000));
    for (const auto& [at, total] : c.arrivals) pace.Arrived(total, start + milliseconds(at));
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(pace.Deadline() - start).count(), c.deadline_ms);
  }
}

}  // namespace
}  // namespace kavo
