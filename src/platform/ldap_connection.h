#pragma once
// The LDAP wire: one connection to a directory server and the LDAPv3
// operations of RFC 4511 on it, over OpenLDAP's libldap and liblber (opened
// on first use, platform/ldap_api.h).
//
// We open the TCP connection ourselves (bounded by the time-out) and hand
// the socket to libldap (ldap_init_fd). TLS is our OpenSSL, pushed as a
// liblber sockbuf layer: libldap's own TLS and configuration files are
// never used. Referrals are reported, never chased (chasing would carry
// the credentials to another host).
//
// Every wait for an answer is bounded by the time-out given at connection
// (a stall limit: a long search that keeps answering is not cut). When an
// answer does not come in time, does not decode, or the connection drops,
// the operation ends with a client result code (kLdapTimeout,
// kLdapDecodingError, kLdapServerDown) and the connection is closed: what
// follows on it could not be trusted. An incoming message larger than
// `max_incoming` bytes ends the connection the same way.
//
// The connection belongs to the process that opened it: in a fork child
// it counts as closed. Closing it there sends nothing (no Unbind, no TLS
// alert): the child's copy of the socket goes, and the parent's
// connection, the same socket, goes on as it was.
//
// Results: LdapOutcome carries the server's result code (RFC 4511 4.1.9)
// or one of the client codes below (the values of RFC 1823, which
// directory tools print), with the server's or the client's explanation.
// Operations never throw for what a server answers; the constructor throws
// ELdap when no connection can be made.

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ldap_api.h"
#include "platform/load_once.h"
#include "platform/tls_context.h"

namespace kavo {

// Result codes raised on the client side.
inline constexpr int kLdapServerDown = 0x51;
inline constexpr int kLdapLocalError = 0x52;
inline constexpr int kLdapEncodingError = 0x53;
inline constexpr int kLdapDecodingError = 0x54;
inline constexpr int kLdapTimeout = 0x55;
inline constexpr int kLdapAuthUnknown = 0x56;
inline constexpr int kLdapFilterError = 0x57;
inline constexpr int kLdapUserCanceled = 0x58;
inline constexpr int kLdapParamError = 0x59;
inline constexpr int kLdapNoMemory = 0x5A;
inline constexpr int kLdapConnectError = 0x5B;
inline constexpr int kLdapNotSupported = 0x5C;
inline constexpr int kLdapControlNotFound = 0x5D;
inline constexpr int kLdapNoResultsReturned = 0x5E;
inline constexpr int kLdapMoreResultsToReturn = 0x5F;
inline constexpr int kLdapClientLoop = 0x60;
inline constexpr int kLdapReferralLimitExceeded = 0x61;

// The name of a result code as RFC 4511 writes it ("invalidCredentials"),
// or of a client code ("timeout", "serverDown"); "unknown" otherwise.
std::string_view LdapResultCodeName(int code);

struct LdapControl {
  std::string oid;
  std::optional<std::string> value;
  bool critical = false;
};

// What a server answered to one operation.
struct LdapOutcome {
  int code = 0;
  std::string matched_dn;
  // The server's diagnostic message, or the client's reason for a client
  // code.
  std::string diagnostic;
  std::vector<std::string> referrals;
  std::vector<LdapControl> controls;
  // Extended operations: the response's name and value.
  std::string response_name;
  std::optional<std::string> response_value;
  // SASL binds: the server's credentials.
  std::optional<std::string> server_credentials;

  bool Success() const { return code == 0; }
};

// One attribute of an entry as it arrives: views into the received
// message, valid during the callback that receives them.
struct LdapWireAttributeView {
  std::string_view name;
  std::vector<std::string_view> values;
};

// Receives each entry of a search: its name and attributes (views, see
// above). The vector is reused from one entry to the next.
using LdapEntryReceiver =
    std::function<void(std::string_view dn, const std::vector<LdapWireAttributeView>& attributes)>;

struct LdapWireAttribute {
  std::string name;
  std::vector<std::string> values;
};

enum class LdapModifyOp { kAdd = 0, kDelete = 1, kReplace = 2 };

struct LdapWireModification {
  LdapModifyOp op = LdapModifyOp::kReplace;
  std::string name;
  std::vector<std::string> values;
};

struct LdapSearchRequest {
  std::string base;
  int scope = 2;    // 0 base object, 1 single level, 2 whole subtree
  int aliases = 3;  // 0 never, 1 in searching, 2 finding base, 3 always
  int size_limit = 0;
  int time_limit = 0;  // seconds
  bool types_only = false;
  std::string filter = "(objectClass=*)";
  // Empty: all user attributes.
  std::vector<std::string> attributes;
  std::vector<LdapControl> controls;
};

struct LdapConnectOptions {
  std::string host;
  uint16_t port = 389;
  bool tls = false;
  // Connection set-up, and then each wait for an answer; 0 or less: no
  // limit.
  int64_t timeout_ms = 5000;
  // Largest message accepted from the server.
  uint32_t max_incoming = 64u << 20;
};

class LdapConnection {
 public:
  // Connects to options.host:options.port (TCP, then TLS when asked, with
  // the inputs of `tls` and filling its outputs). Throws ELdap naming the
  // host, the port and the reason when the connection or the TLS set-up
  // fails (tls.last_error then holds the TLS reason).
  LdapConnection(const LdapConnectOptions& options, NetTlsContext& tls);
  // Closes the connection without an Unbind.
  ~LdapConnection();
  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;

  // False once the connection was closed or found broken, and in a
  // process other than the one that opened it (a fork child).
  bool IsOpen() const { return ld_ != nullptr && made_in_.Here(); }
  // TLS, or a security layer that a SASL bind pushed.
  bool Encrypted() const { return tls_ || security_layer_; }
  // The message id of the last request sent.
  int LastMessageId() const { return last_message_id_; }

  // Sends an Unbind request and closes the connection (without a request
  // in a process that did not open it).
  void Unbind();

  LdapOutcome SimpleBind(std::string_view dn, std::string_view password);
  // One step of a SASL bind; the server's credentials come back in the
  // outcome (saslBindInProgress asks for another step).
  LdapOutcome SaslBind(std::string_view dn, std::string_view mechanism,
                       const std::optional<std::string>& credentials);
  LdapOutcome Search(const LdapSearchRequest& request, const LdapEntryReceiver& on_entry);
  LdapOutcome Add(std::string_view dn, const std::vector<LdapWireAttribute>& attributes);
  LdapOutcome Modify(std::string_view dn, const std::vector<LdapWireModification>& changes);
  LdapOutcome ModifyDn(std::string_view dn, std::string_view new_rdn, std::string_view new_superior,
                       bool delete_old_rdn);
  LdapOutcome Delete(std::string_view dn);
  // compareTrue (6) and compareFalse (5) are the two answers of a compare
  // the server could make.
  LdapOutcome Compare(std::string_view dn, std::string_view attribute, std::string_view value);
  LdapOutcome Extended(std::string_view oid, const std::optional<std::string>& value);

  // For a SASL security layer (signing and sealing): libldap's handle,
  // whose sockbuf takes further layers above the TLS one, and the mark that
  // such a layer now protects the connection.
  LDAP* handle() const { return ld_; }
  void SetSecurityLayer(bool on) { security_layer_ = on; }
  // The TLS session (for channel bindings), or null without TLS.
  SSL* tls_session() const;

 private:
  struct Tls;
  // Waits for the answer to `msgid` (one message when `one` is set) and
  // returns it, or null after filling `outcome` with the client failure
  // (the connection then closed).
  LDAPMessage* Wait(int msgid, bool one, LdapOutcome& outcome);
  // The one answer of a request sent with return code `rc`, `outcome`
  // filled from it; null after a failure (the caller frees the message).
  LDAPMessage* Answer(int rc, int msgid, LdapOutcome& outcome);
  LdapOutcome Finish(int rc, int msgid);
  void FillFromResult(LDAPMessage* message, LdapOutcome& outcome);
  void Fail(LdapOutcome& outcome, int code, std::string diagnostic);
  void Close() noexcept;
  // Close() in a fork child: lets go of this process's copy of the
  // connection without a byte on the wire.
  void LeaveConnectionOfAnotherProcess() noexcept;
  // Whether a call was under way, in libldap, on a thread that is not in
  // this process: a fork child of a process whose thread was in a call
  // (the calls of one connection come one at a time, so no thread of the
  // process itself can be inside one when a call begins). libldap holds
  // locks of the handle for a call, which stay taken here for good: the
  // handle is not freed, its memory is left.
  bool LeftMidCall() const { return in_call_.load(std::memory_order_acquire); }

  LDAP* ld_ = nullptr;
  // The socket under libldap and its inode (to tell it from a descriptor
  // that took its number since), for a fork child to close its copy.
  int fd_ = -1;
  uint64_t fd_inode_ = 0;
  MadeInProcess made_in_;
  // Set for the time of each call that works on the handle.
  std::atomic<bool> in_call_{false};
  std::unique_ptr<Tls> tls_;
  bool security_layer_ = false;
  int last_message_id_ = 0;
  int64_t timeout_ms_ = 0;
  std::string peer_;  // "host:port", for messages
};

// Decodes the attribute list of a SearchResultEntry's protocolOp (BER, as
// RFC 4511 4.5.2 writes it: [APPLICATION 4] { objectName, attributes }),
// calling `on_entry` once. False when the bytes are not such an entry.
// The client decodes every entry it receives this way.
bool DecodeSearchResultEntry(std::string_view ber, const LdapEntryReceiver& on_entry);

// Whether `host` is an IPv4 or IPv6 address rather than a name.
bool IsIpAddress(const std::string& host);

// Controls of RFC 2696 (paged results) and of the security-descriptor
// flags (1.2.840.113556.1.4.801), and the password-modify extended
// operation of RFC 3062.
inline constexpr std::string_view kPagedResultsOid = "1.2.840.113556.1.4.319";
inline constexpr std::string_view kSdFlagsOid = "1.2.840.113556.1.4.801";
inline constexpr std::string_view kPasswordModifyOid = "1.3.6.1.4.1.4203.1.11.1";

LdapControl PagedResultsControl(uint32_t page_size, std::string_view cookie);
// The cookie of a paged-results response control among `controls`;
// nullopt when there is none or it does not decode.
std::optional<std::string> PagedResultsCookie(const std::vector<LdapControl>& controls);
LdapControl SdFlagsControl(uint32_t flags, bool critical);
// The request value: user identity, old and new password, each left out
// when empty.
std::string PasswordModifyRequestValue(std::string_view user, std::string_view old_password,
                                       std::string_view new_password);
// The generated password of a response value; empty when the server sent
// none; nullopt when the value does not decode.
std::optional<std::string> PasswordModifyGeneratedPassword(std::string_view response_value);

}  // namespace kavo
