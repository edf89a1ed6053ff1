/*
 * Fetches the certificates a TLS server presents and turns them into files or into the CA
 * certificates above them. URLs become endpoints first, then FetchChain makes the one network
 * exchange and maps each kind of failure to an exception or an empty list. The saving functions
 * write that list as PEM, while the issuer functions look up authority key ids in a CA bundle and
 * follow the bundle's own chain upwards. The reduced CA file sits on top of this, with a cache on
 * disk and the system bundle as its fallback. An empty result generally means that nothing was
 * found, so callers test for it before going on.
 */
#include "packaging/server_chain.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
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
#include "platform/tls_probe.h"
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

// Decides only what a failed connection means: an empty list or an exception. Interruptions, proxy
// refusals and TLS failures raise with either value.
enum class ConnectFailure { kEmpty, kRaise };

// A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: host
// "::1" with port 443 gives "[::1]:443".
std::string Authority(const Endpoint& endpoint) {
  return (endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
         std::to_string(endpoint.port);
}

// Connects to the target, directly or through the proxy, and returns the
// presented chain (empty without TLS). The whole exchange is bounded by
// kServerChainTimeoutMs.
X509List FetchChain(const Endpoint& target, const std::optional<Endpoint>& proxy, const std::string& proxy_url,
                    bool tls, ConnectFailure on_failure) {
  TlsProbe probe;
  probe.host = target.host;
  probe.port = target.port;
  if (proxy) {
    probe.proxy_host = proxy->host;
    probe.proxy_port = proxy->port;
  }
  probe.tls = tls;
  probe.timeout_ms = kServerChainTimeoutMs;
  TlsProbeResult result = ProbeTlsServer(probe);
  using Failure = TlsProbeResult::Failure;
  switch (result.failure) {
    case Failure::kNone:
      return std::move(result.chain);
    case Failure::kInterrupted:
      throw EKavoException("GetPeerCertChainFromServer: the connection to " + Authority(target) + " was interrupted");
    case Failure::kConnect:
      if (on_failure == ConnectFailure::kEmpty) return {};
      // With a proxy the connection is made to the proxy, so the message names that and not the
      // target.
      throw EKavoException("Unable to connect to " + Authority(proxy ? *proxy : target) + ": " + result.error);
    case Failure::kProxy:
      // A non-zero status is the proxy's own HTTP answer; with zero there is none to show, and the
      // probe's error text is used.
      throw EKavoException(result.proxy_status != 0
                               ? FormatUtf8("Proxy % refused CONNECT %: HTTP status %", proxy_url, Authority(target),
                                            result.proxy_status)
                               : FormatUtf8("Proxy % did not open a tunnel to %: %", proxy_url, Authority(target),
                                            result.error));
    // Leaves the switch for the throw below, which raises EOpenSslError where the other failures
    // raise EKavoException.
    case Failure::kTls:
      break;
  }
  throw EOpenSslError("GetPeerCertChainFromServer connect: " + result.error + " with " + target.host);
}

// Shared by GetServerIssuersChain and GetServerCA. A proxy URL that does not parse gives an empty
// list before any connection is made, and so does a target other than https after a plain
// connection; a connection that fails raises.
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

// A missing bundle file gives an empty store, so later lookups find no issuer instead of raising.
// The error_code overload makes a failed file check count as missing too.
std::shared_ptr<X509Store> BundleStore(const std::string& ca_bundle_path, const std::string& base_dir) {
  const std::string bundle = ca_bundle_path.empty() ? GetSystemCABundlePath(base_dir) : ca_bundle_path;
  auto store = std::make_shared<X509Store>();
  std::error_code ec;
  if (std::filesystem::is_regular_file(bundle, ec)) store->AddPemFromFile(bundle, false, false);
  return store;
}

// Keeps the order of the list, which GetServerCA relies on when it takes the last element as the
// top. Each wrapper gets a reference of its own, so the list stays valid.
std::vector<X509CertificatePtr> Wrap(const X509List& list) {
  std::vector<X509CertificatePtr> out;
  for (const X509Ptr& x : list) out.push_back(X509Certificate::CreateFromX509(X509UpRef(x.get())));
  return out;
}

// Tries the certificates in the order presented until one has its issuer in the bundle. For a
// server sending a leaf and an intermediate, the leaf's issuer is usually not there, so the loop
// goes on; the intermediate's issuer is a root in the bundle, and the result starts at that root.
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
  // An empty list also stands for a URL that does not parse or a connection that could not be
  // made, so these raise the same message.
  if (chain.empty()) throw Exception(std::string(kMsgNoCertificateReturned));
  return SaveServerCertChainToFile(chain, folder, refuse_overwrite);
}

std::string GetPeerCertChainFromServerProxy(const std::string& url, const std::string& folder,
                                            bool refuse_overwrite, const std::string& proxy_url) {
  if (proxy_url.empty()) return GetPeerCertChainPemFromServer(url, folder, refuse_overwrite);
  std::optional<Endpoint> target = EndpointOf(url);
  std::optional<Endpoint> proxy = EndpointOf(proxy_url);
  if (!target || !proxy) return {};
  // For a target other than https no TLS is spoken, the list is empty and the save below returns
  // "" without touching the disk.
  X509List chain = FetchChain(*target, proxy, proxy_url, target->scheme == "https", ConnectFailure::kRaise);
  return SaveServerCertChainToFile(chain, folder, refuse_overwrite);
}

std::string SaveServerCertChainToFile(const X509List& chain, const std::string& folder, bool refuse_overwrite) {
  if (chain.empty()) return {};
  X509CertificatePtr first = X509Certificate::CreateFromX509(X509UpRef(chain.front().get()));
  std::string name = first->GetCN();
  // Searches from the start after each removal, because one can form another: "**..a" becomes
  // "*.a" and then "a". Each pass shortens the name by two, so the loop ends.
  for (size_t p; (p = name.find("*.")) != std::string::npos;) name.erase(p, 2);
  const std::string path = MakePath({folder, SanitizeFileName(name) + ".crt"});
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // A bare file name has no parent, and there is no folder to create. A folder that already exists
  // is not an error.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) throw EFCreateError("Unable to create folder \"" + parent.string() + "\": " + ec.message());
  }
  if (refuse_overwrite && std::filesystem::exists(path, ec)) {
    // A pinned certificate is replaced only by the same certificate.
    if (X509Certificate::Create(path)->GetFingerprint() != first->GetFingerprint())
      throw EKavoException(FormatUtf8(kRsCertificateFileAlreadyExists, path));
  }
  // Also reached when the existing file holds the same first certificate: only that one is
  // compared, so changed intermediates after it are still written.
  WriteFileAtomic(path, ListAsPem(chain));
  return path;
}

// The stack borrows the handles, so the list must outlive it and the stack must be released
// without freeing its certificates.
X509StackViewPtr X509ArrayToStack(const X509List& list) {
  if (list.empty()) return nullptr;
  X509StackViewPtr stack(sk_X509_new_null());
  if (!stack) ThrowOpenSslError("sk_X509_new_null");
  // A push returns the new number of elements, so zero or less means it failed.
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
  // Without a base folder the first candidate is skipped, since its path would not point into an
  // installation.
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
  // Returns before the bundle is read, which spares parsing a large file when there is nothing to
  // look up.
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
  // Some servers send their root as well; it is then the answer itself and the bundle is not
  // needed.
  if (top->IsCA() && top->IsSelfSigned()) return top;
  std::shared_ptr<X509Store> bundle = BundleStore(ca_bundle_path, base_dir);
  // One certificate within its dates is enough, and it need not be the top one; with all of them
  // outside their dates there is no answer.
  const bool any_valid = std::any_of(presented.begin(), presented.end(), [](const auto& c) { return c->IsDateValid(); });
  if (!any_valid) return nullptr;
  // Only the last presented certificate is looked up here, where IssuersChainOf tries each one.
  // The bundle chain runs from the issuer upwards, so its last element is the root.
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
  // Tested before a folder is chosen, so that a server without a known CA leaves no empty
  // temporary folder behind.
  if (!ca) return {};
  // No folder given: a new one of its own, deleted when the program ends.
  const std::string dir = folder.empty() ? UniqueTempDir("ca", {}, true, true) : folder;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw EFCreateError("Unable to create folder \"" + dir + "\": " + ec.message());
  // The fingerprint keeps two CAs with the same name apart, and the lower-case host gives
  // "Example.COM" and "example.com" the same file name.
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
  // Only the host goes into the name, so URLs that differ in port or path share one cached file.
  const std::string path = MakePath({folder, SanitizeFileName(AsciiLowerText(target->host) + "-issuer.crt")});
  struct stat st {};
  // A limit of zero or less skips the cache. With 3600, a file exactly an hour old is still
  // returned and one a second older is rebuilt; a modification time in the future counts as fresh.
  if (max_age_secs > 0 && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (std::chrono::system_clock::now() - modified <= std::chrono::seconds(max_age_secs)) return path;
  }
  try {
    X509CertificatesChain chain = GetServerIssuersChain(url, proxy_url, ca_bundle_path, base_dir);
    std::string pem = chain.AsPem();
    while (!pem.empty() && static_cast<unsigned char>(pem.back()) <= 32) pem.pop_back();
    // Trailing blanks and control characters were trimmed above, so text made of nothing else
    // counts as no chain and falls through to the system bundle.
    if (!pem.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      // Caught just below: a folder that cannot be created is logged and ends in the fallback, not
      // in an error for the caller.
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
  // A folder that does not exist has nothing to delete, which counts as success.
  if (!std::filesystem::is_directory(folder, ec)) return true;
  // Spares recent files unless all are to go: one written 3 seconds ago stays, one written 11
  // seconds ago is deleted.
  const auto limit = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10);
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Errors on a single file are kept apart from ec, which belongs to the iteration: a file that
    // cannot be deleted only makes the result false, while an error in ec ends the loop.
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    // When the time cannot be read, the call returns the smallest time value, so the file counts
    // as old and its deletion is tried.
    if (!all && it->last_write_time(fec) >= limit) continue;
    if (!std::filesystem::remove(it->path(), fec) || fec) ok = false;
  }
  return ok && !ec;
}

X509CertificatesChain BuildFullPeerCertChainFromServer(const std::string& url, const std::string& base_dir) {
  KAVO_LOG_SCOPE("BuildFullPeerCertChainFromServer %", url);
  std::shared_ptr<X509Store> bundle = BundleStore({}, base_dir);
  // Tries TLS whatever the scheme and gives an empty list when the connection fails, so the result
  // is then empty, where GetServerIssuersChain would raise.
  X509List presented = GetPeerCertChainFromServer(url);
  return IssuersChainOf(Wrap(presented), *bundle);
}

}  // namespace kavo
