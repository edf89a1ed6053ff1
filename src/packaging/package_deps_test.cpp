/*
 * Checks the target OS grammar and the package operations on prefixes, dependency lists, scripts
 * and the icon digest. Table-driven tests build a fresh package for each row, so no state passes
 * from one row to the next. The script and icon tests write folders and zip fixtures into a
 * temporary directory and load them through ReadControl, because those operations depend on where
 * the package lives. Both results and side effects are compared: stored attribute text, the
 * Modified flag, and what remains after an exception.
 */
#include "packaging/package_deps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packaging/package.h"
#include "packaging/zip_utils.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Each row is parsed in both modes of GetTargetOsConditions: the lenient one must return the valid
// entries, and the strict one must throw exactly when the row is marked invalid.
TEST(TargetOsGrammar, Table) {
  struct Case {
    std::string target_os;
    // Filled for invalid rows too: "windows()x,linux" is refused as a whole in strict mode but
    // still yields linux in lenient mode.
    OsVersionConditionsArray expected;  // for the valid entries
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", {{"all", {}}}, true},
      {"all", {{"all", {}}}, true},
      {"windows", {{"windows", {}}}, true},
      {"linux,darwin", {{"linux", {}}, {"darwin", {}}}, true},
      {"windows(>=10 <11),linux", {{"windows", {{">=", "10"}, {"<", "11"}}}, {"linux", {}}}, true},
      {"debian(=12),ubuntu", {{"debian", {{"=", "12"}}}, {"ubuntu", {}}}, true},
      {"win(==1 <=2 <>3 !=4 >5.0.a)", {{"win", {{"==", "1"}, {"<=", "2"}, {"<>", "3"}, {"!=", "4"}, {">", "5.0.a"}}}}, true},
      // Items are not trimmed before "(", but are without one.
      {" mac_os-x ", {{"mac_os-x", {}}}, true},
      // What follows the first ")" is not read.
      {"windows(>=10)x", {{"windows", {{">=", "10"}}}}, true},
      {"windows (>=10)", {}, false},
      {"windows(>=10  <12)", {}, false},
      {"windows(>=10", {}, false},
      {"windows(~10)", {}, false},
      {"windows(>=)", {}, false},
      // Empty parentheses hold one empty piece, which is no condition.
      {"windows()", {}, false},
      {"windows(>=10 )", {}, false},
      {"windows()x,linux", {{"linux", {}}}, false},
      {"win dows", {}, false},
      {"linux,win dows", {{"linux", {}}}, false},
      {"caf\xC3\xA9", {}, false},
  };
  for (const Case& c : cases) {
    KavoPackage package("tool", "1.0");
    package.SetTargetOs(c.target_os);
    EXPECT_EQ(package.GetTargetOsConditions(false), c.expected) << c.target_os;
    if (c.valid) {
      EXPECT_NO_THROW(package.GetTargetOsConditions(true)) << c.target_os;
      continue;
    }
    try {
      package.GetTargetOsConditions(true);
      // Reached only if the strict call did not throw. It records a failure without ending the
      // test, so the remaining rows still run.
      ADD_FAILURE() << "accepted: " << c.target_os;
    } catch (const EKavoBadControl& e) {
      // rfind with position 0 can match only at the start, which makes this a prefix test; the
      // offending entry that ends the message is left unchecked.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid target OS for tool(=1.0) with target : ", 0), 0u) << e.what();
    }
  }
}

// Covers lower-casing, folding the minimum and maximum versions into a windows entry, and the
// collapse to "all". With fold off, "Windows,Linux" is merely lower-cased even though both
// versions are set.
TEST(NormalizeTargetOs, Table) {
  struct Case {
    std::string target_os, min_os, max_os;
    bool fold;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"all", "10.0", "", true, "windows(>=10.0)"},
      {"", "", "11", true, "windows(<=11)"},
      {"Windows,Linux", "6.1", "10.0", true, "linux,windows(>=6.1 <=10.0)"},
      {"Windows,Linux", "6.1", "10.0", false, "windows,linux"},
      {"all,linux", "", "", false, "all"},
      {"ALL", "", "", false, "all"},
      {"", "", "", false, "all"},
  };
  for (const Case& c : cases) {
    KavoPackage package("tool", "1.0");
    package.SetTargetOs(c.target_os);
    package.SetMinOsVersion(c.min_os);
    package.SetMaxOsVersion(c.max_os);
    package.NormalizeTargetOs(c.fold);
    EXPECT_EQ(package.GetAttributeStr("target_os"), c.expected) << c.target_os;
    // Folding copies the limit into target_os and must leave the version attribute itself in
    // place.
    EXPECT_EQ(package.GetMinOsVersion(), c.min_os);
  }

  KavoPackage invalid("tool", "1.0");
  // The inner blank is outside the OS name characters, so the strict parse at the end of
  // NormalizeTargetOs throws.
  invalid.SetTargetOs("win dows");
  EXPECT_THROW(invalid.NormalizeTargetOs(false), EKavoBadControl);
  KavoPackage bad_name("tool", "1.0");
  // The target OS is left alone here, so the exception has to come from the file name check:
  // sanitizing must alter a name with a path in it.
  bad_name.SetFilename("../tool.kavo");
  EXPECT_THROW(bad_name.NormalizeTargetOs(false), EKavoBadControl);
}

// Own name and dependencies are varied separately. The host row keeps "demo-pc" but still reports
// a change because "demo-lib" became "acme-lib"; names without a prefix, such as "tool" and
// "firefox", stay as they are.
TEST(ChangePrefix, NamesAndDependencies) {
  struct Case {
    std::string section, name, depends, conflicts;
    bool with_dependencies;
    std::string new_name, new_depends, new_conflicts;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"base", "demo-firefox", "demo-lib,tool", "demo-old", true, "acme-firefox", "acme-lib,tool", "acme-old", true},
      {"base", "demo-firefox", "demo-lib", "", false, "acme-firefox", "demo-lib", "", true},
      {"host", "demo-pc", "demo-lib", "", true, "demo-pc", "acme-lib", "", true},
      {"unit", "demo-ou", "", "", true, "demo-ou", "", "", false},
      {"profile", "demo-p", "demo-a,demo-a", "", true, "demo-p", "acme-a,acme-a", "", true},
      {"base", "firefox", "", "", true, "firefox", "", "", false},
      {"base", "acme-firefox", "acme-lib", "", true, "acme-firefox", "acme-lib", "", false},
  };
  for (const Case& c : cases) {
    KavoPackage package(c.name, "1.0", c.section);
    package.SetAttributeStr("depends", c.depends);
    package.SetAttributeStr("conflicts", c.conflicts);
    EXPECT_EQ(package.ChangePrefix("acme", c.with_dependencies), c.changed) << c.name;
    EXPECT_EQ(package.GetPackage(), c.new_name);
    EXPECT_EQ(package.GetAttributeStr("depends"), c.new_depends);
    EXPECT_EQ(package.GetAttributeStr("conflicts"), c.new_conflicts);
  }

  // Nothing to change: nothing stored, Modified stays as it was.
  KavoPackage package("acme-tool", "1.0");
  package.GetControlDoc()["depends"] = "acme-lib";
  // Writing through the control document leaves Modified false, which this precondition confirms;
  // otherwise the check after the call would prove nothing.
  ASSERT_FALSE(package.GetModified());
  EXPECT_FALSE(package.ChangeDependenciesPrefix("acme"));
  EXPECT_FALSE(package.GetModified());
  // With neither list set there is nothing to rename, and the call must report no change.
  KavoPackage empty("x", "1");
  EXPECT_FALSE(empty.ChangeDependenciesPrefix("acme"));
}

// The steps build on one another: each expected list starts from what the previous call left
// behind, so their order matters.
TEST(DependsAndConflicts, AddMovesAndNeverDuplicates) {
  KavoPackage package("tool", "1.0");
  package.SetAttributeStr("depends", "a,b");
  package.SetAttributeStr("conflicts", "c,d,c");
  package.AddDepends({"c", "a", "e", "e"});
  EXPECT_EQ(package.GetAttributeStr("depends"), "a,b,c,e");
  // Adding "c" to depends removes both of its copies from "c,d,c", not just the first.
  EXPECT_EQ(package.GetAttributeStr("conflicts"), "d");
  package.AddConflicts({"a"});
  EXPECT_EQ(package.GetAttributeStr("conflicts"), "d,a");
  // Adding "a" as a conflict moved it out of depends, the same rule in the other direction.
  EXPECT_EQ(package.GetAttributeStr("depends"), "b,c,e");
  package.RemoveDepends({"c", "x"});
  // "x" was not in the list; removing an absent name is accepted and changes nothing.
  EXPECT_EQ(package.GetAttributeStr("depends"), "b,e");
  package.RemoveConflicts({"d", "a"});
  EXPECT_EQ(package.GetAttributeStr("conflicts"), "");
  // The names may come from the package's own lists.
  package.AddConflicts(package.GetDepends());
  // Every dependency moved across, so depends ends up empty. This holds only if the names are
  // copied before either list is rewritten.
  EXPECT_EQ(package.GetAttributeStr("conflicts"), "b,e");
  EXPECT_EQ(package.GetAttributeStr("depends"), "");
}

// Goes through the possible sources of an answer in turn: a sources folder, a package file, the
// script text alone, and none of them, which must throw.
TEST(Scripts, FoldersFilesTextsAndNothing) {
  TempDir dir;
  WriteFile(dir / "src/KAVO/control", "package: tool\nversion: 1\n");
  WriteFile(dir / "src/setup.py", "x");
  KavoPackage folder;
  // An ASSERT, since the script checks below mean nothing if the folder was not loaded.
  ASSERT_TRUE(folder.ReadControl(dir / "src"));
  EXPECT_TRUE(folder.HasSetupScript());
  EXPECT_FALSE(folder.HasUpdatePackageScript());
  EXPECT_TRUE(folder.HasAnyScript());

  testing::WriteZipFixture(dir / "p.kavo", {{"KAVO/control", "package: tool\n"}, {"UPDATE_PACKAGE.PY", "x"}});
  KavoPackage file;
  ASSERT_TRUE(file.ReadControl(dir / "p.kavo"));
  EXPECT_FALSE(file.HasSetupScript());
  EXPECT_TRUE(file.HasUpdatePackageScript());  // the zip lookup ignores case

  KavoPackage text("tool", "1");
  text.SetSetupScript("print(1)");
  EXPECT_TRUE(text.HasSetupScript());
  // The setup text says nothing about the other script, and with no folder or package file to
  // search the answer is unknown, so it throws instead of returning false.
  EXPECT_THROW(text.HasUpdatePackageScript(), EKavoBadSetup);
  KavoPackage index_entry("tool", "1");
  try {
    // The message expected below names setup.py, so the setup script must be the lookup that
    // throws here.
    index_entry.HasAnyScript();
    ADD_FAILURE();
  } catch (const EKavoBadSetup& e) {
    EXPECT_STREQ(e.what(),
                 "Unable to determine if this package has the setup.py file. No sources, no local package and no "
                 "script attribute");
  }
}

// Runs the digest update on a package file with an icon, one without, and a sources folder. Each
// starts from the digest "stale", so the row without an icon passes only if the old value is
// really cleared.
TEST(UpdateIconSha256sum, FileFolderAndNone) {
  TempDir dir;
  testing::WriteZipFixture(dir / "icon.kavo", {{"KAVO/control", "package: a\n"}, {"KAVO/icon.png", "png"}});
  testing::WriteZipFixture(dir / "plain.kavo", {{"KAVO/control", "package: a\n"}});
  WriteFile(dir / "src/KAVO/control", "package: a\n");
  // The content differs from the zipped icon's "png", so a digest taken from the wrong place would
  // not match.
  WriteFile(dir / "src/KAVO/icon.png", "folder png");
  struct Case {
    std::string path, expected;
  };
  for (const Case& c : std::vector<Case>{{dir / "icon.kavo", Sha256Hex("png")},
                                         {dir / "plain.kavo", ""},
                                         {dir / "src", Sha256Hex("folder png")}}) {
    KavoPackage package;
    ASSERT_TRUE(package.ReadControl(c.path));
    package.SetIconSha256sum("stale");
    package.UpdateIconSha256sum();
    EXPECT_EQ(package.GetIconSha256sum(), c.expected) << c.path;
  }

  // A package file that is no zip: the reader's failure passes through and
  // the old digest is gone.
  WriteFile(dir / "broken.kavo", "not a zip");
  KavoPackage broken("a", "1");
  // The path is set directly, as ReadControl is not expected to load a file that is no zip.
  broken.SetLocalPath(dir / "broken.kavo");
  broken.SetIconSha256sum("stale");
  // Accepts whatever exception the zip reader throws, without tying the test to its type.
  EXPECT_ANY_THROW(broken.UpdateIconSha256sum());
  EXPECT_EQ(broken.GetIconSha256sum(), "");
}

}  // namespace
}  // namespace kavo
