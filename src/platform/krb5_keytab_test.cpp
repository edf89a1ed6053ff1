/*
 * Tests the keytab loader through its public methods, mostly on bytes that KeytabWriter builds in
 * memory, and on temporary files where reading the file is the point. Accepted input is checked
 * field by field; refused input by a piece of the message and by the entry list being empty
 * afterwards.
 */
#include "platform/krb5_keytab.h"

#include <gtest/gtest.h>

#include "support/keytab_writer.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::KeytabWriter;

TEST(KerberosKeyTab, ReadsVersion2EntriesAndSkipsHoles) {
  KeytabWriter w;
  // The hole lies between two entries, so the second one decodes only if exactly the hole's bytes
  // are skipped.
  w.Add(w.Entry({"PC01$"}, "KAVO.TEST", 18, std::string(32, 'k'), 3))
      .Hole(20)
      .Add(w.Entry({"host", "pc01.kavo.test"}, "KAVO.TEST", 17, std::string(16, 'q'), 255, 300));
  KerberosKeyTab keytab;
  keytab.LoadFromBuffer(w.bytes());
  EXPECT_EQ(keytab.version(), 0x502);
  ASSERT_EQ(keytab.entries().size(), 2u);
  const KerberosKeyTabEntry& first = keytab.entries()[0];
  EXPECT_EQ(first.principal, "PC01$@KAVO.TEST");
  EXPECT_EQ(first.realm, "KAVO.TEST");
  EXPECT_EQ(first.kvno, 3u);
  EXPECT_EQ(first.enctype, 18);
  EXPECT_EQ(first.key, std::string(32, 'k'));
  EXPECT_EQ(first.timestamp, 1700000000u);
  EXPECT_EQ(first.name_type, 1u);
  const KerberosKeyTabEntry& second = keytab.entries()[1];
  EXPECT_EQ(second.principal, "host/pc01.kavo.test@KAVO.TEST");
  EXPECT_EQ(second.components, (std::vector<std::string>{"host", "pc01.kavo.test"}));
  EXPECT_EQ(second.kvno, 300u);  // the 32-bit version wins over the 8-bit one
}

// Encryption type and key version come after the place where version 2 has its name type, so
// reading one here would shift both.
TEST(KerberosKeyTab, ReadsVersion1InThisMachinesByteOrder) {
  KeytabWriter w(1);
  w.Add(w.Entry({"jdoe"}, "KAVO.TEST", 23, "0123456789abcdef", 2));
  KerberosKeyTab keytab;
  keytab.LoadFromBuffer(w.bytes());
  EXPECT_EQ(keytab.version(), 0x501);
  ASSERT_EQ(keytab.entries().size(), 1u);
  EXPECT_EQ(keytab.entries()[0].principal, "jdoe@KAVO.TEST");
  EXPECT_EQ(keytab.entries()[0].enctype, 23);
  EXPECT_EQ(keytab.entries()[0].kvno, 2u);
}

TEST(KerberosKeyTab, AZeroSizeEndsTheEntries) {
  KeytabWriter w;
  // Without the stop at size 0, the next four bytes, "trai", would be read as the size 0x74726169
  // and the load would fail.
  w.Add(w.Entry({"a"}, "R", 18, "k", 1)).Raw(std::string(4, '\0')).Raw("trailing garbage");
  KerberosKeyTab keytab;
  keytab.LoadFromBuffer(w.bytes());
  EXPECT_EQ(keytab.entries().size(), 1u);
}

TEST(KerberosKeyTab, RefusesWhatDoesNotDecode) {
  KeytabWriter w;
  // Its last five bytes are the key's length and "key". The row with the long key replaces them
  // with a length of 9 before the same three bytes, so the entry's size is right and only the key
  // runs over.
  const std::string good = w.Entry({"a"}, "R", 18, "key", 1);
  // Puts the tail behind a valid version 2 header, so that the failure comes from the records.
  const auto with = [&](const std::string& tail) { return KeytabWriter().Raw(tail).bytes(); };
  // Strings with zero bytes are built with an explicit length, as a plain literal would end at the
  // first zero. In the row of 60000 components, 3 of the 8 bytes are left after count and realm,
  // room for one component at most, so the count is refused before anything is sized by it.
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "is not a keytab"},
      {"unknown version", std::string("\x05\x03", 2), "is not a keytab"},
      {"other format", "\x04\x02", "is not a keytab"},
      {"size cut short", with(std::string("\x00\x00", 2)), "entry size is cut short"},
      {"size past the end", with(w.I(good.size() + 1, 4) + good), "runs past the end"},
      {"hole past the end", with(w.I(static_cast<uint32_t>(-100), 4) + std::string(10, '\0')), "hole runs past"},
      {"smallest size", with(w.I(0x80000000u, 4)), "hole runs past"},
      {"component count beyond the bytes", with(w.I(8, 4) + w.I(60000, 2) + w.Counted("R") + "xxx"),
       "does not hold"},
      {"key longer than its entry", with(w.I(good.size(), 4) + good.substr(0, good.size() - 5) + std::string("\x00\x09", 2) + "key"),
       "does not hold"},
      {"realm longer than its entry", with(w.I(6, 4) + w.I(1, 2) + w.I(200, 2) + "xx"), "does not hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KerberosKeyTab keytab;
    EXPECT_NE(testing::ThrownMessage([&] { keytab.LoadFromBuffer(c.bytes, "test.keytab"); }).find(c.message),
              std::string::npos);
    // A failed load must leave no partial list behind.
    EXPECT_TRUE(keytab.entries().empty());
  }
}

TEST(KerberosKeyTab, LoadsOnlyRegularFilesOfBoundedSize) {
  testing::TempDir dir;
  KerberosKeyTab keytab;
  EXPECT_NE(testing::ThrownMessage([&] { keytab.LoadFromFile(dir / "missing.keytab"); }).find("missing.keytab"),
            std::string::npos);
  EXPECT_NE(testing::ThrownMessage([&] { keytab.LoadFromFile(dir.str()); }).find("not a regular file"),
            std::string::npos);
  KeytabWriter w;
  w.Add(w.Entry({"a"}, "R", 18, "key", 1));
  testing::WriteFile(dir / "good.keytab", w.bytes());
  // The same object has failed twice by now: a failed load must not keep a later one from working.
  keytab.LoadFromFile(dir / "good.keytab");
  EXPECT_EQ(keytab.entries().size(), 1u);
  keytab.Clear();
  EXPECT_TRUE(keytab.entries().empty());
}

}  // namespace
}  // namespace kavo
