/*
 * Checks the profile scan on text in memory and the realm lookup on files in a temporary folder.
 * The sample configuration serves both: once as a row of the table for Krb5ProfileValue, once
 * written to disk for Krb5DefaultRealm.
 */
#include "platform/krb5_config.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kavo {
namespace {

// What an administrator's /etc/krb5.conf looks like: comments of both
// kinds, indentation, subsections with braces, the same tag elsewhere.
constexpr const char* kRealisticConfig = R"(# /etc/krb5.conf of a joined machine
; managed by the configuration tool
[logging]
    default = FILE:/var/log/krb5libs.log

[realms]
    OTHER.TEST = {
        kdc = kdc.other.test
        default_realm = WRONG.IN.REALMS
    }
    KAVO.TEST = {
        kdc = dc1.kavo.test
        admin_server = dc1.kavo.test
    }

[libdefaults]
        # default_realm = COMMENTED.OUT
        ; default_realm = ALSO.COMMENTED
	dns_lookup_realm = false
	ticket_lifetime = 24h
        default_realm = KAVO.TEST
        default_realm = SECOND.VALUE

[domain_realm]
    .kavo.test = KAVO.TEST
)";

// The rows vary one rule each. With Windows line ends the carriage return must come off the value;
// in the subsection row the relation stands at depth 1 and is passed over, while in the row after
// it the "}" has brought the depth back to 0.
TEST(Krb5Config, ReadsTheDefaultRealmOfARealisticFile) {
  const struct {
    const char* name;
    std::string text;
    const char* realm;
  } cases[] = {
      {"realistic", kRealisticConfig, "KAVO.TEST"},
      {"plain", "[libdefaults]\ndefault_realm = A.TEST\n", "A.TEST"},
      {"no blanks", "[libdefaults]\ndefault_realm=B.TEST", "B.TEST"},
      {"windows line ends", "[libdefaults]\r\n  default_realm = C.TEST\r\n", "C.TEST"},
      {"quoted", "[libdefaults]\n default_realm = \"D.TEST\"\n", "D.TEST"},
      {"final marker", "[libdefaults]\n default_realm* = E.TEST\n", "E.TEST"},
      {"only in another section", "[realms]\n default_realm = F.TEST\n", ""},
      {"inside a subsection of libdefaults", "[libdefaults]\n x = {\n  default_realm = G.TEST\n }\n", ""},
      {"after a subsection", "[libdefaults]\n x = {\n  y = 1\n }\n default_realm = H.TEST\n", "H.TEST"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Krb5ProfileValue(c.text, "libdefaults", "default_realm"), c.realm);
  }
}

TEST(Krb5Config, DefaultRealmOfAFile) {
  testing::TempDir dir;
  testing::WriteFile(dir / "krb5.conf", kRealisticConfig);
  EXPECT_EQ(Krb5DefaultRealm(dir / "krb5.conf"), "KAVO.TEST");
  // Neither a missing file nor a folder may raise: the read error is caught inside and the list
  // ends without a realm.
  EXPECT_EQ(Krb5DefaultRealm(dir / "missing.conf"), "");
  EXPECT_EQ(Krb5DefaultRealm(dir.str()), "");  // a folder
}

}  // namespace
}  // namespace kavo
