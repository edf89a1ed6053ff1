#pragma once
// What a TLS server presents: a connection that stops once the handshake
// is made, directly or through an HTTP proxy's CONNECT tunnel, without
// verifying the peer. The certificate chains of servers
// (packaging/server_chain.h) are learnt this way.
//
// libcurl makes the connection (the proxy's tunnel included) and the
// handshake, through the one wait on a peer (platform/peer_wait.h): one
// deadline for the whole exchange, signals heard. A proxy or a server that
// sends a byte now and then holds it no longer than that.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/openssl.h"

namespace kavo {

struct TlsProbe {
  // Name or numeric address (an IPv6 address without brackets).
  std::string host;
  int port = 443;
  // The HTTP proxy's host and port; an empty host: a direct connection.
  std::string proxy_host;
  int proxy_port = 0;
  // false: only the connection (through the proxy) is made, then closed.
  bool tls = true;
  // The whole exchange: connecting, the proxy's answer, the handshake.
  int64_t timeout_ms = 10000;
};

struct TlsProbeResult {
  enum class Failure {
    kNone,
    kConnect,      // no connection to the first hop (server or proxy)
    kProxy,        // the proxy did not open the tunnel
    kTls,          // the handshake failed, or did not end in time
    kInterrupted,  // PeerWaitInterrupted()
  };
  Failure failure = Failure::kNone;
  // Why, for a message ("Connection refused", "no answer within 10000 ms").
  std::string error;
  // With the proxy's refusal: the status of its whole answer (0: none).
  int proxy_status = 0;
  // The chain the server presented, in the order it sent it.
  std::vector<X509Ptr> chain;
};

// Raises EHttpError only when libcurl cannot be opened or set up.
TlsProbeResult ProbeTlsServer(const TlsProbe& probe);

}  // namespace kavo
