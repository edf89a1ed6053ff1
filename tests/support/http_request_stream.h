#pragma once
// Reads a stream of requests the way the HTTP server module does: each
// read takes at most `piece` bytes (and no more than the reader allows),
// what is received goes to the reader, a request read whole is recorded
// and the next one begins with what is left. For the tests and the fuzz
// target of the request reader; header-only, as the fuzz target links no
// test library.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_request_reader.h"

namespace kavo::testing {

struct HttpReadOutcome {
  // Each request read whole: "<method> <path>?<query> HTTP/1.<v>", its
  // header fields a line each, then the body.
  std::vector<std::string> requests;
  // Why reading stopped before the stream's end; status 0: it did not.
  HttpReadRefusal refusal;
  // Bytes taken from the stream.
  size_t bytes_read = 0;
  // The largest room a body's buffer had while it arrived.
  size_t largest_body_room = 0;

  // The same requests and the same refusal (what was read before a
  // refusal depends on the reads).
  bool operator==(const HttpReadOutcome& other) const {
    return requests == other.requests && refusal.status == other.refusal.status &&
           refusal.drain == other.refusal.drain;
  }
};

inline HttpReadOutcome ReadHttpStream(std::string_view stream, size_t piece, const HttpReaderSettings& settings) {
  HttpReadOutcome out;
  std::string buffer;
  HttpServerRequest request;
  for (;;) {
    HttpRequestReader reader(request, settings);
    while (!reader.done() && !reader.refused()) {
      if (!buffer.empty()) {
        buffer.erase(0, reader.Put(buffer));
        out.largest_body_room = std::max(out.largest_body_room, request.body.capacity());
        if (!reader.needs_more()) continue;
      }
      if (out.bytes_read == stream.size()) return out;
      const size_t n = std::min({piece, reader.ReadAllowance(buffer.size()), stream.size() - out.bytes_read});
      buffer.append(stream.substr(out.bytes_read, n));
      out.bytes_read += n;
    }
    if (reader.refused()) {
      out.refusal = reader.refusal();
      return out;
    }
    std::string text = request.method + " " + request.path + "?" + request.query + " HTTP/1." +
                       std::to_string(request.http_version % 10) + "\n";
    for (const auto& [name, value] : request.headers) text += name + ": " + value + "\n";
    out.requests.push_back(text.append(request.body));
    request.body.clear();
    request.body.shrink_to_fit();
    if (!reader.keep_alive()) return out;
  }
}

}  // namespace kavo::testing
