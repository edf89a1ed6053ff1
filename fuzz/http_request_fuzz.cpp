// The request reader of the HTTP server module: a stream of pipelined
// requests (request lines, header fields, bodies of a known length or
// chunked, with extensions and trailers), read as the module reads a
// connection. The first byte of the input chooses the size of the reads,
// the rest is the stream. Whatever the bytes, the stream reads the same in
// those pieces as all at once: the same requests, whatever the stream
// holds. Only where a request is refused may the two readings differ: the
// parser finds a syntax error of a head at once in bytes that came
// together, and only once the head's end has come in bytes that came in
// pieces, so one reading may refuse a request the other still waits for
// (until the bound or the time-out), or meet the bound (431, or 400 for a
// chunk-size line) before the error. Refusals of any other kind agree.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tests/support/http_request_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 97;
  const std::string_view stream = kavo::fuzz::AsText(data + 1, size - 1);
  kavo::HttpReaderSettings settings;
  settings.max_body_size = 1 << 20;
  settings.address = "127.0.0.1";
  settings.port = 8080;

  const kavo::testing::HttpReadOutcome whole =
      kavo::testing::ReadHttpStream(stream, std::numeric_limits<size_t>::max(), settings);
  const kavo::testing::HttpReadOutcome cut = kavo::testing::ReadHttpStream(stream, piece, settings);
  KAVO_FUZZ_CHECK(whole.requests == cut.requests);
  if (whole.refusal.status != 0 && cut.refusal.status != 0 && whole.refusal.drain && cut.refusal.drain)
    KAVO_FUZZ_CHECK_EQ(whole.refusal.status, cut.refusal.status);
  for (const std::string& request : whole.requests) {
    // The request line as recorded is no longer than it came (its line
    // ending gone, a "?" added at most), and it came within the bound.
    const size_t first_line = request.find('\n');
    KAVO_FUZZ_CHECK(first_line != std::string::npos && first_line <= kavo::kHttpHeadLimit);
  }
  return 0;
}
