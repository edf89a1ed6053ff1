/*
 * Carries LDAP requests to one server over a TCP socket that is opened here and handed to libldap,
 * with TLS, when asked for, put beneath libldap as a sockbuf layer. The constructor connects, does
 * the handshake and sets the handle's options; each request method then checks that the connection
 * is open, marks its call as under way, blocks SIGPIPE, sends through libldap and takes the answer
 * through Wait. What becomes of a request is told in an LdapOutcome, while failures to set up a
 * connection or to encode a value throw ELdap. A wait that fails or times out closes the handle,
 * so the next request finds no connection. The free functions at the end build and read BER values
 * and need no connection.
 */
#include "platform/ldap_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/name_lookup.h"
#include "platform/openssl.h"
#include "platform/peer_wait.h"
#include "platform/sigpipe.h"

namespace kavo {
namespace {

// The deadline of an exchange whose time-out is `timeout_ms` (none for 0
// or less).
PeerDeadline DeadlineAfter(int64_t timeout_ms) {
  return timeout_ms > 0 ? PeerDeadline::After(timeout_ms) : PeerDeadline();
}

// Marks a call working on a handle for its whole time (LeftMidCall).
class CallUnderWay {
 public:
  // The flag is raised here and lowered by the destructor, so that each way out of a call lowers
  // it, an exception thrown by a search's receiver included.
  explicit CallUnderWay(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true, std::memory_order_release); }
  ~CallUnderWay() { flag_.store(false, std::memory_order_release); }
  // A copy would lower the flag at its own end while the call it was copied from is still under
  // way.
  CallUnderWay(const CallUnderWay&) = delete;
  CallUnderWay& operator=(const CallUnderWay&) = delete;

 private:
  std::atomic<bool>& flag_;
};

void SetNonBlocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  // The flags are read first so that only O_NONBLOCK changes; when they cannot be read, the
  // descriptor is left as it is.
  if (flags >= 0) fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Waits until `fd` is ready for `events`; false when the deadline passed
// or the wait was interrupted (PeerWaitInterrupted).
bool WaitFor(int fd, short events, const PeerDeadline& deadline) {
  pollfd p{fd, events, 0};
  const PeerWaitEnd end = PollPeer({&p, 1}, deadline);
  return end == PeerWaitEnd::kReady || end == PeerWaitEnd::kFailed;  // the next call reports a failure
}

// A connected TCP socket to host:port, tried address by address.
UniqueFd ConnectTcp(const std::string& host, uint16_t port, const PeerDeadline& deadline) {
  // Each address gets a socket of its own, but all share one deadline: time spent on one address
  // is gone for the next. `reason` keeps the latest failure, and that is the one the exception at
  // the end reports.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Without AI_ADDRCONFIG, as every lookup (platform/name_lookup.h): its
  // lock is the one a fork child of a process connecting on another
  // thread found taken for good.
  const NameLookup lookup = LookUpName(host, std::to_string(port), hints, deadline);
  if (!lookup.addresses) throw ELdap(FormatUtf8("Cannot resolve the LDAP server %: %", host, lookup.error));
  std::string reason = "no address";
  for (addrinfo* a = lookup.addresses.get(); a; a = a->ai_next) {
    UniqueFd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      reason = ErrnoText(errno);
      continue;
    }
    // Non-blocking, so that connect() returns at once with EINPROGRESS and the wait is bounded by
    // our deadline instead of the kernel's. The socket is returned in this mode; the constructor
    // turns it back after the TLS handshake.
    SetNonBlocking(fd.get(), true);
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        reason = ErrnoText(errno);
        continue;
      }
      if (!WaitFor(fd.get(), POLLOUT, deadline)) {
        reason = PeerWaitInterrupted() ? "interrupted" : "connection timed out";
        continue;
      }
      // A writable socket only tells that the attempt has ended. SO_ERROR tells how: 0 for a
      // connection, otherwise the errno value of the failure.
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        reason = ErrnoText(err);
        continue;
      }
    }
    // LDAP requests are mostly small; without TCP_NODELAY one could be held back until the server
    // has acknowledged the data sent before it.
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  throw ELdap(FormatUtf8("Cannot connect to the LDAP server %:%: %", host, port, reason));
}

// Bounds each blocking read and write of the socket: libldap polls before
// it reads, but a TLS record that arrives in part would block SSL_read.
void SetIoTimeout(int fd, int64_t timeout_ms) {
  // With no time-out the socket options stay unset, and a read or write may block without limit.
  if (timeout_ms <= 0) return;
  timeval tv{};
  // 2500 ms, for instance, becomes 2 seconds and 500 * 1000 = 500000 microseconds; tv_usec must
  // stay below one million.
  tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string NameText(const X509_NAME* name) {
  if (!name) return {};
  BioPtr bio = NewMemoryBio();
  // Taking ASN1_STRFLGS_ESC_MSB out of the RFC 2253 form leaves letters outside ASCII as UTF-8
  // instead of backslash escapes, so that names stay readable.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return BioContent(bio.get());
}

// Hands OpenSSL the configured password. Having a callback at all keeps OpenSSL from asking for a
// pass phrase on the terminal. The bytes are not zero-terminated: the returned count is their
// length, and 0 stands for no password.
int PasswordCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* password = static_cast<const std::string*>(userdata);
  if (!password || size <= 0) return 0;
  const int n = static_cast<int>(std::min<size_t>(password->size(), static_cast<size_t>(size)));
  std::memcpy(buf, password->data(), static_cast<size_t>(n));
  return n;
}

// Loads the client's own certificate and key: PEM files, or a PKCS#12 file
// holding both.
void LoadClientCertificate(SSL_CTX* ctx, const NetTlsContext& tls) {
  // The form is told by the content, not by the file's name: a "-----BEGIN" marker at any place
  // makes it PEM, anything else is tried as PKCS#12.
  std::string data = ReadWholeFile(tls.certificate_file, kCertificateBundleFile);
  if (data.find("-----BEGIN") == std::string::npos) {
    Pkcs12Content p12;
    const bool parsed =
        NamingPkcs12File(tls.certificate_file, [&] { return ParsePkcs12(data, tls.private_password, p12); });
    if (!parsed || !p12.key || !p12.cert)
      throw ELdap(FormatUtf8("Cannot read the client certificate %: not PEM, or a PKCS#12 file that does not open "
                             "with the password",
                             tls.certificate_file));
    // The certificate goes first, so that OpenSSL can compare the key with it when the key is set
    // and refuse one that does not belong to it.
    if (SSL_CTX_use_certificate(ctx, p12.cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, p12.key.get()) != 1)
      throw ELdap(FormatUtf8("Cannot use the client certificate %: %", tls.certificate_file, OpenSslErrorText()));
    return;
  }
  // In a PEM file the client's own certificate must come first; those after it are sent to the
  // server as its chain.
  if (SSL_CTX_use_certificate_chain_file(ctx, tls.certificate_file.c_str()) != 1)
    throw ELdap(FormatUtf8("Cannot use the client certificate %: %", tls.certificate_file, OpenSslErrorText()));
  // Without a key file of its own, the key is looked for in the certificate's PEM file.
  const std::string& key_file = tls.private_key_file.empty() ? tls.certificate_file : tls.private_key_file;
  const std::string key_data = ReadWholeFile(key_file, kCertificateFile);
  // This test must come before PEM_read_bio_PrivateKey, which would already do the work that the
  // key's encryption asks for.
  if (!EncryptedKeyWorkIsBounded(key_data))
    throw ELdap(FormatUtf8("Cannot read the private key %: its encryption asks for too much work", key_file));
  BioPtr bio = MemoryBio(key_data);
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback,
                                         const_cast<std::string*>(&tls.private_password)));
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    throw ELdap(FormatUtf8("Cannot use the private key %: %", key_file, OpenSslErrorText()));
}

// Builds a context for one connection. A setting that cannot be applied throws where its result is
// tested, and the SslCtxPtr then frees the half-built context.
SslCtxPtr MakeContext(const NetTlsContext& tls) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw ELdap("Cannot create a TLS context: " + OpenSslErrorText());
  // At its default security level, OpenSSL 3 refuses TLS 1.0 and 1.1 even when the minimum version
  // admits them, so the level is lowered together with the version. Level 0 admits weak keys and
  // ciphers as well, which is why it stays tied to this option.
  SSL_CTX_set_min_proto_version(ctx.get(), tls.allow_deprecated_tls ? TLS1_VERSION : TLS1_2_VERSION);
  if (tls.allow_deprecated_tls) SSL_CTX_set_security_level(ctx.get(), 0);
  // This list governs TLS 1.2 and older; the cipher suites of TLS 1.3 have a setting of their own
  // and keep OpenSSL's defaults. An empty list leaves the defaults for the older versions too.
  if (!tls.cipher_list.empty() && SSL_CTX_set_cipher_list(ctx.get(), tls.cipher_list.c_str()) != 1)
    throw ELdap(FormatUtf8("Invalid TLS cipher list \"%\": %", tls.cipher_list, OpenSslErrorText()));
  if (!tls.ignore_certificate_errors) {
    // A CA file takes the place of the system's certificates and is not added to them: with one
    // given, the system's store is not loaded.
    const int loaded = tls.ca_certificates_file.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx.get())
                           : SSL_CTX_load_verify_locations(ctx.get(), tls.ca_certificates_file.c_str(), nullptr);
    if (loaded != 1)
      throw ELdap(FormatUtf8("Cannot load the CA certificates %: %",
                             tls.ca_certificates_file.empty() ? "of the system" : tls.ca_certificates_file,
                             OpenSslErrorText()));
    // On a client, SSL_VERIFY_PEER makes the handshake itself fail on a bad chain. The names are
    // not known to the context; SetExpectedNames sets them on each session.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (!tls.certificate_file.empty()) LoadClientCertificate(ctx.get(), tls);
  // A partial write lets SSL_write return once some of the data is out. The moving buffer lets
  // libldap repeat an unfinished write from another address, which OpenSSL would otherwise refuse
  // as a bad retry.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

constexpr int kTlsReadBufferSize = 64 * 1024;

// A server sends a search's entries one TLS record each: the records that
// have arrived are read from the socket in one read() (instead of two
// read()s and a poll() per entry) into a buffer that OpenSSL reads each
// record from. (OpenSSL's own read-ahead moves the bytes it holds to the
// start of its buffer before each record, every record's worth again.)
// Writes go to the socket directly.
bool AttachBufferedSocket(SSL* ssl, int fd) {
  // BIO_NOCLOSE leaves the descriptor to its owner, first the constructor's UniqueFd and then
  // libldap; freeing the TLS session does not close it.
  BIO* socket = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* buffered = BIO_new(BIO_f_buffer());
  // BIO_up_ref comes last in the condition, so that on any failure each BIO still has a single
  // reference, which the two BIO_free calls give back. BIO_free accepts null.
  if (!socket || !buffered || BIO_set_read_buffer_size(buffered, kTlsReadBufferSize) != 1 || !BIO_up_ref(socket)) {
    BIO_free(buffered);
    BIO_free(socket);
    return false;
  }
  // The session owns both ends: the reading chain (which frees the socket
  // BIO once) and the socket BIO as the writing end (the second reference).
  BIO_push(buffered, socket);
  SSL_set0_rbio(ssl, buffered);
  SSL_set0_wbio(ssl, socket);
  return true;
}

// The names the peer certificate must hold: host_names_csv, else the host.
void SetExpectedNames(SSL* ssl, const NetTlsContext& tls, const std::string& host) {
  std::vector<std::string> names;
  if (tls.host_names_csv.empty()) {
    names.push_back(host);
  } else {
    std::string_view rest = tls.host_names_csv;
    // Takes one name per turn: "a.test, ,b.test" gives "a.test" and "b.test", and the blank one
    // between them is dropped. Without a further comma, substr takes all that is left, and `rest`
    // becomes empty, which ends the loop.
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view name = TrimBlanksAndControls(rest.substr(0, comma));
      if (!name.empty()) names.emplace_back(name);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // With this flag a certificate for "*.example.org" still matches, while one for
  // "ldap*.example.org" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool first_host = true;
  for (const std::string& name : names) {
    // OpenSSL compares an address with the IP entries of the certificate and a host name with its
    // DNS names, so each kind has to be set through its own call.
    if (IsIpAddress(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else if (first_host) {
      // set1_host replaces the list of accepted names and add1_host extends it. Were set1_host
      // used for each name, only the last would be accepted. The length 0 means that the text is
      // zero-terminated.
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
      first_host = false;
    } else {
      X509_VERIFY_PARAM_add1_host(param, name.c_str(), 0);
    }
  }
}

// The error of a failed handshake, for the administrator.
std::string HandshakeError(SSL* ssl, int rc) {
  // The sources are asked from the most telling to the least: the result of the verification,
  // OpenSSL's error queue, then the bare error class of the call.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return FormatUtf8("certificate verification failed: %", X509_verify_cert_error_string(verify));
  std::string reasons = OpenSslErrorText();
  if (!reasons.empty()) return reasons;
  const int err = SSL_get_error(ssl, rc);
  // The constructor sets errno to 0 before each SSL_connect, so that a zero here means an end of
  // the stream and not a failed system call.
  if (err == SSL_ERROR_SYSCALL) return errno ? ErrnoText(errno) : std::string("the server closed the connection");
  return FormatUtf8("TLS error %", err);
}

// --- the sockbuf layer: libldap reads and writes through our SSL ----------

int TlsSetup(Sockbuf_IO_Desc* sbiod, void* arg) {
  // `arg` is the last argument of lber_sockbuf_add_io, the connection's SSL. The layer only
  // borrows it: LdapConnection::tls_ owns the session.
  sbiod->sbiod_pvt = arg;
  return 0;
}

int TlsRemove(Sockbuf_IO_Desc* sbiod) {
  // Only the pointer is dropped. A read or write that still came through this layer would find it
  // null and fail with EBADF in TlsIo.
  sbiod->sbiod_pvt = nullptr;
  return 0;
}

int TlsCtrl(Sockbuf_IO_Desc* sbiod, int opt, void* arg) {
  SSL* ssl = static_cast<SSL*>(sbiod->sbiod_pvt);
  // Bytes OpenSSL holds, decrypted or read ahead, but libldap has not yet
  // read do not show on the socket: libldap must not wait on poll() for
  // them.
  if (opt == LBER_SB_OPT_DATA_READY && ssl && (SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0))
    return 1;
  // What is not answered here goes down to the next layer. That is how Close, asking for the
  // descriptor, gets it from the TCP layer.
  return LBER_SBIOD_CTRL_NEXT(sbiod, opt, arg);
}

// Turns OpenSSL's result into what a sockbuf layer owes liblber: a count of bytes, 0 for the end
// of the stream, or -1 with errno telling the reason.
ber_slen_t TlsIoResult(SSL* ssl, int n) {
  if (n > 0) return n;
  switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // The socket is blocking by now, so this is what the end of SO_RCVTIMEO or SO_SNDTIMEO looks
      // like: the call gave up waiting, and the stream itself is intact.
      errno = EWOULDBLOCK;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      // Errors left in OpenSSL's queue would be taken by a later SSL_get_error on this thread for
      // the result of its own call, so they are cleared here.
      OpenSslClearErrors();
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      if (errno == 0) return 0;  // the peer closed without close_notify
      return -1;
    default:
      OpenSslClearErrors();
      errno = EIO;
      return -1;
  }
}

template <typename Io>
ber_slen_t TlsIo(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len, Io io) {
  SSL* ssl = static_cast<SSL*>(sbiod->sbiod_pvt);
  if (!ssl) {
    errno = EBADF;
    return -1;
  }
  // SSL_read and SSL_write need not set errno; starting from 0 lets TlsIoResult tell a closed
  // stream from a failed system call.
  errno = 0;
  // OpenSSL takes an int: a greater length is cut to INT_MAX, and the returned count tells how
  // much was really moved.
  return TlsIoResult(ssl, io(ssl, buf, static_cast<int>(std::min<ber_len_t>(len, INT_MAX))));
}

ber_slen_t TlsRead(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) { return TlsIo(sbiod, buf, len, SSL_read); }
ber_slen_t TlsWrite(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
  return TlsIo(sbiod, buf, len, [](SSL* ssl, void* b, int n) { return SSL_write(ssl, b, n); });
}

int TlsClose(Sockbuf_IO_Desc*) { return 0; }  // the TCP layer below closes the socket

// The one table serves all connections, since the state of each is in its sbiod_pvt. Its address
// also names the layer: lber_sockbuf_remove_io finds the layer by the same pointer that add_io was
// given.
Sockbuf_IO kTlsLayer = {TlsSetup, TlsRemove, TlsCtrl, TlsRead, TlsWrite, TlsClose};

// --- BER helpers -----------------------------------------------------------

struct BerDeleter {
  // The 1 frees the buffer along with the element. An element that only looks into a message's
  // buffer, as in Search, must be freed with 0 instead.
  void operator()(BerElement* ber) const noexcept { Ldap().lber_free(ber, 1); }
};
using BerPtr = std::unique_ptr<BerElement, BerDeleter>;

// Nothing is copied: the berval is good only while the text behind `s` lives. The const_cast is
// there because berval has no const form, so this is for calls that only read the value.
berval View(std::string_view s) { return berval{s.size(), const_cast<char*>(s.data())}; }

// A null pointer becomes an empty view whatever its length says, so that a string can be made of
// the result without a test.
std::string_view View(const berval& v) { return {v.bv_val ? v.bv_val : "", v.bv_val ? v.bv_len : 0}; }

BerPtr NewBer() {
  BerPtr ber(Ldap().lber_alloc_t(LBER_USE_DER));
  if (!ber) throw ELdap("Cannot encode an LDAP request: out of memory");
  return ber;
}

std::string Flatten(BerElement* ber) {
  berval* flat = nullptr;
  // lber_flatten allocates `flat`, which is copied and then freed here; `ber` stays with the
  // caller.
  if (Ldap().lber_flatten(ber, &flat) != 0 || !flat) throw ELdap("Cannot encode an LDAP request");
  std::string out(View(*flat));
  Ldap().lber_bvfree(flat);
  return out;
}

// A BerElement over a copy of `bytes`, or null (also for no bytes, which
// liblber would hold as a null buffer that its decoders read through).
BerPtr ReadBer(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  berval bv = View(bytes);
  return BerPtr(Ldap().lber_init(&bv));
}

constexpr ber_tag_t kSequenceTag = 0x30;

// The contents of the BER element of `bytes` at `at` (its tag, whatever it
// is, and its length skipped), `at` moved past it. False when the element
// does not fit in `bytes` or its length does not read (the indefinite form
// included, which LDAP does not use).
bool NextBerContents(std::string_view bytes, size_t& at, std::string_view& contents) {
  // With the bytes 04 03 61 62 63 and `at` 0, the tag 04 is skipped, 03 is the length, `contents`
  // becomes "abc" and `at` 5. On false, `at` may have moved part of the way, so the caller must
  // give up on these bytes.
  if (at >= bytes.size()) return false;
  // A tag of several bytes: the ones after the first with bit 8 set, then
  // one without.
  if ((static_cast<uint8_t>(bytes[at++]) & 0x1F) == 0x1F) {
    // At most four further tag bytes are read; a tag that still goes on after the fourth is
    // refused.
    for (int n = 0;; ++n) {
      if (at >= bytes.size() || n == 4) return false;
      if (!(static_cast<uint8_t>(bytes[at++]) & 0x80)) break;
    }
  }
  if (at >= bytes.size()) return false;
  const auto first = static_cast<uint8_t>(bytes[at++]);
  size_t length = first;
  // In the long form the low seven bits count the length bytes that follow: 82 01 2C has two of
  // them, and 0x01 * 256 + 0x2C gives a length of 300. Below 0x80 the first byte is the length
  // itself.
  if (first & 0x80) {
    const size_t count = first & 0x7F;
    // A count of 0 is the indefinite form, and more bytes than a size_t has would shift the upper
    // ones out of `length`.
    if (count == 0 || count > sizeof(size_t)) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) {
      if (at >= bytes.size()) return false;
      length = (length << 8) | static_cast<uint8_t>(bytes[at++]);
    }
  }
  // `at` never exceeds the size here, so the subtraction cannot wrap, whereas `at + length` could
  // with a huge length sent by the server.
  if (length > bytes.size() - at) return false;
  contents = bytes.substr(at, length);
  at += length;
  return true;
}

// The attribute list of an entry, from after "attributes SEQUENCE {" to its
// end: each PartialAttribute { type, vals SET OF value }. liblber takes
// each PartialAttribute whole, in place; its type and values are read
// here, inside its bounds (one call into liblber per attribute instead of
// one per value and two more per attribute).
bool DecodeAttributes(BerElement* ber, std::vector<LdapWireAttributeView>& out) {
  // The names and values put into `out` are views into the buffer of `ber` and live no longer than
  // it does. `out` may come from an earlier entry: its elements are used again, so that their
  // vectors keep their storage. After a false result its content is not to be used.
  const LdapApi& api = Ldap();
  size_t used = 0;
  ber_len_t len = 0;
  // Ends at the end of the data, and also at the first element that is not a SEQUENCE.
  while (api.lber_peek_tag(ber, &len) == kSequenceTag) {
    berval partial{};
    if (api.lber_scanf(ber, "m", &partial) == LBER_ERROR) return false;
    if (used == out.size()) out.emplace_back();
    LdapWireAttributeView& attribute = out[used++];
    attribute.values.clear();
    const std::string_view bytes = View(partial);
    size_t at = 0;
    if (!NextBerContents(bytes, at, attribute.name)) return false;
    // A PartialAttribute that ends after its type holds no value, as
    // liblber's own reading of it gives.
    std::string_view set;
    if (at < bytes.size() && !NextBerContents(bytes, at, set)) return false;
    // An empty set gives an attribute without values, as a search for types only returns it.
    for (size_t in = 0; in < set.size();) {
      std::string_view value;
      if (!NextBerContents(set, in, value)) return false;
      attribute.values.push_back(value);
    }
  }
  // Drops the elements left from an earlier entry with more attributes than this one.
  out.resize(used);
  return true;
}

// Client failures of libldap (negative codes) as the client codes above.
int ClientCode(int rc) { return rc < 0 && rc >= -17 ? 0x50 - rc : rc; }

}  // namespace

// Takes bare addresses only: an IPv6 address in brackets or with a port does not count as one. The
// in6_addr is large enough for either family.
bool IsIpAddress(const std::string& host) {
  in6_addr buf{};
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// The views are of string literals, so they stay good for the life of the program. Numbers without
// a case of their own, the gaps between the listed codes included, give "unknown".
std::string_view LdapResultCodeName(int code) {
  switch (code) {
    case 0: return "success";
    case 1: return "operationsError";
    case 2: return "protocolError";
    case 3: return "timeLimitExceeded";
    case 4: return "sizeLimitExceeded";
    case 5: return "compareFalse";
    case 6: return "compareTrue";
    case 7: return "authMethodNotSupported";
    case 8: return "strongerAuthRequired";
    case 10: return "referral";
    case 11: return "adminLimitExceeded";
    case 12: return "unavailableCriticalExtension";
    case 13: return "confidentialityRequired";
    case 14: return "saslBindInProgress";
    case 16: return "noSuchAttribute";
    case 17: return "undefinedAttributeType";
    case 18: return "inappropriateMatching";
    case 19: return "constraintViolation";
    case 20: return "attributeOrValueExists";
    case 21: return "invalidAttributeSyntax";
    case 32: return "noSuchObject";
    case 33: return "aliasProblem";
    case 34: return "invalidDNSyntax";
    case 35: return "isLeaf";
    case 36: return "aliasDereferencingProblem";
    case 48: return "inappropriateAuthentication";
    case 49: return "invalidCredentials";
    case 50: return "insufficientAccessRights";
    case 51: return "busy";
    case 52: return "unavailable";
    case 53: return "unwillingToPerform";
    case 54: return "loopDetect";
    case 60: return "sortControlMissing";
    case 61: return "offsetRangeError";
    case 64: return "namingViolation";
    case 65: return "objectClassViolation";
    case 66: return "notAllowedOnNonLeaf";
    case 67: return "notAllowedOnRDN";
    case 68: return "entryAlreadyExists";
    case 69: return "objectClassModsProhibited";
    case 70: return "resultsTooLarge";
    case 71: return "affectsMultipleDSAs";
    case 76: return "controlError";
    case 80: return "other";
    case kLdapServerDown: return "serverDown";
    case kLdapLocalError: return "localError";
    case kLdapEncodingError: return "encodingError";
    case kLdapDecodingError: return "decodingError";
    case kLdapTimeout: return "timeout";
    case kLdapAuthUnknown: return "authUnknown";
    case kLdapFilterError: return "filterError";
    case kLdapUserCanceled: return "userCanceled";
    case kLdapParamError: return "paramError";
    case kLdapNoMemory: return "noMemory";
    case kLdapConnectError: return "connectError";
    case kLdapNotSupported: return "notSupported";
    case kLdapControlNotFound: return "controlNotFound";
    case kLdapNoResultsReturned: return "noResultsReturned";
    case kLdapMoreResultsToReturn: return "moreResultsToReturn";
    case kLdapClientLoop: return "clientLoop";
    case kLdapReferralLimitExceeded: return "referralLimitExceeded";
    case 118: return "canceled";
    case 119: return "noSuchOperation";
    case 120: return "tooLate";
    case 121: return "cannotCancel";
    case 122: return "assertionFailed";
    case 123: return "authorizationDenied";
    case 4096: return "esyncRefreshRequired";
    case 16654: return "noOperation";
    default: return "unknown";
  }
}

// libldap's layer holds the bare SSL pointer, so the session must outlive the layer: it is freed
// only after the layer is removed or the handle is gone.
struct LdapConnection::Tls {
  SslCtxPtr ctx;
  SslPtr ssl;
};

LdapConnection::LdapConnection(const LdapConnectOptions& options, NetTlsContext& tls)
    : timeout_ms_(options.timeout_ms), peer_(FormatUtf8("%:%", options.host, options.port)) {
  const LdapApi& api = Ldap();
  SetUpLdapLibrary();
  ScopedSigpipeBlock no_sigpipe;
  // One deadline covers the name lookup, the connection attempts and the handshake together; none
  // of them gets the full time-out for itself.
  const PeerDeadline deadline = DeadlineAfter(options.timeout_ms);
  if (options.tls) tls.ResetOutputs();
  UniqueFd fd = ConnectTcp(options.host, options.port, deadline);

  if (options.tls) {
    auto session = std::make_unique<Tls>();
    try {
      session->ctx = MakeContext(tls);
    } catch (const ELdap& e) {
      tls.last_error = e.Message();
      throw;
    }
    session->ssl.reset(SSL_new(session->ctx.get()));
    if (!session->ssl || !AttachBufferedSocket(session->ssl.get(), fd.get())) {
      tls.last_error = OpenSslErrorText();
      throw ELdap(FormatUtf8("Cannot start TLS with the LDAP server %: %", peer_, tls.last_error));
    }
    // The server name extension may carry host names only, not addresses, so it is left out for an
    // address.
    if (!IsIpAddress(options.host)) SSL_set_tlsext_host_name(session->ssl.get(), options.host.c_str());
    // This has to come before SSL_connect, since the names are checked during the handshake.
    if (!tls.ignore_certificate_errors) SetExpectedNames(session->ssl.get(), tls, options.host);
    OpenSslClearErrors();
    // The socket is still non-blocking, so SSL_connect returns whenever it needs the network. The
    // loop waits for the direction it asked for and calls it again on the same session.
    for (;;) {
      errno = 0;
      const int rc = SSL_connect(session->ssl.get());
      if (rc == 1) break;
      const int err = SSL_get_error(session->ssl.get(), rc);
      const bool want_read = err == SSL_ERROR_WANT_READ;
      // Passed() is asked as well, because a server that sends its handshake in small pieces would
      // keep the socket ready and WaitFor true beyond the deadline.
      if ((want_read || err == SSL_ERROR_WANT_WRITE) &&
          WaitFor(fd.get(), want_read ? POLLIN : POLLOUT, deadline) && !deadline.Passed())
        continue;
      tls.last_error = !(want_read || err == SSL_ERROR_WANT_WRITE) ? HandshakeError(session->ssl.get(), rc)
                       : PeerWaitInterrupted()                         ? std::string("TLS handshake interrupted")
                                                                       : std::string("TLS handshake timed out");
      OpenSslClearErrors();
      throw ELdap(FormatUtf8("TLS handshake with the LDAP server % failed: %", peer_, tls.last_error));
    }
    SSL* ssl = session->ssl.get();
    tls.enabled = true;
    tls.cipher_name = FormatUtf8("% %", SSL_get_cipher_name(ssl), SSL_get_version(ssl));
    // SSL_get1_peer_certificate adds a reference, which X509Ptr gives back. It returns null when
    // the server showed no certificate.
    X509Ptr peer(SSL_get1_peer_certificate(ssl));
    if (peer) {
      tls.peer_issuer = NameText(X509_get_issuer_name(peer.get()));
      tls.peer_subject = NameText(X509_get_subject_name(peer.get()));
      if (tls.with_peer_info) {
        BioPtr bio = NewMemoryBio();
        X509_print(bio.get(), peer.get());
        tls.peer_info = BioContent(bio.get());
      }
    }
    // Until this point the local pointer owns the session, so that a failed handshake frees it
    // when the exception leaves the block.
    tls_ = std::move(session);
  }
  // libldap gets a blocking socket; the limits set next keep a stalled read or write from holding
  // it for good.
  SetNonBlocking(fd.get(), false);
  SetIoTimeout(fd.get(), options.timeout_ms);

  LDAP* ld = nullptr;
  // A colon in the host means an IPv6 address, which a URL must hold in brackets to keep it apart
  // from the port. The scheme is plain ldap even with TLS, because libldap does not do the TLS
  // itself: our layer is added below.
  const std::string url = FormatUtf8("ldap://%:%", options.host.find(':') == std::string::npos
                                                       ? options.host
                                                       : "[" + options.host + "]",
                                     options.port);
  const int rc = api.init_fd(fd.get(), 1 /* LDAP_PROTO_TCP */, url.c_str(), &ld);
  if (rc != LDAP_SUCCESS || !ld)
    throw ELdap(FormatUtf8("Cannot set up the LDAP connection to %: %", peer_, api.err2string(rc)));
  struct stat status {};
  // The inode lets LeaveConnectionOfAnotherProcess tell later whether the descriptor number still
  // stands for this very socket.
  if (::fstat(fd.get(), &status) == 0) fd_inode_ = status.st_ino;
  fd_ = fd.Release();  // libldap closes it from now on
  ld_ = ld;
  const int version = LDAP_VERSION3;
  // Controls, extended operations and SASL binds exist only from version 3 of the protocol on.
  api.set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  // libldap would otherwise follow referrals over connections that it opens itself, without the
  // TLS and the deadlines set up here. Switched off, they come back in the outcome.
  api.set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // A signal (Ctrl-C) cuts a wait short: it is taken up again, and the
  // wait's own slices tell whether it is to stop.
  const int on = 1;
  api.set_option(ld_, LDAP_OPT_RESTART, &on);
  Sockbuf* sb = nullptr;
  if (api.get_option(ld_, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb) {
    // The destructor does not run for an object whose constructor throws, so the handle has to be
    // freed by hand before the exception.
    Close();
    throw ELdap(FormatUtf8("Cannot set up the LDAP connection to %: no socket buffer", peer_));
  }
  ber_len_t max_incoming = options.max_incoming;
  // Bounds the size of a single incoming message, not the sum of a search's entries.
  api.lber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &max_incoming);
  // The transport level lies above the TCP layer and below the application level, so that a layer
  // added there would have its output encrypted by TLS in turn.
  if (tls_ && api.lber_sockbuf_add_io(sb, &kTlsLayer, LBER_SBIOD_LEVEL_TRANSPORT, tls_->ssl.get()) != 0) {
    Close();
    throw ELdap(FormatUtf8("Cannot set up TLS on the LDAP connection to %", peer_));
  }
}

LdapConnection::~LdapConnection() { Close(); }

// The session stays owned by the connection: the pointer is good only until it is closed, and null
// without TLS.
SSL* LdapConnection::tls_session() const { return tls_ ? tls_->ssl.get() : nullptr; }

void LdapConnection::LeaveConnectionOfAnotherProcess() noexcept {
  struct stat status {};
  // In another process the number may have been closed and given to something else. Only a socket
  // with the remembered inode is taken for ours, so that no foreign descriptor gets closed.
  const bool ours = fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISSOCK(status.st_mode) && status.st_ino == fd_inode_;
  // libldap frees a handle only through ldap_unbind_ext, which writes an
  // Unbind request and closes the socket: the socket is first replaced
  // (dup2) by one connected to nothing, where the request goes nowhere
  // and whose descriptor the freeing closes. A shutdown() would end the
  // parent's connection too.
  const int stand_in = !ours || LeftMidCall() ? -1 : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (stand_in >= 0 && ::dup2(stand_in, fd_) >= 0) {
    ::close(stand_in);
    ScopedSigpipeBlock no_sigpipe;
    Ldap().unbind_ext(ld_, nullptr, nullptr);
    // Comes after the unbinding, which still goes through the TLS layer. Freeing an SSL sends
    // nothing by itself.
    tls_.reset();
  } else {
    if (stand_in >= 0) ::close(stand_in);
    if (ours) ::close(fd_);
    // Freeing the handle would wait on libldap's locks, held by a thread
    // of the parent: the handle and the TLS session that libldap's layer
    // reads through stay as they are, unused.
    static_cast<void>(tls_.release());
  }
  // Both ways end with no handle, so that Close, which called this, skips its own freeing.
  ld_ = nullptr;
  fd_ = -1;
}

// Ends the connection without a word to the server, unlike Unbind. It may be called again: with no
// handle left, only fields that are already empty are reset.
void LdapConnection::Close() noexcept {
  // A handle inherited through a fork must not be closed the usual way, since shutdown() acts on
  // the connection itself and would cut it for the parent too.
  if (ld_ && !made_in_.Here()) LeaveConnectionOfAnotherProcess();
  if (ld_) {
    ScopedSigpipeBlock no_sigpipe;
    const LdapApi& api = Ldap();
    Sockbuf* sb = nullptr;
    if (api.get_option(ld_, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb) {
      int fd = -1;
      if (api.lber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1 && fd >= 0) shutdown(fd, SHUT_RDWR);
      // The layer goes before the session that it reads through is freed below.
      if (tls_) api.lber_sockbuf_remove_io(sb, &kTlsLayer, LBER_SBIOD_LEVEL_TRANSPORT);
    }
    // libldap frees a handle only through ldap_unbind_ext, which also
    // writes an Unbind request: the socket is shut down first, so nothing
    // leaves (and no clear text goes out on a TLS connection once the TLS
    // layer is removed).
    api.unbind_ext(ld_, nullptr, nullptr);
    ld_ = nullptr;
  }
  fd_ = -1;
  tls_.reset();
  security_layer_ = false;
}

// Ends the connection in the orderly way: the socket is not shut down first, so the server does
// get the Unbind request. LDAP has no answer to it, so nothing is waited for.
void LdapConnection::Unbind() {
  if (!IsOpen()) return Close();
  const CallUnderWay call(in_call_);
  ScopedSigpipeBlock no_sigpipe;
  // The request goes through every layer (TLS included), then libldap
  // frees the handle, which removes the layers and closes the socket.
  Ldap().unbind_ext(ld_, nullptr, nullptr);
  ld_ = nullptr;
  fd_ = -1;
  // Must follow unbind_ext, which writes its request through this session.
  tls_.reset();
  security_layer_ = false;
}

// For failures after which the state of the stream is in doubt: the connection is closed with
// them, so that a late answer cannot be met by a later request. Referrals already gathered in
// `outcome` stay there.
void LdapConnection::Fail(LdapOutcome& outcome, int code, std::string diagnostic) {
  outcome.code = code;
  outcome.diagnostic = std::move(diagnostic);
  Close();
}

// Returns a message that the caller must free, or null once `outcome` holds the failure and the
// connection is closed. With `one`, each message of a search comes by itself; otherwise the answer
// comes whole.
LDAPMessage* LdapConnection::Wait(int msgid, bool one, LdapOutcome& outcome) {
  const LdapApi& api = Ldap();
  // In slices, each a wait of its own for libldap, which keeps what came
  // of the answer between them.
  LDAPMessage* message = nullptr;
  int rc = 0;
  // The deadline starts anew with each call. In a search it therefore bounds the wait for the next
  // message and not the search as a whole.
  const PeerWaitEnd end = WaitInSlices(DeadlineAfter(timeout_ms_), [&](int ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    // libldap gives 0 when the slice ran out, -1 for a failure, and the message's type when one
    // has come; anything but 0 ends the waiting.
    rc = api.result(ld_, msgid, one ? LDAP_MSG_ONE : LDAP_MSG_ALL, &tv, &message);
    return rc != 0;
  });
  const bool interrupted = end == PeerWaitEnd::kInterrupted;
  // A message that has come is returned even if the wait was interrupted at the same time.
  if (rc > 0 && message) return message;
  if (message) api.msgfree(message);
  if (rc == 0) {
    // Tells the server to drop the work. It must be sent before Fail, which closes the connection.
    api.abandon_ext(ld_, msgid, nullptr, nullptr);
    if (interrupted) {
      Fail(outcome, kLdapUserCanceled, FormatUtf8("the wait for % was interrupted", peer_));
    } else {
      Fail(outcome, kLdapTimeout, FormatUtf8("no answer from % within % ms", peer_, timeout_ms_));
    }
    return nullptr;
  }
  // The preset value stands if the option cannot be read. A code of 0, which would look like
  // success, is turned into kLdapServerDown below.
  int err = LDAP_SERVER_DOWN;
  api.get_option(ld_, LDAP_OPT_RESULT_CODE, &err);
  const int code = ClientCode(err);
  Fail(outcome, code == 0 ? kLdapServerDown : code,
       code == kLdapDecodingError ? FormatUtf8("the answer of % does not decode", peer_)
                                  : FormatUtf8("the connection to % was lost", peer_));
  return nullptr;
}

// Copies the common part of an answer into `outcome`. The last argument of parse_result, 0, leaves
// the message to the caller, who may parse it further. A message that does not decode is only
// reported here: the connection stays open.
void LdapConnection::FillFromResult(LDAPMessage* message, LdapOutcome& outcome) {
  const LdapApi& api = Ldap();
  int err = 0;
  char* matched = nullptr;
  char* text = nullptr;
  char** referrals = nullptr;
  LDAPControl** controls = nullptr;
  const int rc = api.parse_result(ld_, message, &err, &matched, &text, &referrals, &controls, 0);
  if (rc != LDAP_SUCCESS) {
    outcome.code = kLdapDecodingError;
    outcome.diagnostic = FormatUtf8("the answer of % does not decode", peer_);
    return;
  }
  outcome.code = ClientCode(err);
  if (matched) outcome.matched_dn = matched;
  // Without a text from the server the diagnostic keeps what it held before.
  if (text) outcome.diagnostic = text;
  for (char** r = referrals; r && *r; ++r) outcome.referrals.emplace_back(*r);
  for (LDAPControl** c = controls; c && *c; ++c) {
    LdapControl control;
    control.oid = (*c)->ldctl_oid ? (*c)->ldctl_oid : "";
    // A control without a value stays apart from one whose value is empty: only a non-null pointer
    // sets `value`.
    if ((*c)->ldctl_value.bv_val) control.value = std::string(View((*c)->ldctl_value));
    control.critical = (*c)->ldctl_iscritical != 0;
    outcome.controls.push_back(std::move(control));
  }
  // libldap allocated all of these and has a freeing call for each kind: single texts, the
  // null-ended list of texts, and the controls.
  if (matched) api.memfree(matched);
  if (text) api.memfree(text);
  if (referrals) api.memvfree(reinterpret_cast<void**>(referrals));
  if (controls) api.controls_free(controls);
}

// Takes the result of sending a request and, if it went out, waits for the whole answer. Null
// means that `outcome` is final; otherwise it is filled, and the caller still has to free the
// message.
LDAPMessage* LdapConnection::Answer(int rc, int msgid, LdapOutcome& outcome) {
  if (rc != LDAP_SUCCESS) {
    const int code = ClientCode(rc);
    // Only these two codes close the connection. Others, such as a bad parameter or filter, leave
    // it open for the next request.
    if (code == kLdapServerDown || code == kLdapEncodingError) {
      Fail(outcome, code, FormatUtf8("cannot send the request to %", peer_));
    } else {
      outcome.code = code;
      outcome.diagnostic = Ldap().err2string(rc);
    }
    return nullptr;
  }
  last_message_id_ = msgid;
  LDAPMessage* message = Wait(msgid, false, outcome);
  if (message) FillFromResult(message, outcome);
  return message;
}

// Serves the requests whose answer has nothing beyond the common result. With an `rc` other than
// success, `msgid` is not used and nothing is waited for.
LdapOutcome LdapConnection::Finish(int rc, int msgid) {
  LdapOutcome outcome;
  if (LDAPMessage* message = Answer(rc, msgid, outcome)) Ldap().msgfree(message);
  return outcome;
}

namespace {

// Controls in libldap's form, pointing into `controls` (which must stay).
class ControlArray {
 public:
  explicit ControlArray(const std::vector<LdapControl>& controls) {
    items_.reserve(controls.size());
    for (const LdapControl& c : controls) {
      LDAPControl item{};
      item.ldctl_oid = const_cast<char*>(c.oid.c_str());
      if (c.value) item.ldctl_value = View(*c.value);
      item.ldctl_iscritical = c.critical ? 1 : 0;
      items_.push_back(item);
    }
    // The pointers are taken only once `items_` is complete, since a vector that grows moves its
    // elements.
    for (LDAPControl& item : items_) pointers_.push_back(&item);
    pointers_.push_back(nullptr);
  }
  // libldap reads null as "no controls".
  LDAPControl** get() { return items_.empty() ? nullptr : pointers_.data(); }

 private:
  std::vector<LDAPControl> items_;
  std::vector<LDAPControl*> pointers_;
};

// Attribute changes in libldap's form, pointing into the caller's texts.
// The value descriptors are held by value: nothing to free, so nothing to
// leak when a push_back throws.
class ModArray {
 public:
  // Only collects: the pointers that libldap needs are made by get(), because `mods_` and
  // `values_` may still move while they grow. Names and values are not copied and must outlive the
  // request.
  void Add(int op, const std::string& name, const std::vector<std::string>& values) {
    auto& vals = values_.emplace_back();
    vals.reserve(values.size());
    for (const std::string& v : values) vals.push_back(View(v));
    LDAPMod mod{};
    // LDAP_MOD_BVALUES says that the values carry their lengths, so that they may hold zero bytes,
    // as binary attributes do.
    mod.mod_op = op | LDAP_MOD_BVALUES;
    mod.mod_type = const_cast<char*>(name.c_str());
    mods_.push_back(mod);
  }
  // To be called after the last Add: another Add may move what the result points to. Each call
  // builds the pointers afresh.
  LDAPMod** get() {
    value_pointers_.assign(mods_.size(), {});
    pointers_.clear();
    for (size_t i = 0; i < mods_.size(); ++i) {
      std::vector<berval*>& list = value_pointers_[i];
      list.reserve(values_[i].size() + 1);
      for (berval& v : values_[i]) list.push_back(&v);
      // The null ends the list for libldap. A change without values has a list of the null alone,
      // which in a delete means the whole attribute.
      list.push_back(nullptr);
      mods_[i].mod_bvalues = list.data();
      pointers_.push_back(&mods_[i]);
    }
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::vector<LDAPMod> mods_;
  std::vector<std::vector<berval>> values_;
  std::vector<std::vector<berval*>> value_pointers_;
  std::vector<LDAPMod*> pointers_;
};

}  // namespace

LdapOutcome LdapConnection::SimpleBind(std::string_view dn, std::string_view password) {
  if (!IsOpen()) return {kLdapServerDown, {}, "not connected"};
  const CallUnderWay call(in_call_);
  ScopedSigpipeBlock no_sigpipe;
  const std::string who(dn);
  berval cred = View(password);
  int msgid = 0;
  // Although named for SASL, this call makes a simple bind when given LDAP_SASL_SIMPLE. It returns
  // at once with a message id, so that the wait for the answer is Wait's, with its time-out.
  const int rc = Ldap().sasl_bind(ld_, who.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  return Finish(rc, msgid);
}

// Does one step of a bind. For a mechanism of several steps the outcome has code 14,
// saslBindInProgress, and the caller goes on with another call that answers `server_credentials`.
LdapOutcome LdapConnection::SaslBind(std::string_view dn, std::string_view mechanism,
                                     const std::optional<std::string>& credentials) {
  if (!IsOpen()) return {kLdapServerDown, {}, "not connected"};
  const CallUnderWay call(in_call_);
  ScopedSigpipeBlock no_sigpipe;
  const LdapApi& api = Ldap();
  const std::string who(dn);
  const std::string mech(mechanism);
  berval cred{};
  if (credentials) cred = View(*credentials);
  int msgid = 0;
  // Null credentials are left out of the request, while an empty string is sent as empty
  // credentials; mechanisms may tell the two apart.
  const int rc = api.sasl_bind(ld_, who.c_str(), mech.c_str(), credentials ? &cred : nullptr, nullptr, nullptr, &msgid);
  LdapOutcome outcome;
  LDAPMessage* message = Answer(rc, msgid, outcome);
  if (!message) return outcome;
  berval* server = nullptr;
  if (api.parse_sasl_bind_result(ld_, message, &server, 0) == LDAP_SUCCESS && server) {
    outcome.server_credentials = std::string(View(*server));
    api.lber_bvfree(server);
  }
  api.msgfree(message);
  return outcome;
}

// Hands each entry to `on_entry` as it arrives, so that the result is not gathered in memory. The
// DN, names and values given to it point into the message and are good only during that call.
LdapOutcome LdapConnection::Search(const LdapSearchRequest& request, const LdapEntryReceiver& on_entry) {
  LdapOutcome outcome;
  if (!IsOpen()) return {kLdapServerDown, {}, "not connected"};
  const CallUnderWay call(in_call_);
  ScopedSigpipeBlock no_sigpipe;
  const LdapApi& api = Ldap();
  std::vector<char*> attrs;
  for (const std::string& a : request.attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  ControlArray controls(request.controls);
  // The alias mode is an option of the handle in libldap, and the time
  // limit travels in a timeval.
  int aliases = request.aliases;
  // Set for each search, since the handle would otherwise keep the mode of the search before.
  api.set_option(ld_, LDAP_OPT_DEREF, &aliases);
  timeval time_limit{};
  time_limit.tv_sec = request.time_limit;
  int msgid = 0;
  // A null attribute list asks for all user attributes. The time limit is passed only when above
  // 0, because libldap turns down a timeval of zero.
  const int rc = api.search_ext(ld_, request.base.c_str(), request.scope, request.filter.c_str(),
                                request.attributes.empty() ? nullptr : attrs.data(), request.types_only ? 1 : 0,
                                controls.get(), nullptr, request.time_limit > 0 ? &time_limit : nullptr,
                                request.size_limit, &msgid);
  if (rc != LDAP_SUCCESS) return Finish(rc, msgid);
  last_message_id_ = msgid;
  // Kept outside the loop, so that DecodeAttributes can use its storage again for the next entry.
  std::vector<LdapWireAttributeView> attributes;
  for (;;) {
    LDAPMessage* message = Wait(msgid, true, outcome);
    if (!message) return outcome;
    const int type = api.msgtype(message);
    if (type == LDAP_RES_SEARCH_ENTRY) {
      BerElement* ber = nullptr;
      berval dn{};
      // get_dn_ber reads the DN and leaves `ber` standing at the attribute list, which is where
      // DecodeAttributes starts.
      bool ok = api.get_dn_ber(ld_, message, &ber, &dn) == LDAP_SUCCESS && ber;
      if (ok) ok = DecodeAttributes(ber, attributes);
      // The 0 frees only the reader: the bytes belong to `message`, so `dn` and `attributes` stay
      // good until msgfree.
      if (ber) api.lber_free(ber, 0);
      if (!ok) {
        api.msgfree(message);
        api.abandon_ext(ld_, msgid, nullptr, nullptr);
        Fail(outcome, kLdapDecodingError, FormatUtf8("an entry sent by % does not decode", peer_));
        return outcome;
      }
      try {
        // If the receiver throws, the rest of the search is abandoned and the exception passed on.
        // The connection stays open, and libldap drops the entries still on their way.
        on_entry(View(dn), attributes);
      } catch (...) {
        api.msgfree(message);
        api.abandon_ext(ld_, msgid, nullptr, nullptr);
        throw;
      }
    } else if (type == LDAP_RES_SEARCH_REFERENCE) {
      char** referrals = nullptr;
      if (api.parse_reference(ld_, message, &referrals, nullptr, 0) == LDAP_SUCCESS) {
        for (char** r = referrals; r && *r; ++r) outcome.referrals.emplace_back(*r);
        if (referrals) api.memvfree(reinterpret_cast<void**>(referrals));
      }
    } else if (type == LDAP_RES_SEARCH_RESULT) {
      // The references met during the search come first in the outcome, then the referrals of the
      // final result.
      std::vector<std::string> references = std::move(outcome.referrals);
      FillFromResult(message, outcome);
      outcome.referrals.insert(outcome.referrals.begin(), references.begin(), references.end());
      api.msgfree(message);
      return outcome;
    }
    // Reached for entries, references and any other type of message, which is passed over; only
    // the final result or a failure ends the loop.
    api.msgfree(message);
  }
}

LdapOutcome LdapConnection::Add(std::string_view dn, const std::vector<LdapWireAttribute>& attributes) {
  if (!IsOpen()) return {kLdapServerDown, {}, "not connected"};
  const CallUnderWay call(in_call_);
  ScopedSigpipeBlock no_sigpipe;
  ModArray mods;
  for (const LdapWireAttribute& a : attributes) mods.Add(LDAP_MOD_ADD, a.name, a.values);
  const std::string target(dn);
  int msgid = 0;
  const int rc = Ldap().add_ext(ld_, target.c_str(), mods.get(), nullptr, nullptr, &msgid);
  return Finish(rc, msgid);
}

LdapOutcome LdapConnection::Modify(std::string_view dn, const std::vector<LdapWireModification>& changes) {
  if (!IsOpen()) return {kLdapServerDown, {}, "not connected"};
  const CallUnderWay call(in_call_);
  ScopedSigpipeBlock no_sigpipe;
  ModArray mods;
  // The cast needs the values of `op` to be libldap's own: 0 for add, 1 for delete, 2 for replace.
  for (const LdapWireModification& c : changes) mods.Add(static_cast<int>(c.op), c.name, c.values);
  const std::string target(dn);
  int msgid = 0;
  const int rc = Ldap().modify_ext(ld_, target.c_str(), mods.get(), nullptr, nullptr, &msgid);
  return Finish(rc, msgid);
}

LdapOutcome LdapConnection::ModifyDn(std::string_view dn, std::string_view new_rdn, std::string_view new_superior,
                                     bool delete_old_rdn) {
  if (!IsOpen()) return {kLdapServerDown, {}, "not connected"};
  const CallUnderWay call(in_call_);
  ScopedSigpipeBlock no_sigpipe;
  const std::string target(dn), rdn(new_rdn), superior(new_superior);
  int msgid = 0;
  // An empty `new_superior` is passed as null: the entry keeps its parent and only its RDN
  // changes.
  const int rc = Ldap().rename(ld_, target.c_str(), rdn.c_str(), superior.empty() ? nullptr : superior.c_str(),
                               delete_old_rdn ? 1 : 0, nullptr, nullptr, &msgid);
  return Finish(rc, msgid);
}

LdapOutcome LdapConnection::Delete(std::string_view dn) {
  if (!IsOpen()) return {kLdapServerDown, {}, "not connected"};
  const CallUnderWay call(in_call_);
  ScopedSigpipeBlock no_sigpipe;
  const std::string target(dn);
  int msgid = 0;
  const int rc = Ldap().delete_ext(ld_, target.c_str(), nullptr, nullptr, &msgid);
  return Finish(rc, msgid);
}

// An answered comparison does not end with code 0: the outcome has 6, compareTrue, or 5,
// compareFalse.
LdapOutcome LdapConnection::Compare(std::string_view dn, std::string_view attribute, std::string_view value) {
  if (!IsOpen()) return {kLdapServerDown, {}, "not connected"};
  const CallUnderWay call(in_call_);
  ScopedSigpipeBlock no_sigpipe;
  const std::string target(dn), name(attribute);
  berval v = View(value);
  int msgid = 0;
  const int rc = Ldap().compare_ext(ld_, target.c_str(), name.c_str(), &v, nullptr, nullptr, &msgid);
  return Finish(rc, msgid);
}

LdapOutcome LdapConnection::Extended(std::string_view oid, const std::optional<std::string>& value) {
  if (!IsOpen()) return {kLdapServerDown, {}, "not connected"};
  const CallUnderWay call(in_call_);
  ScopedSigpipeBlock no_sigpipe;
  const LdapApi& api = Ldap();
  const std::string name(oid);
  berval v{};
  if (value) v = View(*value);
  int msgid = 0;
  const int rc = api.extended_operation(ld_, name.c_str(), value ? &v : nullptr, nullptr, nullptr, &msgid);
  LdapOutcome outcome;
  LDAPMessage* message = Answer(rc, msgid, outcome);
  if (!message) return outcome;
  char* response_oid = nullptr;
  berval* response = nullptr;
  // Name and value are each optional in an extended response. They are read whatever the result
  // code, so that a refused operation may carry them too.
  if (api.parse_extended_result(ld_, message, &response_oid, &response, 0) == LDAP_SUCCESS) {
    if (response_oid) {
      outcome.response_name = response_oid;
      api.memfree(response_oid);
    }
    if (response) {
      outcome.response_value = std::string(View(*response));
      api.lber_bvfree(response);
    }
  }
  api.msgfree(message);
  return outcome;
}

// Reads an entry that came as raw bytes, outside a search. False means that it did not decode, and
// `on_entry` was then not called. The views it gets point into a copy that is freed on return.
bool DecodeSearchResultEntry(std::string_view ber_bytes, const LdapEntryReceiver& on_entry) {
  BerPtr ber = ReadBer(ber_bytes);
  if (!ber) return false;
  berval dn{};
  ber_len_t len = 0;
  // Opens the entry, takes the DN in place, notes the length of the attribute list without use,
  // and opens that list, so that `ber` stands at its first attribute.
  if (Ldap().lber_scanf(ber.get(), "{ml{", &dn, &len) == LBER_ERROR) return false;
  std::vector<LdapWireAttributeView> attributes;
  if (!DecodeAttributes(ber.get(), attributes)) return false;
  on_entry(View(dn), attributes);
  return true;
}

// The first page is asked for with an empty cookie, each later one with what PagedResultsCookie
// took from the answer before.
LdapControl PagedResultsControl(uint32_t page_size, std::string_view cookie) {
  BerPtr ber = NewBer();
  berval c = View(cookie);
  // BER integers are signed: a size such as 4294967295 would come out as -1, so anything above
  // 2147483647 is cut to that.
  if (Ldap().lber_printf(ber.get(), "{iO}", static_cast<ber_int_t>(std::min<uint32_t>(page_size, INT32_MAX)), &c) ==
      -1)
    throw ELdap("Cannot encode the paged-results control");
  return {std::string(kPagedResultsOid), Flatten(ber.get()), false};
}

// An empty string means that the server has no further page. No value at all means that there was
// no such control or that it did not decode, so the two must not be taken for each other.
std::optional<std::string> PagedResultsCookie(const std::vector<LdapControl>& controls) {
  for (const LdapControl& control : controls) {
    if (control.oid != kPagedResultsOid || !control.value) continue;
    BerPtr ber = ReadBer(*control.value);
    if (!ber) return std::nullopt;
    ber_int_t size = 0;
    berval cookie{};
    if (Ldap().lber_scanf(ber.get(), "{im}", &size, &cookie) == LBER_ERROR) return std::nullopt;
    return std::string(View(cookie));
  }
  return std::nullopt;
}

LdapControl SdFlagsControl(uint32_t flags, bool critical) {
  BerPtr ber = NewBer();
  // The cast keeps the 32 bits as they are; flags with the top bit set are written as a negative
  // INTEGER.
  if (Ldap().lber_printf(ber.get(), "{i}", static_cast<ber_int_t>(flags)) == -1)
    throw ELdap("Cannot encode the security-descriptor flags control");
  return {std::string(kSdFlagsOid), Flatten(ber.get()), critical};
}

std::string PasswordModifyRequestValue(std::string_view user, std::string_view old_password,
                                       std::string_view new_password) {
  const LdapApi& api = Ldap();
  BerPtr ber = NewBer();
  bool ok = api.lber_printf(ber.get(), "{") != -1;
  const std::pair<ber_tag_t, std::string_view> fields[] = {
      {0x80, user}, {0x81, old_password}, {0x82, new_password}};
  // Each field is optional and told by its tag alone, so an empty text is left out. The user "bob"
  // is written as 80 03 62 6F 62. After a failure `ok` keeps the remaining calls from being made.
  for (const auto& [tag, text] : fields) {
    if (text.empty()) continue;
    berval v = View(text);
    ok = ok && api.lber_printf(ber.get(), "tO", tag, &v) != -1;
  }
  ok = ok && api.lber_printf(ber.get(), "N}") != -1;
  if (!ok) throw ELdap("Cannot encode the password-modify request");
  return Flatten(ber.get());
}

// Gives the password that the server made up, an empty string when it made none, and no value when
// the response does not decode.
std::optional<std::string> PasswordModifyGeneratedPassword(std::string_view response_value) {
  if (response_value.empty()) return std::string();
  const LdapApi& api = Ldap();
  BerPtr ber = ReadBer(response_value);
  if (!ber) return std::nullopt;
  ber_len_t len = 0;
  if (api.lber_scanf(ber.get(), "{") == LBER_ERROR) return std::nullopt;
  // The field is optional: a sequence without the tag 0x80 next is a valid answer without a
  // password.
  if (api.lber_peek_tag(ber.get(), &len) != 0x80) return std::string();
  berval generated{};
  if (api.lber_scanf(ber.get(), "m", &generated) == LBER_ERROR) return std::nullopt;
  return std::string(View(generated));
}

}  // namespace kavo
