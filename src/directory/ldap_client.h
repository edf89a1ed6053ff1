#pragma once
// The directory client: one LDAP connection with its settings, binds,
// operations and the cached facts of the server's root entry.
//
//   LdapClientSettings settings;
//   settings.SetTargetUri("ldaps://dc1.corp.test");   // port 636, TLS on
//   settings.user_name = "jdoe@corp.test";
//   settings.password = "...";
//   LdapClient client(settings);
//   if (client.Connect() && client.Bind() &&
//       client.Search(client.DefaultDN(), false, "(objectClass=user)", {"cn", "mail"}))
//     for (const auto& entry : client.SearchResult()) ...
//   else
//     Print(client.ResultString());   // "invalidCredentials (#49): ..."
//
// Outcomes the caller expects (a refused bind, nothing found, an operation
// the server rejects) are answers: false, null or an empty text, with
// ResultCode() and ResultString() telling why. Exceptions (ELdap) are kept
// for requests the client refuses to send: a password over a connection
// without encryption (unless AllowUnsafePasswordBind), a password change
// on an unencrypted or anonymous connection.
//
// Security rules:
// - TLS certificates are verified unless tls_context().
//   ignore_certificate_errors is set (see platform/tls_context.h).
// - A user name with an empty password is an unauthenticated bind that
//   servers answer with success (RFC 4513 5.1.2): it is refused before
//   anything is sent.
// - Referrals are reported (Referrals()), never followed.
// - unicodePwd values and password changes never go in clear text; the
//   UTF-16 buffers that carried a password are wiped after sending.
// - Server answers are hostile: messages above 64 MiB end the connection;
//   a paged search that makes no progress (see kMaxStalledPages) and a
//   range retrieval that does not end within kMaxRangeRequests requests
//   stop with clientLoop (0x60); every wait for an answer ends after the
//   settings' Timeout.
//
// Not safe for concurrent use: one thread at a time, or hold lock().
//
// The connection is the process's that opened it: in a fork child the
// client is not connected (nor bound), closing it sends nothing, and the
// next operation connects anew (and binds again as before, with
// AutoReconnect). lock() is free in a fork child whoever held it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/ldap_result.h"
#include "directory/member_sets.h"
#include "platform/ldap_connection.h"
#include "platform/load_once.h"
#include "platform/tls_context.h"

namespace kavo {

// A set of the elements of an enumeration whose ordinals are below 32.
template <typename E>
class EnumSet {
 public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> items) {
    for (E e : items) Add(e);
  }
  static constexpr EnumSet FromBits(uint32_t bits) {
    EnumSet s;
    s.bits_ = bits;
    return s;
  }
  constexpr bool Has(E e) const { return (bits_ >> static_cast<unsigned>(e)) & 1u; }
  constexpr EnumSet& Add(E e) {
    bits_ |= 1u << static_cast<unsigned>(e);
    return *this;
  }
  constexpr EnumSet& Remove(E e) {
    bits_ &= ~(1u << static_cast<unsigned>(e));
    return *this;
  }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint32_t bits() const { return bits_; }
  constexpr bool operator==(const EnumSet&) const = default;

 private:
  uint32_t bits_ = 0;
};

enum class LdapSearchScope : uint8_t { lssBaseObject, lssSingleLevel, lssWholeSubtree };
enum class LdapSearchAliases : uint8_t { lsaNeverDeref, lsaInSearching, lsaFindingBaseObj, lsaAlways };
// The bits of the security-descriptor flags control, by element number.
enum class LdapSearchSDFlag : uint8_t {
  lsfOwnerSecurityInformation,
  lsfGroupSecurityInformation,
  lsfDaclSecurityInformation,
  lsfSaclSecurityInformation,
};
using LdapSearchSDFlags = EnumSet<LdapSearchSDFlag>;
// How Connect finds a server when the settings name none.
enum class LdapClientConnect : uint8_t { lccNoDiscovery, lccCldap, lccClosest, lccTlsFirst };
using LdapClientConnectSet = EnumSet<LdapClientConnect>;
enum class LdapClientTransmission : uint8_t { lctNone, lctPlain, lctEncrypted };
enum class LdapClientBind : uint8_t { lcbNone, lcbPlain, lcbDigest, lcbKerberos };
// Containers named by the wellKnownObjects of a domain.
enum class LdapKnownObject : uint8_t {
  lkoComputers,
  lkoDeletedObjects,
  lkoDomainControllers,
  lkoForeignSecurityPrincipals,
  lkoInfrastructure,
  lkoLostAndFound,
  lkoMicrosoftProgramData,
  lkoNtdsQuotas,
  lkoProgramData,
  lkoSystems,
  lkoUsers,
  lkoManagedServiceAccounts,
};
inline constexpr int kLdapKnownObjectCount = 12;

// The method name without its prefix: "None", "Plain", "Digest",
// "Kerberos".
std::string_view LdapClientBindName(LdapClientBind method);

// Connection and authentication settings of a client.
struct LdapClientSettings {
  std::string target_host;
  std::string target_port = "389";
  std::string user_name;
  std::string password;
  // The domain's DN or name, for Kerberos (and the path of a target URI).
  std::string kerberos_dn;
  std::string kerberos_spn;
  int32_t timeout = 5000;  // milliseconds
  bool tls = false;
  bool allow_unsafe_password_bind = false;
  // Reopen a lost connection on the next request (and bind again the way
  // the last bind succeeded).
  bool auto_reconnect = true;
  // Bind this way right after each connection.
  LdapClientBind auto_bind = LdapClientBind::lcbNone;
  bool kerberos_disable_channel_binding = false;

  // Sets the target from a server name: "host", "host:port",
  // "ldap://host[:port][/KerberosDN]" or "ldaps://...". Host, port, TLS
  // and kerberos_dn are reset first (port "389", TLS off, DN empty); the
  // scheme, when given, must begin with "ldap" in any letter case, and
  // "ldaps" switches TLS on (another scheme leaves the target reset);
  // without a scheme the port 636 switches TLS on; without a port the port
  // is "389", or "636" with TLS; a path becomes kerberos_dn. False when no
  // host can be taken from the text.
  bool SetTargetUri(std::string_view uri);
  // "ldap://host:port" or "ldaps://host:port", with "/" and kerberos_dn
  // when set; "" without a host.
  std::string TargetUri() const;
};

// What a client searches with; scripts change these between searches.
struct LdapSearchSettings {
  LdapSearchScope scope = LdapSearchScope::lssWholeSubtree;
  LdapSearchAliases aliases = LdapSearchAliases::lsaAlways;
  int32_t size_limit = 0;  // entries; 0: none
  int32_t time_limit = 0;  // seconds; 0: none
  int32_t page_size = 0;   // entries per page; 0: no paging
  // The paging cookie: empty for a first page; each paged search leaves
  // the server's next cookie here (empty after the last page).
  std::string cookie;
  // When not empty, searches send the security-descriptor flags control
  // (non-critical: a server that does not know it still answers).
  LdapSearchSDFlags sd_flags;
  // Gather ranged values whole (range retrieval of Active Directory).
  bool auto_range = false;
};

// Finds servers for Connect when the settings name none: "host:port"
// texts in the order to try, or an empty list with `error` set.
using LdapServerDiscovery =
    std::function<std::vector<std::string>(LdapClientConnectSet mode, int delay_ms, std::string& error)>;

class LdapClient {
 public:
  // Requests of a range retrieval before it counts as endless.
  static constexpr int kMaxRangeRequests = 1000;
  // A paging cookie is opaque: a server may hand back the same one on
  // every page (and still move on), or a new one on pages that bring
  // nothing (while it walks through entries the filter rejects). What
  // shows a loop is the lack of progress: pages in a row that bring no
  // entry not seen before in this paged search. A few are allowed when
  // the server hands back the cookie it was sent, more when the cookie
  // changes.
  static constexpr int kMaxStalledPages = 3;
  static constexpr int kMaxEmptyPages = 100;

  explicit LdapClient(LdapClientSettings settings = {});
  // Closes the connection (with an Unbind).
  ~LdapClient();
  LdapClient(const LdapClient&) = delete;
  LdapClient& operator=(const LdapClient&) = delete;

  LdapClientSettings& settings() { return settings_; }
  const LdapClientSettings& settings() const { return settings_; }
  NetTlsContext& tls_context() { return tls_; }
  LdapSearchSettings& search_settings() { return search_; }
  const LdapSearchSettings& search_settings() const { return search_; }
  ProcessLocalLock<std::recursive_mutex>& lock() { return mutex_; }
  void SetDiscovery(LdapServerDiscovery discovery) { discovery_ = std::move(discovery); }

  // --- connection ---
  // True at once when connected. With a target host in the settings,
  // connects to it (TLS for the settings' tls flag and the ports 636 and
  // 3269); without one, asks the discovery (none: false), trying each
  // server found, TLS on port 636 first for a server on 389 with
  // lccTlsFirst. A connection made updates the settings' target. False,
  // with the reason in ResultString() (each attempt's, when several were
  // made), when no connection could be made.
  bool Connect(LdapClientConnectSet mode = {LdapClientConnect::lccCldap, LdapClientConnect::lccTlsFirst},
               int delay_ms = 500);
  bool Connected() const;
  LdapClientTransmission Transmission() const;
  // Sends an Unbind and closes; true when a connection was closed.
  bool Close();

  // --- binds ---
  // Simple bind with the settings' user name and password; anonymous when
  // both are empty. Connects first when needed. Throws ELdap for a
  // password over a connection without encryption unless
  // allow_unsafe_password_bind; refuses (false, unsent) a user name with an
  // empty password.
  bool Bind();
  // A bind succeeded on the current connection.
  bool Bound() const { return bound_ && Connected(); }
  LdapClientBind BoundMethod() const { return bound_method_; }
  const std::string& BoundUser() const { return bound_user_; }

  // --- state ---
  int Version() const { return version_; }
  void SetVersion(int version) { version_ = version; }
  // The message id of the last request.
  int Seq() const { return wire_ ? wire_->LastMessageId() : last_seq_; }
  int ResultCode() const { return result_code_; }
  // "% (#%)" with the name and number of the result code, then ": " and the
  // server's (or the client's) explanation when there is one.
  std::string ResultString() const;
  const std::string& ResultMessage() const { return result_message_; }
  const std::vector<std::string>& Referrals() const { return referrals_; }

  // --- the root entry (read once per client, cached) ---
  std::string RootDN();
  // `base` when not empty, else the defaultNamingContext.
  std::string DefaultDN(std::string_view base = {});
  std::string ConfigDN();
  // The nETBIOSName of the partition entry of the default naming context
  // (under CN=Partitions of the configuration); "" when none.
  std::string NetbiosDN();
  // The server's own DNS name (dnsHostName of Active Directory); "" when
  // the root entry names none.
  std::string DnsHostName();
  std::vector<std::string> Mechanisms();
  bool Supports(std::string_view mechanism);
  // The DN of a well-known container of the default naming context (or
  // its CN with `as_cn`); "" when the directory names none.
  std::string WellKnownObject(LdapKnownObject kind, bool as_cn = false);

  // --- searches (they replace SearchResult()) ---
  // True on success, and on sizeLimitExceeded with the entries received.
  // An empty attribute list asks for all user attributes.
  bool Search(std::string_view base, bool types_only, std::string_view filter,
              const std::vector<std::string>& attributes);
  // The first entry found, or null; it belongs to SearchResult().
  LdapResult* SearchFirst(std::string_view base, std::string_view filter, const std::vector<std::string>& attributes);
  // The first entry of a search from `dn` with `scope` (base object by
  // default), or null.
  LdapResult* SearchObject(std::string_view dn, std::string_view filter, const std::vector<std::string>& attributes,
                           LdapSearchScope scope = LdapSearchScope::lssBaseObject);
  // The attribute `attribute` of that entry, or null.
  LdapAttribute* SearchObject(std::string_view dn, std::string_view filter, std::string_view attribute,
                              LdapSearchScope scope = LdapSearchScope::lssBaseObject);
  const LdapResultList& SearchResult() const { return results_; }
  LdapResultList& SearchResult() { return results_; }
  // Search, each entry handed to `entry` as soon as it has arrived
  // instead of kept in SearchResult() (left empty): the server goes on
  // sending while an entry is handled, and one entry is held at a time.
  // The record handed over is refilled for the next entry. Ranged
  // attributes come as the server sent them (range retrieval needs the
  // search to have ended), whatever the settings' auto_range.
  using EntryHandler = std::function<void(const LdapResult& entry)>;
  bool SearchEach(std::string_view base, bool types_only, std::string_view filter,
                  const std::vector<std::string>& attributes, const EntryHandler& entry);

  // --- changes ---
  bool Add(std::string_view dn, const LdapAttributeList& attributes);
  struct Change {
    LdapModifyOp op;
    const LdapAttribute* attribute;
  };
  bool Modify(std::string_view dn, LdapModifyOp op, const LdapAttribute& attribute);
  // Several changes in one request, applied by the server in order.
  bool Modify(std::string_view dn, const std::vector<Change>& changes);
  bool ModifyDN(std::string_view dn, std::string_view new_rdn, std::string_view new_superior, bool delete_old_rdn);
  // With `with_children` the entries below `dn` are deleted first, deepest
  // first.
  bool Delete(std::string_view dn, bool with_children = false);
  // True when the entry holds the value (compareTrue); false for
  // compareFalse and failures (ResultCode() tells them apart).
  bool Compare(std::string_view dn, std::string_view attribute, std::string_view value);
  bool Extended(std::string_view oid, const std::optional<std::string>& value, std::string* response_name = nullptr,
                std::optional<std::string>* response_value = nullptr);

  // --- passwords ---
  // The password-modify extended operation (RFC 3062) for `user_dn`: the
  // new password on success (the server's generated one when
  // `new_password` is empty), "" otherwise. "" at once for an empty
  // `user_dn`. Throws ELdap on a connection without encryption or not
  // bound as a user.
  std::string ExtModifyUserPassword(std::string_view user_dn, std::string_view old_password,
                                    std::string_view new_password);
  // Active Directory's own change: one modify deleting the old unicodePwd
  // value and adding the new one. Throws ELdap without encryption unless
  // allow_unsafe_password_bind.
  bool ModifyUserPassword(std::string_view user_dn, std::string_view old_password, std::string_view new_password);

  // --- for bind methods built on this client (SASL binds) ---
  // The open connection, connecting first when needed (null on failure,
  // with the reason recorded).
  LdapConnection* Wire();
  // Takes the code and texts of an answer as the last result.
  void Record(const LdapOutcome& outcome);
  // A failure of the client itself as the last result.
  void RecordClientFailure(int code, std::string message);
  // Marks a successful bind; `rebind` repeats it after a reconnection.
  void MarkBound(LdapClientBind method, std::string user, std::function<bool()> rebind);
  // Forgets the binding when a new bind starts: whatever its outcome, the
  // server no longer holds the earlier one (RFC 4511 4.2.1).
  void MarkUnbound();

 private:
  bool ConnectTo(const std::string& host, uint16_t port, bool tls);
  // Runs `op` on the open connection (connecting first when needed) and
  // records its outcome; nullopt when no connection could be made.
  template <typename Op>
  std::optional<LdapOutcome> Send(Op op);
  // Send, refusing first (ELdap) to carry a password in clear text.
  template <typename Op>
  std::optional<LdapOutcome> SendWithPassword(bool carries_password, Op op);
  bool EnsureConnected();
  bool DoSearch(const LdapSearchRequest& request, LdapResultList& into, LdapOutcome& outcome, bool auto_range);
  // Runs `search` (a DoSearch, or the entries handed over one by one) as
  // the search of Search and SearchEach: the request from the settings,
  // the paging cookie kept, the progress of the pages followed, the
  // outcome recorded. `search` tells PagingSaw the name of each entry.
  bool RunSearch(std::string_view base, bool types_only, std::string_view filter,
                 const std::vector<std::string>& attributes,
                 const std::function<bool(const LdapSearchRequest&, LdapOutcome&)>& search);
  // Notes an entry of the page under way of a paged search.
  void PagingSaw(std::string_view dn);
  // Follows the progress of a paged search over its pages; false, with
  // `outcome` set to clientLoop, once it shows none.
  bool PagingProgresses(std::string_view sent_cookie, LdapOutcome& outcome);
  bool CompleteRanges(LdapResult& entry, const std::vector<std::string>& ranged, LdapOutcome& outcome);
  LdapSearchRequest MakeRequest(std::string_view base, bool types_only, std::string_view filter,
                                const std::vector<std::string>& attributes, LdapSearchScope scope) const;
  void CheckPasswordTransport(const char* what) const;
  // The root entry and the facts derived from it; null (and not cached)
  // when it cannot be read.
  struct RootInfo;
  RootInfo* Root();

  LdapClientSettings settings_;
  NetTlsContext tls_;
  LdapSearchSettings search_;
  LdapServerDiscovery discovery_;
  std::unique_ptr<LdapConnection> wire_;
  std::unique_ptr<RootInfo> root_;
  LdapResultList results_;
  std::vector<std::string> referrals_;
  // The paged search under way: hashes of the names of the entries it
  // brought, and its pages in a row without a new one.
  struct PagingState {
    HashValueSet seen;
    bool brought_new = false;  // by the page under way
    int empty_in_row = 0;
    int stalled_in_row = 0;
  } paging_;
  // The record SearchEach refills for each entry.
  LdapResult streamed_;
  int version_ = 3;
  int last_seq_ = 0;
  int result_code_ = 0;
  std::string result_message_;
  bool bound_ = false;
  bool ever_connected_ = false;
  LdapClientBind bound_method_ = LdapClientBind::lcbNone;
  std::string bound_user_;
  std::function<bool()> rebind_;
  ProcessLocalLock<std::recursive_mutex> mutex_;
};

}  // namespace kavo
