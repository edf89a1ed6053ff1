#include "platform/tls_probe.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "platform/curl_loader.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/peer_wait.h"

namespace kavo {
namespace {

struct EasyFree {
  void operator()(CURL* curl) const { Curl().easy_cleanup(curl); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { Curl().multi_cleanup(multi); }
};

void Set(CURL* curl, CURLoption option, const char* name, auto value) {
  if (const CURLcode rc = Curl().easy_setopt(curl, option, value); rc != CURLE_OK)
    throw EHttpError(FormatUtf8("Cannot set the HTTP option %: %", name, Curl().easy_strerror(rc)));
}
#define KAVO_PROBE_SET(curl, option, value) Set(curl, option, #option, value)

// The chain of the handshake under way on this thread: libcurl runs the
// handshake, and so the verification callback, on the thread that drives
// it.
thread_local std::vector<X509Ptr>* t_presented = nullptr;

// Every certificate is accepted (the point is to see what the server
// presents); each call takes the connection's chain anew.
int TakePresentedChain(int /*preverified*/, X509_STORE_CTX* store) {
  if (t_presented == nullptr) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  STACK_OF(X509)* chain = ssl != nullptr ? SSL_get_peer_cert_chain(ssl) : nullptr;
  if (chain == nullptr) return 1;
  t_presented->clear();
  for (int i = 0; i < sk_X509_num(chain); ++i) t_presented->push_back(X509UpRef(sk_X509_value(chain, i)));
  return 1;
}

// The proxy's answer to CONNECT is the only head of the exchange: its
// empty line opens the tunnel.
size_t OnProxyHeader(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") *static_cast<bool*>(user) = true;
  return size * count;
}

CURLcode OnSslCtx(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_verify(static_cast<SSL_CTX*>(ssl_ctx), SSL_VERIFY_PEER, TakePresentedChain);
  return CURLE_OK;
}

std::string Authority(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Removes the easy handle from the multi handle on every way out.
class Transfer {
 public:
  Transfer(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    if (const CURLMcode mc = Curl().multi_add_handle(multi, easy); mc != CURLM_OK)
      throw EHttpError(FormatUtf8("Cannot start a connection: %", Curl().multi_strerror(mc)));
  }
  ~Transfer() { Curl().multi_remove_handle(multi_, easy_); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

}  // namespace

TlsProbeResult ProbeTlsServer(const TlsProbe& probe) {
  const CurlApi& api = Curl();
  // Before the handles, which point at them until they are cleaned up.
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool proxy_answered = false;
  const std::unique_ptr<CURLM, MultiFree> multi(api.multi_init());
  const std::unique_ptr<CURL, EasyFree> easy(api.easy_init());
  if (!multi || !easy) throw EHttpError("Cannot create a connection handle");
  CURL* curl = easy.get();
  const bool through_proxy = !probe.proxy_host.empty();
  const std::string url = std::string(probe.tls ? "https://" : "http://") + Authority(probe.host, probe.port) + "/";
  const std::string proxy = through_proxy ? "http://" + Authority(probe.proxy_host, probe.proxy_port) : std::string();

  KAVO_PROBE_SET(curl, CURLOPT_URL, url.c_str());
  KAVO_PROBE_SET(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Connecting (through the tunnel) and the handshake, no request.
  KAVO_PROBE_SET(curl, CURLOPT_CONNECT_ONLY, 1L);
  KAVO_PROBE_SET(curl, CURLOPT_NOSIGNAL, 1L);
  KAVO_PROBE_SET(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // An empty proxy (rather than none) keeps libcurl from reading the
  // environment's proxy variables.
  KAVO_PROBE_SET(curl, CURLOPT_PROXY, proxy.c_str());
  KAVO_PROBE_SET(curl, CURLOPT_NOPROXY, "");
  if (through_proxy) {
    KAVO_PROBE_SET(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    KAVO_PROBE_SET(curl, CURLOPT_HEADERFUNCTION, &OnProxyHeader);
    KAVO_PROBE_SET(curl, CURLOPT_HEADERDATA, &proxy_answered);
  }
  KAVO_PROBE_SET(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  KAVO_PROBE_SET(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  // A resumed session presents no certificate.
  KAVO_PROBE_SET(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  KAVO_PROBE_SET(curl, CURLOPT_SSL_CTX_FUNCTION, &OnSslCtx);
  // A name lookup still under way when the wait ends is left to finish on
  // its own thread.
  KAVO_PROBE_SET(curl, CURLOPT_QUICK_EXIT, 1L);

  TlsProbeResult result;
  CURLcode outcome = CURLE_OK;
  PeerWaitEnd waited = PeerWaitEnd::kReady;
  {
    const Transfer transfer(multi.get(), curl);
    const PeerDeadline deadline = PeerDeadline::After(probe.timeout_ms);
    t_presented = &result.chain;
    try {
      for (;;) {
        int running = 0;
        if (const CURLMcode mc = api.multi_perform(multi.get(), &running); mc != CURLM_OK)
          throw EHttpError(FormatUtf8("Cannot connect to %: %", Authority(probe.host, probe.port),
                                      api.multi_strerror(mc)));
        if (running == 0) break;
        waited = WaitInSlices(deadline, [&](int ms) {
          api.multi_poll(multi.get(), nullptr, 0, ms, nullptr);
          return true;
        });
        if (waited != PeerWaitEnd::kReady) break;
      }
    } catch (...) {
      t_presented = nullptr;
      throw;
    }
    t_presented = nullptr;
    int left = 0;
    while (CURLMsg* message = api.multi_info_read(multi.get(), &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) outcome = message->data.result;
  }
  if (waited == PeerWaitEnd::kReady && outcome == CURLE_OK) return result;

  // Where it stopped: the first hop's TCP connection (libcurl gives its
  // port once it is made; its connect time counts only once the tunnel
  // and the handshake are made), then the tunnel.
  result.chain.clear();
  long first_hop_port = 0;
  long proxy_status = 0;
  api.easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &first_hop_port);
  api.easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  if (waited == PeerWaitEnd::kInterrupted) {
    result.failure = TlsProbeResult::Failure::kInterrupted;
    result.error = "interrupted";
    return result;
  }
  result.error = waited == PeerWaitEnd::kTimedOut ? FormatUtf8("no answer within % ms", probe.timeout_ms)
                 : error_buffer[0] != '\0'        ? std::string(error_buffer)
                                                  : std::string(api.easy_strerror(outcome));
  if (first_hop_port == 0) {
    result.failure = TlsProbeResult::Failure::kConnect;
  } else if (through_proxy && (!proxy_answered || proxy_status < 200 || proxy_status > 299)) {
    result.failure = TlsProbeResult::Failure::kProxy;
    result.proxy_status = proxy_answered ? static_cast<int>(proxy_status) : 0;
  } else {
    result.failure = TlsProbeResult::Failure::kTls;
  }
  return result;
}

}  // namespace kavo
