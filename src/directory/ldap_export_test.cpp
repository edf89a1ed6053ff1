/*
 * Turns small hand-made entry lists into JSON and LDIF and compares the result with fixed texts,
 * so spacing and member order count as much as the values. Fixture and Pages build the input in
 * memory, and the expected texts are put together from shared constants that must follow any
 * change to Fixture. The tests of piecewise output feed pages or single entries to a writer or an
 * export object, close it once with Finish or TakeDocument, and require the same text as a
 * conversion in one call.
 */
#include "directory/ldap_export.h"

#include <gtest/gtest.h>

#include "directory/ad_values.h"

namespace kavo {
namespace {

using O = LdapResultOption;

// Two entries in the order a server sent them: a user and a group.
LdapResultList Fixture() {
  // The order of the Add calls is part of the expected texts: entries and attributes come out in
  // the order they go in, unless an option sorts the entries.
  LdapResultList list;
  LdapResult& user = list.Add();
  user.SetObjectNameRaw("CN=John Doe,CN=Users,DC=kavo,DC=test");
  LdapAttributeList& u = user.attributes();
  // Two values under one name end up in one attribute, which JSON shows as an array, while the
  // single cn below becomes a plain string.
  u.Add("objectClass", "top");
  u.Add("objectClass", "user");
  u.Add("cn", "John Doe");
  // 66048 is 65536 + 512, the bits expected as PasswordDoNotExpire and NormalAccount; the names
  // are listed from the lowest bit up.
  u.Add("userAccountControl", "66048");
  u.Add("sAMAccountType", "805306368");
  // 24 is 8 + 16, the bits for AES-128 and AES-256.
  u.Add("msDS-SupportedEncryptionTypes", "24");
  // Stored in the binary form a directory sends, so the default output has to decode it and
  // roRawValues has to show it as Base64.
  u.Add("objectSid", *SidFromText("S-1-5-21-1-2-3-1104"));
  u.Add("isCriticalSystemObject", "TRUE");
  u.Add("logonCount", "7");
  LdapResult& group = list.Add();
  group.SetObjectNameRaw("CN=Admins,DC=kavo,DC=test");
  LdapAttributeList& g = group.attributes();
  g.Add("objectClass", "group");
  // As 32 bits this is 0x80000002: bit 31 for Security and 2 for Global. The negative sign comes
  // from the top bit, as the directory sends signed integers.
  g.Add("groupType", "-2147483646");
  // As 32 bits this is 0x8C000000, which splits into 0x04000000, 0x08000000 and 0x80000000, the
  // three names expected in kGroup in that order.
  g.Add("systemFlags", "-1946157056");
  g.Add("member", "CN=John Doe,CN=Users,DC=kavo,DC=test");
  return list;
}

// Members without the surrounding braces and without objectName, so that a case can put a name,
// another member or nothing in front.
constexpr const char* kUser =
    R"("objectClass":["top","user"],"cn":"John Doe","userAccountControl":["NormalAccount","PasswordDoNotExpire"],)"
    R"("sAMAccountType":"UserAccount","msDS-SupportedEncryptionTypes":["Aes128CtsHmacSha196","Aes256CtsHmacSha196"],)"
    R"("objectSid":"S-1-5-21-1-2-3-1104","isCriticalSystemObject":true,"logonCount":7)";
constexpr const char* kGroup =
    R"("objectClass":"group","groupType":["Global","Security"],)"
    R"("systemFlags":["DomainDisallowMove","DomainDisallowRename","ConfigDisallowDelete"],)"
    R"("member":"CN=John Doe,CN=Users,DC=kavo,DC=test")";
// The trailing comma lets the attribute members follow directly. These strings are built at
// start-up from top to bottom, so kDefault has to stay below them.
const std::string kUserName = R"("objectName":"CN=John Doe,CN=Users,DC=kavo,DC=test",)";
const std::string kGroupName = R"("objectName":"CN=Admins,DC=kavo,DC=test",)";
const std::string kDefault = "[{" + kUserName + kUser + "},{" + kGroupName + kGroup + "}]";

// One option at a time, so a difference points to that option. Cases that expect kDefault prove
// that an option leaves this document alone.
TEST(LdapExport, GoldenJsonPerOption) {
  struct Case {
    LdapResultOption option;
    // An owned string, since most expectations are joined at run time from the constants above.
    std::string json;
  } cases[] = {
      {O::roTypesOnly, kDefault},  // acts on the search
      {O::roAutoRange, kDefault},  // acts on the search
      {O::roSortByName, "[{" + kGroupName + kGroup + "},{" + kUserName + kUser + "}]"},
      {O::roNoDCAtRoot, kDefault},  // shapes the keys of roObjectNameAtRoot only
      {O::roObjectNameAtRoot, R"({"CN=John Doe,CN=Users,DC=kavo,DC=test":{)" + kUserName + kUser +
                                  R"(},"CN=Admins,DC=kavo,DC=test":{)" + kGroupName + kGroup + "}}"},
      {O::roObjectNameWithoutDCAtRoot, R"({"CN=John Doe,CN=Users":{)" + kUserName + kUser + R"(},"CN=Admins":{)" +
                                           kGroupName + kGroup + "}}"},
      {O::roCanonicalNameAtRoot, R"({"kavo.test/Users/John Doe":{)" + kUserName + kUser + R"(},"kavo.test/Admins":{)" +
                                     kGroupName + kGroup + "}}"},
      {O::roCommonNameAtRoot, R"({"John Doe":{)" + kUserName + kUser + R"(},"Admins":{)" + kGroupName + kGroup + "}}"},
      {O::roNoObjectName, std::string("[{") + kUser + "},{" + kGroup + "}]"},
      {O::roWithCanonicalName, "[{" + kUserName + R"("canonicalName":"kavo.test/Users/John Doe",)" + kUser + "},{" +
                                   kGroupName + R"("canonicalName":"kavo.test/Admins",)" + kGroup + "}]"},
      {O::roAllValuesAsArray,
       "[{" + kUserName +
           R"("objectClass":["top","user"],"cn":["John Doe"],"userAccountControl":[["NormalAccount","PasswordDoNotExpire"]],)"
           R"("sAMAccountType":["UserAccount"],"msDS-SupportedEncryptionTypes":[["Aes128CtsHmacSha196","Aes256CtsHmacSha196"]],)"
           R"("objectSid":["S-1-5-21-1-2-3-1104"],"isCriticalSystemObject":[true],"logonCount":[7]},{)" +
           kGroupName +
           R"("objectClass":["group"],"groupType":[["Global","Security"]],)"
           R"("systemFlags":[["DomainDisallowMove","DomainDisallowRename","ConfigDisallowDelete"]],)"
           R"("member":["CN=John Doe,CN=Users,DC=kavo,DC=test"]}])"},
      {O::roKnownValuesAsArray,
       "[{" + kUserName + kUser + "},{" + kGroupName +
           R"("objectClass":["group"],"groupType":["Global","Security"],)"
           R"("systemFlags":["DomainDisallowMove","DomainDisallowRename","ConfigDisallowDelete"],)"
           R"("member":["CN=John Doe,CN=Users,DC=kavo,DC=test"]}])"},
      {O::roNoSddlDomainRid, kDefault},  // no security descriptor here: see the SDDL tests
      {O::roSddlKnownUuid, kDefault},
      {O::roRawValues,
       "[{" + kUserName +
           R"("objectClass":["top","user"],"cn":"John Doe","userAccountControl":"66048","sAMAccountType":"805306368",)"
           R"("msDS-SupportedEncryptionTypes":"24","objectSid":"AQUAAAAAAAUVAAAAAQAAAAIAAAADAAAAUAQAAA==",)"
           R"("isCriticalSystemObject":"TRUE","logonCount":"7"},{)" +
           kGroupName +
           R"("objectClass":"group","groupType":"-2147483646","systemFlags":"-1946157056",)"
           R"("member":"CN=John Doe,CN=Users,DC=kavo,DC=test"}])"},
  };
  for (const Case& c : cases) {
    // The enumerator's number is the index into the identifier table, so a failure shows the
    // option by name.
    SCOPED_TRACE(kLdapResultOptionIdentifiers[static_cast<int>(c.option)]);
    EXPECT_EQ(JsonToText(LdapResultsToJson(Fixture(), {c.option})), c.json);
  }
  // Together the two options shorten the root keys as roObjectNameWithoutDCAtRoot does by itself,
  // while the objectName member inside keeps the full DN.
  EXPECT_EQ(JsonToText(LdapResultsToJson(Fixture(), {O::roObjectNameAtRoot, O::roNoDCAtRoot})),
            R"({"CN=John Doe,CN=Users":{)" + kUserName + kUser + R"(},"CN=Admins":{)" + kGroupName + kGroup + "}}");
  // The raw numbers, one option each.
  struct Raw {
    LdapResultOption option;
    const char* member;
    // Position in the default array: 0 is the user, 1 is the group.
    int entry;
    // A number for the integer attributes but the text "TRUE" for the boolean one, so the JSON
    // type is checked along with the value.
    Json value;
  } raws[] = {
      {O::roRawUac, "userAccountControl", 0, 66048},
      {O::roRawAccountType, "sAMAccountType", 0, 805306368},
      {O::roRawEncryptionTypes, "msDS-SupportedEncryptionTypes", 0, 24},
      {O::roRawBoolean, "isCriticalSystemObject", 0, "TRUE"},
      {O::roRawGroupType, "groupType", 1, -2147483646},
      {O::roRawFlags, "systemFlags", 1, -1946157056},
  };
  for (const Raw& r : raws) {
    SCOPED_TRACE(kLdapResultOptionIdentifiers[static_cast<int>(r.option)]);
    const Json document = LdapResultsToJson(Fixture(), {r.option});
    EXPECT_EQ(document[r.entry][r.member], r.value);
    // The expectation is the default document with one member swapped, which catches an option
    // that also touches a neighbouring attribute.
    Json expected = LdapResultsToJson(Fixture(), {});
    expected[r.entry][r.member] = r.value;
    EXPECT_EQ(document, expected);  // nothing else changes
  }
}

TEST(LdapExport, AttributeFieldAndRepeatedKeys) {
  LdapResultList list = Fixture();
  // Same common name as the group in Fixture but another DN, so the two clash once the common name
  // is the key.
  list.Add().SetObjectNameRaw("CN=Admins,OU=Other,DC=kavo,DC=test");
  const Json document = LdapResultsToJson(list, {O::roCommonNameAtRoot, O::roNoObjectName}, "attributes");
  EXPECT_EQ(JsonToText(document["John Doe"]["attributes"]["cn"]), R"("John Doe")");
  EXPECT_TRUE(document.contains("Admins"));
  EXPECT_TRUE(document.contains("Admins (2)"));
  // With the object name left out and no attributes present, the named field is still written, as
  // an empty object.
  EXPECT_EQ(JsonToText(document["Admins (2)"]), R"({"attributes":{}})");
  // Types only: the names, without values.
  LdapResultList types;
  LdapResult& entry = types.Add();
  entry.SetObjectNameRaw("CN=x");
  // FindOrAdd without a value is what a search for types alone leaves behind: a name with nothing
  // stored under it.
  entry.attributes().FindOrAdd("mail");
  EXPECT_EQ(JsonToText(LdapResultsToJson(types, {})), R"([{"objectName":"CN=x","mail":[]}])");
}

// Entries over three pages: a common name met again on later pages, a DN
// and values that are no UTF-8, binary SIDs.
std::vector<LdapResultList> Pages() {
  std::vector<LdapResultList> pages(3);
  pages[0] = Fixture();
  LdapResult& twin = pages[1].Add();
  // Clashes with Admins of the first page, so the record of used keys has to outlive a page.
  twin.SetObjectNameRaw("CN=Admins,OU=Other,DC=kavo,DC=test");
  // FF and FE occur nowhere in valid UTF-8, so this value cannot go into JSON as it is.
  twin.attributes().Add("description", "not \xFF\xFE UTF-8");
  twin.attributes().Add("objectSid", *SidFromText("S-1-5-21-1-2-3-512"));
  LdapResult& odd = pages[1].Add();
  // C3 opens a two-byte character, but a comma follows, so the DN itself is broken, and with it
  // any key made from it.
  odd.SetObjectNameRaw("CN=B\xC3,DC=kavo,DC=test");
  odd.attributes().Add("cn", "B\xC3");
  // The length is given because the value starts with a zero byte, where a plain literal would
  // end.
  odd.attributes().Add("jpegPhoto", std::string("\x00\x01\xFF", 3));
  LdapResult& again = pages[2].Add();
  again.SetObjectNameRaw("CN=admins,OU=Third,DC=kavo,DC=test");
  again.attributes().Add("cn", "admins");
  // A value of every storage kind, readable or not, and texts that JSON
  // escapes.
  LdapResult& kinds = pages[2].Add();
  // The common name holds an accented letter, quotes that JSON must escape and a backslash in the
  // hex form of a DN, so key building has to undo one escaping and apply another.
  kinds.SetObjectNameRaw("CN=Jos\xC3\xA9 \"Q\" \\5C,OU=Third,DC=kavo,DC=test");
  LdapAttributeList& k = kinds.attributes();
  // Control characters from 01 to 1F need escapes in JSON; the rest covers characters of two,
  // three and four bytes.
  k.Add("description", "say \"hi\"\t\\ \x01\x1F\x7F caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 </b>");
  k.Add("description", "");
  k.Add("isCriticalSystemObject", "FALSE");
  k.Add("showInAdvancedViewOnly", "True");
  k.Add("adminCount", "-5");
  k.Add("logonCount", "12x");
  // Larger than 2^64, so no 64-bit integer can hold it.
  k.Add("primaryGroupID", "99999999999999999999");
  k.Add("userAccountControl", "not a number");
  // A proper number, but too large for 32 bits, unlike the text in the line above it.
  k.Add("sAMAccountType", "99999999999");
  k.Add("groupType", "0");
  // The unsigned spelling of 32 set bits; the next line has the signed spelling, -1.
  k.Add("systemFlags", "4294967295");
  k.Add("msDS-SupportedEncryptionTypes", "-1");
  k.Add("objectGUID", std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF\x01\x23\x45\x67\x89\xAB\xCD\xEF", 16));
  // Five bytes where a GUID has sixteen, next to a well-formed value in the same attribute.
  k.Add("objectGUID", "short");
  k.Add("objectSid", "\x01");
  k.Add("whenCreated", "20240102030405.0Z");
  k.Add("whenChanged", "yesterday");
  // Counts steps of 100 nanoseconds since 1601 and falls on 14 January 2024, 10:00 UTC. The next
  // two lines are the limits that mean no expiry and no logon.
  k.Add("pwdLastSet", "133497000000000000");
  k.Add("accountExpires", "9223372036854775807");
  k.Add("lastLogon", "0");
  k.Add("badPasswordTime", "soon");
  // Four bytes, less than the 20-byte header of a security descriptor, so decoding cannot succeed.
  k.Add("nTSecurityDescriptor", std::string("\x01\x00\x04\x80", 4));
  // The quoted text "pw" in UTF-16 with the low byte first: four characters, eight bytes, with
  // zeros that make the explicit length necessary.
  k.Add("unicodePwd", std::string("\"\0p\0w\0\"\0", 8));
  k.Add("tokenGroups", *SidFromText("S-1-5-32-544"));
  k.Add("tokenGroups", *SidFromText("S-1-5-11"));
  k.Add("servicePrincipalName", "HOST/x");
  k.Add("memberOf", "CN=G,DC=kavo,DC=test");
  k.Add("jpegPhoto", std::string("\0", 1));
  k.FindOrAdd("emptyAttribute");
  // Takes the name of a member the export writes by itself; the streamed text and the built
  // document have to settle the clash alike.
  k.Add("objectName", "an attribute named like the member");
  k.Add("canonicalName", "another");
  return pages;
}

// No golden text here: several ways to the same output are compared with each other, over input
// chosen to be awkward.
TEST(LdapExport, TextWrittenPageByPageReadsAsTheWholeDocument) {
  const std::vector<LdapResultList> pages = Pages();
  // The pages own their entries, so the single list gets copies.
  LdapResultList all;
  for (const LdapResultList& page : pages)
    for (const LdapResult& entry : page) CopyLdapResult(all.Add(), entry);
  const LdapResultOptions option_sets[] = {
      {},
      {O::roCommonNameAtRoot},
      {O::roAutoRange, O::roObjectNameAtRoot, O::roAllValuesAsArray},
      {O::roCanonicalNameAtRoot, O::roSortByName, O::roRawValues},
      {O::roSortByName, O::roNoObjectName},
      {O::roWithCanonicalName, O::roKnownValuesAsArray, O::roObjectNameWithoutDCAtRoot},
      {O::roRawBoolean, O::roRawUac, O::roRawFlags, O::roRawGroupType, O::roRawAccountType,
       O::roRawEncryptionTypes, O::roNoSddlDomainRid, O::roSddlKnownUuid},
  };
  for (const LdapResultOptions options : option_sets) {
    for (const char* field : {"*", "attributes"}) {
      SCOPED_TRACE(::testing::Message() << "options " << options.bits() << ", field " << field);
      std::string streamed;
      // The writer adds text to the caller's string while the export object builds a document in
      // memory. Both live across the pages because brackets, separators and used keys carry over
      // from one Append to the next.
      LdapJsonTextWriter writer(options, field);
      LdapJsonExport whole(options, field);
      for (const LdapResultList& page : pages) {
        writer.Append(page, streamed);
        whole.Append(page);
      }
      writer.Finish(streamed);
      EXPECT_EQ(streamed, JsonToText(whole.TakeDocument()));
      // Sorted page by page, the pages differ from one list.
      if (!options.Has(O::roSortByName)) {
        EXPECT_EQ(streamed, JsonToText(LdapResultsToJson(all, options, field)));
        // Entry by entry, as a search hands them over one at a time.
        std::string one_by_one;
        // New objects for this pass, since the earlier ones have been closed and remember the keys
        // they used.
        LdapJsonTextWriter entry_writer(options, field);
        LdapJsonExport entry_export(options, field);
        for (const LdapResult& entry : all) {
          entry_writer.AppendEntry(entry, one_by_one);
          entry_export.AppendEntry(entry);
        }
        entry_writer.Finish(one_by_one);
        EXPECT_EQ(one_by_one, streamed);
        EXPECT_EQ(JsonToText(entry_export.TakeDocument()), streamed);
      }
    }
  }
  // The names met again, across pages.
  const Json document = JsonParse(
      [&] {
        // Parsing the text back shows that it is well-formed JSON and not just equal to another
        // rendering.
        std::string text;
        LdapJsonTextWriter writer({O::roCommonNameAtRoot});
        for (const LdapResultList& page : pages) writer.Append(page, text);
        writer.Finish(text);
        return text;
      }(),
      "export");
  EXPECT_TRUE(document.contains("Admins (2)"));
  EXPECT_TRUE(document.contains("admins"));  // keys compare exactly
  // Nothing found: an empty document of either kind; a count cuts a page.
  for (const auto& [options, empty] : {std::pair{LdapResultOptions{}, "[]"},
                                       std::pair{LdapResultOptions{O::roObjectNameAtRoot}, "{}"}}) {
    std::string text;
    LdapJsonTextWriter writer(options);
    // A page without entries must not leave a stray comma, and Finish still has to produce both
    // brackets.
    writer.Append(LdapResultList(), text);
    writer.Finish(text);
    EXPECT_EQ(text, empty);
    text.clear();
    LdapJsonTextWriter cut(options);
    // The third argument limits how many entries of the page are written: one of the two here.
    cut.Append(pages[0], text, 1);
    cut.Finish(text);
    EXPECT_EQ(JsonParse(text).size(), 1u);
  }
}

TEST(LdapExport, Ldif) {
  LdapResultList list;
  LdapResult& entry = list.Add();
  // The accented letter is outside ASCII, so LDIF needs the Base64 form, marked by a double colon.
  entry.SetObjectNameRaw("CN=Caf\xC3\xA9,DC=kavo,DC=test");
  entry.attributes().Add("cn", "plain");
  // A leading blank would be lost after the colon, so this value is encoded although it is plain
  // ASCII. The empty value after it stays unencoded.
  entry.attributes().Add("description", " leading blank");
  entry.attributes().Add("description", "");
  entry.attributes().Add("objectSid", *SidFromText("S-1-5-32-544"));
  entry.attributes().Add("info", std::string(30, 'x'));
  entry.attributes().Add("title", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  list.Add().SetObjectNameRaw("CN=second");
  // Without further arguments there is no folding and no comment, and a blank line ends each
  // entry, the last one included.
  EXPECT_EQ(LdapResultsToLdif(list),
            "dn:: Q049Q2Fmw6ksREM9a2F2byxEQz10ZXN0\n"
            "cn: plain\n"
            "description:: IGxlYWRpbmcgYmxhbms=\n"
            "description:\n"
            "objectSid:: AQIAAAAAAAUgAAAAIAIAAA==\n"
            "info: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
            "title:: w6nDqcOpw6nDqcOpw6nDqcOpw6k=\n"
            "\n"
            "dn: CN=second\n"
            "\n");
  // With the flag set, values in Base64 are followed by a readable comment; cn and info, already
  // readable, get none. The 20 is the line width in bytes: "info: " and 14 letters fill the first
  // line, and the other 16 follow after a blank. For title, "# title: " takes 9 bytes and five
  // two-byte letters make 19; a sixth would reach 21, so the line folds early.
  const std::string friendly = LdapResultsToLdif(list, true, 20);
  EXPECT_EQ(friendly,
            "dn:: Q049Q2Fmw6ksREM\n 9a2F2byxEQz10ZXN0\n# dn: CN=Caf\xC3\xA9,DC=ka\n vo,DC=test\n"
            "cn: plain\n"
            "description:: IGxlYW\n RpbmcgYmxhbms=\n# description:  lead\n ing blank\n"
            "description:\n"
            "objectSid:: AQIAAAAA\n AAUgAAAAIAIAAA==\n# objectSid: S-1-5-3\n 2-544\n"
            "info: xxxxxxxxxxxxxx\n xxxxxxxxxxxxxxxx\n"
            "title:: w6nDqcOpw6nD\n qcOpw6nDqcOpw6k=\n"
            // A comment is folded between characters, never inside one.
            "# title: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n"
            "\n"
            "dn: CN=second\n"
            "\n");
}

}  // namespace
}  // namespace kavo
