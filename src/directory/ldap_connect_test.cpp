// Connect's "TLS first" on the standard ports (636 before 389). Those
// ports are the rule itself, and no test may take them on the machine's
// loopback: the test runs in a network namespace of its own, with a
// loopback nobody else sees (it is skipped where namespaces cannot be
// made).

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "directory/ldap_client.h"
#include "platform/openssl.h"
#include "support/fixture_policy.h"
#include "support/test_certs.h"

namespace kavo {
namespace {

bool CanMakeNetworkNamespace() {
  const pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

int Listen(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) return -1;
  return fd;
}

// Accepts TLS connections on `fd` until it is shut down.
void ServeTls(int fd, SSL_CTX* ctx) {
  for (;;) {
    const int connection = accept(fd, nullptr, nullptr);
    if (connection < 0) return;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, connection);
    SSL_accept(ssl);
    char buffer[256];
    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
    SSL_free(ssl);
    close(connection);
  }
}

// The port and TLS flag a client settles on, discovering 127.0.0.1:389.
std::pair<std::string, bool> Settled(LdapClientConnectSet mode) {
  LdapClient client;
  client.tls_context().ignore_certificate_errors = true;
  client.settings().timeout = 2000;
  client.SetDiscovery([](LdapClientConnectSet, int, std::string&) { return std::vector<std::string>{"127.0.0.1:389"}; });
  if (!client.Connect(mode, 0)) return {"none", false};
  return {client.settings().target_port, client.settings().tls};
}

// Runs in a child: each failed expectation sets a bit of the exit code.
int TlsFirstScenario() {
  // The server's close_notify may meet a connection the client has closed.
  signal(SIGPIPE, SIG_IGN);
  if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) return 64;
  const testing::TestCert cert = testing::MintCert(testing::LeafOptions("127.0.0.1"));
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  BioPtr cert_bio = MemoryBio(cert.cert_pem);
  BioPtr key_bio = MemoryBio(cert.key_pem);
  X509Ptr x509(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), x509.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
    return 65;
  const int plain = Listen(389);
  const int tls = Listen(636);
  if (plain < 0 || tls < 0) return 66;
  std::thread server(ServeTls, tls, ctx.get());
  int failures = 0;
  using Mode = LdapClientConnect;
  if (Settled({Mode::lccCldap, Mode::lccTlsFirst}) != std::pair<std::string, bool>{"636", true}) failures |= 1;
  if (Settled({Mode::lccCldap}) != std::pair<std::string, bool>{"389", false}) failures |= 2;
  shutdown(tls, SHUT_RDWR);
  server.join();
  close(tls);
  // Nothing on 636 any more: the plain port after all.
  if (Settled({Mode::lccCldap, Mode::lccTlsFirst}) != std::pair<std::string, bool>{"389", false}) failures |= 4;
  close(plain);
  return failures;
}

TEST(LdapConnectDeathTest, TlsFirstOnTheStandardPorts) {
  if (!CanMakeNetworkNamespace()) KAVO_FIXTURE_UNAVAILABLE("no network namespace can be made here");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(TlsFirstScenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavo
