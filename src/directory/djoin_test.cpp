/*
 * Tests decoding, encoding, policy import and the text dumps of domain-join data against prepared
 * fixtures. JoinOf turns the JSON fields of a fixture into a DJoin, and Snapshot flattens a DJoin
 * into one text, so that whole objects are compared as strings. The "expect" fields of a fixture
 * say what reading its blob gives, the "content" fields what the writer is fed to produce it.
 * Tests of failed loads take a snapshot first and demand the same one afterwards. Damaged inputs
 * come from overwriting bytes of a good blob in place or cutting it short.
 */
#include "directory/djoin.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fixtures/odj/odj_fixtures.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/errors.h"
#include "support/captured_logger_stream.h"
#include "support/scoped_arguments.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using testing::HexBytes;
using testing::OdjFixture;
using testing::OdjFixtures;
using testing::TempDir;

// Binary values stand in the fixtures as hex strings, since JSON text cannot carry arbitrary
// bytes.
std::string Bytes(const json& hex) { return HexBytes(hex.get<std::string>()); }

std::string GuidBytes(const Guid& guid) { return std::string(guid.bytes.begin(), guid.bytes.end()); }

// A null in the fixture gives a default Sid, the state a fresh DJoin keeps when the blob has no
// SID.
Sid SidOf(const json& sid) {
  Sid out;
  if (sid.is_null()) return out;
  out.revision = sid.at("revision").get<uint8_t>();
  const auto authority = sid.at("authority").get<uint64_t>();
  // The authority is stored most significant byte first: 5 becomes 00 00 00 00 00 05, the shift
  // falling from 40 bits at i = 0 to none at i = 5.
  for (int i = 0; i < 6; ++i) out.identifier_authority[i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
  out.sub_authorities = sid.at("subs").get<std::vector<uint32_t>>();
  return out;
}

// data_size comes from its own fixture field and is not computed from the data, so a size that
// disagrees with the bytes shows up in a comparison.
GroupPolicies PoliciesOf(const json& policies) {
  GroupPolicies out;
  for (const json& p : policies) {
    GroupPolicy policy{p.at("name").get<std::string>(), {}};
    for (const json& v : p.at("values"))
      policy.values.push_back({v.at("key_path").get<std::string>(), v.at("value_name").get<std::string>(),
                               v.at("value_type").get<uint32_t>(), v.at("data_size").get<uint32_t>(),
                               Bytes(v.at("data"))});
    out.push_back(std::move(policy));
  }
  return out;
}

// The domain-join object a fixture's fields describe.
DJoin JoinOf(const json& fields) {
  // at() throws on a missing key, so an incomplete fixture fails the test instead of leaving a
  // default value that might match by chance.
  DJoin join;
  join.machine_domain = fields.at("machine_domain");
  join.machine_name = fields.at("machine_name");
  join.machine_password = fields.at("machine_password");
  join.options = fields.at("options");
  join.netbios_domain_name = fields.at("netbios_domain_name");
  join.dns_domain_name = fields.at("dns_domain_name");
  join.dns_forest_name = fields.at("dns_forest_name");
  const std::string guid = Bytes(fields.at("domain_guid"));
  // The bytes go in as they stand on the wire, without swapping; the fixture must give no more
  // than the array of the Guid holds.
  std::copy(guid.begin(), guid.end(), join.domain_guid.bytes.begin());
  join.domain_sid = SidOf(fields.at("domain_sid"));
  join.dc_name = fields.at("dc_name");
  join.dc_address = fields.at("dc_address");
  join.dc_address_type = fields.at("dc_address_type");
  join.dc_flags = fields.at("dc_flags");
  join.dc_site_name = fields.at("dc_site_name");
  join.client_site_name = fields.at("client_site_name");
  join.rid = fields.at("rid");
  join.group_policies = PoliciesOf(fields.at("group_policies"));
  return join;
}

// Every field of a domain-join object as one text, to compare objects.
std::string Snapshot(const DJoin& j) {
  // A field added to DJoin must be added here too, or the tests comparing snapshots will not
  // notice when it is wrong. PrintToString quotes and escapes the texts, so a trailing NUL or pad
  // unit counts as a difference and shows in the failure message.
  std::string text;
  for (const std::string* field :
       {&j.machine_domain, &j.machine_name, &j.machine_password, &j.netbios_domain_name, &j.dns_domain_name,
        &j.dns_forest_name, &j.dc_name, &j.dc_address, &j.dc_site_name, &j.client_site_name})
    text += ::testing::PrintToString(*field) + "|";
  // The separator keeps neighbouring numbers apart: 1 and 12 would otherwise read the same as 11
  // and 2.
  for (uint32_t number : {j.options, j.dc_address_type, j.dc_flags, j.rid}) text += std::to_string(number) + "|";
  text += ::testing::PrintToString(GuidBytes(j.domain_guid)) + "|" + std::to_string(j.domain_sid.revision) + "|" +
          ::testing::PrintToString(j.domain_sid.identifier_authority) + "|" +
          ::testing::PrintToString(j.domain_sid.sub_authorities) + "|";
  for (const GroupPolicy& policy : j.group_policies) {
    text += "policy " + ::testing::PrintToString(policy.name) + ":";
    for (const RegistryValue& v : policy.values)
      text += ::testing::PrintToString(v.key_path) + ::testing::PrintToString(v.value_name) + std::to_string(v.value_type) +
              "/" + std::to_string(v.data_size) + ::testing::PrintToString(v.data) + ";";
  }
  return text;
}

// Goes through the Base64 form without UTF-16, so a comparison of its result covers the serialised
// bytes alone.
std::string BinaryOf(const DJoin& join) { return Base64Decode(djoin::SaveToBase64(join, false)).value(); }

// The same blob enters as binary, as Base64 text and as a UTF-16LE file. Each way fills a fresh
// object, so a field that one of them misses cannot be hidden by an earlier load.
TEST(DJoin, ReaderDecodesEveryGeneratedBlob) {
  TempDir dir;
  for (const json& fixture : OdjFixtures().at("blobs")) {
    SCOPED_TRACE(fixture.at("name").get<std::string>());
    const std::string expected = Snapshot(JoinOf(fixture.at("expect")));
    const std::string blob = Bytes(fixture.at("blob"));
    DJoin from_binary;
    EXPECT_TRUE(from_binary.LoadFromBinary(blob));
    EXPECT_EQ(Snapshot(from_binary), expected);

    DJoin from_text;
    EXPECT_TRUE(from_text.LoadFromBase64(Base64Encode(blob), false));
    EXPECT_EQ(Snapshot(from_text), expected);

    const std::string file = dir / (fixture.at("name").get<std::string>() + ".txt");
    testing::WriteFile(file, Bytes(fixture.at("file")));
    DJoin from_file;
    EXPECT_TRUE(from_file.LoadFromFile(file, true));
    EXPECT_EQ(Snapshot(from_file), expected);
  }
}

TEST(DJoin, WriterBytesEqualTheGenerators) {
  TempDir dir;
  int compared = 0;
  for (const json& fixture : OdjFixtures().at("blobs")) {
    // Some blobs are valid to read but are not laid out as the writer would lay them out; a byte
    // comparison makes sense just for the others.
    if (!fixture.at("writer_form").get<bool>()) continue;
    SCOPED_TRACE(fixture.at("name").get<std::string>());
    const DJoin join = JoinOf(fixture.at("content"));
    EXPECT_EQ(BinaryOf(join), Bytes(fixture.at("blob")));
    // The name is the same in each round, so from the second one on SaveToFile replaces an
    // existing file.
    const std::string file = dir / "join.txt";
    join.SaveToFile(file, true);
    EXPECT_EQ(testing::ReadFile(file), Bytes(fixture.at("file")));
    // The decoded texts carry NUL and pad units; the writer stops at the
    // first NUL, so writing what was read gives the same bytes again.
    DJoin read;
    ASSERT_TRUE(read.LoadFromBinary(Bytes(fixture.at("blob"))));
    EXPECT_EQ(BinaryOf(read), Bytes(fixture.at("blob")));
    ++compared;
  }
  // Without a lower bound the test would pass having compared nothing, for instance if no fixture
  // were marked as writer form.
  EXPECT_GE(compared, 4);
}

// Covers both parities of the character count, because a pad unit is present just when the count
// on the wire is odd. The expected values need the s suffix: a plain literal would be compared up
// to its first NUL.
TEST(DJoin, NamesOfFourAndThreeCharacters) {
  DJoin even, odd;
  ASSERT_TRUE(even.LoadFromBinary(Bytes(OdjFixture("blobs", "names_even").at("blob"))));
  ASSERT_TRUE(odd.LoadFromBinary(Bytes(OdjFixture("blobs", "names_odd").at("blob"))));
  EXPECT_EQ(even.machine_name, "PC01\0\0"s);  // wire count 5: the NUL and the pad unit
  EXPECT_EQ(odd.machine_name, "PC1\0"s);      // wire count 4: the NUL alone
  // This name is counted without a terminating NUL, unlike the machine name: CORP has four units
  // and needs no pad, while COR has three and gains one pad unit.
  EXPECT_EQ(even.netbios_domain_name, "CORP");
  EXPECT_EQ(odd.netbios_domain_name, "COR\0"s);
  EXPECT_EQ(TrimBlanksAndControls(even.machine_name), "PC01");
  EXPECT_EQ(TrimBlanksAndControls(odd.machine_name), "PC1");
}

TEST(DJoin, SaveToFileThenLoadGivesTheSameFieldsInAPrivateFile) {
  DJoin original;
  ASSERT_TRUE(original.LoadFromBinary(Bytes(OdjFixture("blobs", "with_policies").at("blob"))));
  TempDir dir;
  const std::string file = dir / "pc01.txt";
  testing::WriteFile(file, "an older, readable file");
  // Starting from a file others can read shows that the mode comes from SaveToFile and is not
  // inherited from the file it replaces.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  for (bool unicode : {true, false}) {
    original.SaveToFile(file, unicode);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The temporary file lies in the same folder until it is renamed, so a leftover would appear
    // here as a second name.
    EXPECT_EQ(testing::FolderContent(dir.path()), std::set<std::string>{"pc01.txt"});
    DJoin loaded;
    EXPECT_TRUE(loaded.LoadFromFile(file, unicode));
    EXPECT_EQ(Snapshot(loaded), Snapshot(original));
  }
  // Saving reports failure by an exception, whereas loading returns false; here the folder for the
  // temporary file does not exist.
  EXPECT_THROW(original.SaveToFile(dir / "no/such/folder/pc01.txt", true), EFCreateError);
}

TEST(DJoin, FailedLoadsGiveFalseAndLeaveTheObjectAsItWas) {
  TempDir dir;
  // The literal is split because a hex escape takes in each hex digit that follows: joined, \xFE
  // and A would be read as one escape. The content is a valid mark and a single character, too
  // little for a Base64 group of four.
  testing::WriteFile(dir / "short.txt", "\xFF\xFE" "A\0"s);
  testing::WriteFile(dir / "empty.txt", "");
  testing::WriteFile(dir / "ascii.txt", Bytes(OdjFixture("blobs", "both").at("file")).substr(2));  // no mark
  // A folder has a name that can be found but no content to read, a different failure from a
  // missing file.
  std::filesystem::create_directory(dir / "folder.txt");
  const std::string base64 = Base64Encode(Bytes(OdjFixture("blobs", "both").at("blob")));

  // The empty object reveals fields filled before a load failed, the loaded one reveals fields
  // that were cleared.
  std::vector<DJoin> starts(2);  // an empty object and a loaded one
  ASSERT_TRUE(starts[1].LoadFromBinary(Bytes(OdjFixture("blobs", "names_odd").at("blob"))));
  for (DJoin& join : starts) {
    const std::string before = Snapshot(join);
    EXPECT_FALSE(join.LoadFromFile(dir / "short.txt", true));
    EXPECT_FALSE(join.LoadFromFile(dir / "empty.txt", true));
    EXPECT_FALSE(join.LoadFromFile(dir / "missing.txt", true));
    EXPECT_FALSE(join.LoadFromFile(dir / "folder.txt", true));
    EXPECT_FALSE(join.LoadFromFile(dir / "ascii.txt", true));
    // A line break after 76 characters is how MIME wraps Base64; the strict decoder refuses it.
    EXPECT_FALSE(join.LoadFromBase64(base64.substr(0, 76) + "\n" + base64.substr(76), false));
    // Cutting four characters leaves well-formed Base64, so this gets past the text check, and the
    // binary decoder must notice that the last one to three bytes are gone.
    EXPECT_FALSE(join.LoadFromBase64(base64.substr(0, base64.size() - 4), false));
    EXPECT_FALSE(join.LoadFromBase64("", false));
    EXPECT_FALSE(join.LoadFromBase64("not base64!", false));
    EXPECT_FALSE(join.LoadFromBase64(Base64Encode("no provisioning data"), false));
    // One comparison after all the failed loads is enough, since a change made by an earlier one
    // would still be there.
    EXPECT_EQ(Snapshot(join), before);
  }
}

TEST(DJoin, PackageOnlyBlobFillsTheRidAndPoliciesAlone) {
  DJoin join;
  // Set beforehand to show that a blob without ODJ_WIN7BLOB data leaves the machine fields alone
  // instead of resetting them.
  join.machine_name = "kept";
  ASSERT_TRUE(join.LoadFromBinary(Bytes(OdjFixture("blobs", "package_only").at("blob"))));
  EXPECT_EQ(join.rid, 11050u);
  ASSERT_EQ(join.group_policies.size(), 1u);
  EXPECT_EQ(join.machine_name, "kept");
  EXPECT_TRUE(join.machine_domain.empty());
  EXPECT_TRUE(join.dc_name.empty());
}

// Offset of `hex` in `blob` (the first match at or after `from`).
size_t Find(const std::string& blob, const std::string& hex, size_t from = 0) {
  // A pattern that is not found fails the test but does not end it; using the returned npos in
  // Patched then makes replace throw std::out_of_range.
  const size_t at = blob.find(HexBytes(hex), from);
  EXPECT_NE(at, std::string::npos) << hex;
  return at;
}

// Overwrites as many bytes as `hex` describes, so the length and the other offsets stay valid and
// calls can be nested. The blob is taken by value, which leaves the caller's good copy unchanged.
std::string Patched(std::string blob, size_t at, const std::string& hex) {
  const std::string bytes = HexBytes(hex);
  blob.replace(at, bytes.size(), bytes);
  return blob;
}

// Each row breaks one rule of the format in a blob that is otherwise good, so a row that loads
// points to the check that is missing.
TEST(DJoin, HostileInputsGiveFalseAndChangeNothing) {
  const std::string win7 = Bytes(OdjFixture("blobs", "win7_only").at("blob"));
  const std::string both = Bytes(OdjFixture("blobs", "both").at("blob"));
  const std::string package = Bytes(OdjFixture("blobs", "package_only").at("blob"));
  // The first SID (4 sub-authorities), the machine name "PC01", the 40-byte
  // certificate provider part (its cbPart, then its count before the content).
  const size_t sid = Find(both, "04000000" "0104000000000005");
  // The twelve bytes before the characters are the maximum count, the offset and the actual count,
  // which is why rows patch at name, name + 4 and name + 8.
  const size_t name = Find(both, "05000000" "00000000" "05000000" "5000430030003100");
  // Finds the start of the part's 16-byte type GUID; another 4-byte field follows it, which puts
  // cbPart at offset 20.
  const size_t cert = Find(package, "e971099c2f837348");
  const size_t cert_count = Find(package, "28000000" "c0c1c2c3");
  struct Row {
    const char* what;
    std::string input;
  };
  // Where two counts describe the same data, some rows change both alike, so that a comparison of
  // the two cannot catch the fault and the size itself has to be refused. Others change one of
  // them, such as 0x29 (41) against a count of 40. In the SID, byte 5 is the sub-authority count:
  // four bytes of conformance count and the revision come before it.
  std::vector<Row> rows = {
      {"wrong version", Patched(both, 0, "02")},
      {"big-endian data", Patched(both, 1, "00")},
      {"body longer than the input", Patched(both, 8, "ffffff7f")},
      {"huge blob count", Patched(Patched(win7, 24, "ffffff7f"), 32, "ffffff7f")},
      {"conformance count below the count field", Patched(win7, 24, "02000000")},
      {"blob size differs from its count", Patched(win7, 40, "00010000")},
      {"SID count 16", Patched(both, sid, "10000000")},
      {"SID count 255", Patched(both, sid, "ff000000")},
      {"SID count byte above its conformance count", Patched(both, sid + 5, "05")},
      {"string count 0x7FFFFFFF", Patched(both, name, "ffffff7f" "00000000" "ffffff7f")},
      {"string count above its maximum", Patched(both, name + 8, "06000000")},
      {"string with an offset", Patched(both, name + 4, "01000000")},
      {"unknown part declaring 4 GiB", Patched(Patched(package, cert + 20, "ffffffff"), cert_count, "ffffffff")},
      {"unknown part size differs from its count", Patched(package, cert + 20, "29000000")},
  };
  // Adds each proper prefix, from the empty input to one byte short of the whole, for both kinds
  // of blob, so the data ends once at each possible position.
  for (const std::string& blob : {win7, package})
    for (size_t length = 0; length < blob.size(); ++length) rows.push_back({"truncated", blob.substr(0, length)});

  DJoin loaded;
  ASSERT_TRUE(loaded.LoadFromBinary(Bytes(OdjFixture("blobs", "names_odd").at("blob"))));
  const std::string before = Snapshot(loaded);
  for (const Row& row : rows) {
    // A fresh copy per row keeps a change made by one row from spoiling the comparisons after it.
    DJoin join = loaded;
    // The size is printed because the truncated rows share one label and can be told apart just by
    // their length.
    EXPECT_FALSE(join.LoadFromBinary(row.input)) << row.what << " " << row.input.size();
    EXPECT_EQ(Snapshot(join), before) << row.what;
  }
}

TEST(DJoin, AbsentDataIsSkipped) {
  // The win7-only fixture has no SID pointer at all.
  DJoin join;
  // A revision of 1 tells skipping apart from overwriting with an empty SID, which would set it to
  // 0.
  join.domain_sid.revision = 1;
  ASSERT_TRUE(join.LoadFromBinary(Bytes(OdjFixture("blobs", "win7_only").at("blob"))));
  EXPECT_EQ(join.domain_sid.revision, 1);
  EXPECT_TRUE(join.domain_sid.sub_authorities.empty());

  // A package without part collection, a part without content, a null
  // array of blobs with a count.
  MemoryContext memory;
  OdjProvisionData data;
  data.ulc_blobs = 3;
  // The blocks are zeroed, so each pointer not set below stays null. The third blob announces the
  // ODJ_WIN7BLOB format but has no content.
  data.p_blobs = memory.AllocZero<OdjBlob>(3);
  data.p_blobs[0].ul_odj_format = kOdjFormatOpPackage;
  data.p_blobs[0].package.value = memory.AllocZero<OpPackage>();
  data.p_blobs[1].ul_odj_format = kOdjFormatOpPackage;
  OpPackage* package = memory.AllocZero<OpPackage>();
  package->wrapped_part_collection.collection.value = memory.AllocZero<OpPackagePartCollection>();
  package->wrapped_part_collection.collection.value->c_parts = 2;
  package->wrapped_part_collection.collection.value->p_parts = memory.AllocZero<OpPackagePart>(2);
  package->wrapped_part_collection.collection.value->p_parts[0].part_type = kOdjGuidJoinProvider3;
  package->wrapped_part_collection.collection.value->p_parts[1].part_type = kOdjGuidPolicyProvider;
  data.p_blobs[1].package.value = package;
  data.p_blobs[2].ul_odj_format = kOdjFormatWin7Blob;
  NdrPackContext pack;
  // Serialising the tree and loading the result makes the decoder meet the null pointers on the
  // wire, too; the calls further down hand structures straight to FillFromProvisionData.
  NdrCustomType<OdjProvisionDataPointer>::Pack(pack, OdjProvisionDataPointer{&data}, kNdrPhaseAll);
  DJoin target;
  // Any value but the default 0 would do: it proves that a join provider 3 part without content
  // does not write a zero Rid.
  target.rid = 7;
  EXPECT_TRUE(target.LoadFromBinary(pack.Data()));
  EXPECT_EQ(target.rid, 7u);
  EXPECT_TRUE(djoin::FillFromProvisionData(target, nullptr));
  // The count promises five blobs while the array pointer is null, so a loop trusting the count
  // alone would read through null.
  OdjProvisionData no_array;
  no_array.ulc_blobs = 5;
  EXPECT_TRUE(djoin::FillFromProvisionData(target, &no_array));
  EXPECT_EQ(target.rid, 7u);
}

TEST(DJoin, TwoPoliciesAreWrittenAsTwoListsOfTheLocalMachine) {
  const DJoin join = JoinOf(OdjFixture("blobs", "with_policies").at("content"));
  // The structures lie in blocks of this context, so it must live as long as `data` is read.
  MemoryContext memory;
  OdjProvisionData data;
  djoin::BuildProvisionData(join, memory, data);
  // Blob 0 is the ODJ_WIN7BLOB, blob 1 the package. Its parts have a fixed order: join provider,
  // join provider 3, then the policies.
  const OpPackagePartCollection& collection = *data.p_blobs[1].package.value->wrapped_part_collection.collection.value;
  ASSERT_EQ(collection.c_parts, 3u);
  // The machine's SID is the domain SID with the Rid appended: S-1-5-21-1-2-3 and 1105.
  EXPECT_EQ(collection.p_parts[1].join_prov3.value->lp_sid, u"S-1-5-21-1-2-3-1105");
  const OpPolicyPart& part = *collection.p_parts[2].policy.value;
  ASSERT_EQ(part.c_element_lists, 2u);
  EXPECT_EQ(part.p_element_lists[0].p_source, u"Default Domain Policy");
  EXPECT_EQ(part.p_element_lists[1].p_source, u"Kiosk");
  // 0x80000002 is HKEY_LOCAL_MACHINE.
  for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(part.p_element_lists[i].ul_root_key_id, 0x80000002u);
  EXPECT_EQ(part.p_element_lists[0].c_elements, 3u);
  // A policy without values still gets its own list, so its name survives writing and reading.
  EXPECT_EQ(part.p_element_lists[1].c_elements, 0u);

  DJoin no_policies = join;
  no_policies.group_policies.clear();
  MemoryContext memory2;
  OdjProvisionData data2;
  djoin::BuildProvisionData(no_policies, memory2, data2);
  // With no policies the third part is left out altogether, not written empty.
  EXPECT_EQ(data2.p_blobs[1].package.value->wrapped_part_collection.collection.value->c_parts, 2u);
}

TEST(DJoin, ValueDataNeverReadsPastWhatTheValueHolds) {
  DJoin join;
  // The declared size is 6 but just two bytes are held. The writer has to keep the declared size
  // and fill the remaining four with zeros, not copy whatever lies behind the string.
  join.group_policies = {{"P", {{"K", "V", 3, 6, "ab"}}}};
  DJoin read;
  ASSERT_TRUE(read.LoadFromBinary(BinaryOf(join)));
  ASSERT_EQ(read.group_policies.size(), 1u);
  EXPECT_EQ(read.group_policies[0].values[0].data, "ab\0\0\0\0"s);
}

TEST(RegistryPol, GeneratedFiles) {
  for (const json& fixture : OdjFixtures().at("pol")) {
    const std::string name = fixture.at("name");
    SCOPED_TRACE(name);
    DJoin join;
    // The policy already present makes success give index 1, not 0, and shows on failure that
    // nothing was added or removed.
    join.group_policies = {{"existing", {}}};
    testing::CapturedLoggerStream console;
    const int index = djoin::ParseRegistryPol(join, "GPO", Bytes(fixture.at("content")));
    // A null in place of the values marks a file that must be refused.
    if (fixture.at("values").is_null()) {
      EXPECT_EQ(index, -1);
      EXPECT_EQ(join.group_policies.size(), 1u);
      // A file with a bad header is refused before any entry is parsed, so no "Expected" line is
      // demanded for it.
      if (name != "bad_header") {
        EXPECT_NE(console.Text().find("Expected "), std::string::npos);
      }
      continue;
    }
    EXPECT_EQ(index, 1);
    ASSERT_EQ(join.group_policies.size(), 2u);
    json policy = {{"name", "GPO"}, {"values", fixture.at("values")}};
    DJoin want;
    want.group_policies = PoliciesOf(json::array({json{{"name", "existing"}, {"values", json::array()}}, policy}));
    EXPECT_EQ(Snapshot(join), Snapshot(want));
    EXPECT_EQ(console.Text(), "");
  }
}

TEST(RegistryPol, ErrorsNameThePosition) {
  struct Row {
    std::string content;
    std::string line;
  };
  // The s suffix keeps the three NULs of the little-endian version number, giving the full 8
  // bytes.
  const std::string header = "PReg\1\0\0\0"s;
  const std::string entry = Bytes(OdjFixture("pol", "zero_size").at("content")).substr(8);
  // Positions count bytes from 1: the first byte after the 8-byte header is 9. For a bad closing
  // bracket the position is that of the bracket, the last two bytes of the entry. When an entry
  // ends before its first ";", it is that of the opening bracket, again 9.
  const Row rows[] = {
      {header + "x", "Expected opening [ at 9\n"},
      {header + entry + "x", "Expected opening [ at " + std::to_string(9 + entry.size()) + "\n"},
      {header + entry.substr(0, entry.size() - 2) + "x\0"s, "Expected closing ] at " + std::to_string(9 + entry.size() - 2) + "\n"},
      {header + "[\0K\0"s, "Expected closing ] at 9\n"},  // a key without ";"
  };
  for (const Row& r : rows) {
    DJoin join;
    testing::CapturedLoggerStream console;
    EXPECT_EQ(djoin::ParseRegistryPol(join, "GPO", r.content), -1);
    EXPECT_EQ(console.Text(), r.line);
    EXPECT_TRUE(join.group_policies.empty());
  }
  DJoin join;
  EXPECT_EQ(djoin::ParseRegistryPol(join, "GPO", "PReg\1\0\0"s), -1);  // 7 bytes
  // A header with no entries is a valid policy without values. Index 0 also shows that the refused
  // 7-byte input before it added nothing to the same object.
  EXPECT_EQ(djoin::ParseRegistryPol(join, "GPO", header), 0);
  EXPECT_TRUE(join.group_policies[0].values.empty());
}

TEST(DJoin, ImportGroupPolicyFile) {
  TempDir dir;
  testing::WriteFile(dir / "gpo/Machine/Registry.pol", Bytes(OdjFixture("pol", "sample").at("content")));
  DJoin join;
  {
    testing::CapturedLoggerStream console;
    EXPECT_EQ(join.ImportGroupPolicyFile("Sample", dir / "gpo"), 0);
    // Without --verbose a successful import prints nothing.
    EXPECT_EQ(console.Text(), "");
  }
  EXPECT_EQ(join.group_policies[0].values.size(), 5u);
  {
    // With --verbose a line announcing the import comes before the one giving the reason for
    // skipping it.
    testing::ScopedArguments arguments({"--verbose"});
    testing::CapturedLoggerStream console;
    EXPECT_EQ(join.ImportGroupPolicyFile("Missing", dir / "none"), -1);
    EXPECT_EQ(console.Text(), "\tAdd GPO \"Missing\" from GPT \"" + dir / "none" + "\"\n" +
                                  "Cannot access registry file \"" + dir / "none/Machine/Registry.pol" +
                                  "\", GPO skipped\n");
  }
  EXPECT_EQ(join.group_policies.size(), 1u);
}

// Mixes clean texts with ones ending in NUL or set in blanks, so that the raw and the trimmed dump
// must differ.
DJoin DumpedJoin() {
  DJoin join;
  join.machine_domain = "corp.test\0"s;
  join.machine_name = "PC1\0"s;
  join.machine_password = "pw";
  join.rid = 1105;
  join.client_site_name = " Site ";
  join.netbios_domain_name = "CORP";
  join.dns_domain_name = "corp.test";
  join.dns_forest_name = "corp.test";
  // The first three groups are stored little-endian: E0 04 25 3F prints as 3f2504e0, 89 4F as 4f89
  // and D3 11 as 11d3. The remaining eight bytes print in their stored order.
  join.domain_guid.bytes = {0xE0, 0x04, 0x25, 0x3F, 0x89, 0x4F, 0xD3, 0x11, 0x9A, 0x0C, 0x03, 0x05, 0xE8, 0x2C, 0x33, 0x01};
  join.domain_sid.revision = 1;
  join.domain_sid.identifier_authority[5] = 5;
  join.domain_sid.sub_authorities = {21, 1};
  join.dc_name = "\\\\dc1";
  join.dc_address = "\\\\10.1.0.10";
  join.dc_address_type = 1;
  join.dc_flags = 0xE00013FD;
  join.dc_site_name = "Site";
  // The numbers are little-endian. In the Qword just byte 4 is set, which makes 2^32 = 4294967296,
  // a value lost if the dump read 32 bits only.
  join.group_policies = {{"GPO\0"s,
                          {{"Key", "Dword", 4, 4, "\x2A\0\0\0"s},
                           {"Key", "Qword", 11, 8, "\0\0\0\0\1\0\0\0"s},
                           {"Key", "Text", 1, 2, "a\0"s}}}};
  return join;
}

TEST(DJoin, Dumps) {
  const DJoin join = DumpedJoin();
  // The single s suffix covers the whole joined literal, so the NULs after the domain and the name
  // are compared as well. Lines end in CR LF, but the blank line between sections is a bare LF.
  const std::string head =
      "Machine Information:\r\n - Domain: corp.test\0\r\n - Name: PC1\0\r\n - Password: pw\r\n - Rid: 1105\r\n"
      " - Site Name:  Site \r\n\nDomain Policy Information:\r\n - Netbios Domain Name: CORP\r\n"
      " - DNS Domain Name: corp.test\r\n - DNS Forest Name: corp.test\r\n"
      " - Domain GUID: 3f2504e0-4f89-11d3-9a0c-0305e82c3301\r\n - Domain SID: S-1-5-21-1\r\n"
      "\nDomain Controller Information:\r\n - Name: \\\\dc1\r\n - Address: \\\\10.1.0.10\r\n"
      " - Address Type: 1 (1)\r\n - Flags: 0xe00013fd\r\n - Site Name: Site\r\n"s;
  EXPECT_EQ(join.DumpText(false), head + "\n\nEmbedded Group Policies:\n - GPO\0\r\n"s);
  // The colon after the policy name appears just in the verbose form. For the REG_SZ value the
  // type and size are shown but not the content, hence the two blanks.
  EXPECT_EQ(join.DumpText(true), head + "\n\nEmbedded Group Policies:\n - GPO\0:\r\n"
                                        "    - Key : Dword 42 (REG_DWORD (4) on 4 bytes)\r\n"
                                        "    - Key : Qword 4294967296 (REG_QWORD (11) on 8 bytes)\r\n"
                                        "    - Key : Text  (REG_SZ (1) on 2 bytes)\r\n"s);
  const std::string safe = join.DumpSafeText(false);
  EXPECT_EQ(safe.find("Password"), std::string::npos);
  // Rid following directly on Name shows that the whole password line is gone, label included, and
  // the site name has lost its blanks.
  EXPECT_NE(safe.find(" - Domain: corp.test\r\n - Name: PC1\r\n - Rid: 1105\r\n - Site Name: Site\r\n"),
            std::string::npos);
  EXPECT_NE(safe.find(" - Address Type: DS_INET_ADDRESS (1)\r\n"), std::string::npos);
  EXPECT_NE(safe.find(" - GPO\r\n"), std::string::npos);
  DJoin netbios = join;
  netbios.dc_address_type = 2;
  EXPECT_NE(netbios.DumpSafeText(false).find(" - Address Type: DS_NETBIOS_ADDRESS (2)\r\n"), std::string::npos);
  // A type with no known name falls back to the number, which then appears twice.
  netbios.dc_address_type = 9;
  EXPECT_NE(netbios.DumpSafeText(false).find(" - Address Type: 9 (9)\r\n"), std::string::npos);
  // An object without policies gets no policy section, not even in the verbose form.
  EXPECT_EQ(DJoin().DumpText(true).find("Embedded"), std::string::npos);

  testing::CapturedLoggerStream console;
  join.PrintDump();
  const std::string printed = console.Text();
  // On the console the CRs are dropped and each NUL shows as a question mark; the colon after the
  // policy name confirms the verbose form.
  EXPECT_EQ(printed.find('\r'), std::string::npos);
  EXPECT_NE(printed.find("Machine Information:\n - Domain: corp.test?\n"), std::string::npos);
  EXPECT_NE(printed.find("\n\nEmbedded Group Policies:\n - GPO?:\n"), std::string::npos);
}

}  // namespace
}  // namespace kavo
