#pragma once
// The certificate chains TLS servers present and the CA certificates that
// vouch for them: pinning a server's chain on disk, finding a server's root
// CA, and small per-server CA files that replace the whole system bundle
// for one connection.
//
// The handshakes here do not verify the peer: the point is to see what the
// server presents (platform/tls_probe.h). Server names are sent (SNI) when
// they are names, not addresses. URLs are read by ParseUri
// (platform/uri.h): an IPv6 host in brackets, text without "://" taken as
// "http://" text; without a port https goes to 443 and anything else to 80.
// Proxies are HTTP proxies reached with CONNECT. Every exchange (the
// connection, the proxy's tunnel, the handshake) ends within
// kServerChainTimeoutMs, and hears Ctrl-C when called from a script.
//
// `base_dir` is the installation's base folder (where the bundled certifi
// CA file lies). An empty `cache_folder` is the folder of reduced CA files
// of the per-user temporary folder (StrippedDownCACacheFolder of
// GetUserTempDir).

#include <string>
#include <vector>

#include "packaging/cert_chain.h"
#include "platform/openssl.h"

namespace kavo {

// OpenSSL certificate handles, each holding its own reference.
using X509List = std::vector<X509Ptr>;

// Time-out of the whole exchange with a server (through its proxy), in
// milliseconds.
inline constexpr int kServerChainTimeoutMs = 10000;

// The chain the server presents, in the order it sends it. TLS is tried
// whatever the scheme. Empty when the URL does not parse or the TCP
// connection cannot be made; a handshake that fails or does not end in
// time raises EOpenSslError ("GetPeerCertChainFromServer connect: ...").
X509List GetPeerCertChainFromServer(const std::string& url);

// Saves the presented chain with SaveServerCertChainToFile and returns the
// path; a server that presents nothing raises kMsgNoCertificateReturned.
std::string GetPeerCertChainPemFromServer(const std::string& url, const std::string& folder,
                                          bool refuse_overwrite);

// As GetPeerCertChainPemFromServer, through `proxy_url` when it is not
// empty. Through a proxy TLS is used only for https, an unparsable URL or
// proxy gives "", nothing presented gives "", and connection failures
// raise.
std::string GetPeerCertChainFromServerProxy(const std::string& url, const std::string& folder,
                                            bool refuse_overwrite, const std::string& proxy_url);

// Writes the chain as PEM to folder/<CN of the first certificate, "*."
// removed, made a safe file name>.crt (the folder is created when missing)
// and returns the path; "" for an empty list. With `refuse_overwrite`, an
// existing file holding a different first certificate raises
// kRsCertificateFileAlreadyExists.
std::string SaveServerCertChainToFile(const X509List& chain, const std::string& folder, bool refuse_overwrite);

// A stack pointing at the list's handles (no reference added); null for an
// empty list.
X509StackViewPtr X509ArrayToStack(const X509List& list);

// The first of base_dir/lib/python3.11/site-packages/certifi/cacert.pem,
// /etc/ssl/certs/ca-certificates.crt and /etc/pki/tls/certs/ca-bundle.crt
// that exists; the last one when none does.
std::string GetSystemCABundlePath(const std::string& base_dir);

// user_temp_dir/cacert-stripped
std::string StrippedDownCACacheFolder(const std::string& user_temp_dir);

// The CA bundle's chain above the certificates the server presents: for the
// first presented certificate within its dates whose issuer (by authority
// key id) is in the bundle, that issuer and its issuers. An empty
// `ca_bundle_path` means GetSystemCABundlePath(base_dir). Empty when the URL
// or proxy does not parse, for http URLs, and when the bundle has no
// issuer; connection and handshake failures raise.
X509CertificatesChain GetServerIssuersChain(const std::string& url, const std::string& proxy_url,
                                            const std::string& ca_bundle_path, const std::string& base_dir);

// The server's root CA: the last presented certificate when it is a
// self-signed CA, else the top of the bundle chain above the last presented
// certificate; none when not found.
X509CertificatePtr GetServerCA(const std::string& url, const std::string& proxy_url,
                               const std::string& ca_bundle_path, const std::string& base_dir);

// Writes GetServerCA's certificate as PEM to
// folder/<host>-<CN>-<sha1>.crt (made a safe file name; the folder is
// created when missing; an empty `folder` is a new temporary folder, named
// with the suffix "ca" and deleted at exit) and returns the path; "" when
// the URL does not parse or there is no CA.
std::string SaveServerCA(const std::string& url, const std::string& folder, const std::string& proxy_url,
                         const std::string& ca_bundle_path, const std::string& base_dir);

// A CA file for this server alone: cache_folder/<host>-issuer.crt holding
// GetServerIssuersChain, reused while it is at most `max_age_secs` old (0:
// rebuilt every time). When no issuer is found, or anything fails, the
// system bundle path instead. "" when the URL does not parse.
std::string GetStrippedDownServerCABundlePathProxy(const std::string& url, const std::string& proxy_url,
                                                   int max_age_secs, const std::string& ca_bundle_path,
                                                   const std::string& cache_folder, const std::string& base_dir);

// Deletes the files of the cache folder (empty: the default one): all of
// them, or those more than 10 seconds old. True when every deletion
// succeeded.
bool ClearStrippedDownCACache(bool all, const std::string& cache_folder);

// The system bundle's chain above the certificates the server presents
// (bundle certificates only).
X509CertificatesChain BuildFullPeerCertChainFromServer(const std::string& url, const std::string& base_dir);

}  // namespace kavo
