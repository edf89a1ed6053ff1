/*
 * Exercises the JSON configuration functions against real files in a temporary base folder. Each
 * fixture test points the process-wide settings at that folder, applies, installs or removes
 * documents, then compares the resulting ini entries, certificate files and stored documents.
 * Failure tests take a listing of the folder tree before the call and expect the same listing
 * afterwards, which also exposes leftover temporary files. The listing holds names only, so file
 * contents are compared separately where they matter. The summary and file name tests at the end
 * work on text alone and need no folder.
 */
#include "base/json_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include "base/conversions.h"
#include "base/files.h"
#include "base/ini_file.h"
#include "base/paths.h"
#include "base/settings.h"
#include "platform/errors.h"
#include "support/test_support.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// The two texts differ so that a certificate landing in the wrong file is noticed. They contain
// line breaks, so tests pass them through Json(...).dump() to get a quoted and escaped JSON
// string.
constexpr char kCaPem[] = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
constexpr char kSrvPem[] = "-----BEGIN CERTIFICATE-----\nSRV\n-----END CERTIFICATE-----\n";

// A base folder with the folders the settings point at: conf.d, ssl and
// ssl/server, and the agent configuration kavo-get.ini.
class JsonConfigTest : public ::testing::Test {
 protected:
  // base_ is already constructed when this body runs, so its path can be used here. No ini file is
  // created: a test that needs earlier content writes it itself, and otherwise the first merge has
  // to create the file.
  JsonConfigTest() {
    UseBaseDir(base_.str());
    fs::create_directories(base_.path() / "conf.d");
    fs::create_directories(base_.path() / "ssl" / "server");
  }
  // Runs before base_ is destroyed, so the process-wide state is dropped while the folder object
  // still exists and the next test starts without it.
  ~JsonConfigTest() override {
    ResetPathsStateForTests();
    KavoSettings::ResetInstanceForTests();
  }

  // A fresh process-wide state whose settings folders lie under `dir`.
  static void UseBaseDir(const std::string& dir) {
    // Both resets come before SetKavoBaseDir, so that they discard the former state and not the
    // folder being set.
    ResetPathsStateForTests();
    KavoSettings::ResetInstanceForTests();
    SetKavoBaseDir(dir);
  }

  std::string Base(const std::string& relative) const { return base_ / relative; }
  std::string Ini() const { return Base("kavo-get.ini"); }
  std::string Read(const std::string& relative) const { return ReadFile(Base(relative)); }
  bool Exists(const std::string& relative) const { return fs::exists(Base(relative)); }

  // Every file below the base folder, relative, sorted; shows that a failed
  // operation left nothing behind (no temporary files either).
  std::vector<std::string> Tree() const {
    // Directory iteration has no fixed order, so the list is sorted before it is returned;
    // otherwise two listings of the same tree could compare unequal.
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(base_.path())) {
      // Folders get a trailing "/", so a file that takes the place of a folder of the same name
      // changes the listing.
      files.push_back(fs::relative(e.path(), base_.path()).string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  testing::TempDir base_;
};

TEST_F(JsonConfigTest, ApplyWritesCertificatesAndMergesKeys) {
  const std::string doc = std::string(R"({"name":"a","priority":4,"certificates":{"ca":)") +
                          Json(kCaPem).dump() + R"(},"global":{"repo_url":"https://r/kavo","verify_cert":"1"}})";
  // The ini does not exist yet, so this call has to create it as well as write the certificate.
  EXPECT_TRUE(ApplyJsonConfig(doc, Ini(), false));
  EXPECT_EQ(Read("ssl/ca.crt"), kCaPem);
  EXPECT_EQ(IniReadString(Ini(), "global", "repo_url", ""), "https://r/kavo");
  // "1" is a plain switch and not the name of a certificate, so it reaches the ini unchanged.
  EXPECT_EQ(IniReadString(Ini(), "global", "verify_cert", ""), "1");
  // Reserved members are no sections.
  EXPECT_EQ(IniReadSections(ZuvIniFile(Ini())), std::vector<std::string>{"global"});

  // The second round shows what the result counts: the deleted certificate is written again, yet
  // the call returns false because the ini entries already hold the document's values.
  const std::string ini_before = ReadFile(Ini());
  fs::remove(Base("ssl/ca.crt"));
  EXPECT_FALSE(ApplyJsonConfig(doc, Ini(), false));
  EXPECT_EQ(ReadFile(Ini()), ini_before);
  EXPECT_EQ(Read("ssl/ca.crt"), kCaPem);  // written again all the same
}

TEST_F(JsonConfigTest, ApplyWritesServerCertificateNamedByVerifyCert) {
  // The section is tried with "verify_cert" first and last, since replacing that value by a path
  // must not depend on where the member stands or disturb its neighbour.
  for (const char* section : {R"({"verify_cert":"srv","repo_url":"u"})", R"({"repo_url":"u","verify_cert":"srv"})"}) {
    const std::string doc = std::string(R"({"server_certificates":{"srv":)") + Json(kSrvPem).dump() +
                            R"(},"global":)" + section + "}";
    EXPECT_TRUE(ApplyJsonConfig(doc, Ini(), true)) << section;
    EXPECT_EQ(Read("ssl/server/srv.crt"), kSrvPem);
    EXPECT_EQ(IniReadString(Ini(), "global", "verify_cert", ""), Base("ssl/server/srv.crt")) << section;
    // Without this the second round would find the values of the first already in place and could
    // not show that it wrote them.
    fs::remove(Ini());
  }
}

// Nothing else creates the folder of the server certificates: writing one
// creates it, with its parents.
TEST_F(JsonConfigTest, MissingCertificateFoldersAreCreated) {
  // Removes "ssl" together with "ssl/server", so both levels have to be created. The same is
  // repeated below for the other two functions that write certificates.
  fs::remove_all(Base("ssl"));
  const std::string doc = std::string(R"({"certificates":{"ca":"CA"},"server_certificates":{"srv":)") +
                          Json(kSrvPem).dump() + R"(},"global":{"verify_cert":"srv"}})";
  EXPECT_TRUE(ApplyJsonConfig(doc, Ini(), false));
  EXPECT_EQ(Read("ssl/server/srv.crt"), kSrvPem);
  EXPECT_EQ(Read("ssl/ca.crt"), "CA");

  fs::remove_all(Base("ssl"));
  EXPECT_EQ(InstallJsonConfig(doc, "a"), Base("conf.d/a.json"));
  EXPECT_EQ(Read("ssl/server/a-srv.crt"), kSrvPem);

  fs::remove_all(Base("ssl"));
  // The direct call passes an empty folder, so the certificate goes to the settings' folder, here
  // with the prefix "b-".
  Json parsed = Json::parse(doc);
  InstallJsonConfigCertificates(parsed, "b", "", true);
  EXPECT_EQ(Read("ssl/server/b-srv.crt"), kSrvPem);
}

TEST_F(JsonConfigTest, VerifyCertSwitchesAndFilesAreLeftAlone) {
  WriteFile(Base("bundle.pem"), kCaPem);
  // Three values that must not be looked up as certificate names: a switch with blanks and
  // capitals, a plain digit, and the path of an existing file. The first reads back from the ini
  // as "TRUE", without its blanks.
  for (const std::string& v : {std::string(" TRUE "), std::string("0"), Base("bundle.pem")}) {
    const std::string doc = R"({"server_certificates":{"srv":"x"},"global":{"verify_cert":)" + Json(v).dump() + "}}";
    EXPECT_TRUE(ApplyJsonConfig(doc, Ini(), false)) << v;
    EXPECT_EQ(IniReadString(Ini(), "global", "verify_cert", "?"), v == " TRUE " ? "TRUE" : v);
    // The document does offer "srv", but no section names it, so nothing is written to the server
    // folder.
    EXPECT_TRUE(fs::is_empty(Base("ssl/server"))) << v;
    fs::remove(Ini());
  }
}

TEST_F(JsonConfigTest, UnknownServerCertificateLeavesTheIniValueAlone) {
  // "nosuch" is dropped from the section before the merge, so the ini keeps its former path
  // instead of receiving a name that leads nowhere. The other key of the same section is still
  // merged.
  IniWriteString(Ini(), "global", "verify_cert", "/etc/ssl/ca.pem");
  EXPECT_TRUE(ApplyJsonConfig(R"({"global":{"verify_cert":"nosuch","repo_url":"u"}})", Ini(), false));
  EXPECT_EQ(IniReadString(Ini(), "global", "verify_cert", ""), "/etc/ssl/ca.pem");
  EXPECT_EQ(IniReadString(Ini(), "global", "repo_url", ""), "u");
}

TEST_F(JsonConfigTest, MergeByJsonType) {
  // The starting values are chosen so that the first case finds nothing to change: "yes" already
  // reads as true, and 12, 0.5 and "abc" equal the document's values when compared by type.
  WriteFile(Ini(),
            "[global]\nflag=yes\ncount=12\nratio=0.5\ntext=abc\ngone=1\n"
            "[default_other]\nk=old\n");
  struct Case {
    const char* doc;
    bool changed;
  } cases[] = {
      {R"({"global":{"flag":true,"count":12,"ratio":0.5,"text":"abc"}})", false},
      {R"({"global":{"flag":false}})", true},
      {R"({"global":{"count":13,"ratio":0.25}})", true},
      {R"({"global":{"gone":null}})", false},    // deleted, not counted
      {R"({"global":{"missing":null}})", true},  // nothing written, counted
      {R"({"global":{"nested":{"a":[1,2]}}})", true},
      {R"({"other":{"k":"new"}})", true},  // into the "default_" twin
  };
  // The cases share one ini and build on each other, so their order matters. The checks below see
  // the sum of them: count, for example, goes from 12 to 13 in the third case.
  for (const auto& c : cases) EXPECT_EQ(ApplyJsonConfig(c.doc, Ini(), false), c.changed) << c.doc;
  ZuvIniFile ini(Ini());
  EXPECT_EQ(ini.ReadString("global", "flag", ""), "0");
  EXPECT_EQ(ini.ReadString("global", "count", ""), "13");
  // Read as a number, so the test does not depend on how the fraction is spelled in the ini.
  EXPECT_DOUBLE_EQ(ini.ReadFloat("global", "ratio", 0), 0.25);
  EXPECT_FALSE(ini.ValueExists("global", "gone"));
  EXPECT_FALSE(ini.ValueExists("global", "missing"));
  // An object has no ini form of its own and is stored as its compact JSON text.
  EXPECT_EQ(ini.ReadString("global", "nested", ""), R"({"a":[1,2]})");
  EXPECT_EQ(ini.ReadString("default_other", "k", ""), "new");
  // The ini had only "default_other", so the key went there and no section "other" was added
  // beside it.
  EXPECT_FALSE(ini.SectionExists("other"));
}

TEST_F(JsonConfigTest, CleanupDeletesCertificatesAndErasesSections) {
  // One file for each limit of the cleanup: old.crt matches and goes, keep.pem has another
  // extension, and server/keep.crt lies in a sub-folder that the cleanup does not enter.
  WriteFile(Base("ssl/old.crt"), "old");
  WriteFile(Base("ssl/keep.pem"), "pem");
  WriteFile(Base("ssl/server/keep.crt"), "server");
  WriteFile(Ini(), "[global]\nold=1\n[default_global]\nx=2\n[other]\ny=3\n");
  EXPECT_TRUE(ApplyJsonConfig(R"({"global":{"repo_url":"u"},"reposync":{"enabled":true}})", Ini(), true));
  EXPECT_FALSE(Exists("ssl/old.crt"));
  EXPECT_TRUE(Exists("ssl/keep.pem"));
  EXPECT_TRUE(Exists("ssl/server/keep.crt"));
  ZuvIniFile ini(Ini());
  // "other" is not in the document and survives in place. "global" was erased and is added again
  // behind it, followed by "repo-sync". As "default_global" was erased too, the new keys go into
  // "global" and not into the twin.
  EXPECT_EQ(IniReadSections(ini), (std::vector<std::string>{"other", "global", "repo-sync"}));
  EXPECT_FALSE(ini.ValueExists("global", "old"));
  EXPECT_EQ(ini.ReadString("global", "repo_url", ""), "u");
  EXPECT_EQ(ini.ReadString("repo-sync", "enabled", ""), "1");
}

// "reposync" is the section "repo-sync": when a document has both members,
// the keys of both reach the section (the later member wins a key in both)
// and the stored document holds them as one member.
TEST_F(JsonConfigTest, ReposyncAndRepoSyncBothReachTheSection) {
  // In the first case "both" is "old" in the earlier member and "new" in the later one. The stored
  // member keeps the place of the earlier one, "both" keeps its place between "a" and "b", and
  // only its value becomes "new". In the last case the text value is no section, so the object
  // alone remains.
  struct Case {
    const char* doc;
    const char* stored;
  } cases[] = {
      {R"({"repo-sync":{"a":"1","both":"old"},"g":{"x":"y"},"reposync":{"b":"2","both":"new"}})",
       R"({"repo-sync":{"a":"1","both":"new","b":"2"},"g":{"x":"y"}})"},
      {R"({"reposync":{"b":"2","both":"old"},"g":{"x":"y"},"repo-sync":{"a":"1","both":"new"}})",
       R"({"repo-sync":{"b":"2","both":"new","a":"1"},"g":{"x":"y"}})"},
      {R"({"repo-sync":"not a section","reposync":{"b":"2"}})", R"({"repo-sync":{"b":"2"}})"},
  };
  for (const auto& c : cases) {
    fs::remove(Ini());
    EXPECT_TRUE(ApplyJsonConfig(c.doc, Ini(), false)) << c.doc;
    ZuvIniFile ini(Ini());
    // The expected keys come from the stored form, so one table entry covers both the ini and the
    // document on disk.
    const Json expected = Json::parse(c.stored)["repo-sync"];
    for (const auto& [key, value] : expected.items()) {
      EXPECT_EQ(ini.ReadString("repo-sync", key, "?"), value.get<std::string>()) << c.doc << " " << key;
    }
    // Every round installs under the same name "r", so each document replaces the one before it.
    EXPECT_EQ(InstallJsonConfig(c.doc, "r"), Base("conf.d/r.json"));
    EXPECT_EQ(Read("conf.d/r.json"), c.stored);
  }
}

TEST_F(JsonConfigTest, ApplyRefusesLineBreaksAndChangesNothing) {
  WriteFile(Base("ssl/old.crt"), "old");
  WriteFile(Ini(), "[global]\nrepo_url=keep\n");
  const std::string ca = std::string(R"("certificates":{"ca":)") + Json(kCaPem).dump() + "}";
  // The "\n" and "\r" are JSON escapes inside raw strings: they become real line breaks only when
  // the document is parsed. The entries put one in a value (twice), in a section name and in a
  // key.
  const char* const hostile[] = {
      R"({"global":{"repo_url":"x\n[evil]\nkey=1"}})",
      R"({"global":{"repo_url":"x\rkey=1"}})",
      R"({"glo\nbal":{"a":"1"}})",
      R"({"global":{"a\nb":"1"}})",
  };
  const auto tree_before = Tree();
  for (const char* section : hostile) {
    std::string doc(section);
    // Position 1 is just behind the opening brace, which gives
    // {"certificates":{...},"global":{...}}. The valid certificate is there to show that it is not
    // written when a later entry is refused.
    doc.insert(1, ca + ",");
    // Cleanup is on, so a check made after the cleanup would already have cost old.crt and the old
    // section.
    EXPECT_THROW(ApplyJsonConfig(doc, Ini(), true), EArgumentException) << doc;
    EXPECT_EQ(ReadFile(Ini()), "[global]\nrepo_url=keep\n");
    EXPECT_EQ(Tree(), tree_before) << doc;  // old.crt kept, ca.crt not written
  }
}

TEST_F(JsonConfigTest, ApplyWriteFailureChangesNothing) {
  fs::remove(Base("ssl/server"));
  // A plain file under the folder's name makes creating the folder fail whatever permissions the
  // test runs with. The certificate "ca" could be written, so the unchanged tree shows that its
  // temporary file is removed again and that old.crt was not deleted early.
  WriteFile(Base("ssl/server"), "a file where the server certificates' folder should be");
  WriteFile(Base("ssl/old.crt"), "old");
  WriteFile(Ini(), "[global]\nrepo_url=keep\nverify_cert=1\n");
  const auto tree_before = Tree();
  const std::string doc = std::string(R"({"certificates":{"ca":"CA"},"server_certificates":{"srv":"SRV"},)") +
                          R"("global":{"repo_url":"new","verify_cert":"srv"}})";
  try {
    ApplyJsonConfig(doc, Ini(), true);
    // Reached only when nothing was thrown; without it a call that succeeds would pass the test
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const EFCreateError& e) {
    EXPECT_NE(e.Message().find(Base("ssl/server/srv.crt")), std::string::npos) << e.Message();
  }
  EXPECT_EQ(Tree(), tree_before);
  EXPECT_EQ(ReadFile(Ini()), "[global]\nrepo_url=keep\nverify_cert=1\n");
}

TEST_F(JsonConfigTest, ApplyKeepsALinkedIniALink) {
  // Renaming a new file over the link would replace it with a regular file and leave real.ini
  // behind unchanged. The write therefore has to land on the link's target, where the earlier key
  // stays and the new one follows it.
  WriteFile(Base("real.ini"), "[global]\na=1\n");
  fs::create_symlink(Base("real.ini"), Ini());
  EXPECT_TRUE(ApplyJsonConfig(R"({"global":{"b":"2"}})", Ini(), false));
  EXPECT_TRUE(fs::is_symlink(Ini()));
  EXPECT_EQ(ReadFile(Base("real.ini")), "[global]\na=1\nb=2\n");
}

TEST_F(JsonConfigTest, ApplyIgnoresWhatIsNoDocument) {
  for (const char* text : {"", "not json", "[1,2]", "\"text\""}) {
    // Cleanup is on here as well: text that is no document must not trigger the deletions.
    EXPECT_FALSE(ApplyJsonConfig(text, Ini(), true)) << text;
  }
  EXPECT_FALSE(ApplyJsonConfig(R"({"global":{"a":"1"}})", "", false));
  EXPECT_FALSE(Exists("kavo-get.ini"));
}

// Puts the file's access and modification times far in the past (2001), so that a later touch is
// clearly visible. ASSERT_EQ leaves only this helper when it fails, and needs it to return void.
void SetOldModificationTime(const std::string& file) {
  const utimbuf times{1000000000, 1000000000};
  ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

TEST_F(JsonConfigTest, InstallAndRemoveCycle) {
  // The ini must exist before its time can be set back.
  WriteFile(Ini(), "[global]\nrepo_url=keep\n");
  SetOldModificationTime(Ini());
  const std::string doc = std::string(R"({"name":"ignored","certificates":{"ca":"CA"},)") +
                          R"("server_certificates":{"srv":"SRV"},"reposync":{"on":1},)" +
                          R"("global":{"verify_cert":"srv","repo_url":"u"}})";
  // The name argument "a" wins over the member "name": all paths use "a", while the stored
  // document keeps "ignored".
  const std::string path = InstallJsonConfig(doc, "a", 7);
  EXPECT_EQ(path, Base("conf.d/a.json"));
  EXPECT_EQ(Read("ssl/a-ca.crt"), "CA");
  EXPECT_EQ(Read("ssl/server/a-srv.crt"), "SRV");
  // The document is stored as given (verify_cert keeps its name), with
  // "repo-sync" and the priority.
  const Json stored = Json::parse(ReadFile(path));
  // Parsing the file and writing it out again gives the same text, so it was saved in compact form
  // with nothing added at its end.
  EXPECT_EQ(JsonToText(stored), ReadFile(path));
  EXPECT_EQ(JsonToText(stored),
            R"({"name":"ignored","certificates":{"ca":"CA"},"server_certificates":{"srv":"SRV"},)"
            R"("repo-sync":{"on":1},"global":{"verify_cert":"srv","repo_url":"u"},"priority":7})");
  // The ini is not changed, only touched.
  EXPECT_EQ(ReadFile(Ini()), "[global]\nrepo_url=keep\n");
  // Dates count in days, so 1.0 / 24 is one hour. That is ample slack for a slow run, and still
  // far from the 2001 date set above.
  EXPECT_GT(FileDateUtc(Ini()), NowUtc() - 1.0 / 24);

  // Set back once more, or the touch made by the installation would hide a missing one in the
  // removal.
  SetOldModificationTime(Ini());
  const StringArray removed = RemoveJsonConfig("a");
  // The order is part of the expectation: the document first, then the certificates in the order
  // they were installed.
  EXPECT_EQ(removed, (StringArray{Base("conf.d/a.json"), Base("ssl/a-ca.crt"), Base("ssl/server/a-srv.crt")}));
  EXPECT_EQ(Tree(), (std::vector<std::string>{"conf.d/", "kavo-get.ini", "ssl/", "ssl/server/"}));
  EXPECT_GT(FileDateUtc(Ini()), NowUtc() - 1.0 / 24);
  // Removing a configuration that is not there is no error and reports no files.
  EXPECT_TRUE(RemoveJsonConfig("a").empty());
}

TEST_F(JsonConfigTest, InstallNameAndPriority) {
  // Without a name argument the document's own "name" decides the path.
  EXPECT_EQ(InstallJsonConfig(R"({"name":"site","global":{}})"), Base("conf.d/site.json"));
  EXPECT_FALSE(JsonMember(Json::parse(Read("conf.d/site.json")), "priority").is_number());
  // The configuration "default" gets priority 0 when neither the argument nor the document gives
  // one; the next installation shows that the document's own 3 is kept.
  EXPECT_EQ(InstallJsonConfig(R"({"global":{}})", "default"), Base("conf.d/default.json"));
  EXPECT_EQ(JsonMember(Json::parse(Read("conf.d/default.json")), "priority"), 0);
  EXPECT_EQ(InstallJsonConfig(R"({"priority":3})", "default"), Base("conf.d/default.json"));
  EXPECT_EQ(JsonMember(Json::parse(Read("conf.d/default.json")), "priority"), 3);
  // Neither the argument nor the document has a name, so nothing can be stored and the result is
  // empty.
  EXPECT_EQ(InstallJsonConfig(R"({"global":{}})"), "");
  EXPECT_EQ(InstallJsonConfig("[1]", "x"), "");
  EXPECT_FALSE(Exists("conf.d/x.json"));
}

TEST_F(JsonConfigTest, InstallReplacesThePreviousConfiguration) {
  // Each document names a different certificate, so the new installation does not overwrite the
  // old file. It disappears only because the previous configuration is removed.
  InstallJsonConfig(R"({"certificates":{"old":"1"}})", "a");
  ASSERT_TRUE(Exists("ssl/a-old.crt"));
  InstallJsonConfig(R"({"certificates":{"new":"2"}})", "a");
  EXPECT_FALSE(Exists("ssl/a-old.crt"));
  EXPECT_EQ(Read("ssl/a-new.crt"), "2");
}

TEST_F(JsonConfigTest, InstallWriteFailureKeepsThePreviousConfiguration) {
  InstallJsonConfig(R"({"certificates":{"ca":"old"}})", "a");
  // The listing below shows names only, and the new document would reuse both file names, so the
  // old contents are needed for comparison too.
  const std::string stored = Read("conf.d/a.json");
  fs::remove(Base("ssl/server"));
  WriteFile(Base("ssl/server"), "a file where the server certificates' folder should be");
  const auto tree_before = Tree();
  EXPECT_THROW(InstallJsonConfig(R"({"certificates":{"ca":"new"},"server_certificates":{"s":"S"},)"
                                 R"("global":{"verify_cert":"s"}})",
                                 "a"),
               EFCreateError);
  EXPECT_EQ(Tree(), tree_before);
  EXPECT_EQ(Read("ssl/a-ca.crt"), "old");
  EXPECT_EQ(Read("conf.d/a.json"), stored);

  // No conf.d folder: the document cannot be stored, so nothing is.
  fs::remove_all(Base("conf.d"));
  // The certificate folder is fine and "x" could be written, but the document has no place to go.
  // Unlike the certificate folders, conf.d is not created on demand.
  EXPECT_THROW(InstallJsonConfig(R"({"certificates":{"x":"1"}})", "b"), EFCreateError);
  EXPECT_FALSE(Exists("ssl/b-x.crt"));
}

TEST_F(JsonConfigTest, HostileConfigurationNamesAreRefused) {
  fs::create_directories(Base("inner"));
  // The settings move one level down while Tree() still lists the outer folder. A path such as
  // inner/ssl/../../x-ca.crt would end at x-ca.crt in the outer folder, where a stray write or
  // deletion shows up.
  UseBaseDir(Base("inner"));
  fs::create_directories(Base("inner/conf.d"));
  fs::create_directories(Base("inner/ssl/server"));
  WriteFile(Base("x.crt"), "victim");
  WriteFile(Base("x-ca.crt"), "victim");
  const auto tree_before = Tree();
  const std::string doc = R"({"certificates":{"ca":"CA"},"global":{"a":"1"}})";
  for (const std::string name : {"../../x", "../x", "a/b", "..", ".", " a", "a\nb", "a:b", "/etc/x"}) {
    EXPECT_THROW(InstallJsonConfig(doc, name), EArgumentException) << name;
    EXPECT_THROW(RemoveJsonConfig(name), EArgumentException) << name;
    // Parsed anew for each name, because the function takes the document by reference and may
    // change it.
    Json d = Json::parse(doc);
    EXPECT_THROW(InstallJsonConfigCertificates(d, name, "", false), EArgumentException) << name;
    // The name found inside the document is held to the same rule as the argument. dump() escapes
    // the line break in "a\nb", so the text stays valid JSON and the name itself is what gets
    // refused.
    EXPECT_THROW(InstallJsonConfig(R"({"name":)" + Json(name).dump() + R"(,"certificates":{"ca":"CA"}})"),
                 EArgumentException)
        << name;
  }
  // Only the removal refuses an empty name: an installation falls back to the document's name, and
  // writing certificates then means no prefix.
  EXPECT_THROW(RemoveJsonConfig(""), EArgumentException);
  EXPECT_EQ(Tree(), tree_before);
}

TEST_F(JsonConfigTest, RemoveReportsFilesItCannotDelete) {
  InstallJsonConfig(R"({"certificates":{"ca":"1","cb":"2"}})", "a");
  fs::remove(Base("ssl/a-ca.crt"));
  // A non-empty folder takes the certificate's place, so deleting that path fails. "cb" comes
  // after it in the document, which shows that the removal goes on past the failure.
  fs::create_directories(Base("ssl/a-ca.crt/blocker"));  // unlink fails on a folder
  try {
    RemoveJsonConfig("a");
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_NE(e.Message().find(Base("ssl/a-ca.crt")), std::string::npos) << e.Message();
  }
  // Everything else went.
  EXPECT_FALSE(Exists("conf.d/a.json"));
  EXPECT_FALSE(Exists("ssl/a-cb.crt"));
}

TEST_F(JsonConfigTest, InstallCertificatesForCallers) {
  Json doc = Json::parse(R"({"certificates":{"c":"C"},"server_certificates":{"s":"S"},)"
                         R"("one":{"verify_cert":"s"},"two":{"verify_cert":"none"},"three":{"verify_cert":"s"}})");
  const StringArray written = InstallJsonConfigCertificates(doc, "", Base("ssl"), true);
  // Two sections name "s", yet its file is written and listed once. Both sections receive its
  // path.
  EXPECT_EQ(written, (StringArray{Base("ssl/c.crt"), Base("ssl/server/s.crt")}));
  EXPECT_EQ(doc["one"]["verify_cert"], Base("ssl/server/s.crt"));
  EXPECT_EQ(doc["three"]["verify_cert"], Base("ssl/server/s.crt"));
  // "none" matches no server certificate, so with update_doc the member is removed while its
  // section stays.
  EXPECT_FALSE(doc["two"].contains("verify_cert"));
  // Now verify_cert names an existing file: no server certificate is
  // looked up for it any more.
  const StringArray again = InstallJsonConfigCertificates(doc, "p", Base("ssl"), true);
  EXPECT_EQ(again, StringArray{Base("ssl/p-c.crt")});
  EXPECT_EQ(doc["one"]["verify_cert"], Base("ssl/server/s.crt"));
  // The assignment yields the document itself, now an array: no object means no certificates and
  // no error.
  EXPECT_EQ(InstallJsonConfigCertificates(doc = Json::array(), "", "", true), StringArray{});
}

TEST(JsonConfigSummaryTest, Lines) {
  // The document has no "server_certificates", but the line still appears, empty, after the
  // document's own members.
  EXPECT_EQ(JsonConfigSummary(R"({"name":"a","priority":3,"certificates":{"c1":"x","c2":"y"}})"),
            "name: a\r\npriority: 3\r\ncertificates: \"c1\",\"c2\"\r\nserver_certificates: \r\n");
  // Reserved members are recognised in any case and printed as spelled, so only "certificates" is
  // added at the end. Inside a section the lines end in LF alone and plain keys lose their quotes,
  // while "my key" keeps them because of its blank.
  EXPECT_EQ(JsonConfigSummary(R"({"Server_Certificates":[],"global":{"repo_url":"u","n":1,"my key":null},"on":true})"),
            "Server_Certificates: \r\n"
            "global: \n  repo_url: \"u\",\n  n: 1,\n  \"my key\": null\n\r\n"
            "on: true\r\n"
            "certificates: \r\n");
  EXPECT_EQ(JsonConfigSummary("{bad"), "ERROR: Bad json");
  EXPECT_EQ(JsonConfigSummary("[]"), "ERROR: Bad json");
}

TEST(SplitConfigFileNameTest, Table) {
  // Both texts have 64 characters. The second differs only in its last one, "g", which is no
  // hexadecimal digit, so the length matches but the digits do not.
  const std::string hex(64, 'a');
  const std::string not_hex = std::string(63, 'a') + "g";
  struct Case {
    std::string file;
    bool ok;
    std::string name;
    std::string hash;
  } cases[] = {
      {"/tmp/x_myconf_" + hex + ".json", true, "myconf", hex},
      {"x_myconf_" + not_hex + ".json", false, "myconf", not_hex},
      {"plain.json", true, "plain", ""},
      {"a_b.json", true, "b", ""},
      {"/dir/.json", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    // The "?" shows whether the function sets its results: name and hash must be overwritten even
    // when it returns false, as for the empty file name.
    std::string name = "?", hash = "?";
    EXPECT_EQ(SplitConfigFileName64(c.file, name, hash), c.ok) << c.file;
    EXPECT_EQ(name, c.name) << c.file;
    EXPECT_EQ(hash, c.hash) << c.file;
  }
  std::string prefix, name, hash;
  // "z" is no hexadecimal digit, so this passes only because the 32-character form goes by length
  // alone.
  const std::string h32(32, 'z');
  EXPECT_TRUE(SplitConfigFileName32("p_n_" + h32 + ".json", prefix, name, hash));
  EXPECT_EQ(prefix + "|" + name + "|" + hash, "p|n|" + h32);
  // The last part "n" is not 32 characters long, so it is taken as the name and the hash becomes
  // empty, clearing the value left by the call before.
  EXPECT_TRUE(SplitConfigFileName32("p_n.json", prefix, name, hash));
  EXPECT_EQ(prefix + "|" + name + "|" + hash, "p|n|");
  // "single" is one part, which leaves nothing for a separate prefix.
  EXPECT_FALSE(SplitConfigFileName32("single.json", prefix, name, hash));
}

}  // namespace
}  // namespace kavo
