/*
 * Manages computer accounts in a directory and finds a domain controller near a host, all over one
 * LdapClient whose search result and settings are shared state. CreateComputerAccount looks the
 * account up, then deletes, moves or creates it, and finally reads it again to write its DNS name
 * and service principal names. FindSiteDomainController goes from host address to subnet, from
 * subnet to site, and from site to server entry. Since a new search replaces the client's result,
 * values needed later are copied out first, and failure texts are read before the next operation.
 */
#include "directory/ad_utils.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

#include "base/ip_address.h"
#include "directory/ad_values.h"
#include "directory/ldap_client.h"
#include "directory/ldap_dn.h"
#include "packaging/crypto.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/name_lookup.h"
#include "platform/openssl.h"
#include "platform/unicode.h"
#include "resources/cli_messages.h"
#include "resources/computer_account_messages.h"

namespace kavo {

namespace {

// The address of `host`, nullopt when it gives none.
std::optional<uint32_t> ResolveIPv4(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (IsValidIPv4(host)) return StrToIPv4(host).value;
  if (EqualsNoCase(host, "localhost")) return 0x7F000001u;
  // Numbers and dots that are no dotted address ("10.1", "1.2.3.4.5") are
  // not names: the resolver would read some of them as short forms.
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) return std::nullopt;
  addrinfo hints{};
  // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  const NameLookup lookup = LookUpName(std::string(host), {}, hints);
  if (!lookup.addresses) return std::nullopt;
  const auto* address = reinterpret_cast<const sockaddr_in*>(lookup.addresses->ai_addr);
  return ntohl(address->sin_addr.s_addr);
}

// freeifaddrs releases the whole list from its head, so the owner must hold the head and not an
// entry of it.
struct IfAddrsFree {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// The first IPv4 address of an interface that is up and not loopback; ""
// when there is none.
std::string FirstInterfaceIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  const std::unique_ptr<ifaddrs, IfAddrsFree> owner(list);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs can list an interface without an address, so the null test has to come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    return IPv4ToStr(IPv4(ntohl(address->sin_addr.s_addr)));
  }
  return {};
}

// The failure text of `prefix` with the client's last result.
std::string Failure(std::string_view prefix, const LdapClient& ldap) {
  // Must run before any other operation on the client, which would replace the result it reads.
  return std::string(prefix) + ldap.ResultString();
}

// The filter finding the account of `computer_name` by its sAMAccountName.
std::string AccountFilter(std::string_view computer_name) {
  // For "pc1" this gives (sAMAccountName=PC1$), the same upper-case form that AddComputer stores.
  // Escaping keeps characters with a meaning in filters part of the value.
  return "(sAMAccountName=" + EscapeFilterValue(AsciiUpperText(computer_name)) + "$)";
}

// The account of `computer_name` anywhere in the domain, copied (later
// searches replace the client's result); nullopt when there is none.
std::optional<LdapResult> FindAccount(LdapClient& ldap, std::string_view computer_name,
                                      const std::vector<std::string>& attributes) {
  const LdapResult* found =
      ldap.SearchObject(ldap.DefaultDN(), AccountFilter(computer_name), attributes, LdapSearchScope::lssWholeSubtree);
  if (!found) return std::nullopt;
  LdapResult copy;
  CopyLdapResult(copy, *found);
  return copy;
}

// Whether two distinguished names name the same entry: the same types and
// decoded values, letter case ignored.
bool SameDn(std::string_view a, std::string_view b) {
  const auto left = ParseDn(a);
  const auto right = ParseDn(b);
  // Without parsed parts, or with different numbers of them, there is nothing to compare pair by
  // pair, so the plain texts decide.
  if (left.empty() || left.size() != right.size()) return EqualsNoCase(a, b);
  for (size_t i = 0; i < left.size(); ++i)
    if (!EqualsNoCase(left[i].first, right[i].first) || !EqualsNoCase(left[i].second, right[i].second)) return false;
  return true;
}

// The configuration naming context: the root entry's, else the one of a
// single-domain forest.
std::string ConfigurationDn(LdapClient& ldap) {
  std::string config = ldap.ConfigDN();
  return config.empty() ? "CN=Configuration," + ldap.DefaultDN() : config;
}

// Used for userAccountControl and for subnet prefixes. The exception passes through the callers
// here up to the user of these functions.
int64_t ParseInteger(std::string_view text) {
  int64_t value = 0;
  if (!ParseDecimal(text, value)) throw EConvertError(FormatStr(kRsInvalidInteger, text));
  return value;
}

// Moves `entry` below `organizational_unit` when it is elsewhere and
// enables it; "" on success, else the failure's text.
std::string MoveAndEnable(LdapClient& ldap, LdapResult& entry, std::string_view computer_name,
                          std::string_view organizational_unit) {
  const std::string rdn = "CN=" + EscapeDnValue(computer_name);
  const std::string target = rdn + "," + std::string(organizational_unit);
  // An account already in the requested place is not renamed, so only the enabling step below
  // remains for it.
  if (!SameDn(target, entry.object_name())) {
    if (!ldap.ModifyDN(entry.object_name(), rdn, organizational_unit, true))
      return Failure(kRsComputerMoveFailed, ldap);
    // The entry was read before the move. Its name must follow, because the Modify below and the
    // caller's SetComputerPassword address the account by it.
    entry.SetObjectNameRaw(target);
  }
  // An entry that came without this attribute counts as success and stays as it is.
  // CreateComputerAccount therefore requests it in its first lookup.
  const LdapAttribute* control = entry.attributes().Find("userAccountControl");
  if (control && control->count() > 0) {
    const int64_t flags = ParseInteger(control->values()[0]);
    constexpr int64_t kAccountDisable = 2;
    if (flags & kAccountDisable) {
      LdapAttribute enabled("userAccountControl");
      // Clears the disable bit alone and keeps the other flags: 4098 is written back as 4096.
      enabled.Add(std::to_string(flags & ~kAccountDisable));
      if (!ldap.Modify(entry.object_name(), LdapModifyOp::kReplace, enabled))
        return Failure(kRsComputerReenableFailed, ldap);
    }
  }
  return {};
}

// A new computer entry; "" on success, else the failure's text.
std::string AddComputer(LdapClient& ldap, std::string_view computer_name, std::string_view organizational_unit,
                        const std::string& password) {
  const std::string name(computer_name);
  LdapAttributeList attributes;
  attributes.Add("objectClass", "computer");
  attributes.Add("cn", name);
  attributes.Add("name", name);
  attributes.Add("sAMAccountName", AsciiUpperText(name) + "$");
  constexpr int kWorkstationTrustAccount = 4096;
  // The disable bit (2) is not part of this value, so the account starts out enabled.
  attributes.Add("userAccountControl", std::to_string(kWorkstationTrustAccount));
  // The reference is kept so that the encoded password can be wiped after the request. It is added
  // last, so no later Add can disturb the reference.
  LdapAttribute& secret = attributes.Add("unicodePwd", UnicodePwdValue(password));
  const std::string dn = "CN=" + EscapeDnValue(name) + "," + std::string(organizational_unit);
  bool added = false;
  try {
    added = ldap.Add(dn, attributes);
  } catch (...) {
    // The encoded password is wiped on this path too, before the exception goes on to the caller.
    for (std::string& value : secret.mutable_values()) WipeSecret(value);
    throw;
  }
  for (std::string& value : secret.mutable_values()) WipeSecret(value);
  return added ? std::string() : Failure(kRsComputerCreateFailed, ldap);
}

// Replaces the values of `name` on `entry` by `values`, or adds the
// attribute when the entry has none.
bool WriteValues(LdapClient& ldap, const LdapResult& entry, std::string_view name,
                 const std::vector<std::string>& values) {
  LdapAttribute attribute{std::string(name)};
  for (const std::string& value : values) attribute.Add(value);
  // The choice rests on what `entry` was read with, so its search must have requested `name`.
  // Otherwise an attribute that exists would be taken for a missing one.
  const LdapModifyOp op = entry.attributes().Find(name) ? LdapModifyOp::kReplace : LdapModifyOp::kAdd;
  return ldap.Modify(entry.object_name(), op, attribute);
}

}  // namespace

// The old scope and range flag are saved before the body overwrites them. This relies on settings_
// being declared first in the class, as the other two members are initialised from it.
ScopedLdapSearch::ScopedLdapSearch(LdapClient& ldap, LdapSearchScope scope, bool auto_range)
    : settings_(ldap.search_settings()), scope_(settings_.scope), auto_range_(settings_.auto_range) {
  settings_.scope = scope;
  settings_.auto_range = auto_range;
}

// Runs on early returns and exceptions as well. Nested guards end in reverse order, so each one
// puts back what the guard around it had set.
ScopedLdapSearch::~ScopedLdapSearch() {
  settings_.scope = scope_;
  settings_.auto_range = auto_range_;
}

bool IsNetbiosComputerName(std::string_view name) {
  if (name.empty() || !IsValidUtf8(name)) return false;
  constexpr std::string_view kRefused = "\\/:*?\"<>|,";
  size_t characters = 0;
  size_t pos = 0;
  uint32_t code = 0;
  while (pos < name.size() && NextCodePoint(name, pos, code)) {
    if (code < 0x20 || code == 0x7F) return false;
    if (code < 0x80 && kRefused.find(static_cast<char>(code)) != std::string_view::npos) return false;
    // Counts code points and not bytes: fifteen two-byte letters take 30 bytes and still pass.
    ++characters;
  }
  return characters <= 15;
}

ComputerCreateRes CreateComputerAccount(LdapClient& ldap, std::string_view computer_name,
                                        std::string_view organizational_unit, std::string& error_message,
                                        std::string& password, ActionIfExists if_exists, bool skip_spn) {
  error_message.clear();
  // Filled in before the directory is touched, so the create and the move branch use the same
  // password and the caller gets it back.
  if (password.empty()) password = NewMachinePassword();
  // The name goes into a DN and a filter: one that is no NetBIOS name
  // ("pc,OU=x") would place the account elsewhere.
  if (!IsNetbiosComputerName(computer_name)) {
    error_message = std::string(kRsComputerCreateFailed) + FormatUtf8(kRsInvalidComputerName, computer_name);
    return ComputerCreateRes::ccrCreateFailed;
  }
  ComputerCreateRes result = ComputerCreateRes::ccrSuccess;
  // objectClass serves the computer test below, userAccountControl the enabling in MoveAndEnable.
  std::optional<LdapResult> existing = FindAccount(ldap, computer_name, {"userAccountControl", "objectClass"});
  if (existing) {
    // Only a computer account may be replaced or moved: a user account
    // named "X$" is not one to delete.
    const LdapAttribute* classes = existing->attributes().Find("objectClass");
    const bool is_computer = classes && classes->HasValue("computer");
    if (if_exists == ActionIfExists::aieFail || !is_computer) {
      error_message = kRsComputerAlreadyExisting;
      return ComputerCreateRes::ccrAlreadyExisting;
    }
    if (if_exists == ActionIfExists::aieOverwrite) {
      if (!ldap.Delete(existing->object_name(), true)) {
        error_message = Failure(kRsComputerDeleteFailed, ldap);
        return ComputerCreateRes::ccrDeleteFailed;
      }
      // With the old account gone, the empty optional leads into the same creation step as a name
      // that was free from the start.
      existing.reset();
    } else {
      error_message = MoveAndEnable(ldap, *existing, computer_name, organizational_unit);
      if (!error_message.empty()) return ComputerCreateRes::ccrMoveFailed;
      // A refused password is recorded but does not end the call, so the DNS name and the service
      // principal names are still written.
      if (!SetComputerPassword(ldap, &*existing, password)) {
        error_message = Failure(kRsComputerPwdEditFailed, ldap);
        result = ComputerCreateRes::ccrPwdEditFailed;
      }
    }
  }
  if (!existing) {
    error_message = AddComputer(ldap, computer_name, organizational_unit, password);
    if (!error_message.empty()) result = ComputerCreateRes::ccrCreateFailed;
  }

  // Read again because the account may be new or moved by now. WriteValues also needs to see which
  // of the two name attributes it already has.
  const std::optional<LdapResult> account =
      FindAccount(ldap, computer_name, {"userAccountControl", "servicePrincipalName", "dNSHostName"});
  if (!account) return result;
  const std::string domain = AsciiLowerText(DnToDnsName(ldap.DefaultDN()));
  const std::string lower = AsciiLowerText(computer_name);
  const std::string upper = AsciiUpperText(computer_name);
  // For "PC1" in the domain example.com this is "pc1.example.com".
  const std::string fqdn = lower + "." + domain;
  if (!WriteValues(ldap, *account, "dNSHostName", {fqdn})) {
    error_message = Failure(kRsComputerDnsAddFailed, ldap);
    return ComputerCreateRes::ccrDnsAddFailed;
  }
  if (!skip_spn) {
    std::vector<std::string> names;
    // WriteValues replaces the whole list, so the present values have to be carried over or they
    // would be lost.
    if (const LdapAttribute* present = account->attributes().Find("servicePrincipalName")) names = present->values();
    LdapAttribute merged("servicePrincipalName");
    for (const std::string& name : names) merged.Add(name);
    // For "pc1" in example.com these are HOST/PC1, HOST/pc1.example.com, RestrictedKrbHost/PC1 and
    // RestrictedKrbHost/pc1.example.com. Those already present are not added twice.
    for (const std::string& name : {"HOST/" + upper, "HOST/" + fqdn, "RestrictedKrbHost/" + upper,
                                    "RestrictedKrbHost/" + fqdn})
      if (!merged.HasValue(name)) merged.Add(name);
    if (!WriteValues(ldap, *account, "servicePrincipalName", merged.values())) {
      error_message = Failure(kRsComputerSpnAddFailed, ldap);
      result = ComputerCreateRes::ccrSpnAddFailed;
    }
  }
  return result;
}

bool SetComputerPassword(LdapClient& ldap, const LdapResult* entry, std::string& password) {
  if (!entry) return false;
  if (password.empty()) password = NewMachinePassword();
  LdapAttribute secret("unicodePwd");
  secret.Add(UnicodePwdValue(password));
  bool changed = false;
  try {
    changed = ldap.Modify(entry->object_name(), LdapModifyOp::kReplace, secret);
  } catch (...) {
    // Only this encoded copy is wiped; `password` itself stays with the caller, who may have to
    // store it.
    WipeSecret(secret.mutable_values()[0]);
    throw;
  }
  WipeSecret(secret.mutable_values()[0]);
  return changed;
}

bool AddComputerToGroups(LdapClient& ldap, std::string_view computer_dn, const std::vector<std::string>& groups,
                         std::string& errors) {
  errors.clear();
  bool all = true;
  for (const std::string& group : groups) {
    if (AddMemberToGroup(ldap, computer_dn, group)) continue;
    all = false;
    // The result text is taken at once, since the next group's Modify would replace it. One
    // failure does not stop the remaining groups.
    errors += FormatUtf8("%: %\r\n", group, ldap.ResultString());
  }
  return all;
}

bool AddMemberToGroup(LdapClient& ldap, std::string_view member_dn, std::string_view group_dn) {
  LdapAttribute member("member");
  member.Add(std::string(member_dn));
  if (ldap.Modify(group_dn, LdapModifyOp::kAdd, member)) return true;
  // Already a member: attributeOrValueExists (20), or entryAlreadyExists
  // (68) as some servers answer.
  constexpr int kAttributeOrValueExists = 20;
  constexpr int kEntryAlreadyExists = 68;
  return ldap.ResultCode() == kAttributeOrValueExists || ldap.ResultCode() == kEntryAlreadyExists;
}

LdapResult* FindSiteDomainController(LdapClient& ldap, std::string_view host) {
  const std::string address = host.empty() ? FirstInterfaceIPv4() : std::string(host);
  // When no interface address was found, `address` is empty. No subnet holds an empty host, so the
  // search below covers the whole domain.
  const std::string subnet = FindSubnetOfHost(ldap, address);
  if (subnet.empty())
    return ldap.SearchObject(ldap.DefaultDN(), "(primaryGroupID=516)", std::vector<std::string>{},
                             LdapSearchScope::lssWholeSubtree);
  ScopedLdapSearch ranged(ldap, LdapSearchScope::lssBaseObject, true);
  const LdapAttribute* site =
      ldap.SearchObject("CN=" + EscapeDnValue(subnet) + ",CN=Subnets,CN=Sites," + ConfigurationDn(ldap), "", "siteObject");
  // A subnet without a site ends in null; the domain-wide search is only for hosts without a
  // subnet.
  if (!site || site->count() == 0) return nullptr;
  // Copied, because the search for servers replaces the result that `site` points into.
  const std::string site_dn = site->values()[0];
  std::string server_dn;
  {
    // Servers are direct children of the site's Servers container, hence one level. When this
    // block ends, the scope is back to the base object for the final lookup.
    ScopedLdapSearch one_level(ldap, LdapSearchScope::lssSingleLevel, true);
    if (!ldap.Search("CN=Servers," + site_dn, false, "(serverReference=*)", {"serverReference"})) return nullptr;
    for (const LdapResult& server : ldap.SearchResult()) {
      // Takes the first server that names its computer object. The name is a copy, as the last
      // SearchObject replaces the list being walked.
      server_dn = server.Value("serverReference");
      if (!server_dn.empty()) break;
    }
  }
  if (server_dn.empty()) return nullptr;
  return ldap.SearchObject(server_dn, "", std::vector<std::string>{});
}

std::string FindSiteDomainControllerHost(LdapClient& ldap, std::string_view host) {
  const LdapResult* entry = FindSiteDomainController(ldap, host);
  return entry ? entry->Value("dNSHostName") : std::string();
}

std::string FindSubnetOfHost(LdapClient& ldap, std::string_view host) {
  std::vector<std::string> held;
  {
    ScopedLdapSearch one_level(ldap, LdapSearchScope::lssSingleLevel, false);
    // "1.1" is LDAP's way to ask for no attributes: the entry names alone carry the subnets.
    if (!ldap.Search("CN=Subnets,CN=Sites," + ConfigurationDn(ldap), false, "(objectClass=*)", {"1.1"})) return {};
    for (const LdapResult& entry : ldap.SearchResult()) {
      // The first value of the name, its escapes decoded ("\," is a comma
      // of the name).
      std::string name = DnFirstValue(entry.object_name());
      if (HostInSubnet(host, name)) held.push_back(std::move(name));
    }
  }
  // A single match is returned whatever its prefix, even 0; the rule about prefixes of 0 applies
  // from two matches on.
  if (held.size() <= 1) return held.empty() ? std::string() : held[0];
  const std::string* best = nullptr;
  int64_t longest = -1;
  for (const std::string& name : held) {
    // Names in `held` have passed HostInSubnet, so the "/" is there and the prefix is a number
    // from 0 to 32.
    const int64_t prefix = ParseInteger(std::string_view(name).substr(name.find('/') + 1));
    if (prefix > longest) {
      longest = prefix;
      best = &name;
    }
  }
  // `best` is set by now: `longest` starts at -1, so even a prefix of 0 is recorded in the first
  // round.
  return longest == 0 ? std::string() : *best;
}

std::string NewMachinePassword() { return RandomBytes(kMachinePasswordLength); }

bool HostInSubnet(std::string_view host, std::string_view subnet) {
  const size_t slash = subnet.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view prefix_text = subnet.substr(slash + 1);
  int prefix = 0;
  if (!ParseDecimal(prefix_text, prefix)) throw EConvertError(FormatStr(kRsInvalidInteger, prefix_text));
  // Checked before the addresses are resolved, so an unusable prefix costs no name lookup and
  // never reaches the mask.
  if (prefix < 0 || prefix > 32) return false;
  const std::optional<uint32_t> network = ResolveIPv4(subnet.substr(0, slash));
  const std::optional<uint32_t> address = ResolveIPv4(host);
  if (!network || !address) return false;
  const IPv4 mask = IPv4PrefixToMask(prefix);
  return (IPv4(*network) & mask) == (IPv4(*address) & mask);
}

// HostInSubnet uses the optional directly, where a missing address stays distinct from the value
// 0.
uint32_t HostToIPv4(std::string_view host) { return ResolveIPv4(host).value_or(0); }

}  // namespace kavo
