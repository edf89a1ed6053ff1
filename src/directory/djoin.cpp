/*
 * Converts a DJoin between its fields and Windows offline domain join data, and fills one from a
 * directory or from group policy files. Loading runs from file to Base64 to binary to the NDR
 * structures, whose values are then copied into the DJoin; saving builds the same structures from
 * the fields and goes back the other way. The structures live in a MemoryContext that must outlast
 * the packing or copying. A DJoin can instead be prepared over LDAP, and each imported
 * Registry.pol adds one entry to group_policies. Intermediate texts that carry the machine
 * password are put under a guard that wipes them at scope end.
 */
#include "directory/djoin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/cmd_params.h"
#include "base/files.h"
#include "base/ip_address.h"
#include "base/logging.h"
#include "directory/ldap_client.h"
#include "directory/ldap_dn.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/openssl.h"
#include "platform/unicode.h"
#include "resources/djoin_messages.h"

namespace kavo {

namespace {

// Wipes a text that held the password (Base64 of the provisioning data
// holds it too) when the scope ends, exceptions included.
class WipeOnExit {
 public:
  // Keeps a reference, not a copy: declare the guard after the string it covers, so that it is
  // destroyed first and still finds the string alive.
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  ~WipeOnExit() { WipeSecret(secret_); }
  // A copied guard would wipe the shared string at the end of its own scope, perhaps while the
  // string is still in use.
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& secret_;
};

// The content of a regular file of at most djoin::kDomainJoinFile bytes;
// nullopt when there is none (missing, unreadable, a folder, a pipe, too
// large).
std::optional<std::string> ReadBoundedFile(const std::string& path) {
  // Only EInOutError means "no content"; other exceptions pass through to the caller.
  try {
    return ReadWholeFile(path, djoin::kDomainJoinFile);
  } catch (const EInOutError&) {
    return std::nullopt;
  }
}

std::string TextOf(std::u16string_view text) { return Utf16ToUtf8(text); }

// A little-endian number from the first `width` bytes of `data` (missing
// bytes count as 0).
uint64_t LittleEndianValue(std::string_view data, size_t width) {
  uint64_t value = 0;
  // Goes from the last byte down to the first, so the byte at index 0 ends up lowest: bytes 02 01
  // with width 4 start at i = 1, give 0x01, then 0x0102. Widths up to 8 fit the result.
  for (size_t i = std::min(width, data.size()); i-- > 0;) value = (value << 8) | static_cast<uint8_t>(data[i]);
  return value;
}

// Overwrites the fields the blob carries; rid and group_policies come from the package instead.
// The domain GUID, DNS name and forest are taken from dns_domain_info, not from their repeats in
// dc_info.
void FillFromWin7Blob(DJoin& join, const OdjWin7Blob& blob) {
  join.machine_domain = TextOf(blob.lp_domain);
  join.machine_name = TextOf(blob.lp_machine_name);
  // Wiped before the assignment, which may release or shorten the old buffer without clearing it.
  WipeSecret(join.machine_password);
  join.machine_password = TextOf(blob.lp_machine_password);
  join.options = blob.options;
  const OdjPolicyDnsDomainInfo& dns = blob.dns_domain_info;
  join.netbios_domain_name = TextOf(dns.name.buffer);
  join.dns_domain_name = TextOf(dns.dns_domain_name.buffer);
  join.dns_forest_name = TextOf(dns.dns_forest_name.buffer);
  join.domain_guid = dns.domain_guid;
  // A blob without a SID leaves the previous domain_sid in place.
  if (dns.sid) join.domain_sid = *dns.sid;
  const DomainControllerInfo& dc = blob.dc_info;
  join.dc_name = TextOf(dc.domain_controller_name);
  join.dc_address = TextOf(dc.domain_controller_address);
  join.dc_address_type = dc.domain_controller_address_type;
  join.dc_flags = dc.flags;
  join.dc_site_name = TextOf(dc.dc_site_name);
  join.client_site_name = TextOf(dc.client_site_name);
}

// Takes only the rid and the group policies from the package. Its kOdjGuidJoinProvider part is
// passed over, because the machine and domain fields are read from the separate Win7 blob in
// FillFromProvisionData.
void FillFromPackage(DJoin& join, const OpPackage& package) {
  const OpPackagePartCollection* collection = package.wrapped_part_collection.collection.value;
  if (!collection || !collection->p_parts) return;
  for (uint32_t i = 0; i < collection->c_parts; ++i) {
    const OpPackagePart& part = collection->p_parts[i];
    if (part.part_type == kOdjGuidJoinProvider3 && part.join_prov3.value) {
      join.rid = part.join_prov3.value->rid;
    } else if (part.part_type == kOdjGuidPolicyProvider && part.policy.value) {
      djoin::ReadGroupPolicies(join, *part.policy.value);
    }
  }
}

// ---- Writer ----

void FillDnsDomainInfo(const DJoin& join, MemoryContext& memory, OdjPolicyDnsDomainInfo& info) {
  info.name.buffer = Utf8ToUtf16(join.netbios_domain_name);
  info.dns_domain_name.buffer = Utf8ToUtf16(join.dns_domain_name);
  info.dns_forest_name.buffer = Utf8ToUtf16(join.dns_forest_name);
  info.domain_guid = join.domain_guid;
  // The SID is reached through a pointer, so it needs storage from the same context as the blob;
  // it is written even when domain_sid is empty.
  info.sid = memory.AllocZero<Sid>();
  *info.sid = join.domain_sid;
}

// Repeats the domain GUID, DNS name and forest from the same fields as FillDnsDomainInfo, so the
// two places in the blob agree.
void FillDcInfo(const DJoin& join, DomainControllerInfo& info) {
  info.domain_controller_name = Utf8ToUtf16(join.dc_name);
  info.domain_controller_address = Utf8ToUtf16(join.dc_address);
  info.domain_controller_address_type = join.dc_address_type;
  info.domain_guid = join.domain_guid;
  info.domain_name = Utf8ToUtf16(join.dns_domain_name);
  info.dns_forest_name = Utf8ToUtf16(join.dns_forest_name);
  info.flags = join.dc_flags;
  info.dc_site_name = Utf8ToUtf16(join.dc_site_name);
  info.client_site_name = Utf8ToUtf16(join.client_site_name);
}

// Runs twice for each save: once for the stand-alone blob and once for the join provider part
// inside the package. Both copies carry the password.
OdjWin7Blob* FillWin7Blob(const DJoin& join, MemoryContext& memory) {
  OdjWin7Blob* blob = memory.AllocZero<OdjWin7Blob>();
  blob->lp_domain = Utf8ToUtf16(join.machine_domain);
  blob->lp_machine_name = Utf8ToUtf16(join.machine_name);
  blob->lp_machine_password = Utf8ToUtf16(join.machine_password);
  FillDnsDomainInfo(join, memory, blob->dns_domain_info);
  FillDcInfo(join, blob->dc_info);
  blob->options = join.options;
  return blob;
}

// The reverse of djoin::ReadGroupPolicies: one element list per policy and one element per
// registry value. A change to the fields handled here needs its match there.
OpPolicyPart* FillPolicyPart(const DJoin& join, MemoryContext& memory) {
  OpPolicyPart* part = memory.AllocZero<OpPolicyPart>();
  part->c_element_lists = static_cast<uint32_t>(join.group_policies.size());
  part->p_element_lists = memory.AllocZero<OpPolicyElementList>(join.group_policies.size());
  for (size_t i = 0; i < join.group_policies.size(); ++i) {
    const GroupPolicy& policy = join.group_policies[i];
    OpPolicyElementList& list = part->p_element_lists[i];
    list.p_source = Utf8ToUtf16(policy.name);
    // The root is fixed because GroupPolicy does not record one, and imported values come from the
    // Machine folder of a policy.
    list.ul_root_key_id = kRootKeyLocalMachine;
    list.c_elements = static_cast<uint32_t>(policy.values.size());
    list.p_elements = memory.AllocZero<OpPolicyElement>(policy.values.size());
    for (size_t j = 0; j < policy.values.size(); ++j) {
      const RegistryValue& value = policy.values[j];
      OpPolicyElement& element = list.p_elements[j];
      element.p_key_path = Utf8ToUtf16(value.key_path);
      element.p_value_name = Utf8ToUtf16(value.value_name);
      element.ul_value_type = value.value_type;
      element.cb_value_data = value.data_size;
      // DataSize bytes of Data, never more than it holds (zeros after it).
      element.p_value_data = memory.AllocZero<uint8_t>(value.data_size);
      // The sizes differ when, for example, ReadGroupPolicies met a null data pointer with a size
      // of 4: data is then empty, nothing is copied and four zero bytes are written. Taking the
      // smaller size keeps the copy inside both buffers.
      if (element.p_value_data)
        std::copy_n(value.data.data(), std::min<size_t>(value.data_size, value.data.size()), element.p_value_data);
    }
  }
  return part;
}

OpPackagePartCollection* FillPartCollection(const DJoin& join, MemoryContext& memory) {
  OpPackagePartCollection* collection = memory.AllocZero<OpPackagePartCollection>();
  // All policies share one part, so one policy or five both give 3 parts. The count must match the
  // slots filled below: parts[2] exists only when there is a policy.
  collection->c_parts = join.group_policies.empty() ? 2 : 3;
  collection->p_parts = memory.AllocZero<OpPackagePart>(collection->c_parts);
  OpPackagePart* parts = collection->p_parts;

  parts[0].part_type = kOdjGuidJoinProvider;
  parts[0].ul_flags = 1;
  parts[0].win7_blob = FillWin7Blob(join, memory);

  parts[1].part_type = kOdjGuidJoinProvider3;
  parts[1].join_prov3.value = memory.AllocZero<OpJoinProv3Part>();
  parts[1].join_prov3.value->rid = join.rid;
  // The full account SID is the domain SID with the rid appended: S-1-5-21-1-2-3 and rid 1105 give
  // S-1-5-21-1-2-3-1105. PrepareFromLdap does the opposite split.
  parts[1].join_prov3.value->lp_sid = Utf8ToUtf16(SidToText(join.domain_sid) + "-" + std::to_string(join.rid));

  if (!join.group_policies.empty()) {
    parts[2].part_type = kOdjGuidPolicyProvider;
    parts[2].policy.value = FillPolicyPart(join, memory);
  }
  return collection;
}

// ---- From the directory ----

// The flags of a prepared domain controller: DS_PDC_FLAG, DS_GC_FLAG,
// DS_LDAP_FLAG, DS_DS_FLAG, DS_KDC_FLAG, DS_TIMESERV_FLAG,
// DS_CLOSEST_FLAG, DS_WRITABLE_FLAG, DS_GOOD_TIMESERV_FLAG,
// DS_FULL_SECRET_DOMAIN_6_FLAG, DS_DNS_CONTROLLER_FLAG, DS_DNS_DOMAIN_FLAG
// and DS_DNS_FOREST_FLAG.
constexpr uint32_t kPreparedDcFlags = 0xE00013FD;

// A binary SID as the directory holds it (revision, count, 6-byte
// authority, 32-bit little-endian sub-authorities); nullopt when the
// bytes are no such SID.
std::optional<Sid> SidFromBytes(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const uint32_t count = static_cast<uint8_t>(bytes[1]);
  // The size must match the count exactly, which keeps the reads below in range: 5 sub-authorities
  // need 8 + 4 * 5 = 28 bytes, and both 27 and 29 are refused.
  if (count > kMaxSidSubAuthorities || bytes.size() != 8 + 4 * static_cast<size_t>(count)) return std::nullopt;
  Sid sid;
  sid.revision = static_cast<uint8_t>(bytes[0]);
  for (size_t i = 0; i < 6; ++i) sid.identifier_authority[i] = static_cast<uint8_t>(bytes[2 + i]);
  // Sub-authorities start at byte 8, four bytes each; the fifth (i = 4) is read from bytes 24 to
  // 27.
  for (uint32_t i = 0; i < count; ++i)
    sid.sub_authorities.push_back(static_cast<uint32_t>(LittleEndianValue(bytes.substr(8 + 4 * i, 4), 4)));
  return sid;
}

// The site of a server object (CN=DC1,CN=Servers,CN=<site>,CN=Sites,
// CN=Configuration,DC=...): the third value below the domain components,
// from the top; "" when there is none.
std::string SiteOfServer(std::string_view server_dn) {
  std::vector<std::string> values;
  for (const auto& [type, value] : ParseDn(server_dn))
    if (!EqualsNoCase(type, "DC")) values.push_back(value);
  // Counted from the end, so extra levels below the server do not shift it: DC1, Servers, Paris,
  // Sites, Configuration has 5 values, and index 5 - 3 = 2 is Paris.
  return values.size() >= 3 ? values[values.size() - 3] : std::string();
}

// ---- Registry.pol ----

// A Registry.pol file: "PReg", version 1, then [key;value;type;size;data]
// entries in UTF-16LE. Positions are byte offsets; messages give them
// 1-based.
class RegistryPolParser {
 public:
  // Holds only a view, so the content must outlive the parser.
  explicit RegistryPolParser(std::string_view content) : content_(content) {}

  // The values, or nullopt after printing where the file went wrong.
  std::optional<RegistryValues> Parse() {
    RegistryValues values;
    // Starts after the header without checking it, so HasHeader must have accepted the content
    // first. A file that is only a header gives an empty list, not a failure.
    size_t pos = kHeaderSize;
    while (pos < content_.size()) {
      // `pos` is at the first byte of a code unit here. Any failure discards the values read so
      // far, so a caller gets the whole file or nothing.
      if (content_[pos] != '[') return Fail(kRsPolExpectedOpening, pos);
      RegistryValue value;
      // A key or a value name without its ";" leaves no entry to close.
      if (!ReadText(pos, value.key_path) || !ReadText(pos, value.value_name))
        return Fail(kRsPolExpectedClosing, pos);
      // An entry whose type or size does not read is dropped; the parse
      // then fails on the ";" where it stopped.
      if (!ReadDword(pos, value.value_type) || !ReadDword(pos, value.data_size)) continue;
      // At this point `pos` is at the ";" after the size. For a first entry with key "k", value
      // "v" and 4 data bytes, "[" is at 8, the semicolons at 12, 16, 22 and 28, the data at 30 and
      // "]" at 34.
      ReadData(pos, value);
      // Data that is not followed by "]" after its declared size fails,
      // even when a "]" follows the ";" at once.
      if (pos >= content_.size() || content_[pos] != ']' || value.data.size() != value.data_size)
        return Fail(kRsPolExpectedClosing, pos);
      // Steps over the two bytes of "]" to the next entry, from 34 to 36 in the example above. A
      // position at or past the end stops the loop.
      pos += 2;
      values.push_back(std::move(value));
    }
    return values;
  }

  static bool HasHeader(std::string_view content) {
    // Built with an explicit length below, because the bytes include NULs that would end an
    // ordinary C string early.
    static constexpr char kHeader[] = {'P', 'R', 'e', 'g', 1, 0, 0, 0};
    return content.size() > 7 && content.substr(0, kHeaderSize) == std::string_view(kHeader, kHeaderSize);
  }

 private:
  static constexpr size_t kHeaderSize = 8;

  // Prints the message with the position and yields the nullopt that Parse hands on: byte offset
  // 36 is shown as 37.
  std::optional<RegistryValues> Fail(std::string_view message, size_t pos) const {
    PrintConsoleLine(std::string(message) + std::to_string(pos + 1));
    return std::nullopt;
  }

  // Start of the field after the delimiter at `pos` ("[" or ";", two
  // bytes); nullopt when `pos` holds the closing "]".
  std::optional<size_t> FieldStart(size_t pos) const {
    if (pos < content_.size() && content_[pos] == ']') return std::nullopt;
    const bool delimiter = pos < content_.size() && (content_[pos] == '[' || content_[pos] == ';');
    return delimiter ? pos + 2 : pos;
  }

  bool IsSemicolonAt(size_t at) const {
    // The bounds test comes first so that the unsigned subtraction cannot wrap; callers may then
    // pass a position beyond the end.
    return at < content_.size() && content_.size() - at >= 2 && content_[at] == ';' && content_[at + 1] == '\0';
  }

  // A UTF-16 text up to the next ";" code unit, which is searched only at
  // whole units from the field's start (so a 3B 00 across two units is
  // not taken for one); `pos` moves to that ";".
  bool ReadText(size_t& pos, std::string& text) const {
    const std::optional<size_t> start = FieldStart(pos);
    if (!start) return false;
    // With the bytes 41 3B 00 01 3B 00, the steps look at offsets 0, 2 and 4 and stop at 4; the 3B
    // 00 at offset 1 belongs to two different units.
    for (size_t at = *start; at < content_.size(); at += 2) {
      if (IsSemicolonAt(at)) {
        // Everything before the ";" is kept, including a terminating NUL if the file stores one.
        text = Utf16ToUtf8(Utf16FromLittleEndian(content_.substr(*start, at - *start)));
        pos = at;
        return true;
      }
    }
    // `pos` has not moved, so the reported position is that of the delimiter before the unfinished
    // field.
    return false;
  }

  // A 32-bit value followed by ";"; `pos` moves to that ";".
  bool ReadDword(size_t& pos, uint32_t& value) const {
    const std::optional<size_t> start = FieldStart(pos);
    // Finding the ";" four bytes on also proves that the four value bytes exist, so the substr
    // below cannot start past the end and throw.
    if (!start || !IsSemicolonAt(*start + 4)) return false;
    value = static_cast<uint32_t>(LittleEndianValue(content_.substr(*start, 4), 4));
    pos = *start + 4;
    return true;
  }

  // The data_size bytes of data, when the "]" follows them; otherwise
  // `pos` stays after the ";" and the entry fails to close unless it
  // holds no data.
  void ReadData(size_t& pos, RegistryValue& value) const {
    const std::optional<size_t> start = FieldStart(pos);
    if (!start) return;
    pos = *start;
    const size_t end = *start + value.data_size;
    // Order matters: the declared size is compared with the bytes left before `end` is used in a
    // subtraction or as an index. With 36 bytes, start 30 and size 4, `end` is 34 and exactly two
    // bytes remain for "]". A "]" inside the data does no harm, since the size decides where the
    // data stops.
    if (*start > content_.size() || value.data_size > content_.size() - *start || content_.size() - end < 2 ||
        content_[end] != ']' || content_[end + 1] != '\0')
      return;
    value.data.assign(content_.substr(*start, value.data_size));
    pos = end;
  }

  std::string_view content_;
};

}  // namespace

DJoin::~DJoin() { WipeSecret(machine_password); }

bool DJoin::LoadFromFile(const std::string& file_name, bool is_unicode) {
  return djoin::ParseFile(file_name, *this, is_unicode);
}

bool DJoin::LoadFromBase64(std::string_view text, bool is_unicode) {
  return djoin::ParseBase64(text, *this, is_unicode);
}

bool DJoin::LoadFromBinary(std::string_view binary) { return djoin::ParseBinary(binary, *this); }

// With is_unicode the file is FF FE, the UTF-16LE text and one NUL unit, the frame ParseBase64
// takes off again. Eight Base64 characters make 2 + 16 + 2 = 20 bytes.
void DJoin::SaveToFile(const std::string& file_name, bool is_unicode) const {
  std::string content = djoin::SaveToBase64(*this, is_unicode);
  WipeOnExit wipe(content);
  if (is_unicode) {
    content.insert(0, "\xFF\xFE");
    content.append(2, '\0');
  }
  // Mode 0600 limits the file to its owner, because the content holds the machine password.
  WriteFileAtomic(file_name, content, 0600, ExistingFileMode::kReplace);
}

// Creates the computer account, then collects its SID, the controller and the domain GUID. Results
// stay in local variables until every lookup has succeeded, so an exception leaves this object's
// fields unchanged. Failures of these steps throw; the function returns nothing but true. Existing
// group_policies are kept.
bool DJoin::PrepareFromLdap(LdapClient& ldap, std::string_view computer_name, std::string_view organizational_unit,
                            std::string_view password, std::string_view dc_host_name, std::string_view controller_address,
                            ActionIfExists if_exists, bool skip_spn) {
  const std::string unit = organizational_unit.empty() ? ldap.WellKnownObject(LdapKnownObject::lkoComputers)
                                                       : std::string(organizational_unit);
  const std::string domain_dn = ldap.DefaultDN();
  const std::string dns_domain = DnToDnsName(domain_dn);
  const std::string dns_forest = DnToDnsName(ldap.RootDN());
  const std::string netbios_domain = ldap.NetbiosDN();
  std::string address(controller_address);
  // Without a given address the LDAP target host is used: as an IPv4 address when HostToIPv4
  // yields one, otherwise as the text in the settings.
  if (address.empty()) {
    const std::string& target = ldap.settings().target_host;
    const uint32_t ip = HostToIPv4(target);
    address = ip ? IPv4ToStr(IPv4(ip)) : target;
  }

  // The account call gets this copy and the same copy is stored in machine_password afterwards, so
  // a change the call makes to it is kept.
  std::string working_password(password);
  WipeOnExit wipe_password(working_password);
  std::string error;
  // From a successful call on, the account exists in the directory, even when a later step here
  // throws.
  const ComputerCreateRes created =
      CreateComputerAccount(ldap, computer_name, unit, error, working_password, if_exists, skip_spn);
  if (created != ComputerCreateRes::ccrSuccess)
    throw Exception(FormatUtf8(kRsPrepareComputerFailed, static_cast<uint32_t>(created), error));

  // Computer accounts carry a "$" after the name in sAMAccountName. The name is escaped so that
  // characters such as "*" or ")" cannot alter the filter. Only the subtree of `unit` is searched.
  const LdapAttribute* sid_value =
      ldap.SearchObject(unit, "(sAMAccountName=" + EscapeFilterValue(computer_name) + "$)", "objectSid",
                        LdapSearchScope::lssWholeSubtree);
  std::optional<Sid> account_sid;
  if (sid_value && sid_value->count() > 0) account_sid = SidFromBytes(sid_value->values()[0]);
  if (!account_sid || account_sid->sub_authorities.empty()) throw Exception(std::string(kRsNoComputerSid));
  // The last sub-authority is the rid and the rest is the domain SID: S-1-5-21-1-2-3-1105 splits
  // into 1105 and S-1-5-21-1-2-3. The empty case was refused above, so back() and pop_back() are
  // valid.
  const uint32_t account_rid = account_sid->sub_authorities.back();
  account_sid->sub_authorities.pop_back();

  // A named controller is looked up by its DNS host name; without a name, FindSiteDomainController
  // chooses one.
  const LdapResult* controller =
      dc_host_name.empty()
          ? FindSiteDomainController(ldap, "")
          : ldap.SearchObject(ldap.WellKnownObject(LdapKnownObject::lkoDomainControllers),
                              "(dNSHostName=" + EscapeFilterValue(dc_host_name) + ")",
                              std::vector<std::string>{"dNSHostName", "serverReferenceBL"},
                              LdapSearchScope::lssWholeSubtree);
  if (!controller) throw Exception(std::string(kRsNoDomainControllerObject));
  // Name and site are copied out here, so the result pointer is not needed after the next search.
  const std::string controller_name = "\\\\" + controller->Value("dNSHostName");
  const std::string site = SiteOfServer(controller->Value("serverReferenceBL"));

  // The domain object itself, by a base-object search of its name (a
  // filter on distinguishedName needs a directory that stores it).
  const LdapAttribute* guid_value = ldap.SearchObject(domain_dn, "", "objectGUID");
  // The GUID must be exactly 16 raw bytes, because the copy below reads 16 without a further
  // check.
  if (!guid_value || guid_value->count() == 0 || guid_value->values()[0].size() != 16)
    throw Exception(std::string(kRsNoDomainObject));
  Guid guid;
  std::copy_n(guid_value->values()[0].begin(), 16, guid.bytes.begin());

  // Nothing is looked up from here on; the collected values replace the fields together.
  machine_domain = dns_domain;
  dns_domain_name = dns_domain;
  machine_name = std::string(computer_name);
  WipeSecret(machine_password);
  machine_password = working_password;
  rid = account_rid;
  options = 0;
  netbios_domain_name = netbios_domain;
  dns_forest_name = dns_forest;
  domain_guid = guid;
  domain_sid = std::move(*account_sid);
  dc_name = controller_name;
  dc_address = "\\\\" + address;
  dc_address_type = kDsInetAddress;
  dc_flags = kPreparedDcFlags;
  dc_site_name = site;
  // The client is given the site of the chosen controller.
  client_site_name = site;
  return true;
}

// Returns the number of policies imported, which may be 0, or -1 when there is no connection or
// the search fails.
int DJoin::ImportGroupPolicies(LdapClient& ldap, std::string_view display_name, std::string_view common_name) {
  if (!ldap.Connected()) return -1;
  std::string filter;
  // An empty name or "*" sets no condition. "Base" with "*" gives
  // (&(objectClass=groupPolicyContainer)(displayName=Base)); when both names are given, both must
  // match.
  if (!display_name.empty() && display_name != "*") filter = "(displayName=" + EscapeFilterValue(display_name) + ")";
  if (!common_name.empty() && common_name != "*") filter += "(cn=" + EscapeFilterValue(common_name) + ")";
  filter = filter.empty() ? "(objectClass=groupPolicyContainer)" : "(&(objectClass=groupPolicyContainer)" + filter + ")";
  ScopedLdapSearch subtree(ldap, LdapSearchScope::lssWholeSubtree, false);
  if (!ldap.Search(ldap.DefaultDN(), false, filter, {"displayName", "cn", "gPCFileSysPath"})) return -1;
  int imported = 0;
  // A policy whose file cannot be read or parsed is not counted, and the loop goes on. The test is
  // against -1 because 0 is a valid result: the index of the first policy.
  for (const LdapResult& entry : ldap.SearchResult())
    if (ImportGroupPolicyFile(entry.Value("displayName"), entry.Value("gPCFileSysPath")) != -1) ++imported;
  return imported;
}

// Returns the index of the new entry in group_policies, or -1 when the file cannot be read or is
// not a valid Registry.pol.
int DJoin::ImportGroupPolicyFile(const std::string& name, const std::string& gpt_path) {
  const std::string file = MakePath({gpt_path, "Machine", "Registry.pol"});
  if (HasCmdSwitch("verbose", "v")) PrintConsoleLine(FormatUtf8(kRsGpoAdd, ConsoleSafeLine(name), ConsoleSafeLine(gpt_path)));
  const std::optional<std::string> content = ReadBoundedFile(file);
  if (!content) {
    PrintConsoleLine(FormatUtf8(kRsGpoCannotAccess, ConsoleSafeLine(file)));
    return -1;
  }
  return djoin::ParseRegistryPol(*this, name, *content);
}

std::string DJoin::DumpText(bool verbose) const { return Dump(verbose, false); }

std::string DJoin::DumpSafeText(bool verbose) const { return Dump(verbose, true); }

// Builds both dumps. The plain form includes the machine password, so its text must be handled as
// a secret; the safe form leaves that line out and passes texts through TrimBlanksAndControls.
std::string DJoin::Dump(bool verbose, bool safe) const {
  std::string text;
  const auto line = [&](std::string_view label, std::string_view value) {
    text.append(label).append(safe ? TrimBlanksAndControls(value) : value).append("\r\n");
  };
  text.append(kRsDumpMachineInformation).append("\r\n");
  line(" - Domain: ", machine_domain);
  line(" - Name: ", machine_name);
  if (!safe) line(" - Password: ", machine_password);
  line(" - Rid: ", std::to_string(rid));
  line(" - Site Name: ", client_site_name);
  text.append("\n").append(kRsDumpDomainPolicyInformation).append("\r\n");
  line(" - Netbios Domain Name: ", netbios_domain_name);
  line(" - DNS Domain Name: ", dns_domain_name);
  line(" - DNS Forest Name: ", dns_forest_name);
  line(" - Domain GUID: ", GuidToText(domain_guid));
  line(" - Domain SID: ", SidToText(domain_sid));
  text.append("\n").append(kRsDumpDomainControllerInformation).append("\r\n");
  line(" - Name: ", dc_name);
  line(" - Address: ", dc_address);
  std::string address_type = std::to_string(dc_address_type);
  // The safe dump puts a name before the number for the two known types. Any other type, such as
  // 7, reads "7 (7)" in both forms.
  if (safe && dc_address_type == kDsInetAddress) address_type = "DS_INET_ADDRESS";
  if (safe && dc_address_type == kDsNetbiosAddress) address_type = "DS_NETBIOS_ADDRESS";
  line(" - Address Type: ", address_type + FormatStr(" (%d)", dc_address_type));
  line(" - Flags: ", FormatStr("0x%x", dc_flags));
  line(" - Site Name: ", dc_site_name);
  if (group_policies.empty()) return text;
  text.append("\n\n").append(kRsDumpEmbeddedGroupPolicies).append("\n");
  for (const GroupPolicy& policy : group_policies) {
    if (!verbose) {
      line(" - ", policy.name);
      continue;
    }
    text.append(" - ").append(safe ? TrimBlanksAndControls(policy.name) : policy.name).append(":\r\n");
    for (const RegistryValue& value : policy.values) {
      // Stays empty for types other than DWORD and QWORD, whose data is not shown. Data shorter
      // than the type is still read, with the missing bytes as 0.
      std::string number;
      if (value.value_type == kRegDword) number = std::to_string(LittleEndianValue(value.data, 4));
      if (value.value_type == kRegQword) number = std::to_string(LittleEndianValue(value.data, 8));
      text.append("    - ").append(safe ? TrimBlanksAndControls(value.key_path) : value.key_path);
      text.append(" : ").append(safe ? TrimBlanksAndControls(value.value_name) : value.value_name);
      text.append(" ").append(number).append(" (").append(RegistryValueTypeToText(value.value_type));
      // This is the declared size, which can exceed the bytes held when the loaded element had no
      // data pointer.
      text.append(" on ").append(std::to_string(value.data_size)).append(" bytes)\r\n");
    }
  }
  return text;
}

// Prints the plain verbose dump, so the machine password appears on the console.
void DJoin::PrintDump() const {
  // One console line per dump line; the console shows any other control
  // character (a NUL kept at the end of a name) as "?".
  const std::string text = DumpText(true);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a line feed; `end` then becomes the text size, and start = end + 1
    // ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    // Some dump lines end in "\r\n" and others in "\n" alone, so the "\r" is removed only where
    // present.
    if (line.ends_with('\r')) line.remove_suffix(1);
    PrintConsoleLine(ConsoleSafeText(line));
    start = end + 1;
  }
}

namespace djoin {

bool ParseFile(const std::string& file_name, DJoin& join, bool is_unicode) {
  // A file that cannot be read becomes an empty text, which ParseBase64 answers with false.
  std::string content = ReadBoundedFile(file_name).value_or("");
  WipeOnExit wipe(content);
  return ParseBase64(content, join, is_unicode);
}

bool ParseBase64(std::string_view text, DJoin& join, bool is_unicode) {
  std::string base64;
  WipeOnExit wipe_text(base64);
  if (is_unicode) {
    // FF FE, the text, one NUL unit: the units between the mark and the NUL.
    const int64_t units = static_cast<int64_t>(text.size() / 2) - 2;
    // The count is signed because a short text makes it negative: 2 bytes give 1 - 2 = -1, and
    // base64 stays empty. A 20-byte text gives 10 - 2 = 8 units, read from byte 2.
    if (units > 0) {
      std::u16string utf16 = Utf16FromLittleEndian(text.substr(2, 2 * static_cast<size_t>(units)));
      // The first unit was already skipped, whatever it held; this drops a mark that follows it.
      if (!utf16.empty() && utf16.front() == u'\uFEFF') utf16.erase(0, 1);
      base64 = Utf16ToUtf8(utf16);
      WipeSecret(utf16);
    }
  } else {
    base64.assign(text);
  }
  // Blanks are refused, so the text must be bare Base64.
  std::optional<std::string> binary = Base64Decode(base64, Base64Blanks::kRefuse);
  if (!binary || binary->empty()) return false;
  WipeOnExit wipe_binary(*binary);
  return ParseBinary(*binary, join);
}

bool ParseBinary(std::string_view binary, DJoin& join) {
  // Owns what the decoded pointers refer to, so the values must be copied into `join` before this
  // function returns.
  MemoryContext memory;
  OdjProvisionDataPointer data;
  try {
    NdrUnpackContext context(binary, memory);
    NdrCustomType<OdjProvisionDataPointer>::Unpack(context, data, kNdrPhaseAll);
  } catch (const Exception&) {
    return false;  // a decode that fails leaves `join` as it was
  }
  return FillFromProvisionData(join, data.value);
}

// True does not mean that fields were filled: null data, no blobs or only unknown formats leave
// `join` unchanged and still give true. Blobs are applied in order, so a later one of the same
// format overwrites an earlier one.
bool FillFromProvisionData(DJoin& join, const OdjProvisionData* data) {
  if (!data || !data->p_blobs) return true;
  for (uint32_t i = 0; i < data->ulc_blobs; ++i) {
    const OdjBlob& blob = data->p_blobs[i];
    if (blob.ul_odj_format == kOdjFormatWin7Blob && blob.win7_blob) {
      FillFromWin7Blob(join, *blob.win7_blob);
    } else if (blob.ul_odj_format == kOdjFormatOpPackage && blob.package.value) {
      FillFromPackage(join, *blob.package.value);
    }
  }
  return true;
}

void ReadGroupPolicies(DJoin& join, const OpPolicyPart& part) {
  // A count without its array is taken as 0, so the loop never follows a null pointer; the same
  // holds for the elements below.
  const uint32_t lists = part.p_element_lists ? part.c_element_lists : 0;
  // Replaces the list instead of adding to it, unlike ParseRegistryPol: policies imported before a
  // load that contains a policy part are lost.
  join.group_policies.resize(lists);
  for (uint32_t i = 0; i < lists; ++i) {
    const OpPolicyElementList& list = part.p_element_lists[i];
    GroupPolicy& policy = join.group_policies[i];
    policy.name = TextOf(list.p_source);
    const uint32_t elements = list.p_elements ? list.c_elements : 0;
    policy.values.assign(elements, RegistryValue());
    for (uint32_t j = 0; j < elements; ++j) {
      const OpPolicyElement& element = list.p_elements[j];
      RegistryValue& value = policy.values[j];
      value.key_path = TextOf(element.p_key_path);
      value.value_name = TextOf(element.p_value_name);
      value.value_type = element.ul_value_type;
      value.data_size = element.cb_value_data;
      // Without a data pointer, data stays empty while data_size keeps the declared count;
      // FillPolicyPart later writes zeros for the difference.
      if (element.p_value_data)
        value.data.assign(reinterpret_cast<const char*>(element.p_value_data), element.cb_value_data);
    }
  }
}

// With is_unicode the result is bare UTF-16LE, without the mark and the closing NUL. SaveToFile
// adds both, and ParseBase64 counts on them, so a caller that passes the result straight on must
// add them too.
std::string SaveToBase64(const DJoin& join, bool is_unicode) {
  MemoryContext memory;
  OdjProvisionData data;
  BuildProvisionData(join, memory, data);
  const OdjProvisionDataPointer pointer{&data};
  NdrPackContext context;
  // Size and Pack must get the same pointer and phases for the reserved space to match what is
  // written.
  context.Reserve(NdrCustomType<OdjProvisionDataPointer>::Size(pointer, kNdrPhaseAll));
  NdrCustomType<OdjProvisionDataPointer>::Pack(context, pointer, kNdrPhaseAll);
  std::string binary = context.TakeData();
  WipeOnExit wipe_binary(binary);
  std::string text = Base64Encode(binary);
  // Returns before the guard is created: the returned string may be this very object, and the
  // guard would wipe it.
  if (!is_unicode) return text;
  WipeOnExit wipe_text(text);
  std::u16string utf16 = Utf8ToUtf16(text);
  std::string bytes = Utf16ToLittleEndian(utf16);
  WipeSecret(utf16);
  return bytes;
}

// The Win7 blob carries the machine, domain and controller fields, and the package adds the rid
// and the policies; loading needs both for a complete DJoin. `data` points into `memory`, which
// must live until packing is done.
void BuildProvisionData(const DJoin& join, MemoryContext& memory, OdjProvisionData& data) {
  data.version = 1;
  data.ulc_blobs = 2;
  data.p_blobs = memory.AllocZero<OdjBlob>(2);
  data.p_blobs[0].ul_odj_format = kOdjFormatWin7Blob;
  data.p_blobs[0].win7_blob = FillWin7Blob(join, memory);
  data.p_blobs[1].ul_odj_format = kOdjFormatOpPackage;
  OpPackage* package = memory.AllocZero<OpPackage>();
  package->wrapped_part_collection.collection.value = FillPartCollection(join, memory);
  data.p_blobs[1].package.value = package;
}

// Adds a policy only after the whole content has parsed; otherwise group_policies is unchanged and
// the result is -1. Names are not compared, so importing the same policy twice gives two entries,
// with indexes 0 and 1 in an empty list.
int ParseRegistryPol(DJoin& join, const std::string& name, std::string_view content) {
  if (!RegistryPolParser::HasHeader(content)) return -1;
  std::optional<RegistryValues> values = RegistryPolParser(content).Parse();
  if (!values) return -1;
  join.group_policies.push_back(GroupPolicy{name, std::move(*values)});
  return static_cast<int>(join.group_policies.size() - 1);
}

}  // namespace djoin

}  // namespace kavo
