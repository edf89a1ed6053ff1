#pragma once
// Active Directory computer-account and site utilities, through a
// connected and bound directory client: the machine account password, the
// creation of a computer account (or what to do with an existing one)
// with its password, DNS host name and service principal names, group
// membership, and the domain controller of a host's site found from the
// configured subnets.
//
// Directory operations that fail are reported through the results (the
// client's ResultString() then tells why); what the client itself raises
// (a lost connection, a password over an unencrypted connection) and a
// userAccountControl value or subnet prefix that is no number
// (EConvertError) are raised to the caller. The client's search settings
// are restored whatever happens.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kavo {

class LdapClient;
class LdapResult;
struct LdapSearchSettings;
enum class LdapSearchScope : uint8_t;

// What creating a computer account does when one of that name exists.
enum class ActionIfExists : uint32_t {
  aieFail,       // report the existing account and change nothing
  aieOverwrite,  // delete the existing computer account, then create it anew
  aieMove,       // keep it, move it under the requested parent, enable it, set its password
};

// The outcome of creating a computer account.
enum class ComputerCreateRes : uint32_t {
  ccrSuccess,
  ccrAlreadyExisting,
  ccrDeleteFailed,
  ccrMoveFailed,
  ccrCreateFailed,
  ccrPwdEditFailed,
  ccrSpnAddFailed,
  ccrDnsAddFailed,
};

// A failed computer-account creation, with its code and details.
class EComputerCreateException : public Exception {
 public:
  EComputerCreateException(std::string message, uint32_t code, std::string detail)
      : Exception(std::move(message)), code_(code), detail_(std::move(detail)) {}
  const char* ClassName() const noexcept override { return "EComputerCreateException"; }
  uint32_t Code() const { return code_; }
  const std::string& Detail() const { return detail_; }

 private:
  uint32_t code_;
  std::string detail_;
};

// Length of a machine account password.
inline constexpr int kMachinePasswordLength = 120;

// A new machine account password: 120 characters of the tool's random
// password alphabet, with at least one upper-case letter and one sign.
std::string NewMachinePassword();

// Whether `name` can be the name of a computer account: a NetBIOS name of
// 1 to 15 characters, none of them a control character or one of
// \ / : * ? " < > | ,
bool IsNetbiosComputerName(std::string_view name);

// Creates the computer account `computer_name` (without its trailing "$")
// below the container `organizational_unit`, or deals with an existing
// account of that sAMAccountName as `if_exists` says, then sets its
// dNSHostName (name.domain in lower case) and, unless `skip_spn`, adds the
// service principal names HOST/NAME, HOST/name.domain,
// RestrictedKrbHost/NAME and RestrictedKrbHost/name.domain that it lacks
// (letter case ignored). An empty `password` is replaced by a new machine
// password; the caller receives the one that was set. `error_message` is
// empty on success, else the failure's text and the client's result text.
// aieOverwrite and aieMove act only on an entry that is a computer: any
// other entry of that sAMAccountName (a user "X$") gives
// ccrAlreadyExisting. A name that is no NetBIOS name gives ccrCreateFailed
// with nothing sent.
ComputerCreateRes CreateComputerAccount(LdapClient& ldap, std::string_view computer_name,
                                        std::string_view organizational_unit, std::string& error_message,
                                        std::string& password, ActionIfExists if_exists, bool skip_spn);

// Replaces the unicodePwd of `entry` by `password` (a new machine password
// when it is empty, handed back); false without an entry or when the
// directory refuses.
bool SetComputerPassword(LdapClient& ldap, const LdapResult* entry, std::string& password);

// Adds `computer_dn` to each group of `groups`; true when every addition
// succeeded, else `errors` holds one line "group: result text" (CR LF) per
// group that failed.
bool AddComputerToGroups(LdapClient& ldap, std::string_view computer_dn, const std::vector<std::string>& groups,
                         std::string& errors);

// Adds `member_dn` to the member attribute of `group_dn` with one add of
// that single value, so a concurrent change of the group is kept; a member
// already there counts as success.
bool AddMemberToGroup(LdapClient& ldap, std::string_view member_dn, std::string_view group_dn);

// The directory entry of a domain controller for `host` (empty: the first
// IPv4 address of this machine's interfaces that are up and not loopback):
// the computer object of a server of the site of the configured subnet
// holding the host, or, when no subnet holds it, the first domain
// controller (primaryGroupID 516) of the domain. Null when none is found.
// The entry belongs to the client's search result, valid until its next
// search.
LdapResult* FindSiteDomainController(LdapClient& ldap, std::string_view host);
// The dNSHostName of that entry; "" when there is none.
std::string FindSiteDomainControllerHost(LdapClient& ldap, std::string_view host);

// The name ("10.1.0.0/16") of the configured subnet that holds `host`, the
// one with the longest prefix when several do; "" when none does, when the
// subnets cannot be listed, or when only prefixes of 0 hold it among
// several.
std::string FindSubnetOfHost(LdapClient& ldap, std::string_view host);

// Sets the search scope and range retrieval of a client for its lifetime
// and restores them after.
class ScopedLdapSearch {
 public:
  ScopedLdapSearch(LdapClient& ldap, LdapSearchScope scope, bool auto_range);
  ~ScopedLdapSearch();
  ScopedLdapSearch(const ScopedLdapSearch&) = delete;
  ScopedLdapSearch& operator=(const ScopedLdapSearch&) = delete;

 private:
  LdapSearchSettings& settings_;
  LdapSearchScope scope_;
  bool auto_range_;
};

// Whether `host` lies in `subnet` ("address/prefix"): the first prefix
// bits of both IPv4 addresses agree. A subnet without "/", with a prefix
// above 32, or a host or subnet address that gives no IPv4 address holds
// no host; a prefix of 0 holds every host. A prefix that is no number
// raises EConvertError.
bool HostInSubnet(std::string_view host, std::string_view subnet);

// The IPv4 address of `host` (a dotted address as it is, "localhost" as
// 127.0.0.1, a name through the resolver), first octet most significant
// (10.1.2.3 is 0x0A010203); 0 when it gives none.
uint32_t HostToIPv4(std::string_view host);

}  // namespace kavo
