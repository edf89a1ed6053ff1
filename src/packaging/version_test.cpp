/*
 * Checks parsing, printing, editing and incrementing of versions, mostly through tables of texts
 * with their expected results. Table cases start from a fresh Version, and the tests also check
 * what a refused text or a failed increment leaves behind. Errors are compared by their full
 * message, so rewording a message in the code under test breaks these cases.
 */
#include "packaging/version.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace kavo {
namespace {

using P = VersionPart;

// `parts` follows the order of the enum, with -1 for an absent part; `without_build` is the text
// expected when only kBuild is excluded.
struct ParseCase {
  const char* text;
  int32_t parts[5];
  const char* printed;
  const char* without_build;
};

TEST(Version, ParseAndPrint) {
  const ParseCase cases[] = {
      {"1.2.3-4", {1, 2, 3, -1, 4}, "1.2.3-4", "1.2.3"},
      {"7", {7, -1, -1, -1, -1}, "7", "7"},
      {"1.2.3.4-5", {1, 2, 3, 4, 5}, "1.2.3.4-5", "1.2.3.4"},
      {"1.02", {1, 2, -1, -1, -1}, "1.2", "1.2"},  // leading zeros go
      {"0.0-0", {0, 0, -1, -1, 0}, "0.0-0", "0.0"},
      // A packaging part that is no number matches but is not kept.
      {"1.2-rc1", {1, 2, -1, -1, -1}, "1.2", "1.2"},
      {"1.2-2.1", {1, 2, -1, -1, -1}, "1.2", "1.2"},
      {"1.2-0x10", {1, 2, -1, -1, -1}, "1.2", "1.2"},
      // Numbers beyond 31 bits are absent.
      {"1.2-2147483647", {1, 2, -1, -1, 2147483647}, "1.2-2147483647", "1.2"},
      {"1.2-2147483648", {1, 2, -1, -1, -1}, "1.2", "1.2"},
      {"99999999999.2", {-1, 2, -1, -1, -1}, "2", "2"},
  };
  for (const ParseCase& c : cases) {
    Version v;
    const Version returned = v.Parse(c.text);
    // Parse changes the object and also returns a copy of it; the two must agree.
    EXPECT_EQ(returned, v) << c.text;
    // The cast relies on kMajor to kBuild having the values 0 to 4.
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(v.GetPart(static_cast<P>(i)), c.parts[i]) << c.text << " part " << i;
    EXPECT_EQ(v.ToString(), c.printed) << c.text;
    EXPECT_EQ(v.ToString({P::kBuild}), c.without_build) << c.text;
    EXPECT_EQ(v.GetPart(P::kUnknow), -1);
  }
}

TEST(Version, RefusedTexts) {
  for (const char* text :
       {"1.2.3.4.5", "1..2", "a1.2", "", "1.2-", "-1", "1.2 ", " 1.2", "1.2-a_b", "1.2\n", "1,2", "+1.2"}) {
    Version v;
    // Gives the object a known value first, so that the check after the catch can show a refused
    // text changed nothing.
    v.Parse("5.6");
    try {
      v.Parse(text);
      // FAIL returns from the test at once, so the texts after an accepted one are not tried.
      FAIL() << "accepted " << text;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), "Exception");
      EXPECT_EQ(e.Message(), std::string(text) + " is not a valid version string");
    }
    EXPECT_EQ(v.ToString(), "5.6") << "changed by a refused text";
  }
}

TEST(Version, ExcludedPartsAndSetPart) {
  Version v;
  v.Parse("1.2.3.4-5");
  EXPECT_EQ(v.ToString({P::kMajor, P::kPatch}), "2.4-5");
  // Passing a vector selects the other ToString overload. With only the build left, the dash still
  // comes first.
  EXPECT_EQ(v.ToString(std::vector<P>{P::kMajor, P::kMinor, P::kPatch, P::kSubpatch}), "-5");
  EXPECT_EQ(v.ToString({P::kMajor, P::kMinor, P::kPatch, P::kSubpatch, P::kBuild}), "");

  Version w;
  w.Parse("1.2");
  EXPECT_EQ(w.SetPart(P::kBuild, 0).ToString(), "1.2-0");
  EXPECT_EQ(w.SetPart(P::kUnknow, 9).ToString(), "1.2-0");
  // A negative value removes a part: 1.2-0 becomes 1-0, with the build still in place.
  w.SetMinor(-1);
  EXPECT_EQ(w.ToString(), "1-0");
  EXPECT_EQ(w.Major(), 1);
  EXPECT_EQ(w.Build(), 0);
  EXPECT_EQ(Version().ToString(), "");
}

TEST(Version, Increment) {
  struct Case {
    const char* text;
    P part;
    const char* result;  // nullptr: the error below
    const char* error;
  };
  const Case cases[] = {
      {"1.2.3-4", P::kUnknow, "1.2.3-5", nullptr},
      {"1.2.3", P::kUnknow, "1.2.4", nullptr},
      {"1.2.3.9", P::kUnknow, "1.2.3.10", nullptr},
      {"1.2-rc1", P::kUnknow, "1.3", nullptr},
      {"1.2.3-4", P::kMinor, "1.3.3-4", nullptr},  // the other parts stay
      {"1.2.3-4", P::kMajor, "2.2.3-4", nullptr},
      {"1.2.3", P::kBuild, nullptr, "Cannot incrementing a missing version part"},
      {"1", P::kSubpatch, nullptr, "Cannot incrementing a missing version part"},
      {"1.2-2147483647", P::kUnknow, nullptr,
       "Cannot increment version 1.2-2147483647: a part would exceed 2147483647"},
      {"2147483647", P::kMajor, nullptr,
       "Cannot increment version 2147483647: a part would exceed 2147483647"},
  };
  for (const Case& c : cases) {
    Version v;
    v.Parse(c.text);
    if (c.result) {
      EXPECT_EQ(v.Increment(c.part).ToString(), c.result) << c.text;
      // Increment returns a copy, so this second check proves that the object itself was changed
      // too.
      EXPECT_EQ(v.ToString(), c.result) << c.text;
      continue;
    }
    try {
      v.Increment(c.part);
      FAIL() << "incremented " << c.text;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
    // The expected text comes from parsing the case afresh, which gives the state before the
    // failed increment.
    EXPECT_EQ(v.ToString(), Version().Parse(c.text).ToString()) << "changed by a failed increment";
  }

  Version nothing;
  try {
    nothing.Increment(P::kUnknow);
    FAIL() << "incremented an empty version";
  } catch (const Exception& e) {
    // The message ends in a blank because a version with no parts prints as an empty text.
    EXPECT_EQ(e.Message(), "Can't increment build of version ");
  }
}

TEST(Version, PartFromName) {
  EXPECT_EQ(Version::PartFromName("major"), P::kMajor);
  EXPECT_EQ(Version::PartFromName("Minor"), P::kMinor);
  EXPECT_EQ(Version::PartFromName("PATCH"), P::kPatch);
  EXPECT_EQ(Version::PartFromName("subPatch"), P::kSubpatch);
  EXPECT_EQ(Version::PartFromName("build"), P::kBuild);
  // The whole name has to match; a longer word that begins with a part name is no part.
  EXPECT_EQ(Version::PartFromName("builds"), P::kUnknow);
  EXPECT_EQ(Version::PartFromName(""), P::kUnknow);
}

}  // namespace
}  // namespace kavo
