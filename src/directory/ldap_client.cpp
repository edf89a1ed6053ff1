/*
 * Runs LDAP operations for one client over a connection opened on demand. An operation takes its
 * connection from Wire(), which connects, or reconnects and binds again, when none is open. The
 * outcome then goes to Record(), which stores code, message and referrals and drops a connection
 * that closed itself. Public searches go through RunSearch(), which carries the paging cookie from
 * call to call and checks that pages make progress. Internal reads use DoSearch() with lists of
 * their own, so results_ and the cookie stay as the caller left them. Failures are recorded and
 * returned as false or empty, but a password refused for lack of encryption throws ELdap.
 */
#include "directory/ldap_client.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "directory/ad_values.h"
#include "directory/ldap_dn.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/openssl.h"

namespace kavo {
namespace {

// The entries received before the server hit the limit are valid, so the searches below return
// true for this code and leave it in the outcome for the caller to see.
constexpr int kSizeLimitExceeded = 4;
// A compare delivers its answer as a result code, so Compare() tests for this value and not for
// Success().
constexpr int kCompareTrue = 6;

// wellKnownObjects GUIDs of the known containers, by LdapKnownObject.
constexpr const char* kWellKnownGuids[kLdapKnownObjectCount] = {
    "AA312825768811D1ADED00C04FD8D5CD",  // Computers
    "18E2EA80684F11D2B9AA00C04F79F805",  // Deleted Objects
    "A361B2FFFFD211D1AA4B00C04FD7D83A",  // Domain Controllers
    "22B70C67D56E4EFB91E9300FCA3DC1AA",  // ForeignSecurityPrincipals
    "2FBAC1870ADE11D297C400C04FD8D5CD",  // Infrastructure
    "AB8153B7768811D1ADED00C04FD8D5CD",  // LostAndFound
    "F4BE92A4C777485E878E9421D53087DB",  // Microsoft
    "6227F0AF1FC2410D8E3BB10615BB5B0F",  // NTDS Quotas
    "09460C08AE1E4A4EA0F64AEE7DAA1E5A",  // Program Data
    "AB1D30F3768811D1ADED00C04FD8D5CD",  // System
    "A9D1CA15768811D1ADED00C04FD8D5CD",  // Users
    "1EB93889E40C45DF9F0C64D23BBB6237",  // Managed Service Accounts
};

// Attribute names ignore case in LDAP. This test decides both whether the transport is checked
// before sending and which copied values are wiped afterwards.
bool IsUnicodePwd(std::string_view name) { return EqualsNoCase(name, "unicodePwd"); }

// Returns a copy on purpose: Add() and Modify() wipe the password values they put in the wire
// lists, and the caller's attributes must survive that.
std::vector<std::string> Values(const LdapAttribute& a) { return a.values(); }

void WipeValues(std::vector<std::string>& values) {
  for (std::string& v : values) WipeSecret(v);
}

// The attributes of the entries of one search. A server names the same
// few attributes in every entry: each name, as the server wrote it, is
// looked up once for its known type and for a number it shares with the
// names that differ from it in ASCII case only. An entry then finds its
// attribute of a name by that number, not by comparing the name with each
// attribute it holds, nor each known type's name with it.
class EntryAttributes {
 public:
  // Sets `entry`, an empty record, to the entry `dn` with `attributes` as
  // the server sent them. With `ranges`, an attribute of range retrieval
  // adds its values to the attribute it names, and the request for its
  // next range is added to `ranges` unless it was the last one.
  void Fill(LdapResult& entry, std::string_view dn, const std::vector<LdapWireAttributeView>& attributes,
            std::vector<std::string>* ranges) {
    entry.SetObjectNameRaw(dn);
    entry_ = &entry;
    // A new serial makes the slots of the previous entry stale at once, without clearing them. It
    // is raised before use, so the first entry has serial 1 and a fresh slot, whose serial is 0,
    // cannot match it.
    ++serial_;
    size_t position = 0;
    for (const LdapWireAttributeView& a : attributes) {
      std::string_view name = a.name;
      std::optional<LdapAttributeRange> range;
      // For example, "member;range=0-1499" adds its values to "member" and queues
      // "member;range=1500-*". A last range such as "member;range=1500-*" has no upper bound and
      // queues nothing.
      if (ranges && (range = ParseAttributeRange(a.name))) {
        name = range->name;
        if (range->high) ranges->push_back(FormatUtf8("%;range=%-*", range->name, *range->high + 1));
      }
      if (name.empty()) continue;
      // If the server sends both "member" and "member;range=0-1499" in one entry, Of() returns the
      // same attribute for both, so the values are appended and not replaced.
      std::vector<std::string>& values = Of(name, position++).mutable_values();
      values.reserve(values.size() + a.values.size());
      for (std::string_view v : a.values) values.emplace_back(v);
    }
  }

 private:
  // The attribute of the entry named `name`, the entry's `position`th name
  // from the server, appended when the entry has none.
  LdapAttribute& Of(std::string_view name, size_t position) {
    // A server writes the same names in the same order entry after entry:
    // the name met at this position last time is compared before any
    // look-up.
    if (position >= by_position_.size()) by_position_.resize(position + 1);
    // Example: if the second name of the last entry was "cn" and the second name now is "cn" too,
    // one string comparison replaces two hash look-ups. When an entry lacks an attribute the later
    // names shift, miss here once and are stored at their new positions.
    auto& [last_name, last_known] = by_position_[position];
    // The comparison is exact. A name that differs only in case misses here, but KnownEntry()
    // gives it the same number, so it still ends in the same slot.
    if (!last_known || *last_name != name) {
      const auto& found = *KnownEntry(name);
      last_name = &found.first;
      last_known = &found.second;
    }
    const Name& known = *last_known;
    Slot& slot = slots_[known.number];
    LdapAttributeList& attributes = entry_->attributes();
    // A matching serial means this entry already holds the attribute. The slot keeps an index and
    // not a pointer, so it stays right while the list grows.
    if (slot.serial == serial_) return attributes[slot.position];
    // The count has to be read before AddNew() appends, because the old count is the index the new
    // attribute gets.
    slot = {serial_, attributes.count()};
    return attributes.AddNew(name, known.type);
  }

  struct Name {
    // Index into slots_, shared by the spellings of a name that differ in ASCII case.
    size_t number;
    LdapAttributeType type;
  };
  struct Slot {
    uint64_t serial = 0;  // the entry it was set for
    size_t position = 0;
  };
  // The transparent hash, together with std::equal_to<>, lets names_ be searched with a
  // string_view, so a name already known costs no temporary string.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  using Names = std::unordered_map<std::string, Name, TextHash, std::equal_to<>>;

  // Finds a name as written, or registers it. If "member" came first and got number 0, a later
  // "Member" gets its own element in names_ but finds "member" in numbers_ and shares number 0.
  Names::const_iterator KnownEntry(std::string_view name) {
    if (const auto it = names_.find(name); it != names_.end()) return it;
    // The size is taken before the insertion, so numbers run 0, 1, 2 and so on. Adding one slot
    // for each new number keeps slots_ as long as numbers_, which makes the number a valid index.
    const auto [folded, added] = numbers_.try_emplace(AsciiLowerText(name), numbers_.size());
    if (added) slots_.emplace_back();
    return names_.emplace(std::string(name), Name{folded->second, LdapAttributeTypeOf(name)}).first;
  }

  Names names_;  // elements stay where they are: by_position_ points at them
  std::vector<std::pair<const std::string*, const Name*>> by_position_;
  std::unordered_map<std::string, size_t> numbers_;  // by folded name
  std::vector<Slot> slots_;                           // by number
  // Set by Fill() for the calls to Of() it makes; it is not owned, and the entry has to outlive
  // that call.
  LdapResult* entry_ = nullptr;
  uint64_t serial_ = 0;
};

}  // namespace

std::string_view LdapClientBindName(LdapClientBind method) {
  switch (method) {
    case LdapClientBind::lcbNone: return "None";
    case LdapClientBind::lcbPlain: return "Plain";
    case LdapClientBind::lcbDigest: return "Digest";
    case LdapClientBind::lcbKerberos: return "Kerberos";
  }
  return "None";
}

bool LdapClientSettings::SetTargetUri(std::string_view uri) {
  target_host.clear();
  target_port = "389";
  tls = false;
  kerberos_dn.clear();
  std::string_view text = TrimBlanksAndControls(uri);
  std::string_view scheme;
  const size_t sep = text.find("://");
  if (sep != std::string_view::npos) {
    scheme = text.substr(0, sep);
    text.remove_prefix(sep + 3);
  }
  const size_t slash = text.find('/');
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  std::string_view authority = text.substr(0, slash);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address needs its brackets, since its colons would otherwise be taken for the port
  // separator: "[::1]:636" gives host "::1" and port "636". After the closing bracket only a colon
  // or the end is accepted.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  uint16_t port_number = 0;
  // An empty port, as in "host" or "host:", is allowed and takes the default below. Zero and a
  // leading plus sign are refused on their own, apart from what ParseDecimal() rejects.
  if (host.empty() || (!port.empty() && (!ParseDecimal(port, port_number) || port_number == 0 || port.front() == '+')))
    return false;
  bool secure = false;
  if (!scheme.empty()) {
    if (scheme.size() < 4 || !EqualsNoCase(scheme.substr(0, 4), "ldap")) return true;  // not an LDAP target
    secure = EqualsNoCase(scheme, "ldaps");
  } else {
    secure = port == "636";
  }
  target_host = std::string(host);
  target_port = port.empty() ? (secure ? "636" : "389") : std::string(port);
  tls = secure;
  kerberos_dn = std::string(path);
  return true;
}

std::string LdapClientSettings::TargetUri() const {
  if (target_host.empty()) return {};
  const std::string host = target_host.find(':') == std::string::npos ? target_host : "[" + target_host + "]";
  std::string out = FormatUtf8("%://%:%", tls ? "ldaps" : "ldap", host, target_port);
  if (!kerberos_dn.empty()) out += "/" + kerberos_dn;
  return out;
}

// What was read from the root entry, plus two lookups filled in later on first use: the NetBIOS
// name and the well-known containers. Root() creates it and root_ owns it.
struct LdapClient::RootInfo {
  std::string root_dn;
  std::string default_dn;
  std::string config_dn;
  std::string dns_host_name;
  std::vector<std::string> mechanisms;
  // Unset means not read yet; an empty string means the directory was asked and has none, so it is
  // not asked again.
  std::optional<std::string> netbios;
  bool well_known_read = false;
  std::string well_known[kLdapKnownObjectCount];
};

LdapClient::LdapClient(LdapClientSettings settings) : settings_(std::move(settings)) {}

LdapClient::~LdapClient() {
  try {
    Close();
  } catch (const std::exception&) {
    // A destructor cannot report: the connection is gone either way.
  }
}

std::string LdapClient::ResultString() const {
  std::string out = FormatUtf8("% (#%)", LdapResultCodeName(result_code_), result_code_);
  if (!result_message_.empty()) out += ": " + result_message_;
  return out;
}

// Stores the result of an operation for the caller. Referrals are appended, so public operations
// clear referrals_ before they start. Because wire_ may be reset here, a pointer obtained from
// Wire() must not be used after this call.
void LdapClient::Record(const LdapOutcome& outcome) {
  result_code_ = outcome.code;
  result_message_ = outcome.diagnostic;
  for (const std::string& r : outcome.referrals) referrals_.push_back(r);
  // The message id has to be taken while the wire still exists, before the reset below.
  if (wire_) last_seq_ = wire_->LastMessageId();
  if (wire_ && !wire_->IsOpen()) {
    // The wire closed itself after a failure: the binding went with it.
    wire_.reset();
    // Only the bound flag goes. rebind_ stays, so that EnsureConnected() can restore the binding
    // on the next connection.
    bound_ = false;
  }
}

// Sets a result that did not come from a server reply. ConnectTo() also calls it with code 0 to
// clear an earlier failure.
void LdapClient::RecordClientFailure(int code, std::string message) {
  result_code_ = code;
  result_message_ = std::move(message);
}

// Records who is bound and how to do it again. EnsureConnected() calls rebind after it has
// replaced a lost connection.
void LdapClient::MarkBound(LdapClientBind method, std::string user, std::function<bool()> rebind) {
  bound_ = true;
  bound_method_ = method;
  bound_user_ = std::move(user);
  rebind_ = std::move(rebind);
}

// Dropping rebind_ as well means that a later reconnect does not bring the old identity back.
void LdapClient::MarkUnbound() {
  bound_ = false;
  bound_method_ = LdapClientBind::lcbNone;
  bound_user_.clear();
  rebind_ = nullptr;
}

// The wire object can outlive its connection, so its existence alone does not prove that the
// connection is usable.
bool LdapClient::Connected() const { return wire_ && wire_->IsOpen(); }

LdapClientTransmission LdapClient::Transmission() const {
  if (!Connected()) return LdapClientTransmission::lctNone;
  return wire_->Encrypted() ? LdapClientTransmission::lctEncrypted : LdapClientTransmission::lctPlain;
}

// Replaces wire_ with a new connection. An ELdap becomes a recorded failure and a false return;
// other exceptions pass through to the caller.
bool LdapClient::ConnectTo(const std::string& host, uint16_t port, bool tls) {
  LdapConnectOptions options;
  options.host = host;
  options.port = port;
  options.tls = tls;
  options.timeout_ms = settings_.timeout;
  try {
    wire_ = std::make_unique<LdapConnection>(options, tls_);
  } catch (const ELdap& e) {
    wire_.reset();
    RecordClientFailure(kLdapConnectError, e.Message());
    return false;
  }
  // The option belongs to the handle, so it is set again on each new connection, before a bind
  // goes out.
  if (version_ != 3) {
    int version = version_;
    Ldap().set_option(wire_->handle(), LDAP_OPT_PROTOCOL_VERSION, &version);
  }
  // A new connection starts unbound, whatever the previous one was. ever_connected_ makes a later
  // connect count as a reconnect, which auto_reconnect can forbid.
  bound_ = false;
  ever_connected_ = true;
  RecordClientFailure(0, {});
  return true;
}

// Opens a connection to the host named in the settings or, without one, to the first server from
// discovery that answers. An open connection is kept as it is, and the mode is then not looked at.
bool LdapClient::Connect(LdapClientConnectSet mode, int delay_ms) {
  if (Connected()) return true;
  wire_.reset();
  bool connected = false;
  if (!settings_.target_host.empty()) {
    uint16_t port = 0;
    if (!ParseDecimal(settings_.target_port, port) || port == 0) {
      RecordClientFailure(kLdapParamError, FormatUtf8("Invalid LDAP port \"%\"", settings_.target_port));
      return false;
    }
    // Ports 636 and 3269 are the LDAPS ports of a directory and of a global catalog, so they get
    // TLS even when the settings do not ask for it. The result is stored after success, so that
    // TargetUri() shows the right scheme.
    const bool tls = settings_.tls || port == 636 || port == 3269;
    connected = ConnectTo(settings_.target_host, port, tls);
    if (connected) settings_.tls = tls;
  } else if (mode.Has(LdapClientConnect::lccNoDiscovery) || !discovery_ ||
             !(mode.Has(LdapClientConnect::lccCldap) || mode.Has(LdapClientConnect::lccClosest))) {
    RecordClientFailure(kLdapConnectError, "No LDAP server: the settings name no target host");
    return false;
  } else {
    std::string error;
    const std::vector<std::string> servers = discovery_(mode, delay_ms, error);
    if (servers.empty()) {
      RecordClientFailure(kLdapConnectError, error.empty() ? "No LDAP server found" : error);
      return false;
    }
    // Why each attempt failed: a TLS verification failure on 636 is worth
    // knowing even when the plain port then fails for another reason.
    std::vector<std::string> failures;
    const auto attempt = [&](const std::string& host, uint16_t port, bool tls) {
      if (ConnectTo(host, port, tls)) return true;
      failures.push_back(FormatUtf8("%://%:%: %", tls ? "ldaps" : "ldap", host, port, result_message_));
      return false;
    };
    for (const std::string& server : servers) {
      LdapClientSettings found;
      // A server that cannot be parsed or is not an LDAP target is passed over without an entry in
      // failures.
      if (!found.SetTargetUri(server) || found.target_host.empty()) continue;
      uint16_t port = 389;
      ParseDecimal(found.target_port, port);
      const bool tls = port == 636 || port == 3269;
      if (!tls && port == 389 && mode.Has(LdapClientConnect::lccTlsFirst) && attempt(found.target_host, 636, true)) {
        port = 636;
        connected = true;
      } else {
        connected = attempt(found.target_host, port, tls);
      }
      if (connected) {
        // The server found becomes the configured target, so a later reconnect goes straight to it
        // without a new discovery.
        settings_.target_host = found.target_host;
        settings_.target_port = std::to_string(port);
        settings_.tls = port == 636 || port == 3269;
        break;
      }
    }
    // After a single failure, the result that ConnectTo() recorded already stands. With several it
    // would show just the last one, so they are joined.
    if (!connected && failures.size() > 1) RecordClientFailure(kLdapConnectError, StrJoin("; ", failures));
  }
  if (!connected) return false;
  // The connection is open now, so Bind() does not call back into Connect(). If the bind fails
  // this returns false although the connection stays usable for another bind.
  if (settings_.auto_bind == LdapClientBind::lcbPlain) return Bind();
  return true;
}

// Makes sure a connection is open and, if a bind had been made, that it is bound again. A first
// connect is allowed in any case; after that, reconnecting depends on auto_reconnect.
bool LdapClient::EnsureConnected() {
  if (Connected()) return true;
  if (ever_connected_ && !settings_.auto_reconnect) {
    RecordClientFailure(kLdapServerDown, "The LDAP connection is closed");
    return false;
  }
  const bool had_bind = bound_ || rebind_;
  // A copy is called, not rebind_ itself: Bind() ends in MarkBound(), which assigns rebind_ and
  // would destroy the function while it is still running.
  auto rebind = rebind_;
  if (!Connect({}, 0)) return false;
  // Connect() may have bound already through auto_bind, and then a second bind is not needed.
  if (had_bind && rebind && !bound_) return rebind();
  return true;
}

// Ends the connection on purpose, so unlike Record() it also forgets how to bind again. Returns
// whether there was an open connection to close.
bool LdapClient::Close() {
  bound_ = false;
  rebind_ = nullptr;
  if (!wire_) return false;
  const bool was_open = wire_->IsOpen();
  last_seq_ = wire_->LastMessageId();
  wire_->Unbind();
  wire_.reset();
  // The next operation counts as a first connect again and may open a connection even with
  // auto_reconnect off.
  ever_connected_ = false;
  return was_open;
}

// Returns the open connection, or null with the reason already in result_code_ and
// result_message_. It may connect and bind, so call it before checks that depend on the state of
// the connection.
LdapConnection* LdapClient::Wire() {
  if (!EnsureConnected()) return nullptr;
  return wire_.get();
}

// Throws instead of recording a failure. With no connection the transmission is lctNone and this
// refuses too, so the callers connect first.
void LdapClient::CheckPasswordTransport(const char* what) const {
  if (Transmission() == LdapClientTransmission::lctEncrypted || settings_.allow_unsafe_password_bind) return;
  throw ELdap(FormatUtf8("% refused: the connection to % is not encrypted and a password would travel in clear text "
                         "(use ldaps, or set AllowUnsafePasswordBind)",
                         what, settings_.TargetUri()));
}

// Binds with the user name and password of the settings, connecting first if needed. Both empty is
// an anonymous bind. bound_ is cleared at the start, so a failed bind leaves the client unbound.
bool LdapClient::Bind() {
  bound_ = false;
  if (!Connected() && !Connect({LdapClientConnect::lccCldap}, 500)) return false;
  const std::string& user = settings_.user_name;
  const std::string& password = settings_.password;
  // A server may answer such a bind with success although no password was checked, and the client
  // would then wrongly count as bound as that user.
  if (!user.empty() && password.empty()) {
    RecordClientFailure(kLdapParamError,
                        FormatUtf8("Bind as % refused before sending: a user name with an empty password is an "
                                   "unauthenticated bind, which servers accept without checking anything",
                                   user));
    return false;
  }
  // This has to follow the connect, since whether the transport is encrypted is known only then.
  if (!password.empty()) CheckPasswordTransport("Password bind");
  const LdapOutcome outcome = wire_->SimpleBind(user, password);
  Record(outcome);
  if (!outcome.Success()) return false;
  // An anonymous bind is marked lcbNone with an empty user, which ExtModifyUserPassword() later
  // refuses. The function reads the settings when it runs, so a reconnect uses the user name and
  // password set at that time.
  MarkBound(user.empty() ? LdapClientBind::lcbNone : LdapClientBind::lcbPlain, user, [this] { return Bind(); });
  return true;
}

// --- root entry ---------------------------------------------------------------

LdapClient::RootInfo* LdapClient::Root() {
  // The root entry is read once, with an empty base and scope 0 (the entry itself), and served
  // from root_ afterwards. The search uses a local list, so the caller's results_ are not touched.
  if (root_) return root_.get();
  auto info = std::make_unique<RootInfo>();
  LdapResultList list;
  LdapOutcome outcome;
  LdapSearchRequest request;
  request.base = "";
  request.scope = 0;
  request.filter = "(objectClass=*)";
  request.attributes = {"rootDomainNamingContext", "defaultNamingContext", "configurationNamingContext",
                        "supportedSASLMechanisms", "namingContexts", "dnsHostName"};
  if (!DoSearch(request, list, outcome, false) || list.count() == 0) {
    Record(outcome);
    return nullptr;  // not cached: read again next time
  }
  const LdapResult& entry = list[0];
  info->default_dn = entry.Value("defaultNamingContext");
  // A directory without these (plain OpenLDAP) names its contexts only.
  if (info->default_dn.empty()) info->default_dn = entry.Value("namingContexts");
  info->root_dn = entry.Value("rootDomainNamingContext");
  // A server that reports just namingContexts "dc=example,dc=com" ends with that name as both
  // default_dn and root_dn, and with an empty config_dn.
  if (info->root_dn.empty()) info->root_dn = info->default_dn;
  info->config_dn = entry.Value("configurationNamingContext");
  info->dns_host_name = entry.Value("dnsHostName");
  if (const LdapAttribute* m = entry.attributes().Find("supportedSASLMechanisms")) info->mechanisms = m->values();
  root_ = std::move(info);
  return root_.get();
}

std::string LdapClient::RootDN() {
  const RootInfo* info = Root();
  return info ? info->root_dn : std::string();
}

// A base that is given comes back unchanged without asking the server. Otherwise the root entry
// may be read, and a failure there gives an empty string.
std::string LdapClient::DefaultDN(std::string_view base) {
  if (!base.empty()) return std::string(base);
  const RootInfo* info = Root();
  return info ? info->default_dn : std::string();
}

std::string LdapClient::ConfigDN() {
  const RootInfo* info = Root();
  return info ? info->config_dn : std::string();
}

std::string LdapClient::DnsHostName() {
  const RootInfo* info = Root();
  return info ? info->dns_host_name : std::string();
}

std::vector<std::string> LdapClient::Mechanisms() {
  const RootInfo* info = Root();
  return info ? info->mechanisms : std::vector<std::string>();
}

bool LdapClient::Supports(std::string_view mechanism) {
  const std::vector<std::string> all = Mechanisms();
  return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return EqualsNoCase(m, mechanism); });
}

// Looks below CN=Partitions for the entry whose nCName is the default domain and returns its
// nETBIOSName, despite the method's name not a DN. The two calls at the start load the root entry,
// so root_ is tested after them.
std::string LdapClient::NetbiosDN() {
  const std::string config = ConfigDN();
  const std::string domain = DefaultDN();
  if (!root_) return {};
  if (root_->netbios) return *root_->netbios;
  if (config.empty() || domain.empty()) return {};
  LdapResultList list;
  LdapOutcome outcome;
  LdapSearchRequest request;
  request.base = "CN=Partitions," + config;
  request.scope = 2;
  // The domain DN is data inside a filter, so characters with a meaning there, such as parentheses
  // or an asterisk, have to be escaped.
  request.filter = "(&(nETBIOSName=*)(nCName=" + EscapeFilterValue(domain) + "))";
  request.attributes = {"nETBIOSName"};
  if (!DoSearch(request, list, outcome, false)) {
    Record(outcome);
    // noSuchObject: the directory has no partitions; anything else may be
    // passing, so only the former is kept.
    if (outcome.code == 32) root_->netbios = std::string();
    return {};
  }
  // A search that works but finds nothing is stored as an empty name, so it is not repeated.
  root_->netbios = list.count() ? list[0].Value("nETBIOSName") : std::string();
  return *root_->netbios;
}

// Returns the DN of a well-known container, or its first value with as_cn: "Users" for
// "CN=Users,DC=example,DC=com". One read of the domain entry fills the DNs of the whole table; a
// container the server does not list stays empty.
std::string LdapClient::WellKnownObject(LdapKnownObject kind, bool as_cn) {
  const auto index = static_cast<size_t>(kind);
  if (index >= static_cast<size_t>(kLdapKnownObjectCount)) return {};
  const std::string domain = DefaultDN();
  if (!root_ || domain.empty()) return {};
  if (!root_->well_known_read) {
    LdapResultList list;
    LdapOutcome outcome;
    LdapSearchRequest request;
    request.base = domain;
    request.scope = 0;
    request.attributes = {"wellKnownObjects", "otherWellKnownObjects"};
    if (!DoSearch(request, list, outcome, false)) {
      Record(outcome);
      return {};
    }
    // Set only after a successful read, so a failure is tried again on the next call.
    root_->well_known_read = true;
    for (const LdapResult& entry : list)
      for (const LdapAttribute& attribute : entry.attributes())
        for (const std::string& value : attribute.values()) {
          // B:32:<GUID in 32 hexadecimal digits>:<DN>
          if (value.size() < 39 || value.compare(0, 5, "B:32:") != 0 || value[37] != ':') continue;
          const std::string guid = AsciiUpperText(std::string_view(value).substr(5, 32));
          // The position in the table is also the index into well_known and the value of
          // LdapKnownObject, so the three must keep the same order. The table is in upper case,
          // hence the folding above.
          for (size_t i = 0; i < std::size(kWellKnownGuids); ++i)
            if (guid == kWellKnownGuids[i]) root_->well_known[i] = value.substr(38);
        }
  }
  const std::string& dn = root_->well_known[index];
  return as_cn ? DnFirstValue(dn) : dn;
}

// --- searches -----------------------------------------------------------------

LdapSearchRequest LdapClient::MakeRequest(std::string_view base, bool types_only, std::string_view filter,
                                          const std::vector<std::string>& attributes, LdapSearchScope scope) const {
  // Combines the arguments with the settings in search_. An empty filter matches any object, and
  // an empty attribute list asks the server for all user attributes.
  LdapSearchRequest request;
  request.base = std::string(base);
  request.scope = static_cast<int>(scope);
  request.aliases = static_cast<int>(search_.aliases);
  request.size_limit = search_.size_limit;
  request.time_limit = search_.time_limit;
  request.types_only = types_only;
  request.filter = filter.empty() ? "(objectClass=*)" : std::string(filter);
  for (const std::string& a : attributes)
    if (!a.empty()) request.attributes.push_back(a);
  // The cookie is the one the last page returned; an empty one asks for the first page.
  if (search_.page_size > 0)
    request.controls.push_back(PagedResultsControl(static_cast<uint32_t>(search_.page_size), search_.cookie));
  if (!search_.sd_flags.Empty()) request.controls.push_back(SdFlagsControl(search_.sd_flags.bits(), false));
  return request;
}

bool LdapClient::DoSearch(const LdapSearchRequest& request, LdapResultList& into, LdapOutcome& outcome,
                          bool auto_range) {
  // Runs one search into a list that it clears first. It does not call Record(): the outcome goes
  // back to the caller, who decides whether it becomes the client's result.
  into.Clear();
  LdapConnection* wire = Wire();
  if (!wire) {
    outcome.code = result_code_;
    outcome.diagnostic = result_message_;
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  // Ranged attributes of each entry, to complete once the search ended
  // (the connection carries one operation at a time).
  std::vector<std::pair<LdapResult*, std::vector<std::string>>> ranged;
  // Lives for one search, so the names learnt from its first entries serve the later ones.
  EntryAttributes entry_attributes;
  outcome = wire->Search(request, [&](std::string_view dn, const std::vector<LdapWireAttributeView>& attributes) {
    LdapResult& entry = into.Add();
    std::vector<std::string> entry_ranges;
    // Without auto_range the names keep their ";range=" part and the values remain the portion the
    // server sent.
    entry_attributes.Fill(entry, dn, attributes, auto_range ? &entry_ranges : nullptr);
    // The address of the entry is kept until the search has ended, so entries must stay in place
    // while more are added to the list.
    if (!entry_ranges.empty()) ranged.emplace_back(&entry, std::move(entry_ranges));
  });
  // With the size limit exceeded the return value is true and the outcome keeps code 4, which is
  // how a caller learns that the list is cut short.
  bool ok = outcome.code == 0 || outcome.code == kSizeLimitExceeded;
  for (auto& [entry, pending] : ranged) {
    if (!ok) break;
    LdapOutcome range_outcome;
    // One incomplete attribute fails the whole search, and its outcome replaces that of the
    // search, because a shortened value list would look complete.
    if (!CompleteRanges(*entry, pending, range_outcome)) {
      outcome = range_outcome;
      ok = false;
    }
  }
  into.search_time_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  return ok;
}

// Fetches the remaining values of each attribute. With "member;range=1500-*" pending, an answer
// named "member;range=1500-2999" leads to a request for "member;range=3000-*", and an answer named
// "member;range=3000-*" ends it. Values are appended to the entry as they arrive, so a failure
// leaves those already read.
bool LdapClient::CompleteRanges(LdapResult& entry, const std::vector<std::string>& ranged, LdapOutcome& outcome) {
  for (std::string next : ranged) {
    for (int request_count = 0;; ++request_count) {
      // The limit counts the requests of one attribute and stops a server that keeps announcing
      // another range.
      if (request_count >= kMaxRangeRequests) {
        outcome.code = kLdapClientLoop;
        outcome.diagnostic = FormatUtf8("the range retrieval of % on % did not end after % requests",
                                        next.substr(0, next.find(';')), entry.object_name(), kMaxRangeRequests);
        return false;
      }
      LdapConnection* wire = Wire();
      if (!wire) {
        outcome.code = result_code_;
        outcome.diagnostic = result_message_;
        return false;
      }
      LdapSearchRequest request;
      request.base = entry.object_name();
      request.scope = 0;
      request.attributes = {next};
      // The strings come from the "%;range=%-*" pattern here or in Fill(), so they parse as
      // ranges; the result is used without a test and other input must not be passed in.
      const uint32_t expected_low = ParseAttributeRange(next)->low;
      std::optional<std::string> following;
      bool got_range = false;
      bool bad_range = false;
      outcome = wire->Search(request, [&](std::string_view, const std::vector<LdapWireAttributeView>& attributes) {
        for (const LdapWireAttributeView& a : attributes) {
          const std::optional<LdapAttributeRange> range = ParseAttributeRange(a.name);
          if (!range) continue;
          // A range that does not start where the last one ended would
          // loop or skip values.
          if (range->low != expected_low) {
            bad_range = true;
            continue;
          }
          got_range = true;
          LdapAttribute& attribute = entry.attributes().FindOrAdd(range->name);
          for (std::string_view v : a.values) attribute.mutable_values().emplace_back(v);
          if (range->high) following = FormatUtf8("%;range=%-*", range->name, *range->high + 1);
        }
      });
      if (!outcome.Success()) return false;
      // A reply without a range counts as a failure too; ending quietly would leave the attribute
      // short.
      if (bad_range || !got_range) {
        outcome.code = kLdapDecodingError;
        outcome.diagnostic = FormatUtf8("the range retrieval of % on % got no value range starting at %",
                                        next.substr(0, next.find(';')), entry.object_name(), expected_low);
        return false;
      }
      // No upper bound in the answer means it was the last range.
      if (!following) break;
      next = *following;
    }
  }
  return true;
}

// Called for the entries of a paged search. One name not met on an earlier page is enough for the
// page to count as progress.
void LdapClient::PagingSaw(std::string_view dn) {
  // 32 bits of the name's hash: two names that share them count as one,
  // which could only make a page look like no progress if every entry of
  // it did so, and several pages in a row at that.
  if (paging_.seen.Insert(static_cast<uint32_t>(std::hash<std::string_view>()(dn)))) paging_.brought_new = true;
}

// Judges the page just received, with search_.cookie already set to the new cookie. Pages without
// new entries are legal, so it takes several in a row to fail, with a separate limit when the
// server also returns the cookie it was sent.
bool LdapClient::PagingProgresses(std::string_view sent_cookie, LdapOutcome& outcome) {
  const bool brought_new = std::exchange(paging_.brought_new, false);
  // An empty cookie marks the last page, so there is nothing left to watch and the names seen can
  // go.
  if (search_.cookie.empty()) {
    paging_ = {};
    return true;
  }
  if (brought_new) {
    paging_.empty_in_row = 0;
    paging_.stalled_in_row = 0;
    return true;
  }
  ++paging_.empty_in_row;
  const bool stalled = !sent_cookie.empty() && search_.cookie == sent_cookie;
  // Example: sending A and getting A back raises both counters. If the next page returns B, again
  // without new entries, the stalled count falls to 0 while the empty count goes on rising.
  paging_.stalled_in_row = stalled ? paging_.stalled_in_row + 1 : 0;
  if (paging_.stalled_in_row < kMaxStalledPages && paging_.empty_in_row < kMaxEmptyPages) return true;
  outcome.code = kLdapClientLoop;
  outcome.diagnostic =
      FormatUtf8("the paged search made no progress: % pages in a row brought no new entry%", paging_.empty_in_row,
                 stalled ? " while the server handed back the paging cookie it was sent" : "");
  paging_ = {};
  return false;
}

// The frame shared by Search() and SearchEach(), which differ in the function that performs the
// request. To read a paged result the caller repeats the same call until search_.cookie is empty.
bool LdapClient::RunSearch(std::string_view base, bool types_only, std::string_view filter,
                           const std::vector<std::string>& attributes,
                           const std::function<bool(const LdapSearchRequest&, LdapOutcome&)>& search) {
  referrals_.clear();
  // Copied because search_.cookie is overwritten below, and PagingProgresses() needs the old value
  // to compare.
  const std::string sent_cookie = search_.cookie;
  // An empty cookie starts a paged search; the last page ends it.
  if (search_.page_size > 0 && sent_cookie.empty()) paging_ = {};
  paging_.brought_new = false;
  LdapSearchRequest request = MakeRequest(base, types_only, filter, attributes, search_.scope);
  LdapOutcome outcome;
  bool ok = search(request, outcome);
  if (search_.page_size > 0) {
    search_.cookie = PagedResultsCookie(outcome.controls).value_or(std::string());
    if (!ok) {
      paging_ = {};
    } else if (!PagingProgresses(sent_cookie, outcome)) {
      // Without this a caller that loops until the cookie is empty would go on asking.
      search_.cookie.clear();
      ok = false;
    }
  }
  // Recording comes last because PagingProgresses() may have turned a successful outcome into a
  // loop error.
  Record(outcome);
  return ok;
}

bool LdapClient::Search(std::string_view base, bool types_only, std::string_view filter,
                        const std::vector<std::string>& attributes) {
  return RunSearch(base, types_only, filter, attributes, [&](const LdapSearchRequest& request, LdapOutcome& outcome) {
    const bool ok = DoSearch(request, results_, outcome, search_.auto_range);
    if (search_.page_size > 0)
      for (const LdapResult& entry : results_) PagingSaw(entry.object_name());
    return ok;
  });
}

// Hands entries to the handler as they arrive instead of collecting them. The same record is
// reused, so the handler must copy what it wants to keep. Ranged attributes are not completed
// here, and their names keep the ";range=" part. The handler runs during the search, so it must
// not start another operation on this client.
bool LdapClient::SearchEach(std::string_view base, bool types_only, std::string_view filter,
                            const std::vector<std::string>& attributes, const EntryHandler& entry) {
  results_.Clear();
  return RunSearch(base, types_only, filter, attributes, [&](const LdapSearchRequest& request, LdapOutcome& outcome) {
    LdapConnection* wire = Wire();
    if (!wire) {
      outcome.code = result_code_;
      outcome.diagnostic = result_message_;
      return false;
    }
    const bool paged = search_.page_size > 0;
    EntryAttributes entry_attributes;
    outcome = wire->Search(request, [&](std::string_view dn, const std::vector<LdapWireAttributeView>& attributes) {
      // Fill() expects an empty record, so the attributes of the previous entry are taken out
      // first.
      streamed_.attributes().Recycle();
      entry_attributes.Fill(streamed_, dn, attributes, nullptr);
      if (paged) PagingSaw(dn);
      entry(streamed_);
    });
    return outcome.code == 0 || outcome.code == kSizeLimitExceeded;
  });
}

// The pointer leads into results_ and is valid until the next search clears it. Null stands for
// both a failed search and an empty result; the recorded code tells them apart.
LdapResult* LdapClient::SearchFirst(std::string_view base, std::string_view filter,
                                    const std::vector<std::string>& attributes) {
  if (!Search(base, false, filter, attributes) || results_.count() == 0) return nullptr;
  return &results_[0];
}

LdapResult* LdapClient::SearchObject(std::string_view dn, std::string_view filter,
                                     const std::vector<std::string>& attributes, LdapSearchScope scope) {
  // The scope is a setting of the client, so it is put back on both ways out; a thrown error would
  // otherwise change the scope of later searches.
  const LdapSearchScope saved = search_.scope;
  search_.scope = scope;
  LdapResult* found = nullptr;
  try {
    found = SearchFirst(dn, filter, attributes);
  } catch (...) {
    search_.scope = saved;
    throw;
  }
  search_.scope = saved;
  return found;
}

LdapAttribute* LdapClient::SearchObject(std::string_view dn, std::string_view filter, std::string_view attribute,
                                        LdapSearchScope scope) {
  // The attribute belongs to results_ and lasts as long as the entry does. An entry without the
  // attribute gives null, like no entry at all.
  LdapResult* entry = SearchObject(dn, filter, std::vector<std::string>{std::string(attribute)}, scope);
  return entry ? entry->attributes().Find(attribute) : nullptr;
}

// --- changes --------------------------------------------------------------------

template <typename Op>
std::optional<LdapOutcome> LdapClient::Send(Op op) {
  // An empty optional means there was no connection, and that failure is already recorded. The
  // operation must run before Record(), which may destroy the wire it uses.
  LdapConnection* wire = Wire();
  if (!wire) return std::nullopt;
  LdapOutcome outcome = op(*wire);
  Record(outcome);
  return outcome;
}

template <typename Op>
std::optional<LdapOutcome> LdapClient::SendWithPassword(bool carries_password, Op op) {
  // Connecting first lets the check judge the connection that will carry the password; without one
  // it would refuse even an ldaps target. Send() then finds the connection open.
  if (!Wire()) return std::nullopt;
  if (carries_password) CheckPasswordTransport("Writing unicodePwd");
  return Send(op);
}

bool LdapClient::Add(std::string_view dn, const LdapAttributeList& attributes) {
  // Record() only appends referrals, so those of an earlier operation have to go first.
  referrals_.clear();
  std::vector<LdapWireAttribute> wire_attributes;
  bool has_password = false;
  for (const LdapAttribute& a : attributes) {
    if (a.count() == 0) continue;  // an attribute without values adds nothing
    if (IsUnicodePwd(a.name())) has_password = true;
    wire_attributes.push_back({a.name(), Values(a)});
  }
  const auto outcome = SendWithPassword(has_password, [&](LdapConnection& wire) { return wire.Add(dn, wire_attributes); });
  // These are the copies made for sending. The caller's own attribute list still holds the
  // password.
  for (LdapWireAttribute& a : wire_attributes)
    if (IsUnicodePwd(a.name)) WipeValues(a.values);
  return outcome && outcome->Success();
}

bool LdapClient::Modify(std::string_view dn, LdapModifyOp op, const LdapAttribute& attribute) {
  return Modify(dn, std::vector<Change>{{op, &attribute}});
}

bool LdapClient::Modify(std::string_view dn, const std::vector<Change>& changes) {
  referrals_.clear();
  std::vector<LdapWireModification> wire_changes;
  bool has_password = false;
  for (const Change& c : changes) {
    // A change without values is still sent, unlike in Add(), because a delete or replace without
    // values removes the attribute. It carries no password, so it needs no encrypted connection.
    // The attribute pointers must not be null and must last through the call.
    if (IsUnicodePwd(c.attribute->name()) && c.attribute->count()) has_password = true;
    wire_changes.push_back({c.op, c.attribute->name(), Values(*c.attribute)});
  }
  const auto outcome =
      SendWithPassword(has_password, [&](LdapConnection& wire) { return wire.Modify(dn, wire_changes); });
  for (LdapWireModification& c : wire_changes)
    if (IsUnicodePwd(c.name)) WipeValues(c.values);
  return outcome && outcome->Success();
}

bool LdapClient::ModifyDN(std::string_view dn, std::string_view new_rdn, std::string_view new_superior,
                          bool delete_old_rdn) {
  referrals_.clear();
  const auto outcome =
      Send([&](LdapConnection& wire) { return wire.ModifyDn(dn, new_rdn, new_superior, delete_old_rdn); });
  return outcome && outcome->Success();
}

// With children this works depth first: for OU=a holding OU=b holding CN=c, the order is c, b, a.
// It stops at the first failure, and what was deleted by then stays deleted. The names are listed
// in a local list on each level, so results_ is not disturbed.
bool LdapClient::Delete(std::string_view dn, bool with_children) {
  referrals_.clear();
  if (with_children) {
    LdapResultList below;
    LdapOutcome outcome;
    LdapSearchRequest request;
    request.base = std::string(dn);
    request.scope = 1;
    // Aliases are not followed, so the listing stays inside the subtree that is to be deleted.
    request.aliases = 0;
    request.attributes = {"1.1"};  // names only
    // One level at a time, children before their parent.
    if (!DoSearch(request, below, outcome, false)) {
      Record(outcome);
      // Code 32 says the entry does not exist. The delete below is sent all the same, and its
      // answer becomes the result.
      if (outcome.code != 32) return false;
    }
    for (const LdapResult& child : below)
      if (!Delete(child.object_name(), true)) return false;
  }
  const auto outcome = Send([&](LdapConnection& wire) { return wire.Delete(dn); });
  return outcome && outcome->Success();
}

// False stands for both a different value and a failed operation; the recorded code tells which, 5
// being the answer for a different value.
bool LdapClient::Compare(std::string_view dn, std::string_view attribute, std::string_view value) {
  referrals_.clear();
  const auto outcome = Send([&](LdapConnection& wire) { return wire.Compare(dn, attribute, value); });
  return outcome && outcome->code == kCompareTrue;
}

// The outputs are filled when the server refuses as well, since a refusal can carry a response
// too. Without a connection they are left unchanged.
bool LdapClient::Extended(std::string_view oid, const std::optional<std::string>& value, std::string* response_name,
                          std::optional<std::string>* response_value) {
  referrals_.clear();
  const auto outcome = Send([&](LdapConnection& wire) { return wire.Extended(oid, value); });
  if (!outcome) return false;
  if (response_name) *response_name = outcome->response_name;
  if (response_value) *response_value = outcome->response_value;
  return outcome->Success();
}

// Returns the password now in force: the one given or, if new_password is empty, the one the
// server generated. An empty string is returned when the change fails. Unlike
// CheckPasswordTransport(), this insists on encryption even when allow_unsafe_password_bind is
// set.
std::string LdapClient::ExtModifyUserPassword(std::string_view user_dn, std::string_view old_password,
                                              std::string_view new_password) {
  if (user_dn.empty()) return {};
  LdapConnection* wire = Wire();
  if (!wire) return {};
  if (!wire->Encrypted())
    throw ELdap(FormatUtf8("Password change refused: the connection to % is not encrypted", settings_.TargetUri()));
  // Tested after Wire(), which may have connected and bound again just now.
  if (!bound_ || bound_user_.empty())
    throw ELdap("Password change refused: the client is not bound as a user");
  std::string request = PasswordModifyRequestValue(user_dn, old_password, new_password);
  const LdapOutcome outcome = wire->Extended(kPasswordModifyOid, request);
  // The encoded request holds both passwords in readable form, so it is wiped as soon as the reply
  // is in.
  WipeSecret(request);
  Record(outcome);
  if (!outcome.Success()) return {};
  if (!new_password.empty()) return std::string(new_password);
  const std::optional<std::string> generated =
      PasswordModifyGeneratedPassword(outcome.response_value.value_or(std::string()));
  return generated.value_or(std::string());
}

// Deletes the old value and adds the new one in a single modify. Active Directory takes this pair
// as a password change, for which the old password must be right, whereas a replace would be an
// administrative reset. Both parts succeed or fail together.
bool LdapClient::ModifyUserPassword(std::string_view user_dn, std::string_view old_password,
                                    std::string_view new_password) {
  LdapAttribute old_value("unicodePwd", LdapAttributeType::atUnicodePwd);
  old_value.Add(UnicodePwdValue(old_password));
  LdapAttribute new_value("unicodePwd", LdapAttributeType::atUnicodePwd);
  new_value.Add(UnicodePwdValue(new_password));
  bool ok = false;
  try {
    ok = Modify(user_dn, {{LdapModifyOp::kDelete, &old_value}, {LdapModifyOp::kAdd, &new_value}});
  } catch (...) {
    // Modify() can throw, for instance when the connection is not encrypted, and the encoded
    // passwords have to be wiped on that way out too.
    WipeValues(old_value.mutable_values());
    WipeValues(new_value.mutable_values());
    throw;
  }
  WipeValues(old_value.mutable_values());
  WipeValues(new_value.mutable_values());
  return ok;
}

}  // namespace kavo
