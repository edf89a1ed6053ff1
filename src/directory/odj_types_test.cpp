/*
 * Checks how the ODJ join records pack into and unpack from their NDR wire form. One test packs a
 * blob built from a DJoin and compares the lengths with Size; others feed hand-written hex or a
 * fixture to Unpack and look at values, offsets or the exact error text. In that hex a record's
 * fixed part with its pointer referents comes first, then the bodies those pointers stand for,
 * with integers in little-endian order.
 */
#include "directory/odj_types.h"

#include <gtest/gtest.h>

#include "directory/djoin.h"
#include "fixtures/odj/odj_fixtures.h"
#include "platform/errors.h"
#include "platform/unicode.h"
#include "support/captured_logger_stream.h"

namespace kavo {
namespace {

using namespace std::string_literals;
using testing::HexBytes;
using testing::ThrownMessage;

// Packing with each set of phases writes exactly what Size says.
template <typename T>
void ExpectPackMatchesSize(const T& record, const char* what) {
  // A fresh context for each set of phases starts at offset 0, so the length counts this record
  // alone.
  for (NdrPhases phases : {kNdrPhaseScalars, kNdrPhaseDeferred, kNdrPhaseAll}) {
    NdrPackContext pack;
    record.Pack(pack, phases);
    EXPECT_EQ(pack.Size(), record.Size(phases)) << what << " phases " << phases;
  }
  NdrPackContext pack;
  record.Pack(pack, kNdrPhaseScalars);
  EXPECT_EQ(pack.Size(), T::kFixedSize) << what;
}

// The policies are picked for the branches they reach: one has a value with data and a value
// without, the other has no values at all.
DJoin JoinWithPolicies() {
  DJoin join;
  join.machine_domain = "corp.test";
  join.machine_name = "PC1";  // odd and even texts both occur below
  join.machine_password = "secret";
  join.netbios_domain_name = "CORP";
  join.dns_domain_name = "corp.test";
  join.domain_sid.revision = 1;
  // The authority is a six-byte big-endian number, so 5 goes in its last byte; with the four
  // sub-authorities the SID reads S-1-5-21-1-2-3.
  join.domain_sid.identifier_authority[5] = 5;
  join.domain_sid.sub_authorities = {21, 1, 2, 3};
  join.group_policies = {
      {"Policy", {{"Key", "Name", 4, 4, "\1\0\0\0"s}, {"Key", "Empty", 3, 0, ""}}},
      {"No values", {}},
  };
  return join;
}

// Walks from the outermost record down to a single registry element, so a wrong Size also shows at
// the inner record that causes it. The fixed indexes rely on the order in which BuildProvisionData
// lays out blobs and parts.
TEST(OdjTypes, PackWritesExactlySizeBytesForEveryRecord) {
  const DJoin join = JoinWithPolicies();
  MemoryContext memory;
  OdjProvisionData data;
  djoin::BuildProvisionData(join, memory, data);
  ExpectPackMatchesSize(data, "provision data");
  ExpectPackMatchesSize(OdjProvisionDataPointer{&data}, "pointer");
  ExpectPackMatchesSize(data.p_blobs[0], "win7 ODJ blob");
  ExpectPackMatchesSize(data.p_blobs[1], "package ODJ blob");
  const OdjWin7Blob& win7 = *data.p_blobs[0].win7_blob;
  ExpectPackMatchesSize(win7, "win7 blob");
  ExpectPackMatchesSize(win7.dns_domain_info, "DNS domain info");
  ExpectPackMatchesSize(win7.dns_domain_info.name, "even counted string");
  ExpectPackMatchesSize(win7.dns_domain_info.dns_domain_name, "odd counted string");
  ExpectPackMatchesSize(win7.dc_info, "domain controller info");
  const OpPackage& package = *data.p_blobs[1].package.value;
  ExpectPackMatchesSize(package, "package");
  ExpectPackMatchesSize(package.encryption_context, "empty OP_BLOB");
  ExpectPackMatchesSize(package.wrapped_part_collection, "wrapped collection");
  const OpPackagePartCollection& collection = *package.wrapped_part_collection.collection.value;
  ExpectPackMatchesSize(collection, "part collection");
  ASSERT_EQ(collection.c_parts, 3u);
  for (uint32_t i = 0; i < collection.c_parts; ++i) ExpectPackMatchesSize(collection.p_parts[i], "part");
  ExpectPackMatchesSize(*collection.p_parts[1].join_prov3.value, "join provider 3 part");
  const OpPolicyPart& policy = *collection.p_parts[2].policy.value;
  ExpectPackMatchesSize(policy, "policy part");
  ExpectPackMatchesSize(policy.p_element_lists[0], "element list");
  ExpectPackMatchesSize(policy.p_element_lists[1], "element list without elements");
  EXPECT_EQ(policy.p_element_lists[1].p_elements, nullptr);
  ExpectPackMatchesSize(policy.p_element_lists[0].p_elements[0], "element");
  ExpectPackMatchesSize(policy.p_element_lists[0].p_elements[1], "element without data");

  // Five bytes are no multiple of four, so padding counted by just one of Pack and Size shows up
  // as a difference.
  uint8_t bytes[5] = {1, 2, 3, 4, 5};
  ExpectPackMatchesSize(OpBlob{5, bytes, 0}, "OP_BLOB");
  OpPackagePart unknown;
  unknown.part_type = kOdjGuidCertProvider;
  ExpectPackMatchesSize(unknown, "part of another type");
  OdjBlob other_format;
  other_format.ul_odj_format = 7;
  ExpectPackMatchesSize(other_format, "blob of another format");
  OpPolicyPart extended;
  extended.extension = OpBlob{5, bytes, 0};
  ExpectPackMatchesSize(extended, "policy part with an extension");
}

TEST(OdjTypes, OpBlobSizeMustMatchItsCount) {
  MemoryContext memory;
  // Count 5, referent 0x00020000, conformance count 4, then four bytes: the message names the 5
  // and the 4.
  const std::string mismatch = HexBytes("05000000" "00000200" "04000000" "01020304");
  NdrUnpackContext context(mismatch, memory);
  OpBlob blob;
  EXPECT_EQ(ThrownMessage([&] { blob.Unpack(context, kNdrPhaseAll); }), "Expected blob size and actual size differs: 5 - 4");

  // With a null referent no body follows and there is no second length to compare: the count of 5
  // stays as read, and reading stops after the 8 bytes of the fixed part.
  const std::string null_blob = HexBytes("05000000" "00000000");
  NdrUnpackContext null_context(null_blob, memory);
  OpBlob absent;
  absent.Unpack(null_context, kNdrPhaseAll);
  EXPECT_EQ(absent.cb_blob, 5u);
  EXPECT_EQ(absent.p_blob, nullptr);
  EXPECT_EQ(null_context.Offset(), 8u);

  // The fixed part of 20 bytes holds two zero string referents, type 4, size 3 and a zero data
  // referent. The bodies follow all the same: two empty strings of 16 bytes, then a data count of
  // 2 with two bytes. That 2 against the size of 3 gives the error.
  const std::string element = HexBytes("00000000" "00000000" "04000000" "03000000" "00000000") +
                              HexBytes("010000000000000001000000" "00000000") +
                              HexBytes("010000000000000001000000" "00000000") + HexBytes("02000000" "0102");
  NdrUnpackContext element_context(element, memory);
  OpPolicyElement gpo;
  EXPECT_EQ(ThrownMessage([&] { gpo.Unpack(element_context, kNdrPhaseAll); }),
            "Expected GPO data size and actual size differs: 3 - 2");
}

TEST(OdjTypes, EmptyStringIsWrittenWithReferentZeroAndABody) {
  DomainControllerInfo dc;
  dc.domain_controller_name = Utf8ToUtf16("DC");
  NdrPackContext pack;
  dc.Pack(pack, kNdrPhaseAll);
  const std::string& wire = pack.Data();
  // Fixed part: the name is the first non-null pointer, the site names have none.
  EXPECT_EQ(wire.substr(0, 4), HexBytes("00000200"));
  EXPECT_EQ(wire.substr(40, 8), HexBytes("00000000" "00000000"));
  // Deferred part: "DC" (20 bytes), then five empty bodies of 16 bytes.
  const std::string empty_body = HexBytes("01000000" "00000000" "01000000" "0000" "0000");
  // "DC" takes three 4-byte counts and 8 bytes of text; an empty body takes three counts, one null
  // character and 2 bytes of padding. The sum is 48 + 20 + 80 = 148.
  EXPECT_EQ(wire.size(), 48u + 20 + 5 * 16);
  EXPECT_EQ(wire.substr(48 + 20 + 3 * 16, 16), empty_body);

  MemoryContext memory;
  NdrUnpackContext context(wire, memory);
  DomainControllerInfo read;
  read.Unpack(context, kNdrPhaseAll);
  // Texts come back with their terminators: an empty string as two null characters, although its
  // count on the wire is 1.
  EXPECT_EQ(read.dc_site_name, std::u16string(2, u'\0'));
  EXPECT_EQ(read.domain_controller_name, u"DC\0\0"s);
}

TEST(OdjTypes, ConformanceCountBelowItsCountFieldIsRefused) {
  // The fixed part takes 16 bytes and the empty source string 16 more, so the array's own count
  // stands at offset 32, the 0x20 of the message. The 40 zero bytes are two elements of 20 bytes.
  const std::string list = HexBytes("00000000" "02000080" "03000000" "00000200") +  // cElements 3
                           HexBytes("010000000000000001000000" "00000000") +        // pSource ""
                           HexBytes("02000000") + std::string(40, '\0');            // 2 elements
  MemoryContext memory;
  NdrUnpackContext context(list, memory);
  OpPolicyElementList read;
  EXPECT_EQ(ThrownMessage([&] { read.Unpack(context, kNdrPhaseAll); }), "NDR array at 0x20 holds 2 elements for a count of 3");
}

// The package-only fixture: a join provider 3 part padded by 4 bytes, a
// certificate provider part of 40 bytes, then the policy part.
TEST(OdjTypes, UnknownPartsAndNestedPaddingAreSkippedByTheirDeclaredSize) {
  const std::string blob = HexBytes(testing::OdjFixture("blobs", "package_only").at("blob").get<std::string>());
  MemoryContext memory;
  NdrUnpackContext context(blob, memory);
  OdjProvisionDataPointer data;
  NdrCustomType<OdjProvisionDataPointer>::Unpack(context, data, kNdrPhaseAll);
  ASSERT_NE(data.value, nullptr);
  ASSERT_EQ(data.value->ulc_blobs, 1u);
  const OpPackagePartCollection* collection =
      data.value->p_blobs[0].package.value->wrapped_part_collection.collection.value;
  ASSERT_NE(collection, nullptr);
  ASSERT_EQ(collection->c_parts, 3u);
  const OpPackagePart* parts = collection->p_parts;
  EXPECT_EQ(parts[0].cb_part % 8, 0u);
  EXPECT_EQ(parts[0].join_prov3.value->rid, 11050u);
  EXPECT_EQ(parts[0].join_prov3.value->lp_sid, u"S-1-5-21-1-2-3-11050\0\0"s);
  EXPECT_EQ(parts[1].part_type, kOdjGuidCertProvider);
  EXPECT_EQ(parts[1].cb_part, 40u);
  // The unknown part keeps its type and size but gets no body; the policy part after it is found
  // when the reader advances by the declared 40 bytes.
  EXPECT_FALSE(parts[1].HasPart());
  ASSERT_NE(parts[2].policy.value, nullptr);
  EXPECT_EQ(parts[2].policy.value->c_element_lists, 1u);
}

TEST(OdjTypes, NameTables) {
  EXPECT_EQ(RegistryValueTypeToText(4), "REG_DWORD (4)");
  EXPECT_EQ(RegistryValueTypeToText(11), "REG_QWORD (11)");
  EXPECT_EQ(RegistryValueTypeToText(12), "REG_UNKNOWN (12)");
  EXPECT_EQ(RegistryValueTypeToText(0xFFFFFFFF), "REG_UNKNOWN (4294967295)");

  testing::CapturedLoggerStream console;
  // The value has bit 0x00000001 set and bit 0x00000400 clear, so one of the two lines checked
  // below must say True and the other False.
  DomainControllerFlagsToText(0xE00013FD);
  const std::string text = console.Text();
  EXPECT_EQ(text.substr(0, text.find('\n')), "Flag: 0xe00013fd");
  EXPECT_NE(text.find("\nDS_PDC_FLAG                       0x00000001 : True  # DC is PDC of Domain\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nDS_NDNC_FLAG                      0x00000400 : False # DomainName is non-domain NC "
                      "serviced by the LDAP server\n"),
            std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
}

}  // namespace
}  // namespace kavo
