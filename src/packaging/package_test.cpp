/*
 * Pins down how a package's control document is created, changed, read in typed form and
 * serialised, and how lists of packages compare and combine their members. Each test builds its
 * own packages, so no state passes from one test to another. Within a test the order of calls
 * matters: the Modified flag stays set once a change sets it, so Clear is called before the next
 * check that depends on it. Tables of cases print the failing input with the assertion.
 */
#include "packaging/package.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/conversions.h"
#include "platform/errors.h"

namespace kavo {
namespace {

TEST(KavoPackage, BlankPackage) {
  KavoPackagePtr p = KavoPackage::Create();
  EXPECT_EQ(p->GetPackage(), "");
  EXPECT_EQ(p->GetVersion(), "0");
  EXPECT_EQ(p->GetSection(), "base");
  EXPECT_EQ(p->GetArchitecture(), (StringArray{"all"}));
  EXPECT_EQ(p->GetAttributeStr("priority"), "optional");
  EXPECT_TRUE(p->HasAttributes(kControlKeys));
  for (std::string_view key : {"signature", "filename", "size", "md5sum", "tags"}) EXPECT_FALSE(p->HasAttribute(key));
  // With every control key present, an equal count means that the blank document holds no further
  // attribute.
  EXPECT_EQ(p->GetControlDoc().size(), kControlKeys.size());
  EXPECT_FALSE(p->GetModified());
  // Empty values read as their defaults.
  EXPECT_EQ(p->GetMaturity(), "PROD");
  EXPECT_EQ(p->GetTargetOs(), "all");
  EXPECT_EQ(p->GetSize(), 0);
  EXPECT_EQ(p->GetSignatureDate(), 0);
}

TEST(KavoPackage, InitialisationStartsFromTheEmptyDefaults) {
  // The given document replaces the blank template instead of being laid over it: the version
  // reads "" here, not the "0" that Create() gives.
  KavoPackagePtr p = KavoPackage::CreateFromDocument(Json{{"package", "tool"}});
  EXPECT_EQ(p->GetPackage(), "tool");
  EXPECT_EQ(p->GetVersion(), "");
  EXPECT_EQ(p->GetSection(), "");
  EXPECT_TRUE(p->GetModified());

  p = KavoPackage::CreateFromArray({"package", "tool", "version", "1.0"});
  EXPECT_EQ(p->GetVersion(), "1.0");
  // An array is no control document and an empty object has nothing to take over; both are
  // reported by the return value, not by an exception.
  EXPECT_FALSE(KavoPackage::Create()->InitFromDocument(Json::array({1})));
  EXPECT_FALSE(KavoPackage::Create()->InitFromDocument(Json::object()));

  // Clear keeps where the package lives and what it came from.
  p->SetLocalPath("/x.kavo");
  p->SetRepo("main");
  p->SetSetupScript("print(1)");
  p->Clear();
  EXPECT_EQ(p->GetPackage(), "");
  EXPECT_EQ(p->GetLocalPath(), "/x.kavo");
  EXPECT_EQ(p->GetRepo(), "main");
  // The setup script goes with the attributes, unlike the path and the repo.
  EXPECT_EQ(p->GetSetupScript(), "");
  EXPECT_FALSE(p->GetModified());
}

TEST(KavoPackage, ChangeRule) {
  // Values passed to Create do not count as a modification, so the flag starts out false for the
  // checks below.
  KavoPackagePtr p = KavoPackage::Create("tool", "1", "base");

  // A null value on a missing attribute changes nothing.
  EXPECT_FALSE(p->SetAttribute("extra", nullptr));
  EXPECT_FALSE(p->HasAttribute("extra"));
  EXPECT_FALSE(p->GetModified());
  // Without create_if_missing a missing attribute stays missing.
  EXPECT_FALSE(p->SetAttributeValue("extra", "x", false));
  EXPECT_FALSE(p->HasAttribute("extra"));
  // The same value again leaves Modified alone.
  EXPECT_TRUE(p->SetAttribute("package", "tool"));
  EXPECT_FALSE(p->GetModified());

  EXPECT_TRUE(p->SetAttribute("package", "other"));
  EXPECT_TRUE(p->GetModified());
  p->Clear();

  // The text 1 and the integer 1 are different values.
  p->SetAttribute("n", "1");
  p->Clear();
  // Writing through GetControlDoc bypasses the Modified flag. The old value is planted this way so
  // that only the SetAttribute call after it can set the flag.
  p->GetControlDoc()["n"] = "1";
  p->SetAttribute("n", 1);
  EXPECT_TRUE(p->GetModified());
  p->Clear();
  // Integers compare by value whatever their sign kind.
  p->GetControlDoc()["n"] = Json::parse("7");  // parsed: unsigned
  p->SetAttributeInt("n", 7);
  EXPECT_FALSE(p->GetModified());

  // A null value on a present attribute deletes it.
  EXPECT_TRUE(p->SetAttribute("n", nullptr));
  EXPECT_FALSE(p->HasAttribute("n"));
  EXPECT_TRUE(p->GetModified());
  EXPECT_FALSE(p->DeleteAttribute("n"));
  // The count covers only attributes that were there: "n" is already gone, which leaves "package"
  // and "version".
  EXPECT_EQ(p->DeleteAttributes({"package", "n", "version"}), 2);

  // A new attribute goes at the end of the document.
  p->SetAttribute("zzz", "last");
  EXPECT_EQ(p->GetControlDoc().items().begin().key(), "architecture");
  EXPECT_EQ((--p->GetControlDoc().end()).key(), "zzz");

  EXPECT_THROW(p->SetAttribute("", "x"), EArgumentException);
}

TEST(KavoPackage, SetAttributesFromArray) {
  KavoPackagePtr p = KavoPackage::Create();
  // A try block instead of EXPECT_THROW, because the message is checked too. FAIL leaves the test
  // at once if nothing is thrown.
  try {
    p->SetAttributesFromArray({"package", "tool", "version"});
    FAIL() << "odd list accepted";
  } catch (const EKavoPackage& e) {
    EXPECT_STREQ(e.what(), "Odd number of arguments sent to SetAttributesFromArray");
  }
  // The list is rejected before its first pair is applied: "package", "tool" was complete, yet the
  // name is still empty.
  EXPECT_EQ(p->GetPackage(), "");
  EXPECT_FALSE(p->GetModified());
  p->SetAttributesFromArray({});
  EXPECT_FALSE(p->GetModified());
  // A name that is not text is converted, so the number 12 becomes the attribute "12".
  p->SetAttributesFromArray({"package", "tool", 12, "number name"});
  EXPECT_EQ(p->GetAttributeStr("12"), "number name");

  // SetAttributes: null members delete.
  EXPECT_TRUE(p->SetAttributes(Json{{"package", nullptr}, {"version", "2"}}));
  EXPECT_FALSE(p->HasAttribute("package"));
  EXPECT_EQ(p->GetVersion(), "2");
}

TEST(KavoPackage, TextListAndIntegerReads) {
  KavoPackagePtr p = KavoPackage::Create();
  p->SetAttributesFromArray({"commas", "a,,b,", "blanks", "a, b", "empty", "", "doc", Json{{"k", "v"}}});
  p->SetAttributesFromArray({"int", 12, "text12", "12", "float", 1.5, "bool", true, "null", nullptr});
  // The pair "null", nullptr above adds nothing, since setting null on a missing attribute is a
  // no-op. A stored JSON null has to be written into the document directly.
  p->GetControlDoc()["null"] = nullptr;
  p->SetAttributesFromArray({"big", int64_t{1} << 31, "negative", -5});

  // Empty pieces are dropped, so "a,,b," gives two items; blanks around a piece are kept, as the
  // next check shows.
  EXPECT_EQ(p->GetAttributeArray("commas"), (StringArray{"a", "b"}));
  EXPECT_EQ(p->GetAttributeArray("blanks"), (StringArray{"a", " b"}));
  // For lists the default stands in for a missing attribute only, and a present but empty one
  // gives an empty list. The text read below differs: it returns the default for an empty value
  // too.
  EXPECT_EQ(p->GetAttributeArrayDef("empty", {"default"}), StringArray{});
  EXPECT_EQ(p->GetAttributeArrayDef("missing", {"default"}), StringArray{"default"});
  EXPECT_EQ(p->GetAttributeStrDef("empty", "default"), "default");
  EXPECT_EQ(p->GetAttributeStr("doc"), R"({"k":"v"})");
  EXPECT_EQ(p->GetAttributeStr("int"), "12");
  EXPECT_EQ(p->GetAttributeStr("null"), "");

  struct Case {
    const char* name;
    int32_t expected;
  };
  // Only a number that fits is taken: the text "12" is not parsed, 1.5 is not truncated, and 2^31
  // = 2147483648 is one above the int32_t maximum, so all three give the default -1. A boolean
  // reads as 0 or 1, and a stored null as 0, not as the default.
  for (const Case& c : std::vector<Case>{{"int", 12},
                                         {"text12", -1},
                                         {"float", -1},
                                         {"bool", 1},
                                         {"null", 0},
                                         {"missing", -1},
                                         {"big", -1},
                                         {"negative", -5}})
    EXPECT_EQ(p->GetAttributeIntDef(c.name, -1), c.expected) << c.name;
  EXPECT_EQ(p->GetAttributeInt64Def("big", -1), int64_t{1} << 31);

  p->SetArchitecture({"x64", "arm64"});
  EXPECT_EQ(p->GetAttributeStr("architecture"), "x64,arm64");
}

TEST(KavoPackage, SizesAreSixtyFourBits) {
  KavoPackagePtr p = KavoPackage::Create();
  // 5 * 2^30 = 5368709120 is above 2^32; cut to 32 bits it would come back as 1073741824.
  const int64_t five_gib = int64_t{5} << 30;
  p->SetSize(five_gib);
  EXPECT_EQ(p->GetSize(), five_gib);
  EXPECT_EQ(p->GetAttributeStr("size"), "5368709120");
}

TEST(KavoPackage, DescriptionsByLanguage) {
  KavoPackagePtr p = KavoPackage::Create();
  p->SetDescription("English");
  // The literal is split because a hex escape takes in every hex digit that follows: in one piece,
  // the "a" of "ais" would become part of \xa7.
  p->SetDescriptionForLang("fr",
                           "Fran\xc3\xa7"
                           "ais");
  EXPECT_EQ(p->GetDescriptionForLang("fr"),
            "Fran\xc3\xa7"
            "ais");
  EXPECT_EQ(p->GetDescriptionForLang("de"), "English");  // present but empty
  EXPECT_EQ(p->GetDescriptionForLang("xx"), "English");  // missing
  EXPECT_EQ(p->GetDescription(), "English");
}

TEST(KavoPackage, SignatureDate) {
  KavoPackagePtr p = KavoPackage::Create();
  const DateTime when = EncodeDateTime(2024, 5, 1, 10, 20, 30);
  p->SetSignatureDate(when);
  EXPECT_EQ(p->GetAttributeStr("signature_date"), "2024-05-01T10:20:30.000000");
  EXPECT_EQ(p->GetSignatureDate(), when);
  // The compact form is read as well and gives the same moment as the ISO text above.
  p->SetAttributeStr("signature_date", "20240501-102030");
  EXPECT_EQ(p->GetSignatureDate(), when);
  p->SetAttributeStr("signature_date", "not a date at all");
  EXPECT_THROW(p->GetSignatureDate(), EConvertError);
  // A date beyond the supported maximum is stored as an empty text, not as an error.
  p->SetSignatureDate(kMaxDateTime + 10);
  EXPECT_EQ(p->GetAttributeStr("signature_date"), "");
  p->SetSignatureDate(0);  // now
  // A DateTime counts days, so 1.0 / 1440 allows one minute between the two clock readings.
  EXPECT_NEAR(p->GetSignatureDate(), NowUtc(), 1.0 / 1440);
}

TEST(KavoPackage, NewPackageUUID) {
  KavoPackagePtr p = KavoPackage::Create();
  const std::string uuid = p->NewPackageUUID();
  // The fixed 4 is the version digit of a random UUID, and [89ab] its variant digit. Hex digits
  // must be lower case.
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << uuid;
  EXPECT_EQ(p->GetPackageUUID(), uuid);
  EXPECT_NE(p->NewPackageUUID(), uuid);
}

TEST(KavoPackage, Names) {
  struct NameCase {
    const char* name;
    bool valid;
  };
  for (const NameCase& c : std::vector<NameCase>{
           {"", true}, {"tool-1.0_x~y", true}, {"a b", false}, {"a/b", false}, {"caf\xc3\xa9", false}})
    EXPECT_EQ(KavoPackage::IsValidPackageName(c.name), c.valid) << c.name;

  struct PrefixCase {
    const char* name;
    const char* new_prefix;
    const char* old_prefix;
    const char* result;
    bool changed;
  };
  // The prefix ends at the first dash, so "abc-my-tool" becomes "x-my-tool". An empty old prefix
  // matches whatever prefix is there, while a name without a dash has none to replace. A name that
  // already has the new prefix reports no change.
  for (const PrefixCase& c : std::vector<PrefixCase>{{"abc-tool", "xyz", "", "xyz-tool", true},
                                                     {"abc-tool", "xyz", "def", "abc-tool", false},
                                                     {"abc-tool", "xyz", "abc", "xyz-tool", true},
                                                     {"abc-my-tool", "x", "", "x-my-tool", true},
                                                     {"tool", "xyz", "", "tool", false},
                                                     {"xyz-tool", "xyz", "", "xyz-tool", false}}) {
    // ChangeNamePrefix edits its argument in place, so each case needs its own copy.
    std::string name = c.name;
    EXPECT_EQ(KavoPackage::ChangeNamePrefix(name, c.new_prefix, c.old_prefix), c.changed) << c.name;
    EXPECT_EQ(name, c.result) << c.name;
    EXPECT_EQ(KavoPackage::WithNamePrefix(c.name, c.new_prefix, c.old_prefix), c.result) << c.name;
  }

  // Control attributes include some that a blank package lacks, such as "signature" and "md5sum".
  // The comparison is case-sensitive.
  EXPECT_TRUE(KavoPackage::IsControlAttribute("signature"));
  EXPECT_TRUE(KavoPackage::IsControlAttribute("md5sum"));
  EXPECT_FALSE(KavoPackage::IsControlAttribute("tags"));
  EXPECT_FALSE(KavoPackage::IsControlAttribute("Package"));
}

TEST(KavoPackage, ValidArchitecture) {
  KavoPackagePtr p = KavoPackage::Create();
  // Each item of the list must be known, in its exact case: "x64,X86" fails because of its second
  // item alone.
  for (const auto& [text, valid] : std::vector<std::pair<std::string, bool>>{
           {"x64,arm64", true}, {"amd64", false}, {"", true}, {"all", true}, {"x64,X86", false}}) {
    p->SetAttributeStr("architecture", text);
    EXPECT_EQ(p->HasValidArchitecture(), valid) << text;
  }
}

TEST(KavoPackageArray, IdentityAndSetOperations) {
  KavoPackagePtr a = KavoPackage::Create("a", "1", "base");
  KavoPackagePtr b = KavoPackage::Create("b", "1", "base");
  KavoPackagePtr c = KavoPackage::Create("c", "1", "base");
  KavoPackagePtr b_twin = KavoPackage::Create("b-copy", "1", "base");
  // Two separate objects now share one uuid, which lets the checks below tell comparison by uuid
  // from comparison by object.
  b->SetPackageUUID("same-uuid");
  b_twin->SetPackageUUID("same-uuid");

  KavoPackageArray empty;
  EXPECT_EQ(empty.First(), nullptr);
  EXPECT_EQ(empty.Last(), nullptr);
  EXPECT_EQ(empty.Count(), 0u);

  KavoPackageArray list{a, b};
  EXPECT_TRUE(list.Contains(b_twin));  // the same uuid
  EXPECT_FALSE(list.Contains(c));
  // With true as second argument, Add refuses a package the list already contains, here through
  // the shared uuid; without it, duplicates are appended.
  EXPECT_FALSE(list.Add(b_twin, true));
  EXPECT_TRUE(list.Add(c, true));
  EXPECT_TRUE(list.Add(a));
  EXPECT_EQ(list, (KavoPackageArray{a, b, c, a}));
  EXPECT_EQ(list.First(), a);
  EXPECT_EQ(list.Last(), a);

  // Remove and Exclude go by object, never by uuid.
  EXPECT_FALSE(list.Remove(b_twin));
  // Only the first occurrence goes, so the "a" at the end stays. Passing true, as below, removes
  // them all.
  EXPECT_TRUE(list.Remove(a));
  EXPECT_EQ(list, (KavoPackageArray{b, c, a}));
  list.Add(a);
  EXPECT_TRUE(list.Remove(a, true));
  EXPECT_EQ(list, (KavoPackageArray{b, c}));
  EXPECT_EQ(KavoPackageArray({a, b, a, c}).Exclude({a, b_twin}), (KavoPackageArray{b, c}));

  // The result follows the order of the list on the left and holds each package once, however
  // often either side repeats it.
  EXPECT_EQ(KavoPackageArray({c, a, b, a}).Intersect({a, a, b}), (KavoPackageArray{a, b}));

  KavoPackageArray merged{a};
  // Union skips packages already contained: "b_twin" because of its uuid, "a" because it is there.
  // Extend below appends without that check.
  merged.Union({b, b_twin, a, c});
  EXPECT_EQ(merged, (KavoPackageArray{a, b, c}));
  merged.Extend({a});
  EXPECT_EQ(merged.Count(), 4u);
}

TEST(KavoPackageArray, RenderJoined) {
  KavoPackagePtr a = KavoPackage::Create("a<1>", "1", "base");
  KavoPackagePtr b = KavoPackage::Create("b", "2", "base");
  // Attribute values are HTML-escaped as they enter the template, so "<" comes out as "&lt;".
  EXPECT_EQ(KavoPackageArray({a, b}).RenderJoined(", ", "{{package}}={{version}}"), "a&lt;1&gt;=1, b=2");
  EXPECT_EQ(KavoPackageArray().RenderJoined(", ", "{{package}}"), "");
}

TEST(KavoPackage, AsJsonAndAttachedObject) {
  KavoPackagePtr p = KavoPackage::CreateFromArray({"package", "tool"});
  const Json doc = Json::parse(p->AsJson());
  EXPECT_EQ(doc["package"], "tool");
  EXPECT_EQ(Json::parse(p->AsJson(PackageJsonLayout::kHumanReadable)), doc);
  EXPECT_NE(p->AsJson(PackageJsonLayout::kHumanReadable).find('\n'), std::string::npos);

  auto kept = std::make_shared<int>(7);
  // A weak pointer does not keep the object alive, so it shows whether the package does once
  // "kept" is reset.
  std::weak_ptr<int> watch = kept;
  p->SetAttachedObject(kept);
  kept.reset();
  EXPECT_FALSE(watch.expired());
  p.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kavo
