#pragma once
// The records of offline domain-join provisioning data, each with its
// Unpack, Pack and Size over the NDR codec of directory/ndr.h.
//
// A provisioning blob is one type serialisation of a pointer to an
// OdjProvisionData; its blobs and package parts hold further, nested
// serialisations. Differences from other encoders of this format, which
// hold for every record:
// - string referents are read and ignored: every string body is read in
//   the deferred phase, and the writer writes referent 0 for an empty
//   string but still writes its body (one NUL);
// - no alignment padding after byte arrays;
// - only three part types are decoded (join provider, join provider 3,
//   policy); any other part is skipped by its declared size;
// - the Extension blob of a package part, a part collection and a policy
//   part is read in its fixed part only.
//
// Pointer fields point into the MemoryContext of the decode (or of the
// writer's data builder). The reader refuses an array whose conformance
// count is below its record's count field, since consumers walk by the
// count field.

#include <cstdint>
#include <string>
#include <string_view>

#include "directory/ndr.h"

namespace kavo {

// ulODJFormat of an ODJ blob.
inline constexpr uint32_t kOdjFormatWin7Blob = 1;
inline constexpr uint32_t kOdjFormatOpPackage = 2;

// Domain-controller address types.
inline constexpr uint32_t kDsInetAddress = 1;
inline constexpr uint32_t kDsNetbiosAddress = 2;

// Registry value types that the dumps show as numbers.
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegQword = 11;

// The root key of policy lists the writer builds: HKEY_LOCAL_MACHINE.
inline constexpr uint32_t kRootKeyLocalMachine = 0x80000002;

// A GUID from its textual groups.
constexpr Guid MakeGuid(uint32_t data1, uint16_t data2, uint16_t data3, std::array<uint8_t, 8> data4) {
  Guid guid;
  for (int i = 0; i < 4; ++i) guid.bytes[i] = static_cast<uint8_t>(data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) guid.bytes[4 + i] = static_cast<uint8_t>(data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) guid.bytes[6 + i] = static_cast<uint8_t>(data3 >> (8 * i));
  for (int i = 0; i < 8; ++i) guid.bytes[8 + i] = data4[i];
  return guid;
}

// Part types of a package.
inline constexpr Guid kOdjGuidJoinProvider =
    MakeGuid(0x631c7621, 0x5289, 0x4321, {0xbc, 0x9e, 0x80, 0xf8, 0x43, 0xf8, 0x68, 0xc3});
inline constexpr Guid kOdjGuidJoinProvider2 =
    MakeGuid(0x57bfc56b, 0x52f9, 0x480c, {0xad, 0xcb, 0x91, 0xb3, 0xf8, 0xa8, 0x23, 0x17});
inline constexpr Guid kOdjGuidJoinProvider3 =
    MakeGuid(0xfc0ccf25, 0x7ffa, 0x474a, {0x86, 0x11, 0x69, 0xff, 0xe2, 0x69, 0x64, 0x5f});
inline constexpr Guid kOdjGuidCertProvider =
    MakeGuid(0x9c0971e9, 0x832f, 0x4873, {0x8e, 0x87, 0xef, 0x14, 0x19, 0xd4, 0x78, 0x1e});
inline constexpr Guid kOdjGuidPolicyProvider =
    MakeGuid(0x68fb602a, 0x0c09, 0x48ce, {0xb7, 0x5f, 0x07, 0xb7, 0xbd, 0x58, 0xf7, 0xec});

// Every record below offers:
//   void Unpack(NdrUnpackContext&, NdrPhases);
//   void Pack(NdrPackContext&, NdrPhases) const;
//   uint64_t Size(NdrPhases) const;   // exactly what Pack writes
//   kFixedSize                        // bytes of its fixed part

// A counted string (Length and MaximumLength in bytes, without and with
// the NUL). The writer computes both from the text.
struct OdjUnicodeString {
  uint16_t length = 0;
  uint16_t maximum_length = 0;
  std::u16string buffer;

  static constexpr uint32_t kFixedSize = 8;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
};

struct OpBlob {
  uint32_t cb_blob = 0;
  uint8_t* p_blob = nullptr;
  uint32_t referent = 0;  // as read; p_blob is set in the deferred phase

  static constexpr uint32_t kFixedSize = 8;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
};

struct OpPolicyElement {
  std::u16string p_key_path;
  std::u16string p_value_name;
  uint32_t ul_value_type = 0;  // a REG_* type
  uint32_t cb_value_data = 0;
  uint8_t* p_value_data = nullptr;

  static constexpr uint32_t kFixedSize = 20;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
};

struct OpPolicyElementList {
  std::u16string p_source;
  uint32_t ul_root_key_id = 0;
  uint32_t c_elements = 0;
  OpPolicyElement* p_elements = nullptr;
  uint32_t elements_referent = 0;

  static constexpr uint32_t kFixedSize = 16;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
};

struct OpPolicyPart {
  uint32_t c_element_lists = 0;
  OpPolicyElementList* p_element_lists = nullptr;
  uint32_t lists_referent = 0;
  OpBlob extension;

  static constexpr uint32_t kFixedSize = 16;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
};

struct OdjPolicyDnsDomainInfo {
  OdjUnicodeString name;  // NetBIOS domain name
  OdjUnicodeString dns_domain_name;
  OdjUnicodeString dns_forest_name;
  Guid domain_guid;
  Sid* sid = nullptr;
  uint32_t sid_referent = 0;

  static constexpr uint32_t kFixedSize = 44;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
};

struct DomainControllerInfo {
  std::u16string domain_controller_name;
  std::u16string domain_controller_address;
  uint32_t domain_controller_address_type = 0;  // kDsInetAddress, kDsNetbiosAddress
  Guid domain_guid;
  std::u16string domain_name;
  std::u16string dns_forest_name;
  uint32_t flags = 0;  // DS_* flags
  std::u16string dc_site_name;
  std::u16string client_site_name;

  static constexpr uint32_t kFixedSize = 48;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
};

struct OdjWin7Blob {
  OdjWin7Blob() = default;
  OdjWin7Blob(const OdjWin7Blob&) = default;
  OdjWin7Blob& operator=(const OdjWin7Blob&) = default;
  // The machine account password is wiped when the record goes.
  ~OdjWin7Blob();

  std::u16string lp_domain;
  std::u16string lp_machine_name;
  std::u16string lp_machine_password;
  uint32_t filler = 0;  // written as 0xFFFFFFFF, not used
  OdjPolicyDnsDomainInfo dns_domain_info;
  DomainControllerInfo dc_info;
  uint32_t options = 0;

  static constexpr uint32_t kFixedSize = 112;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
};

struct OpJoinProv3Part {
  uint32_t rid = 0;
  std::u16string lp_sid;

  static constexpr uint32_t kFixedSize = 8;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
};

// A package part: its content is a nested serialisation selected by
// part_type, of which one member below is set; any other type keeps
// nothing.
struct OpPackagePart {
  Guid part_type;
  uint32_t ul_flags = 0;
  uint32_t cb_part = 0;  // as read; the writer computes it
  uint32_t part_referent = 0;
  OdjWin7Blob* win7_blob = nullptr;          // kOdjGuidJoinProvider
  NdrPointer<OpJoinProv3Part> join_prov3;    // kOdjGuidJoinProvider3
  NdrPointer<OpPolicyPart> policy;           // kOdjGuidPolicyProvider
  OpBlob extension;

  static constexpr uint32_t kFixedSize = 36;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
  // Whether the member its type selects is set, and that member's
  // serialised size (0 for another type).
  bool HasPart() const;
  uint64_t PartSize() const;
};

struct OpPackagePartCollection {
  uint32_t c_parts = 0;
  OpPackagePart* p_parts = nullptr;
  uint32_t parts_referent = 0;
  OpBlob extension;

  static constexpr uint32_t kFixedSize = 16;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
};

// The wrapped part collection of a package: a byte blob holding the
// nested serialisation of a pointer to the collection.
struct OpPackagePartCollectionBlob {
  uint32_t cb_blob = 0;  // as read; the writer computes it
  uint32_t referent = 0;
  NdrPointer<OpPackagePartCollection> collection;

  static constexpr uint32_t kFixedSize = 8;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
};

struct OpPackage {
  Guid encryption_type;
  OpBlob encryption_context;
  OpPackagePartCollectionBlob wrapped_part_collection;
  uint32_t cb_decrypted_part_collection = 0;
  OpBlob extension;

  static constexpr uint32_t kFixedSize = 44;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
};

// An ODJ blob: a nested serialisation selected by ul_odj_format.
struct OdjBlob {
  uint32_t ul_odj_format = 0;
  uint32_t cb_blob = 0;  // as read; the writer computes it
  uint32_t referent = 0;
  OdjWin7Blob* win7_blob = nullptr;  // kOdjFormatWin7Blob
  NdrPointer<OpPackage> package;     // kOdjFormatOpPackage

  static constexpr uint32_t kFixedSize = 12;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
  bool HasBlob() const;
  uint64_t BlobSize() const;
};

struct OdjProvisionData {
  uint32_t version = 0;
  uint32_t ulc_blobs = 0;
  OdjBlob* p_blobs = nullptr;
  uint32_t blobs_referent = 0;

  static constexpr uint32_t kFixedSize = 12;
  void Unpack(NdrUnpackContext& context, NdrPhases phases);
  void Pack(NdrPackContext& context, NdrPhases phases) const;
  uint64_t Size(NdrPhases phases) const;
};

// The whole provisioning binary: NdrCustomType<OdjProvisionDataPointer>.
using OdjProvisionDataPointer = NdrPointer<OdjProvisionData>;

// Writes "Flag: 0x%x" and one line per DS_* flag (name, value, whether it
// is set in `flags`, description) where console lines go.
void DomainControllerFlagsToText(uint32_t flags);

// "REG_DWORD (4)"; "REG_UNKNOWN (12)" for a type without a name.
std::string RegistryValueTypeToText(uint32_t type);

}  // namespace kavo
