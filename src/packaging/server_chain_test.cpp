/*
 * Exercises the functions that fetch a server's certificate chain, find its issuers and save the
 * results, using real TLS handshakes on the loopback interface. One set of minted certificates,
 * two `openssl s_server` processes and a CONNECT proxy is built once for the suite and reached
 * through `S()`. The tests ask these servers for chains and compare the returned names, paths and
 * file contents with the minted PEM texts. They also cover the failing side: malformed URLs,
 * closed ports, a peer that speaks no TLS, and bundles that lack an issuer. Results are written to
 * temporary folders, so the shared state stays usable whatever order the tests run in.
 */
#include "packaging/server_chain.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/paths.h"
#include "resources/crypto_messages.h"
#include "support/child_process.h"
#include "support/loopback_socket.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::CaOptions;
using testing::MintCert;
using testing::TempDir;
using testing::TestCert;
using testing::TestCertOptions;

// Certificates, an openssl s_server per presented chain and our CONNECT
// proxy, shared by the tests of this file.
struct Servers {
  TempDir dir;
  // Members are initialised in the order of declaration, and the minting depends on it: `root`
  // signs `inter`, and `inter` signs both leaves. Moving a leaf above `inter` would sign with an
  // object that is not built yet.
  TestCert root = MintCert(CaOptions("Server Root"));
  TestCert inter = MintCert(CaOptions("Server Inter"), &root);
  TestCert leaf = [this] {
    TestCertOptions s = testing::LeafOptions("*.example.test");
    s.extended_key_usage = "serverAuth";
    s.key_usage = "digitalSignature,keyEncipherment";
    return MintCert(s, &inter);
  }();
  TestCert sni_leaf = [this] {
    TestCertOptions s = testing::LeafOptions("sni.example.test");
    s.extended_key_usage = "serverAuth";
    s.key_usage = "digitalSignature,keyEncipherment";
    return MintCert(s, &inter);
  }();
  // Signs none of the others, so a bundle holding just this certificate cannot complete the
  // servers' chains.
  TestCert stranger = MintCert(CaOptions("Unrelated Root"));
  int port = 0;       // presents leaf + inter; sni_leaf for "localhost"
  int full_port = 0;  // presents leaf + inter + root
  int proxy_port = 0;
  // Declared after `dir`, so the processes are destroyed before the directory that holds their
  // certificate and key files.
  std::unique_ptr<testing::ChildProcess> server, full_server, proxy;

  Servers() {
    auto write = [&](const std::string& name, const std::string& content) {
      testing::WriteFile(dir / name, content);
      return dir / name;
    };
    // The files have to be on disk before the servers start, because the command lines below name
    // them.
    write("leaf.crt", leaf.cert_pem);
    write("leaf.key", leaf.key_pem);
    write("sni.crt", sni_leaf.cert_pem);
    write("sni.key", sni_leaf.key_pem);
    write("inter.crt", inter.cert_pem);
    write("inter_root.crt", inter.cert_pem + root.cert_pem);
    // The helper supplies the port and the lambda builds the command line for it, so no port
    // number is fixed here. The port that was used comes back beside the process.
    testing::ServerOnPort started = testing::StartOnFreePort([&](int p) {
      // With `-servername localhost`, a client that sends this name in SNI gets the `-cert2` pair;
      // a client that sends no name gets the `-cert` pair.
      return testing::ChildOptions{
          .argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p), "-cert", dir / "leaf.crt",
                   "-key", dir / "leaf.key", "-cert_chain", dir / "inter.crt", "-servername", "localhost", "-cert2",
                   dir / "sni.crt", "-key2", dir / "sni.key", "-www", "-quiet"}};
    });
    server = std::move(started.process);
    port = started.port;
    // `started` can be filled again because its first process has already been moved into
    // `server`.
    started = testing::StartOnFreePort([&](int p) {
      return testing::ChildOptions{.argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p),
                                            "-cert", dir / "leaf.crt", "-key", dir / "leaf.key", "-cert_chain",
                                            dir / "inter_root.crt", "-www", "-quiet"}};
    });
    full_server = std::move(started.process);
    full_port = started.port;
    proxy = std::make_unique<testing::ChildProcess>(testing::ChildOptions{
        .argv = {"/usr/bin/python3", testing::SourceDir() + "/tests/servers/connect_proxy.py", "0"}});
    // The proxy is not told a port, so the number is read from the digits it prints first. Waiting
    // for that output also keeps the tests from using the proxy before it has reported its port.
    proxy_port = std::stoi(proxy->WaitForOutput("^(\\d+)\n"));
  }
  // The URL holds the address and not a name, so the server answers with `leaf`; the first test
  // builds its own "localhost" URL to get `sni_leaf`.
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::string FullUrl() const { return "https://127.0.0.1:" + std::to_string(full_port); }
  std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxy_port); }
  // Writes into the shared directory although it is const, which lets tests call it through the
  // const reference of `S()`. Callers choose different file names, such as bundle1.pem and
  // bundle2.pem, so that one test does not replace another's bundle.
  std::string Bundle(const std::string& name, const std::string& content) const {
    testing::WriteFile(dir / name, content);
    return dir / name;
  }
};

class ServerChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = new Servers(); }
  // If the constructor of `Servers` throws, `servers_` stays null. The fatal assertion here then
  // keeps the test body from running, so `S()` never dereferences the null pointer.
  void SetUp() override { ASSERT_NE(servers_, nullptr) << "the test servers did not start"; }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  static const Servers& S() { return *servers_; }
  static Servers* servers_;
};
Servers* ServerChainTest::servers_ = nullptr;

// Keeps the order of the list, so a comparison checks both which certificates came and in which
// order.
std::vector<std::string> CommonNames(const X509List& list) {
  std::vector<std::string> names;
  for (const X509Ptr& x : list) names.push_back(X509Certificate::CreateFromX509(X509UpRef(x.get()))->GetCN());
  return names;
}

// A malformed URL and a refused connection both give an empty list here, not an exception. The
// next test shows the contrast: once connected, a failed handshake raises.
TEST_F(ServerChainTest, PresentedChainDirectlyAndWithServerName) {
  EXPECT_EQ(CommonNames(GetPeerCertChainFromServer(S().Url())),
            (std::vector<std::string>{"*.example.test", "Server Inter"}));
  // The name "localhost" travels in SNI, and the server answers with the
  // certificate it keeps for that name.
  const std::vector<std::string> by_name =
      CommonNames(GetPeerCertChainFromServer("https://localhost:" + std::to_string(S().port)));
  // Has to be fatal, since `front()` on an empty vector is undefined.
  ASSERT_FALSE(by_name.empty()) << "no chain from localhost: does the name resolve to 127.0.0.1?";
  EXPECT_EQ(by_name.front(), "sni.example.test");
  EXPECT_TRUE(GetPeerCertChainFromServer("https://[bad").empty());
  EXPECT_TRUE(GetPeerCertChainFromServer("https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())).empty());
}

TEST_F(ServerChainTest, HandshakeWithAServerThatIsNotTlsRaises) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // `sin_port` is still zero, so the system picks a free port; `getsockname` below reads the
  // chosen one back into `addr`.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Once the socket listens, the system queues a connection even if the thread has not reached
  // `accept` yet, so the client may connect at once.
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread plain([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    // Plain text where the client expects a TLS record makes the handshake fail. The length is
    // `sizeof reply - 1` to leave out the terminating zero byte.
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    (void)!::write(c, reply, sizeof reply - 1);
    ::close(c);
  });
  try {
    GetPeerCertChainFromServer("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    ADD_FAILURE() << "no exception";
  } catch (const EOpenSslError& e) {
    // `rfind` with position 0 can match just at the start, so this is a prefix test; the rest of
    // the message comes from the failure itself and is not fixed.
    EXPECT_EQ(std::string(e.what()).rfind("GetPeerCertChainFromServer connect", 0), 0u) << e.what();
  }
  // Joined before `fd` is closed, because the thread uses that descriptor in `accept`.
  plain.join();
  ::close(fd);
}

TEST_F(ServerChainTest, SavedChainFiles) {
  TempDir out;
  std::string path = GetPeerCertChainPemFromServer(S().Url(), out / "certs", true);
  EXPECT_EQ(path, out / "certs/example.test.crt");  // "*." removed from the CN
  // The leaf comes first and its issuer after it, each as the PEM text that was minted.
  EXPECT_EQ(testing::ReadFile(path), S().leaf.cert_pem + S().inter.cert_pem);
  // The same certificate again is fine; another one with the same CN is not.
  EXPECT_EQ(GetPeerCertChainPemFromServer(S().Url(), out / "certs", true), path);
  // Shares the CN, and therefore the file name, with the saved leaf but is a different
  // certificate, which is what makes the save collide.
  TestCertOptions same_cn = testing::LeafOptions("*.example.test");
  TestCert impostor = MintCert(same_cn);
  X509List list;
  // `X509_dup` gives the list a copy it owns, independent of the certificate object made within
  // this expression.
  list.push_back(X509Ptr(X509_dup(X509Certificate::CreateFromData(impostor.cert_pem)->GetX509())));
  try {
    SaveServerCertChainToFile(list, out / "certs", true);
    ADD_FAILURE() << "no exception";
  } catch (const EKavoException& e) {
    EXPECT_EQ(e.Message(), "The certificate file " + path + " already exists");
  }
  // The refused save must leave the earlier file as it was.
  EXPECT_EQ(testing::ReadFile(path), S().leaf.cert_pem + S().inter.cert_pem);
  EXPECT_EQ(SaveServerCertChainToFile(list, out / "certs", false), path);
  // Saving an empty chain returns an empty path, while fetching from a closed port just below
  // raises because no certificate came back.
  EXPECT_EQ(SaveServerCertChainToFile({}, out / "certs", false), "");
  try {
    GetPeerCertChainPemFromServer("https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()), out.str(), false);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), kMsgNoCertificateReturned);
  }
}

TEST_F(ServerChainTest, ThroughTheConnectProxy) {
  TempDir out;
  std::string path = GetPeerCertChainFromServerProxy(S().Url(), out.str(), false, S().ProxyUrl());
  EXPECT_EQ(testing::ReadFile(path), S().leaf.cert_pem + S().inter.cert_pem);
  // The proxy's own output proves that the connection went through it; a direct connection would
  // have produced the same file.
  EXPECT_NE(S().proxy->Output().find("CONNECT 127.0.0.1:" + std::to_string(S().port)), std::string::npos);
  // Plain http through a proxy opens no TLS and captures nothing.
  EXPECT_EQ(GetPeerCertChainFromServerProxy("http://127.0.0.1:" + std::to_string(S().port), out.str(), false,
                                            S().ProxyUrl()),
            "");
  // A malformed proxy URL gives an empty path, whereas a target refused by a working proxy raises.
  EXPECT_EQ(GetPeerCertChainFromServerProxy(S().Url(), out.str(), false, "http://[bad"), "");
  // A target the proxy refuses.
  EXPECT_THROW(GetPeerCertChainFromServerProxy("https://not-loopback.invalid:443", out.str(), false, S().ProxyUrl()),
               EKavoException);
  // Through the proxy, issuers come from the bundle as directly.
  std::string bundle = S().Bundle("bundle1.pem", S().stranger.cert_pem + S().root.cert_pem + S().inter.cert_pem);
  // The bundle lists the root before the intermediate, yet the result runs from the leaf's issuer
  // up to the root: the order follows who signed whom. The leaf itself is not part of it.
  EXPECT_EQ(GetServerIssuersChain(S().Url(), S().ProxyUrl(), bundle, "").CommonNames(), "Server Inter / Server Root");
}

TEST_F(ServerChainTest, IssuersAndRootFromTheBundle) {
  std::string bundle = S().Bundle("bundle2.pem", S().stranger.cert_pem + S().root.cert_pem + S().inter.cert_pem);
  EXPECT_EQ(GetServerIssuersChain(S().Url(), "", bundle, "").CommonNames(), "Server Inter / Server Root");
  EXPECT_TRUE(GetServerIssuersChain("http://127.0.0.1:" + std::to_string(S().port), "", bundle, "").empty());
  // Empty although the server presents `inter` itself: a chain that the bundle cannot complete is
  // not returned in part. An unreadable bundle path, on the next line, gives the same result.
  EXPECT_TRUE(GetServerIssuersChain(S().Url(), "", S().Bundle("stranger.pem", S().stranger.cert_pem), "").empty());
  EXPECT_TRUE(GetServerIssuersChain(S().Url(), "", S().dir / "no-such-bundle.pem", "").empty());

  X509CertificatePtr ca = GetServerCA(S().Url(), "", bundle, "");
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->GetCN(), "Server Root");
  // A server that presents its self-signed root last: no bundle needed.
  ca = GetServerCA(S().FullUrl(), "", S().dir / "no-such-bundle.pem", "");
  ASSERT_NE(ca, nullptr);
  // Compared by fingerprint, which identifies the very certificate and not merely its name.
  EXPECT_EQ(ca->GetFingerprint(), S().root.fingerprint);
  // The same absent bundle as above, but this server sends only leaf and intermediate, so no root
  // can be found and the result is null.
  EXPECT_EQ(GetServerCA(S().Url(), "", S().dir / "no-such-bundle.pem", ""), nullptr);

  TempDir out;
  std::string saved = SaveServerCA(S().Url(), out / "ca", "", bundle, "");
  // The file name joins the host, the root's CN and its SHA-1 fingerprint. The "ca" folder did not
  // exist before the call.
  EXPECT_EQ(saved, out / ("ca/127.0.0.1-Server Root-" +
                          X509Certificate::CreateFromData(S().root.cert_pem)->GetFingerprint(HashAlgo::kSha1) +
                          ".crt"));
  EXPECT_EQ(testing::ReadFile(saved), S().root.cert_pem);

  // No folder: a new temporary folder of its own ("...ca") in the user's
  // temporary folder.
  TempDir home;
  // Has to stay in force until `GetUserTempDir` is called below, because both that function and
  // the save are expected to follow HOME.
  testing::ScopedEnv home_env("HOME", home.str());
  saved = SaveServerCA(S().Url(), "", "", bundle, "");
  const std::filesystem::path saved_path(saved);
  EXPECT_EQ(saved_path.parent_path().parent_path(), std::filesystem::path(GetUserTempDir()));
  EXPECT_TRUE(saved_path.parent_path().filename().string().ends_with("ca")) << saved;
  EXPECT_EQ(testing::ReadFile(saved), S().root.cert_pem);
}

TEST_F(ServerChainTest, StrippedDownBundles) {
  TempDir base;  // an installation whose "system" bundle is the certifi file
  const std::string system_bundle = base / "lib/python3.11/site-packages/certifi/cacert.pem";
  // Holding just the unrelated root makes this bundle recognisable as the fallback and unable to
  // complete the server's chain, which the missing-issuer case below relies on.
  testing::WriteFile(system_bundle, S().stranger.cert_pem);
  EXPECT_EQ(GetSystemCABundlePath(base.str()), system_bundle);
  std::string bundle = S().Bundle("bundle3.pem", S().root.cert_pem + S().inter.cert_pem);
  TempDir cache;
  // The cached name carries the host but no port. That is why the closed port used below, being on
  // the same address, finds the file written for `S().Url()`.
  const std::string cached = cache / "127.0.0.1-issuer.crt";
  EXPECT_EQ(GetStrippedDownServerCABundlePathProxy(S().Url(), "", 3600, bundle, cache.str(), base.str()), cached);
  std::string pem = S().inter.cert_pem + S().root.cert_pem;
  // The expected text is the intermediate followed by the root, less the final newline; the
  // unrelated certificates of a bundle would not appear in it.
  EXPECT_EQ(testing::ReadFile(cached), pem.substr(0, pem.size() - 1));  // trimmed
  // A fresh file is used without any connection (nothing listens there).
  const std::string closed = "https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  EXPECT_EQ(GetStrippedDownServerCABundlePathProxy(closed, "", 3600, bundle, cache.str(), base.str()), cached);
  // Age 0 rebuilds; the failing connection falls back to the system bundle.
  EXPECT_EQ(GetStrippedDownServerCABundlePathProxy(closed, "", 0, bundle, cache.str(), base.str()), system_bundle);
  // An issuer missing from the bundle: the system bundle, and no file.
  TempDir cache2;
  // Needs a cache folder of its own: `cache` still holds a fresh file for this host, which would
  // be returned without looking at the bundle.
  EXPECT_EQ(GetStrippedDownServerCABundlePathProxy(S().Url(), "", 3600, system_bundle, cache2.str(), base.str()),
            system_bundle);
  EXPECT_FALSE(std::filesystem::exists(cache2 / "127.0.0.1-issuer.crt"));
  // A URL without a usable host gives an empty path, not the system bundle that a failed
  // connection falls back to.
  EXPECT_EQ(GetStrippedDownServerCABundlePathProxy("https://[bad", "", 0, bundle, cache.str(), base.str()), "");

  EXPECT_TRUE(ClearStrippedDownCACache(false, cache.str()));
  EXPECT_TRUE(std::filesystem::exists(cached));  // younger than 10 seconds
  // With `true` the age no longer counts and the file goes, but the folder itself stays.
  EXPECT_TRUE(ClearStrippedDownCACache(true, cache.str()));
  EXPECT_FALSE(std::filesystem::exists(cached));
  EXPECT_TRUE(std::filesystem::is_directory(cache.str()));
  EXPECT_EQ(StrippedDownCACacheFolder("/home/u/.local/kavo/tmp"), "/home/u/.local/kavo/tmp/cacert-stripped");

  // No cache folder: the one of the user's temporary folder.
  TempDir home;
  testing::ScopedEnv home_env("HOME", home.str());
  const std::string default_cached = home / ".local/kavo/tmp/cacert-stripped/127.0.0.1-issuer.crt";
  // An empty cache folder argument selects the default below HOME, so HOME is redirected first to
  // keep the real user's cache untouched.
  EXPECT_EQ(GetStrippedDownServerCABundlePathProxy(S().Url(), "", 3600, bundle, "", base.str()), default_cached);
  EXPECT_EQ(testing::ReadFile(default_cached), pem.substr(0, pem.size() - 1));
  EXPECT_TRUE(ClearStrippedDownCACache(true, ""));
  EXPECT_FALSE(std::filesystem::exists(default_cached));
}

// A plain `TEST`, since it needs no servers. The base folder is empty and so has no certifi file,
// and the expected path then depends on the machine running the test.
TEST(SystemBundleTest, FallsBackToTheSystemFiles) {
  TempDir base;
  std::string path = GetSystemCABundlePath(base.str());
  if (std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) {
    EXPECT_EQ(path, "/etc/ssl/certs/ca-certificates.crt");
  } else {
    EXPECT_EQ(path, "/etc/pki/tls/certs/ca-bundle.crt");  // the last candidate, whether it exists or not
  }
}

}  // namespace
}  // namespace kavo
