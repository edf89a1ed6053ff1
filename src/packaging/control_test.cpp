/*
 * Pins the text form of a package's control record: how it is written, read back, and stored in a
 * package file or a sources folder. The text tests build packages in memory and compare exact
 * text, so padding, key order and line ends all count. The file tests work in a temporary folder,
 * look into archives through the unzip command, and follow which file or folder a package is bound
 * to after a read or save.
 */
#include "packaging/control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "packaging/package.h"
#include "packaging/zip_utils.h"
#include "platform/zip.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;

// Output of a shell command; throws when it fails.
std::string RunCommand(const std::string& command) {
  std::string output;
  if (testing::RunCommand(command, &output) != 0)
    throw std::runtime_error("command failed: " + command + "\n" + output);
  return output;
}

// Reads the member through the external unzip program, which must be installed, so the archive is
// judged by a separate tool. The single quotes protect spaces in the names, which must hold no
// single quote themselves.
std::string UnzipMember(const std::string& archive, const std::string& member) {
  return RunCommand("unzip -p '" + archive + "' '" + member + "'");
}

std::string UnzipList(const std::string& archive) { return RunCommand("unzip -Z1 '" + archive + "'"); }

// What follows the last line end counts as a line too: "a\nb" gives two lines, "a\n" gives "a" and
// an empty one, and an empty text gives one empty line. The line counts in the tests depend on
// this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

// A package with every control key filled the way real packages fill
// them: multi-line texts, an integer size, an empty key, a non-control key.
KavoPackagePtr FullPackage() {
  KavoPackagePtr p = KavoPackage::Create();
  p->SetAttributesFromArray({"package", "acme-tool", "version", "1.2.3-4", "architecture", "x64,arm64"});
  p->SetAttributesFromArray(
      {"name", "Acme Tool", "categories", "Utilities", "maintainer", "Jane Doe <jane@example.org>"});
  p->SetDescription("Acme tool\r\nSecond line\n\nFourth line");
  p->SetAttributesFromArray({"depends", "acme-lib,acme-data", "conflicts", "old-tool", "maturity", "PROD"});
  p->SetAttributesFromArray({"locale", "fr,de", "target_os", "debian(>=12)", "min_kavo_version", "2.5"});
  // 5368709120 is 5 * 2^30, more than 32 bits can hold, so a narrowing on the way out or back in
  // would show.
  p->SetAttributesFromArray({"sources", "https://example.org/src", "installed_size", int64_t{5368709120}});
  p->SetAttributesFromArray({"impacted_process", "acme,acmed", "description_fr", "Outil Acm\xc3\xa9"});
  p->SetAttributesFromArray({"audit_schedule", "1d", "editor", "Acme Corp", "keywords", "tool,acme"});
  p->SetAttributesFromArray({"licence", "MIT", "homepage", "https://example.org"});
  p->SetPackageUUID("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  p->SetAttribute("changelog", "1.2.3-4: fix\r\n1.2.3-3: first\n");
  p->SetAttributesFromArray({"min_os_version", "12", "icon_sha256sum", std::string(64, 'a')});
  p->SetAttributesFromArray({"signer", "Acme Signer", "signer_fingerprint", std::string(64, 'b')});
  p->SetAttributesFromArray({"signature_date", "2024-05-01T10:20:30.000000", "signed_attributes", "package,version"});
  p->SetAttributesFromArray({"signature", "c2lnbmF0dXJl", "tags", "kept,apart"});
  return p;
}

// Names are padded to 18 columns, the length of signer_fingerprint, so the colons line up. Keys
// without a value are still written, section and priority come from the defaults of a new package,
// and the description's empty line becomes a single space. The signature follows the control keys,
// with no line end after it.
constexpr char kFullControlText[] =
    "package           : acme-tool\n"
    "version           : 1.2.3-4\n"
    "architecture      : x64,arm64\n"
    "section           : base\n"
    "priority          : optional\n"
    "name              : Acme Tool\n"
    "categories        : Utilities\n"
    "maintainer        : Jane Doe <jane@example.org>\n"
    "description       : Acme tool\n"
    " Second line\n"
    " \n"
    " Fourth line\n"
    "depends           : acme-lib,acme-data\n"
    "conflicts         : old-tool\n"
    "maturity          : PROD\n"
    "locale            : fr,de\n"
    "target_os         : debian(>=12)\n"
    "min_kavo_version  : 2.5\n"
    "sources           : https://example.org/src\n"
    "installed_size    : 5368709120\n"
    "impacted_process  : acme,acmed\n"
    "description_fr    : Outil Acm\xc3\xa9\n"
    "description_pl    : \n"
    "description_de    : \n"
    "description_es    : \n"
    "description_pt    : \n"
    "description_it    : \n"
    "description_nl    : \n"
    "description_ru    : \n"
    "audit_schedule    : 1d\n"
    "editor            : Acme Corp\n"
    "keywords          : tool,acme\n"
    "licence           : MIT\n"
    "homepage          : https://example.org\n"
    "package_uuid      : 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\n"
    "valid_from        : \n"
    "valid_until       : \n"
    "forced_install_on : \n"
    "changelog         : 1.2.3-4: fix\n"
    " 1.2.3-3: first\n"
    "min_os_version    : 12\n"
    "max_os_version    : \n"
    "icon_sha256sum    : aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
    "signer            : Acme Signer\n"
    "signer_fingerprint: bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"
    "signature_date    : 2024-05-01T10:20:30.000000\n"
    "signed_attributes : package,version\n"
    "signature         : c2lnbmF0dXJl";

TEST(ControlKeys, ListsAndOrder) {
  // Positions are pinned because the keys are written in this order: a key put in the middle moves
  // those after it and the expected texts with them. The signer's four keys take 39 to 42, which
  // makes 43 keys in all.
  EXPECT_EQ(kControlKeys.front(), "package");
  EXPECT_EQ(kControlKeys[5], "name");
  EXPECT_EQ(kControlKeys[38], "icon_sha256sum");
  EXPECT_EQ(kControlKeys[39], "signer");
  EXPECT_EQ(kControlKeys.back(), "signed_attributes");
  EXPECT_EQ(std::find(kControlKeys.begin(), kControlKeys.end(), "signature"), kControlKeys.end());
}

TEST(ControlText, GoldenTextOfAFullPackage) { EXPECT_EQ(FullPackage()->GetControlText(), kFullControlText); }

TEST(ControlText, BlankPackage) {
  const std::string text = KavoPackage::Create()->GetControlText();
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 43u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, kControlKeys[i].size()), kControlKeys[i]);
  EXPECT_EQ(lines[0], "package           : ");
  EXPECT_EQ(lines[1], "version           : 0");
  EXPECT_EQ(lines[2], "architecture      : all");
  EXPECT_EQ(lines[3], "section           : base");
  EXPECT_EQ(lines[4], "priority          : optional");
  // The whole text is trimmed: the last line ends with its colon.
  EXPECT_EQ(lines.back(), "signed_attributes :");
}

TEST(ControlText, MissingSignatureAndRepositoryKeys) {
  KavoPackagePtr p = KavoPackage::Create("tool", "1.0", "base");
  // The first flag adds the repository keys, the second a signature line even when there is no
  // signature: 43 + 1 lines here.
  std::vector<std::string> lines = Lines(p->ControlAsText(false, true));
  ASSERT_EQ(lines.size(), 44u);
  EXPECT_EQ(lines.back(), "signature         :");

  // 3 * 2^30 is 3221225472, past the signed 32-bit limit of 2147483647. The text then has 43
  // control keys, three repository keys and the signature, 47 lines in that order.
  p->SetSize(int64_t{3} << 30);  // over 2 GiB
  lines = Lines(p->ControlAsText(true, true));
  ASSERT_EQ(lines.size(), 47u);
  EXPECT_EQ(lines[42], "signed_attributes : ");
  EXPECT_EQ(lines[43], "filename          : ");  // written even when missing
  EXPECT_EQ(lines[44], "size              : 3221225472");
  EXPECT_EQ(lines[45], "md5sum            : ");
  EXPECT_EQ(lines[46], "signature         :");
  // Without the flag, a package that has no signature writes none.
  EXPECT_EQ(Lines(p->ControlAsText(true, false)).size(), 46u);
}

TEST(ControlText, ValuesAsLines) {
  struct Case {
    const char* name;
    Json value;
    const char* written;  // the description line(s), up to the next key
  };
  const std::vector<Case> cases = {
      {"CR LF pairs", "one\r\ntwo", "description       : one\n two\n"},
      {"lone CR", "one\rtwo", "description       : one\n two\n"},
      {"empty line inside", "one\n\ntwo", "description       : one\n \n two\n"},
      // A final line end must not leave an empty line: it would end the
      // record and lose every key after it.
      {"final line ends", "one\n\r\n", "description       : one\n"},
      {"only line ends", "\n\n", "description       : \n"},
      // A NUL byte would end the whole text for the reader.
      {"NUL byte", std::string("on\0e", 4), "description       : one\n"},
      {"null", nullptr, "description       : \n"},
      {"number", 42, "description       : 42\n"},
      {"nested document", Json{{"a", 1}}, "description       : {\"a\":1}\n"},
  };
  for (const Case& c : cases) {
    KavoPackagePtr p = KavoPackage::Create();
    // Written straight into the document, so nulls, numbers and nested documents reach the writer
    // without a setter in between to change them.
    p->GetControlDoc()["description"] = c.value;
    const std::string text = p->GetControlText();
    const size_t start = text.find("description       :");
    const size_t end = text.find("depends");
    ASSERT_NE(start, std::string::npos) << c.name;
    EXPECT_EQ(text.substr(start, end - start), c.written) << c.name;
  }
}

TEST(ControlText, AttributesOutsideTheListsAreNotWritten) {
  KavoPackagePtr p = KavoPackage::Create();
  p->SetAttributesFromArray({"tags", "a,b", "_repo", "main", "filename", "x.kavo"});
  const std::string text = p->GetControlText();
  EXPECT_EQ(text.find("tags"), std::string::npos);
  EXPECT_EQ(text.find("_repo"), std::string::npos);
  EXPECT_EQ(text.find("filename"), std::string::npos);
}

TEST(ControlText, WriteReadWriteIsByteIdentical) {
  KavoPackagePtr original = FullPackage();
  // Texts are compared, not packages: the first write already turned CR LF into LF and dropped the
  // changelog's final line end. From then on, reading and writing must change nothing.
  const std::string text = original->ControlAsText(true, true);
  KavoPackagePtr read = KavoPackage::Create();
  ASSERT_TRUE(read->InitFromControlText(text));
  EXPECT_TRUE(read->GetModified());
  EXPECT_EQ(read->ControlAsText(true, true), text);
  EXPECT_EQ(read->GetDescription(), "Acme tool\nSecond line\n\nFourth line");
  // Every key after the multi-line values made it back.
  EXPECT_EQ(read->GetAttributeStr("changelog"), "1.2.3-4: fix\n1.2.3-3: first");
  EXPECT_EQ(read->GetAttributeStr("min_os_version"), "12");
  EXPECT_EQ(read->GetSignature(), "c2lnbmF0dXJl");
  // The sizes read back as 64-bit integers.
  EXPECT_EQ(read->GetAttributeInt64("installed_size"), int64_t{5368709120});
}

TEST(ControlText, LoadControlText) {
  KavoPackagePtr p = KavoPackage::Create("kept", "1", "base");
  // Text without a record is refused by returning false and leaves the package as it was, its
  // modified flag included.
  EXPECT_FALSE(p->LoadControlText(""));
  EXPECT_FALSE(p->LoadControlText("\n\n"));
  EXPECT_EQ(p->GetPackage(), "kept");
  EXPECT_FALSE(p->GetModified());

  // Merged without clearing; the first record only; other keys kept.
  ASSERT_TRUE(p->LoadControlText("version: 2\ntags: a,b\nsize: 3221225472\n\npackage: second\n"));
  EXPECT_EQ(p->GetPackage(), "kept");
  EXPECT_EQ(p->GetVersion(), "2");
  EXPECT_EQ(p->GetTags(), (StringArray{"a", "b"}));
  EXPECT_EQ(p->GetSize(), int64_t{3221225472});
  EXPECT_TRUE(p->GetModified());

  // InitFromControlText starts from nothing instead of merging: the tags loaded above are gone,
  // and the version is empty, not the 0 of a blank package.
  ASSERT_TRUE(p->InitFromControlText("package: other"));
  EXPECT_EQ(p->GetPackage(), "other");
  EXPECT_EQ(p->GetVersion(), "");
  EXPECT_FALSE(p->HasAttribute("tags"));
}

class ControlFilesTest : public ::testing::Test {
 protected:
  // A package file holding a control, a payload file and an empty folder.
  std::string MakePackageFile(const std::string& name, const std::string& control) {
    const std::string path = dir_ / name;
    testing::WriteZipFixture(path, {{"KAVO/control", control}, {"setup.py", "print(1)\n"}, {"data/", ""}});
    return path;
  }

  testing::TempDir dir_;
};

TEST_F(ControlFilesTest, ReadControlOfAPackageFile) {
  // A made-up hash of 32 equal digits will not be mistaken for the file's real one, so finding it
  // again shows that it was taken from the name. InitFromFile with true, further down, must give
  // the real one.
  const std::string md5(32, 'c');
  const std::string path = MakePackageFile("tool_1.0-1_" + md5 + ".kavo", "package: tool\nversion: 1.0-1");
  KavoPackagePtr p = KavoPackage::Create();
  ASSERT_TRUE(p->ReadControl(path));
  EXPECT_EQ(p->GetPackage(), "tool");
  EXPECT_EQ(p->GetMd5sum(), md5);  // from the name, the file is not read
  EXPECT_EQ(p->GetSize(), static_cast<int64_t>(fs::file_size(path)));
  EXPECT_EQ(p->GetFilename(), "tool_1.0-1_" + md5 + ".kavo");
  EXPECT_EQ(p->GetLocalPath(), path);
  EXPECT_EQ(p->GetSourcesPath(), "");

  ASSERT_TRUE(p->InitFromFile(path, true));
  EXPECT_EQ(p->GetMd5sum(), HashFile(path, HashAlgo::kMd5));

  // A relative path is bound as an absolute one.
  fs::create_directory(dir_ / "sub");
  KavoPackagePtr relative;
  {
    // The current folder is changed for this block only and put back at its end, before the bound
    // path is compared.
    const testing::ScopedCurrentDir in_dir(dir_.path());
    relative = KavoPackage::CreateFromFile("./sub/../tool_1.0-1_" + md5 + ".kavo");
  }
  EXPECT_EQ(relative->GetLocalPath(), path);
}

TEST_F(ControlFilesTest, ReadControlOfASourcesFolderForgetsThePackageFile) {
  const std::string file = MakePackageFile("tool.kavo", "package: tool");
  testing::WriteFile(dir_ / "src/KAVO/control", "package: tool\nversion: 2");
  KavoPackagePtr p = KavoPackage::CreateFromFile(file);
  ASSERT_TRUE(p->HasAttribute("size"));
  // The object comes from a package file and has a size and a file name. Left in place, they would
  // describe a file it is no longer bound to.
  ASSERT_TRUE(p->ReadControl(dir_ / "src/"));
  EXPECT_EQ(p->GetVersion(), "2");
  EXPECT_FALSE(p->HasAttribute("size"));
  EXPECT_FALSE(p->HasAttribute("filename"));
  EXPECT_EQ(p->GetLocalPath(), "");
  EXPECT_EQ(p->GetSourcesPath(), dir_ / "src");
  // With no path, the bound folder is read again.
  EXPECT_TRUE(p->ReadControl(""));
  EXPECT_EQ(p->GetSourcesPath(), dir_ / "src");
}

TEST_F(ControlFilesTest, ReadControlWithoutControl) {
  const std::string file = MakePackageFile("tool.kavo", "package: tool");
  testing::WriteZipFixture(dir_ / "empty.kavo", {{"setup.py", ""}});
  testing::WriteFile(dir_ / "not-a-zip.kavo", "plain text");
  // An archive without a control, a path that does not exist and a folder without a control all
  // return false. Each pass starts from a package bound to a good file, to show that the failed
  // read clears the old binding. A file that is no archive throws instead.
  for (const std::string& path : {dir_ / "empty.kavo", dir_ / "missing", dir_.str()}) {
    KavoPackagePtr p = KavoPackage::CreateFromFile(file);
    EXPECT_FALSE(p->ReadControl(path)) << path;
    EXPECT_FALSE(p->HasAttribute("size")) << path;
    EXPECT_EQ(p->GetLocalPath(), "") << path;
    EXPECT_EQ(p->GetSourcesPath(), "") << path;
  }
  EXPECT_THROW(KavoPackage::Create()->ReadControl(dir_ / "not-a-zip.kavo"), EZipError);
}

TEST_F(ControlFilesTest, SaveControlIntoAPackageFile) {
  const std::string path = MakePackageFile("tool.kavo", "package: tool\nversion: 1");
  KavoPackagePtr p = KavoPackage::CreateFromFile(path);
  p->SetVersion("2");
  p->SetDescription("two\nlines\n");

  EXPECT_THROW(p->SaveControl(), Exception);  // a different control is there
  EXPECT_EQ(UnzipMember(path, "KAVO/control"), "package: tool\nversion: 1");
  EXPECT_TRUE(p->GetModified());

  // An empty path means the bound file, and true allows the overwrite refused above. The replaced
  // control comes back as a package of its own. The new one goes in as the last entry, while the
  // others keep their order.
  KavoPackagePtr previous = p->SaveControl("", true);
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(previous->GetVersion(), "1");
  EXPECT_FALSE(p->GetModified());
  EXPECT_EQ(UnzipMember(path, "KAVO/control"), p->GetControlText());
  EXPECT_EQ(UnzipList(path), "setup.py\ndata/\nKAVO/control\n");
  EXPECT_EQ(UnzipMember(path, "setup.py"), "print(1)\n");

  // The same control again: nothing written, no previous control.
  const auto written = fs::last_write_time(path);
  // Setting the value it already has leaves the control text equal, so the save needs no overwrite
  // flag and must leave the file's time untouched.
  p->SetVersion("2");
  EXPECT_EQ(p->SaveControl(), nullptr);
  EXPECT_EQ(fs::last_write_time(path), written);
  EXPECT_EQ(KavoPackage::CreateFromFile(path)->GetControlText(), p->GetControlText());
}

TEST_F(ControlFilesTest, SaveControlReplacesAControlInAnotherLetterCase) {
  const std::string path = dir_ / "tool.kavo";
  testing::WriteZipFixture(path, {{"kavo/CONTROL", "package: tool"}, {"setup.py", ""}});
  KavoPackagePtr p = KavoPackage::CreateFromFile(path);
  p->SetVersion("3");
  // The stored name kavo/CONTROL differs in letter case alone. It is taken as the control and
  // replaced, so the archive ends with one control and not two.
  p->SaveControl(path, true);
  EXPECT_EQ(UnzipList(path), "setup.py\nKAVO/control\n");
}

TEST_F(ControlFilesTest, SaveControlCreatesAPackageFile) {
  KavoPackagePtr p = KavoPackage::Create("tool", "1", "base");
  // With no file there before, there is no control to replace: no flag is needed and null is
  // returned. The package is then bound to the new file.
  EXPECT_EQ(p->SaveControl(dir_ / "new.kavo"), nullptr);
  EXPECT_EQ(UnzipList(dir_ / "new.kavo"), "KAVO/control\n");
  EXPECT_EQ(UnzipMember(dir_ / "new.kavo", "KAVO/control"), p->GetControlText());
  EXPECT_EQ(p->GetLocalPath(), dir_ / "new.kavo");
}

TEST_F(ControlFilesTest, SaveControlIntoASourcesFolder) {
  KavoPackagePtr p = KavoPackage::Create("tool", "1", "base");
  // A path ending with "/" is a folder, created when missing.
  EXPECT_EQ(p->SaveControl(dir_ / "src/"), nullptr);
  EXPECT_EQ(testing::ReadFile(dir_ / "src/KAVO/control"), p->GetControlText());
  EXPECT_EQ(p->GetSourcesPath(), dir_ / "src");

  p->SetVersion("2");
  // The folder now holds a control with version 1, so the same rule applies as for archives: a
  // differing control needs the flag, and the old one is returned.
  EXPECT_THROW(p->SaveControl(), Exception);
  KavoPackagePtr previous = p->SaveControl("", true);
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(previous->GetVersion(), "1");
  EXPECT_EQ(testing::ReadFile(dir_ / "src/KAVO/control"), p->GetControlText());
}

TEST_F(ControlFilesTest, SaveControlNeedsALocation) {
  KavoPackagePtr p = KavoPackage::Create("tool", "1", "base");
  try {
    p->SaveControl();
    FAIL() << "saved without a location";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Needs a kavo package directory root or KavoPackage filename to save control to");
  }
  // A bound folder that does not exist is refused, in contrast to a path given with a final slash,
  // whose folder is created.
  p->SetSourcesPath(dir_ / "gone");
  EXPECT_THROW(p->SaveControl(), Exception);
}

}  // namespace
}  // namespace kavo
