#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <utility>

#include "platform/file_io.h"
#include "platform/load_once.h"

namespace kavo {
namespace {

bool IsNumericAddress(const std::string& host) {
  in6_addr buffer{};
  return ::inet_pton(AF_INET, host.c_str(), &buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

struct Answer {
  int code = 0;
  int error_number = 0;
  AddrInfoPtr addresses;
};

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

// The C library's getaddrinfo, found as the program starts.
constinit std::atomic<GetAddrInfo> g_system_getaddrinfo{nullptr};

GetAddrInfo SystemGetAddrInfo() {
  GetAddrInfo system = g_system_getaddrinfo.load(std::memory_order_acquire);
  if (system == nullptr) {
    system = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    g_system_getaddrinfo.store(system, std::memory_order_release);
  }
  return system;
}

[[maybe_unused]] const GetAddrInfo kSystemGetAddrInfoFoundAtStart = SystemGetAddrInfo();

// The lookups under way in the process. Dropping AI_ADDRCONFIG is not
// enough: a lookup that finds more than one address sorts them, and the C
// library then lists the machine's addresses under the same lock of its
// own (a name such as localhost, listed for both families in a standard
// hosts file, is enough). A fork while another thread holds it leaves it
// taken in the child for good. So fork() waits for the lookups under way
// to end, and none begins until it is done: unlike the other locks fork()
// takes (platform/load_once.h), this one may wait for a name server, at
// most the resolver's own time-outs; a lookup left behind by a caller
// that stopped waiting counts too.
class LookupsUnderWay final : private ForkParticipant {
 public:
  constexpr LookupsUnderWay() = default;

  void Enter() noexcept {
    JoinForks();
    pthread_mutex_lock(&mutex_);
    while (forking_) pthread_cond_wait(&changed_, &mutex_);
    ++count_;
    pthread_mutex_unlock(&mutex_);
  }

  void Leave() noexcept {
    pthread_mutex_lock(&mutex_);
    if (--count_ == 0) pthread_cond_broadcast(&changed_);
    pthread_mutex_unlock(&mutex_);
  }

 private:
  // Held from here until after the fork, on both sides.
  void BeforeFork() noexcept override {
    pthread_mutex_lock(&mutex_);
    forking_ = true;
    while (count_ > 0) pthread_cond_wait(&changed_, &mutex_);
  }

  void AfterFork(bool in_child) noexcept override {
    forking_ = false;
    if (in_child) {
      // Threads of the parent waiting to begin a lookup are not the
      // child's.
      new (&changed_) pthread_cond_t(PTHREAD_COND_INITIALIZER);
    } else {
      pthread_cond_broadcast(&changed_);
    }
    pthread_mutex_unlock(&mutex_);
  }

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
  int count_ = 0;
  bool forking_ = false;
};

constinit LookupsUnderWay g_lookups_under_way;

// The C library's getaddrinfo, counted among the lookups under way.
int SystemLookUp(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
  const GetAddrInfo system = SystemGetAddrInfo();
  if (system == nullptr) {
    errno = ENOSYS;
    return EAI_SYSTEM;
  }
  g_lookups_under_way.Enter();
  const int code = system(node, service, hints, found);
  const int error_number = errno;
  g_lookups_under_way.Leave();
  errno = error_number;
  return code;
}

}  // namespace

NameLookup LookUpName(const std::string& host, const std::string& service, const addrinfo& hints,
                      const PeerDeadline& deadline) {
  addrinfo asked{};
  asked.ai_family = hints.ai_family;
  asked.ai_socktype = hints.ai_socktype;
  asked.ai_protocol = hints.ai_protocol;
  asked.ai_flags = hints.ai_flags & ~AI_ADDRCONFIG;  // see the header
  const bool asks_nobody = host.empty() || IsNumericAddress(host);
  if (asks_nobody) asked.ai_flags |= AI_NUMERICHOST;
  auto ask = [host, service, asked]() {
    Answer answer;
    addrinfo* found = nullptr;
    errno = 0;
    answer.code = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.empty() ? nullptr : service.c_str(),
                                &asked, &found);
    answer.error_number = errno;
    answer.addresses.reset(found);
    return answer;
  };
  NameLookup lookup;
  std::optional<Answer> answer;
  if (asks_nobody) {
    answer = ask();
  } else {
    PeerWaitEnd end = PeerWaitEnd::kReady;
    answer = RunOffThread(std::move(ask), deadline, end);
    if (!answer) {
      const bool interrupted = end == PeerWaitEnd::kInterrupted;
      lookup.code = interrupted ? EAI_INTR : EAI_AGAIN;
      lookup.error = interrupted ? "interrupted" : "the name server did not answer in time";
      return lookup;
    }
  }
  lookup.code = answer->code;
  if (answer->code == 0 && answer->addresses) {
    lookup.addresses = std::move(answer->addresses);
  } else if (answer->code == 0) {
    lookup.code = EAI_NONAME;
    lookup.error = "no address";
  } else {
    lookup.error = answer->code == EAI_SYSTEM ? ErrnoText(answer->error_number) : ::gai_strerror(answer->code);
  }
  return lookup;
}

}  // namespace kavo

// Every lookup of the process, the libraries' and a script's included
// (libkrb5 asks for AI_ADDRCONFIG when it looks up a KDC), goes through
// this one, which the executable exports ahead of the C library's: the
// flag is dropped, for the reason the header gives (without hints the C
// library would assume it too), and fork() waits for the lookup to end.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
  addrinfo asked{};
  if (hints != nullptr) {
    asked = *hints;
  } else {
    asked.ai_family = AF_UNSPEC;
    asked.ai_flags = AI_V4MAPPED;
  }
  asked.ai_flags &= ~AI_ADDRCONFIG;
  return kavo::SystemLookUp(node, service, &asked, found);
}
