/*
 * Checks the name and filter helpers with fixed inputs and expected outputs. Parsing and
 * rebuilding run as tables in a loop, the derived names and escapes as single expectations. The
 * last loop sends values through EscapeDnValue and back through ParseDn, so the two must keep
 * agreeing on the escape rules.
 */
#include "directory/ldap_dn.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A doubled backslash in these literals is a single one in the text: the first case holds \2C,
// which decodes to a comma without splitting the component. One component without "=", as in
// CN=a,DC, empties the whole result.
TEST(LdapDn, ParseDn) {
  struct {
    const char* dn;
    Pairs pairs;
  } cases[] = {
      {"CN=Smith\\2C John,OU=Users,DC=corp,DC=test",
       {{"CN", "Smith, John"}, {"OU", "Users"}, {"DC", "corp"}, {"DC", "test"}}},
      {"  cn =  alpha ,  dc = test  ", {{"cn", "alpha"}, {"dc", "test"}}},
      {"CN=a\\,b\\=c,DC=x", {{"CN", "a,b=c"}, {"DC", "x"}}},
      {"CN=caf\\C3\\A9", {{"CN", "caf\xC3\xA9"}}},
      {"CN=line\\\r\n\nnext", {{"CN", "linenext"}}},
      {"CN=end\\", {{"CN", "end"}}},
      {"CN=trailing\\ ", {{"CN", "trailing "}}},
      {"uid=jsmith,ou=People,dc=kavo,dc=test", {{"uid", "jsmith"}, {"ou", "People"}, {"dc", "kavo"}, {"dc", "test"}}},
      {"", {}},
      {"CN=a,DC", {}},
      {"CN=a,,DC=b", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDn(c.dn), c.pairs) << c.dn;
}

// Components of one type keep their input order (CN=a before CN=d), and a single uid or o
// component makes the result empty.
TEST(LdapDn, NormalisingSetterRule) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"cn=alpha,dc=test", "CN=alpha,DC=test"},
      {"dc=test,cn=alpha", "CN=alpha,DC=test"},
      {"ou=b,cn=a,dc=x,ou=c,cn=d", "CN=a,CN=d,OU=b,OU=c,DC=x"},
      {"CN=Smith\\, Anna,OU=Staff,DC=kavo,DC=test", "CN=Smith\\, Anna,OU=Staff,DC=kavo,DC=test"},
      {"o=test", ""},
      {"uid=jsmith,ou=People,dc=kavo,dc=test", ""},
      {"not a dn", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDn(c.in), c.out) << c.in;
}

TEST(LdapDn, DerivedNames) {
  const char* dn = "CN=John Doe,CN=Users,DC=kavo,DC=test";
  EXPECT_EQ(DnToCanonicalName(dn), "kavo.test/Users/John Doe");
  EXPECT_EQ(DnToDnsName(dn), "kavo.test");
  EXPECT_EQ(DnWithoutDc(dn), "CN=John Doe,CN=Users");
  EXPECT_EQ(DnFirstValue(dn), "John Doe");
  EXPECT_EQ(DnToCanonicalName("CN=Smith\\, Anna,DC=x"), "x/Smith, Anna");
  EXPECT_EQ(DnWithoutDc("DC=kavo,DC=test"), "");
  EXPECT_EQ(DnFirstValue(""), "");
}

TEST(LdapDn, Escapes) {
  EXPECT_EQ(EscapeFilterValue("a*b"), "a\\2Ab");
  EXPECT_EQ(EscapeFilterValue("(x)|!&/<=>~\\"), "\\28x\\29\\7C\\21\\26\\2F\\3C\\3D\\3E\\7E\\5C");
  // The length 5 counts two control bytes, the blank and the two bytes of an accented letter,
  // which stay unescaped.
  EXPECT_EQ(EscapeFilterValue(std::string("\x01\x1F \xC3\xA9", 5)), "\\01\\1F \xC3\xA9");
  // The explicit length keeps the NUL, where a plain literal would end.
  EXPECT_EQ(EscapeFilterValue(std::string("a\0b", 3)), "a\\00b");
  EXPECT_EQ(EscapeDnValue("Smith, Anna"), "Smith\\, Anna");
  EXPECT_EQ(EscapeDnValue(" #lead"), "\\ #lead");
  EXPECT_EQ(EscapeDnValue("#lead"), "\\#lead");
  EXPECT_EQ(EscapeDnValue("trail "), "trail\\ ");
  EXPECT_EQ(EscapeDnValue("a+b;c<d>e=f\"g\\h"), "a\\+b\\;c\\<d\\>e\\=f\\\"g\\\\h");
  EXPECT_EQ(EscapeDnValue(std::string("a\0b", 3)), "a\\00b");
  // What EscapeDnValue writes reads back through the splitter.
  for (const std::string value : {"Smith, Anna", " both ", "#x", "a\\b+c"})
    EXPECT_EQ(ParseDn("CN=" + EscapeDnValue(value) + ",DC=x"), (Pairs{{"CN", value}, {"DC", "x"}})) << value;
}

}  // namespace
}  // namespace kavo
