#pragma once
// Name lookups in the system's resolver (getaddrinfo), the program's one
// way to turn a host name into addresses.
//
// A lookup may wait for a name server for many seconds: it runs on a
// thread of its own that the caller waits for in slices (RunOffThread in
// platform/peer_wait.h), so it hears Ctrl-C and ends by the deadline of
// the exchange it belongs to; the lookup left behind finishes on its own.
// A numeric address asks nobody and is read on the calling thread.
//
// No lookup asks for AI_ADDRCONFIG: with it glibc first lists the
// machine's addresses under a lock of its own (__check_pf's), and a fork
// while another thread holds it leaves that lock taken in the child for
// good, whose next such lookup then never returns. A lookup that finds
// several addresses takes that lock all the same, to sort them: fork()
// therefore waits for the lookups under way (name_lookup.cpp). Without the
// flag a name may also give addresses of a family the machine has no route
// for; a connection to one of those fails at once and the next address is
// tried.
// The same holds for the lookups of the libraries the program opens and of
// the scripts it runs: the executable exports a getaddrinfo of its own
// (name_lookup.cpp) that drops the flag before the C library's runs.

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/peer_wait.h"

namespace kavo {

struct AddrInfoFree {
  void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

struct NameLookup {
  // The addresses, in the resolver's order; null when the lookup failed.
  AddrInfoPtr addresses;
  // getaddrinfo's answer (0 when it found addresses), EAI_AGAIN after the
  // deadline, EAI_INTR when interrupted.
  int code = 0;
  // Why there are none: the resolver's text, "interrupted" or "no answer
  // within N ms".
  std::string error;
};

// getaddrinfo(`host`, `service`, `hints`) without AI_ADDRCONFIG, waited
// for until `deadline`. An empty host or service is none.
NameLookup LookUpName(const std::string& host, const std::string& service, const addrinfo& hints,
                      const PeerDeadline& deadline = {});

}  // namespace kavo
