#pragma once
// Offline domain-join provisioning data as one flat object, DJoin, and
// back: the reader behind get_djoin_infos (a provisioning file, UTF-16LE
// text with a byte-order mark, or its Base64 text alone), the writer of
// such files, the preparation of the data of a new computer from the
// directory, the import of group policies from the directory and their
// Registry.pol files, and two text dumps.
//
// Loading never raises for bad data: a missing or unreadable file, text
// that is no Base64, or a binary that fails any check of the decoder give
// false and leave the object as it was. Decoded texts keep what the wire
// holds after the text: its terminating NUL and, for an odd count, the pad
// unit (a four-letter name reads as six UTF-8 bytes, the last two NUL).
//
// DJoin holds the machine account password in clear; it is wiped when
// the object goes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "directory/ad_utils.h"
#include "directory/ndr.h"
#include "directory/odj_types.h"
#include "platform/file_io.h"

namespace kavo {

struct RegistryValue {
  std::string key_path;
  std::string value_name;
  uint32_t value_type = 0;  // a REG_* type
  uint32_t data_size = 0;
  std::string data;
};
using RegistryValues = std::vector<RegistryValue>;

// One group policy: the source of a policy list (a policy's display
// name) and its registry values.
struct GroupPolicy {
  std::string name;
  RegistryValues values;
};
using GroupPolicies = std::vector<GroupPolicy>;

class DJoin {
 public:
  DJoin() = default;
  DJoin(const DJoin&) = default;
  DJoin(DJoin&&) = default;
  DJoin& operator=(const DJoin&) = default;
  DJoin& operator=(DJoin&&) = default;
  ~DJoin();

  // A provisioning file; `is_unicode`: UTF-16LE text with a byte-order
  // mark (the writer's form), else the Base64 text itself.
  bool LoadFromFile(const std::string& file_name, bool is_unicode);
  // Base64 text (strict: nothing but the alphabet and "=" padding), or
  // with `is_unicode` its UTF-16LE bytes as a file holds them.
  bool LoadFromBase64(std::string_view text, bool is_unicode);
  // The NDR-serialised provisioning data.
  bool LoadFromBinary(std::string_view binary);

  // Writes the provisioning file (with `is_unicode`: FF FE, the Base64
  // text in UTF-16LE, 00 00). The file holds the password in clear: it is
  // written through a temporary file of mode 0600 in the same folder and
  // renamed into place, and ends with mode 0600 whatever it had before.
  // Throws EFCreateError naming the file.
  void SaveToFile(const std::string& file_name, bool is_unicode) const;

  // Fills the object for the computer `computer_name` from a connected
  // and bound directory client: creates its account below
  // `organizational_unit` (empty: the domain's computers container) with
  // `password` (empty: a new machine password) as CreateComputerAccount
  // does with `if_exists` and `skip_spn`, then reads the account's SID
  // (the domain SID and the Rid), the domain controller (the one named
  // `dc_host_name` in the domain controllers' container, else the one of
  // this machine's site) with its site, and the domain's GUID.
  // `controller_address` is the controller's address as given, else the address
  // of the client's server. Throws Exception when the account cannot be
  // prepared or an object is missing; the object changes only on success.
  bool PrepareFromLdap(LdapClient& ldap, std::string_view computer_name, std::string_view organizational_unit,
                       std::string_view password, std::string_view dc_host_name, std::string_view controller_address,
                       ActionIfExists if_exists, bool skip_spn);

  // Adds the group policies of the domain whose displayName is
  // `display_name` and whose cn is `common_name` (either empty or "*":
  // any) from their Registry.pol files: the number imported, or -1 when
  // the client is not connected or the search fails.
  int ImportGroupPolicies(LdapClient& ldap, std::string_view display_name, std::string_view common_name);

  // Adds the group policy `name` from `gpt_path`/Machine/Registry.pol;
  // the index of the new policy, or -1 (with a console line saying why).
  int ImportGroupPolicyFile(const std::string& name, const std::string& gpt_path);

  // The fields as text lines (CR LF), with the password; `verbose` adds
  // the values of each group policy.
  std::string DumpText(bool verbose) const;
  // The same without the password, every text trimmed of blanks and
  // control characters, the address type by name.
  std::string DumpSafeText(bool verbose) const;
  // DumpText(true) where console lines go.
  void PrintDump() const;

  std::string machine_domain;    // ODJ_WIN7BLOB lpDomain
  std::string machine_name;      // lpMachineName
  std::string machine_password;  // lpMachinePassword
  uint32_t options = 0;
  std::string netbios_domain_name;  // DnsDomainInfo.Name
  std::string dns_domain_name;
  std::string dns_forest_name;
  Guid domain_guid;
  Sid domain_sid;
  std::string dc_name;  // DcInfo.DomainControllerName
  std::string dc_address;
  uint32_t dc_address_type = 0;  // kDsInetAddress, kDsNetbiosAddress
  uint32_t dc_flags = 0;         // DS_* flags
  std::string dc_site_name;
  std::string client_site_name;
  uint32_t rid = 0;  // OP_JOINPROV3_PART Rid
  GroupPolicies group_policies;

 private:
  std::string Dump(bool verbose, bool safe) const;
};

// The decoding and encoding behind DJoin.
namespace djoin {

// Domain join files and group policy files, read whole, are at most
// this large.
inline constexpr FileKind kDomainJoinFile{64 * kMiB, "a domain join or policy file"};

bool ParseFile(const std::string& file_name, DJoin& join, bool is_unicode);
bool ParseBase64(std::string_view text, DJoin& join, bool is_unicode);
bool ParseBinary(std::string_view binary, DJoin& join);

// Copies decoded data into `join`: each ODJ_WIN7BLOB blob sets the
// machine, domain and domain-controller fields; each OP_PACKAGE blob sets
// the Rid (join provider 3 part) and the group policies (policy part).
// Later blobs and parts overwrite what earlier ones set; what is absent
// (a null pointer) is skipped. Returns true.
bool FillFromProvisionData(DJoin& join, const OdjProvisionData* data);
// Replaces the group policies of `join` by the lists of `part`.
void ReadGroupPolicies(DJoin& join, const OpPolicyPart& part);

// The Base64 text of the provisioning data of `join`; with `is_unicode`
// its UTF-16LE bytes (no byte-order mark, no NUL).
std::string SaveToBase64(const DJoin& join, bool is_unicode);
// Provisioning data for `join` in blocks of `memory`: an ODJ_WIN7BLOB
// blob and an OP_PACKAGE blob whose part collection holds the join
// provider part, the join provider 3 part (Rid, and the machine's SID as
// text) and, when `join` has group policies, the policy part.
void BuildProvisionData(const DJoin& join, MemoryContext& memory, OdjProvisionData& data);

// Parses a Registry.pol file ("PReg", version 1, then entries
// [key;value;type;size;data] in UTF-16LE) and appends its values to the
// group policies of `join` as the policy `name`: the index of the new
// policy, or -1 (a console line names the position of the fault) with
// nothing added.
int ParseRegistryPol(DJoin& join, const std::string& name, std::string_view content);

}  // namespace djoin

}  // namespace kavo
