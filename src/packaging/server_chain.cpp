#include "packaging/server_chain.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packaging/x509_store.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/peer_wait.h"
#include "platform/tcp_connect.h"
#include "platform/uri.h"
#include "resources/crypto_messages.h"

namespace kavo {

namespace {

// The host and port a connection goes to. A URL without a port of its own
// goes to 443 for https and to 80 for every other scheme.
struct Endpoint {
  std::string scheme;
  std::string host;
  int port = 0;
};

std::optional<Endpoint> EndpointOf(const std::string& url) {
  std::optional<Uri> uri = ParseUri(url);
  if (!uri || uri->host.empty()) return std::nullopt;
  const int port = uri->explicit_port ? uri->PortNumber() : uri->IsHttps() ? 443 : 80;
  return Endpoint{uri->scheme, uri->host, port};
}

// A blocking TCP connection, to the first address of `host` that answers
// within the time-out, with the send and receive time-outs set; an invalid
// socket and `error` filled when none does.
UniqueFd ConnectTcp(const std::string& host, int port, std::string& error) {
  std::string why;
  std::optional<TcpConnection> connection = ConnectFirstReachable({host}, port, kServerChainTimeoutMs, &why);
  if (!connection) {
    error = "Unable to connect to " + host + ":" + std::to_string(port) + ": " + why;
    return UniqueFd();
  }
  const int fd = connection->fd.get();
  const int flags = ::fcntl(fd, F_GETFL);
  const timeval tv{kServerChainTimeoutMs / 1000, (kServerChainTimeoutMs % 1000) * 1000};
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    error = "Unable to set up the connection to " + host + ":" + std::to_string(port) + ": " + ErrnoText(errno);
    return UniqueFd();
  }
  return std::move(connection->fd);
}

// Asks the proxy to open a tunnel to the target; raises when it refuses.
void OpenTunnel(int fd, const std::string& proxy_url, const Endpoint& target) {
  const std::string authority =
      (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" +
      std::to_string(target.port);
  const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EKavoException("Unable to send CONNECT to proxy " + proxy_url + ": " + ErrnoText(errno));
    sent += static_cast<size_t>(n);
  }
  // Read the reply byte by byte so that nothing of the tunnel is consumed.
  std::string reply;
  while (reply.size() < 16384 && (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0)) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw EKavoException("Proxy " + proxy_url + " closed the connection before answering CONNECT " + authority +
                           (n < 0 ? ": " + ErrnoText(errno) : std::string()));
    reply += c;
  }
  std::string status = reply.substr(0, reply.find("\r\n"));
  size_t sp = status.find(' ');
  if (status.rfind("HTTP/", 0) != 0 || sp == std::string::npos || status.compare(sp + 1, 3, "200") != 0)
    throw EKavoException("Proxy " + proxy_url + " refused CONNECT " + authority + ": " + status);
}

// The TLS handshake on an open socket, without peer verification; the chain
// the peer presented.
X509List Handshake(int fd, const std::string& host) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) ThrowOpenSslError("GetPeerCertChainFromServer SSL_CTX_new");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) ThrowOpenSslError("GetPeerCertChainFromServer SSL_new");
  if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1)
    ThrowOpenSslError("GetPeerCertChainFromServer servername");
  if (int rc = SSL_set_fd(ssl.get(), fd); rc != 1)
    ThrowOpenSslError("GetPeerCertChainFromServer setfd " + std::to_string(rc));
  if (int rc = SSL_connect(ssl.get()); rc != 1) {
    int err = SSL_get_error(ssl.get(), rc);
    ThrowOpenSslError("GetPeerCertChainFromServer connect " + std::to_string(rc) + " (SSL error " +
                      std::to_string(err) + ") with " + host);
  }
  X509List chain;
  if (STACK_OF(X509)* peer = SSL_get_peer_cert_chain(ssl.get()))
    for (int i = 0; i < sk_X509_num(peer); ++i) chain.push_back(X509UpRef(sk_X509_value(peer, i)));
  SSL_shutdown(ssl.get());
  OpenSslClearErrors();
  return chain;
}

enum class ConnectFailure { kEmpty, kRaise };

// Connects to the target, directly or through the proxy, and returns the
// presented chain (empty without TLS).
X509List FetchChain(const Endpoint& target, const std::optional<Endpoint>& proxy, const std::string& proxy_url,
                    bool tls, ConnectFailure on_failure) {
  std::string error;
  const Endpoint& first = proxy ? *proxy : target;
  UniqueFd sock = ConnectTcp(first.host, first.port, error);
  if (!sock.valid()) {
    if (on_failure == ConnectFailure::kEmpty) return {};
    throw EKavoException(error);
  }
  // Each bounded by the socket's time-outs.
  if (proxy) WaitOnPeer([&] { OpenTunnel(sock.get(), proxy_url, target); });
  if (!tls) return {};
  return WaitOnPeer([&] { return Handshake(sock.get(), target.host); });
}

X509List FetchForGetter(const Endpoint& target, const std::string& proxy_url, bool& parsed) {
  std::optional<Endpoint> proxy;
  parsed = true;
  if (!proxy_url.empty()) {
    proxy = EndpointOf(proxy_url);
    if (!proxy) {
      parsed = false;
      return {};
    }
  }
  return FetchChain(target, proxy, proxy_url, target.scheme == "https", ConnectFailure::kRaise);
}

std::shared_ptr<X509Store> BundleStore(const std::string& ca_bundle_path, const std::string& base_dir) {
  const std::string bundle = ca_bundle_path.empty() ? GetSystemCABundlePath(base_dir) : ca_bundle_path;
  auto store = std::make_shared<X509Store>();
  std::error_code ec;
  if (std::filesystem::is_regular_file(bundle, ec)) store->AddPemFromFile(bundle, false, false);
  return store;
}

std::vector<X509CertificatePtr> Wrap(const X509List& list) {
  std::vector<X509CertificatePtr> out;
  for (const X509Ptr& x : list) out.push_back(X509Certificate::CreateFromX509(X509UpRef(x.get())));
  return out;
}

X509CertificatesChain IssuersChainOf(const std::vector<X509CertificatePtr>& presented, const X509Store& bundle) {
  for (const auto& cert : presented) {
    if (!cert->IsDateValid()) continue;
    X509CertificatePtr issuer = bundle.GetCertificateBySubjectKeyId(cert->GetAuthorityKeyIdentifier());
    if (!issuer) continue;
    X509CertificatesChain chain = bundle.GetCertificatesChainFromFingerprint(issuer->GetFingerprint());
    if (!chain.empty()) return chain;
  }
  return {};
}

std::string ListAsPem(const X509List& list) {
  BioPtr bio = NewMemoryBio();
  for (const X509Ptr& x : list)
    if (PEM_write_bio_X509(bio.get(), x.get()) != 1) ThrowOpenSslError("PEM_write_bio_X509");
  return BioContent(bio.get());
}

}  // namespace

X509List GetPeerCertChainFromServer(const std::string& url) {
  KAVO_LOG_SCOPE("GetPeerCertChainFromServer %", url);
  std::optional<Endpoint> target = EndpointOf(url);
  if (!target) return {};
  return FetchChain(*target, std::nullopt, {}, true, ConnectFailure::kEmpty);
}

std::string GetPeerCertChainPemFromServer(const std::string& url, const std::string& folder,
                                          bool refuse_overwrite) {
  X509List chain = GetPeerCertChainFromServer(url);
  if (chain.empty()) throw Exception(std::string(kMsgNoCertificateReturned));
  return SaveServerCertChainToFile(chain, folder, refuse_overwrite);
}

std::string GetPeerCertChainFromServerProxy(const std::string& url, const std::string& folder,
                                            bool refuse_overwrite, const std::string& proxy_url) {
  if (proxy_url.empty()) return GetPeerCertChainPemFromServer(url, folder, refuse_overwrite);
  std::optional<Endpoint> target = EndpointOf(url);
  std::optional<Endpoint> proxy = EndpointOf(proxy_url);
  if (!target || !proxy) return {};
  X509List chain = FetchChain(*target, proxy, proxy_url, target->scheme == "https", ConnectFailure::kRaise);
  return SaveServerCertChainToFile(chain, folder, refuse_overwrite);
}

std::string SaveServerCertChainToFile(const X509List& chain, const std::string& folder, bool refuse_overwrite) {
  if (chain.empty()) return {};
  X509CertificatePtr first = X509Certificate::CreateFromX509(X509UpRef(chain.front().get()));
  std::string name = first->GetCN();
  for (size_t p; (p = name.find("*.")) != std::string::npos;) name.erase(p, 2);
  const std::string path = MakePath({folder, SanitizeFileName(name) + ".crt"});
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) throw EFCreateError("Unable to create folder \"" + parent.string() + "\": " + ec.message());
  }
  if (refuse_overwrite && std::filesystem::exists(path, ec)) {
    // A pinned certificate is replaced only by the same certificate.
    if (X509Certificate::Create(path)->GetFingerprint() != first->GetFingerprint())
      throw EKavoException(FormatUtf8(kRsCertificateFileAlreadyExists, path));
  }
  WriteFileAtomic(path, ListAsPem(chain));
  return path;
}

X509StackViewPtr X509ArrayToStack(const X509List& list) {
  if (list.empty()) return nullptr;
  X509StackViewPtr stack(sk_X509_new_null());
  if (!stack) ThrowOpenSslError("sk_X509_new_null");
  for (const X509Ptr& x : list)
    if (sk_X509_push(stack.get(), x.get()) <= 0) ThrowOpenSslError("sk_X509_push");
  return stack;
}

std::string GetSystemCABundlePath(const std::string& base_dir) {
  KAVO_LOG_SCOPE("GetSystemCABundlePath");
  const std::string candidates[] = {
      MakePath({base_dir, "lib/python3.11/site-packages/certifi/cacert.pem"}),
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
  };
  const std::string* found = &candidates[2];
  for (size_t i = base_dir.empty() ? 1 : 0; i < std::size(candidates); ++i) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidates[i], ec)) {
      found = &candidates[i];
      break;
    }
  }
  KAVO_LOG(kDebug, "GetSystemCABundlePath: %", *found);
  return *found;
}

std::string StrippedDownCACacheFolder(const std::string& user_temp_dir) {
  return MakePath({user_temp_dir, "cacert-stripped"});
}

X509CertificatesChain GetServerIssuersChain(const std::string& url, const std::string& proxy_url,
                                            const std::string& ca_bundle_path, const std::string& base_dir) {
  std::optional<Endpoint> target = EndpointOf(url);
  if (!target) return {};
  bool parsed = false;
  X509List presented = FetchForGetter(*target, proxy_url, parsed);
  if (presented.empty()) return {};
  std::shared_ptr<X509Store> bundle = BundleStore(ca_bundle_path, base_dir);
  return IssuersChainOf(Wrap(presented), *bundle);
}

X509CertificatePtr GetServerCA(const std::string& url, const std::string& proxy_url,
                               const std::string& ca_bundle_path, const std::string& base_dir) {
  std::optional<Endpoint> target = EndpointOf(url);
  if (!target) return nullptr;
  bool parsed = false;
  X509List list = FetchForGetter(*target, proxy_url, parsed);
  if (list.empty()) return nullptr;
  std::vector<X509CertificatePtr> presented = Wrap(list);
  const X509CertificatePtr& top = presented.back();
  if (top->IsCA() && top->IsSelfSigned()) return top;
  std::shared_ptr<X509Store> bundle = BundleStore(ca_bundle_path, base_dir);
  const bool any_valid = std::any_of(presented.begin(), presented.end(), [](const auto& c) { return c->IsDateValid(); });
  if (!any_valid) return nullptr;
  X509CertificatePtr issuer = bundle->GetCertificateBySubjectKeyId(top->GetAuthorityKeyIdentifier());
  if (!issuer) return nullptr;
  X509CertificatesChain chain = bundle->GetCertificatesChainFromFingerprint(issuer->GetFingerprint());
  return chain.empty() ? nullptr : chain.back();
}

std::string SaveServerCA(const std::string& url, const std::string& folder, const std::string& proxy_url,
                         const std::string& ca_bundle_path, const std::string& base_dir) {
  std::optional<Endpoint> target = EndpointOf(url);
  if (!target) return {};
  X509CertificatePtr ca = GetServerCA(url, proxy_url, ca_bundle_path, base_dir);
  if (!ca) return {};
  // No folder given: a new one of its own, deleted when the program ends.
  const std::string dir = folder.empty() ? UniqueTempDir("ca", {}, true, true) : folder;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw EFCreateError("Unable to create folder \"" + dir + "\": " + ec.message());
  const std::string path = MakePath(
      {dir, SanitizeFileName(AsciiLowerText(target->host) + "-" + ca->GetCN() + "-" + ca->GetFingerprint(HashAlgo::kSha1) +
                                ".crt")});
  WriteFileAtomic(path, ca->AsPem());
  return path;
}

std::string GetStrippedDownServerCABundlePathProxy(const std::string& url, const std::string& proxy_url,
                                                   int max_age_secs, const std::string& ca_bundle_path,
                                                   const std::string& cache_folder, const std::string& base_dir) {
  std::optional<Endpoint> target = EndpointOf(url);
  if (!target) return {};
  const std::string folder = cache_folder.empty() ? StrippedDownCACacheFolder(GetUserTempDir()) : cache_folder;
  const std::string path = MakePath({folder, SanitizeFileName(AsciiLowerText(target->host) + "-issuer.crt")});
  struct stat st {};
  if (max_age_secs > 0 && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (std::chrono::system_clock::now() - modified <= std::chrono::seconds(max_age_secs)) return path;
  }
  try {
    X509CertificatesChain chain = GetServerIssuersChain(url, proxy_url, ca_bundle_path, base_dir);
    std::string pem = chain.AsPem();
    while (!pem.empty() && static_cast<unsigned char>(pem.back()) <= 32) pem.pop_back();
    if (!pem.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec) throw EKavoException("Unable to create folder \"" + folder + "\": " + ec.message());
      WriteFileAtomic(path, pem);
      return path;
    }
  } catch (const std::exception& e) {
    // Any failure falls back to the whole system bundle: the connection
    // still verifies, only against a larger CA file.
    KAVO_LOG(kError, "GetStrippedDownServerCABundlePathProxy: %", e.what());
  }
  return GetSystemCABundlePath(base_dir);
}

bool ClearStrippedDownCACache(bool all, const std::string& cache_folder) {
  const std::string folder = cache_folder.empty() ? StrippedDownCACacheFolder(GetUserTempDir()) : cache_folder;
  bool ok = true;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return true;
  const auto limit = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10);
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    if (!all && it->last_write_time(fec) >= limit) continue;
    if (!std::filesystem::remove(it->path(), fec) || fec) ok = false;
  }
  return ok && !ec;
}

X509CertificatesChain BuildFullPeerCertChainFromServer(const std::string& url, const std::string& base_dir) {
  KAVO_LOG_SCOPE("BuildFullPeerCertChainFromServer %", url);
  std::shared_ptr<X509Store> bundle = BundleStore({}, base_dir);
  X509List presented = GetPeerCertChainFromServer(url);
  return IssuersChainOf(Wrap(presented), *bundle);
}

}  // namespace kavo
