/*
 * Exercises the directory answer records through their public calls: type lookup, adding values,
 * finding and recycling attributes, name handling, copying, sorting and range parsing. Each test
 * builds its own records in memory, so none needs a server or depends on another having run. Rules
 * with several cases are driven from tables, so a new case is one more row. Several checks compare
 * addresses rather than contents, because holders of pointers into a result rely on records
 * staying where they are.
 */
#include "directory/ldap_result.h"

#include <gtest/gtest.h>

#include "platform/ldap_api.h"

namespace kavo {
namespace {

TEST(LdapResult, KnownTypesByName) {
  EXPECT_EQ(LdapAttributeTypeOf("CN"), LdapAttributeType::atCommonName);
  EXPECT_EQ(LdapAttributeTypeOf("ms-mcs-admpwdexpirationtime"), LdapAttributeType::atMcsAdmPwdExpirationTime);
  EXPECT_EQ(LdapAttributeTypeOf("uid"), LdapAttributeType::atUndefined);
  EXPECT_EQ(LdapAttributeTypeOf(""), LdapAttributeType::atUndefined);
  EXPECT_EQ(LdapAttributeName(LdapAttributeType::atTokenGroups), "tokenGroups");
  // 57 equals kLdapAttributeTypeCount, one past the last ordinal (atTokenGroups is 56), so this
  // checks the lookup just beyond its range.
  EXPECT_EQ(LdapAttributeName(static_cast<LdapAttributeType>(57)), "");
  // Scripts see these types as integers. A type inserted anywhere before this one would shift its
  // ordinal, and the identifier table has to move in step with it.
  EXPECT_EQ(static_cast<int>(LdapAttributeType::atUnicodePwd), 54);
  EXPECT_STREQ(kLdapAttributeTypeIdentifiers[54], "atUnicodePwd");
  EXPECT_EQ(LdapAttributeStorage(LdapAttributeType::atObjectSid), LdapAttributeTypeStorage::atsSid);
  // Starts at 1 because atUndefined has no name to look up. The round trip fails if two types
  // share an LDAP name, since one of them would then come back as the other.
  for (int i = 1; i < kLdapAttributeTypeCount; ++i) {
    const auto type = static_cast<LdapAttributeType>(i);
    EXPECT_EQ(LdapAttributeTypeOf(LdapAttributeName(type)), type) << i;
  }
}

TEST(LdapResult, AddOptions) {
  struct {
    LdapAddOption option;
    std::vector<std::string> after;
  } cases[] = {
      {LdapAddOption::aoAlways, {"a", "b", "a"}},
      {LdapAddOption::aoAlwaysFast, {"a", "b", "a"}},
      {LdapAddOption::aoReplaceValue, {"a"}},
      {LdapAddOption::aoKeepExisting, {"a", "b"}},
      {LdapAddOption::aoNoDuplicateValue, {"a", "b"}},
  };
  for (const auto& c : cases) {
    LdapAttribute attribute("description");
    attribute.Add("a");
    attribute.Add("b");
    // The call under test adds a value the attribute already holds, to a list that is not empty.
    // That one situation separates the options: aoReplaceValue leaves just the new "a", while
    // aoKeepExisting drops it because values exist and aoNoDuplicateValue because the bytes match.
    attribute.Add("a", c.option);
    EXPECT_EQ(attribute.values(), c.after) << static_cast<int>(c.option);
  }
}

TEST(LdapResult, AttributeListFindsOrAppends) {
  LdapAttributeList list;
  LdapAttribute& cn = list.Add("cn", "alpha");
  EXPECT_EQ(cn.type(), LdapAttributeType::atCommonName);
  EXPECT_EQ(&list.Add("CN", "beta"), &cn);  // the same attribute, ASCII case ignored
  EXPECT_EQ(cn.values(), (std::vector<std::string>{"alpha", "beta"}));
  list.Add("custom", "x");
  EXPECT_EQ(list.count(), 2u);
  // A name that is not a known type is still stored and found without regard to case; it merely
  // stays untyped.
  EXPECT_EQ(list.Find("CUSTOM")->type(), LdapAttributeType::atUndefined);
  EXPECT_EQ(list.Find(LdapAttributeType::atCommonName), &cn);
  EXPECT_THROW(list.FindOrAdd(""), ELdap);
  EXPECT_TRUE(list.Delete("Custom"));
  EXPECT_FALSE(list.Delete("custom"));
  EXPECT_EQ(list.count(), 1u);
}

// A recycled list holds only what was added since, whatever the records it
// hands out again held before: their names, types and values are all new.
TEST(LdapResult, RecycledListHoldsOnlyWhatIsAddedAgain) {
  LdapAttributeList list;
  // Three attributes with different types, name lengths and values, so that anything left over
  // from them would show in the rounds below.
  list.AddNew("userAccountControl", LdapAttributeType::atUserAccountControl).Add("512");
  list.AddNew("a-name-longer-than-a-short-string", LdapAttributeType::atUndefined).Add("a value longer than short");
  list.AddNew("cn", LdapAttributeType::atCommonName).Add("alpha");
  const struct {
    std::vector<std::string> names;
  } rounds[] = {
      {{"cn"}},                                 // fewer than were kept
      {{"mail", "sn", "objectSid", "custom"}},  // more, in another order
      {{}},
      {{"userAccountControl", "cn"}},
  };
  // Three attributes are kept at first, so the first round leaves two unused and the second, with
  // four names, must use up the kept ones and create another.
  for (const auto& round : rounds) {
    list.Recycle();
    EXPECT_EQ(list.count(), 0u);
    for (const std::string& name : round.names) {
      LdapAttribute& added = list.AddNew(name, LdapAttributeTypeOf(name));
      // Checked before the Add below, so a value surviving from an earlier round is caught at the
      // moment the record is handed out.
      EXPECT_EQ(added.count(), 0u) << name;
      added.Add(name + " value");
    }
    ASSERT_EQ(list.count(), round.names.size());
    for (size_t i = 0; i < round.names.size(); ++i) {
      EXPECT_EQ(list[i].name(), round.names[i]);
      EXPECT_EQ(list[i].type(), LdapAttributeTypeOf(round.names[i]));
      EXPECT_EQ(list[i].values(), std::vector<std::string>{round.names[i] + " value"});
      // Comparing addresses shows that the lookup reaches the record just added and not an older
      // one of the same name.
      EXPECT_EQ(list.Find(round.names[i]), &list[i]);
    }
  }
}

TEST(LdapResult, SetterNormalisesButServerNamesStayIntact) {
  LdapResult result;
  result.SetObjectName("cn=alpha,dc=test");
  EXPECT_EQ(result.object_name(), "CN=alpha,DC=test");
  // "o" is not among the CN, OU and DC parts the setter accepts, so the whole name is dropped and
  // the one set before does not remain.
  result.SetObjectName("o=test");
  EXPECT_EQ(result.object_name(), "");

  // Names from a server go through CopyLdapResult unchanged, attributes of
  // the same name merged.
  LdapResult source;
  source.SetObjectNameRaw("uid=jsmith,ou=People,dc=kavo,dc=test");
  source.attributes().Add("cn", "Jane");
  source.attributes().Add("mail", "a@x");
  LdapResult destination;
  // Gives the destination something of its own, to show that copying replaces the attributes
  // instead of adding to them.
  destination.attributes().Add("stale", "gone");
  CopyLdapResult(destination, source);
  EXPECT_EQ(destination.object_name(), "uid=jsmith,ou=People,dc=kavo,dc=test");
  ASSERT_EQ(destination.attributes().count(), 2u);
  EXPECT_EQ(destination.Value("mail"), "a@x");
  EXPECT_EQ(destination.attributes().Find("stale"), nullptr);
  // The C++ literal holds a single backslash, which escapes the comma inside the CN value; the
  // copy must keep both characters.
  source.SetObjectNameRaw("CN=Smith\\, Anna,OU=Staff,DC=kavo,DC=test");
  CopyLdapResult(destination, source);
  EXPECT_EQ(destination.object_name(), "CN=Smith\\, Anna,OU=Staff,DC=kavo,DC=test");
}

TEST(LdapResult, ResultListKeepsAddressesAndSorts) {
  LdapResultList list;
  LdapResult& first = list.Add();
  first.SetObjectNameRaw("CN=b");
  // A hundred appends make the list's vector grow repeatedly; the reference taken before them must
  // still name the first entry.
  for (int i = 0; i < 100; ++i) list.Add().SetObjectNameRaw("CN=c" + std::to_string(i));
  EXPECT_EQ(&list[0], &first);
  // Compared byte by byte, "CN=b" would come first, since "C" sorts before "c". With case ignored,
  // "a" before "b" decides.
  list.Add().SetObjectNameRaw("cn=A");
  list.SortByName();
  EXPECT_EQ(list[0].object_name(), "cn=A");
  EXPECT_EQ(list[1].object_name(), "CN=b");
}

TEST(LdapResult, AttributeRanges) {
  // The refused rows each break one rule: a last index below the first, a negative first index, a
  // missing last index, a number too large for 32 bits, and an empty attribute name. The accepted
  // ones show that the option name ignores case and that other options, such as "binary", are left
  // out of the name.
  struct {
    const char* in;
    bool parses;
    const char* name;
    uint32_t low;
    std::optional<uint32_t> high;
  } cases[] = {
      {"member;range=0-1499", true, "member", 0, 1499},
      {"member;Range=1500-*", true, "member", 1500, std::nullopt},
      {"member;binary;range=3-5", true, "member", 3, 5},
      {"member", false, "", 0, std::nullopt},
      {"member;range=5-4", false, "", 0, std::nullopt},
      {"member;range=-1-4", false, "", 0, std::nullopt},
      {"member;range=1-", false, "", 0, std::nullopt},
      {"member;range=99999999999-*", false, "", 0, std::nullopt},
      {";range=0-1", false, "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<LdapAttributeRange> range = ParseAttributeRange(c.in);
    // Stops the test on a mismatch, because the checks below read the parsed range; rows expected
    // to be refused end at the next line.
    ASSERT_EQ(range.has_value(), c.parses) << c.in;
    if (!range) continue;
    EXPECT_EQ(range->name, c.name);
    EXPECT_EQ(range->low, c.low);
    EXPECT_EQ(range->high, c.high);
  }
}

}  // namespace
}  // namespace kavo
