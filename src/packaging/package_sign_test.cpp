// Signing and checking packages, end to end: what we sign verifies with
// independent tools, and every way a package can be wrong is caught.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/strings.h"
#include "packaging/control.h"
#include "packaging/manifest.h"
#include "packaging/package.h"
#include "packaging/package_archive.h"
#include "packaging/package_unzip.h"
#include "packaging/signed_json.h"
#include "packaging/signer.h"
#include "packaging/zip_utils.h"
#include "platform/json.h"
#include "platform/zip.h"
#include "support/test_certs.h"
#include "support/raw_zip.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using testing::MintCert;
using testing::ReadFile;
using testing::RunCommand;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCert;
using testing::WriteFile;

// Wraps a path in single quotes so that the shell passes blanks and other special characters
// through as they are. The path must not hold a single quote itself, which would end the quoting
// early; the temporary folder and the fixed names joined to it here are what it gets.
std::string Quote(const std::string& path) { return "'" + path + "'"; }

// The certificates are shared by the whole process, while each test gets its own folder and HOME.
// Most tests follow one path: MakeSources writes a folder, SignFolder signs it in place,
// BuildPackage turns it into a package file, Unzip and Unzipped open it again elsewhere, and a
// check is run with the trust that Checker() gives. A test that expects a failure changes one
// thing somewhere along that path.
class SigningTest : public ::testing::Test {
 protected:
  // RSA keys are slow to make: each certificate is made on first use, once
  // per test process.
  static const TestCert& Ca() {
    static const TestCert cert = MintCert(testing::CaOptions("Package CA"));
    return cert;
  }
  // Naming Ca() in the initialiser makes the CA first, whichever test runs first. The tests depend
  // on this leaf being accepted for packages with scripts.
  static const TestCert& Code() {
    static const TestCert cert = MintCert(testing::LeafOptions("Code Signer"), &Ca());
    return cert;
  }
  static const TestCert& Plain() {
    // The lambda lets one option be changed before the one-time initialisation. With the extended
    // key usage blank, the leaf can still sign a package, but not one that holds scripts.
    static const TestCert cert = [] {
      auto plain = testing::LeafOptions("Plain Signer");
      plain.extended_key_usage = "";
      return MintCert(plain, &Ca());
    }();
    return cert;
  }
  // A CA under ours that lends what it issues only the TLS server purpose,
  // and a code-signing leaf it issued.
  static const TestCert& ServerCa() {
    static const TestCert cert = [] {
      auto ca = testing::CaOptions("Server CA");
      ca.extended_key_usage = "serverAuth";
      return MintCert(ca, &Ca());
    }();
    return cert;
  }
  // The reference is to one static object, so its address identifies this certificate; Signer
  // relies on that to know when the intermediate CA is needed.
  static const TestCert& CodeUnderServerCa() {
    static const TestCert cert = MintCert(testing::LeafOptions("Code Under Server CA"), &ServerCa());
    return cert;
  }
  // Issued by nobody we trust.
  static const TestCert& Stranger() {
    static const TestCert cert = MintCert(testing::LeafOptions("Stranger"));
    return cert;
  }

  // A signer of `leaf`, its chain ending with our CA when `with_ca`
  // (through the server CA for the leaf it issued).
  static KavoSigner Signer(const TestCert& leaf, bool with_ca = true) {
    // The chain is built from the leaf upwards: signer, then the intermediate if there is one,
    // then the root.
    X509CertificatesChain chain{X509Certificate::CreateFromData(leaf.cert_pem)};
    // This compares addresses, not contents, so a copy of the certificate would lose its
    // intermediate. Evaluating the condition also mints the server CA and its leaf, the first time
    // any signer is made, even when `leaf` is another certificate.
    if (&leaf == &CodeUnderServerCa()) chain.Add(X509Certificate::CreateFromData(ServerCa().cert_pem));
    if (with_ca) chain.Add(X509Certificate::CreateFromData(Ca().cert_pem));
    return KavoSigner(PrivateKey::Create(leaf.key_pem), chain);
  }
  // Adds a setup.py to the signed folder `dir` and signs its manifest
  // again with the key of `leaf`: what a signer whom signing refuses
  // scripts could still make by hand.
  // The script as `listed` in the manifest (the file where that path
  // leads).
  static void AddScriptSignedBy(const std::string& dir, const TestCert& leaf, const std::string& listed = "setup.py") {
    // The digest entered in the manifest below is taken from this same string, so the file and its
    // entry agree and only the right to sign scripts is left for the check to object to.
    const std::string script = "print('set up')\n";
    WriteFile(dir + "/" + listed, script);
    Manifest manifest = ParseManifest(ReadFile(dir + "/KAVO/manifest.sha256"), dir + "/KAVO");
    manifest.push_back({listed, Sha256Hex(script)});
    // The new entry was appended at the end, so the order has to be restored before the text is
    // made.
    SortManifest(manifest);
    const std::string text = ManifestToText(manifest, true);
    WriteFile(dir + "/KAVO/manifest.sha256", text);
    // The signature covers exactly the text written just above, so both must come from the same
    // string. KAVO/certificate.crt and its digest are left as they were, so `leaf` has to be the
    // certificate that signed the folder before.
    WriteFile(dir + "/KAVO/signature.sha256", EncodeSignatureBase64(Signer(leaf).Sign(text)));
  }
  // Trusts the CA and knows the signers it issued (control signatures are
  // checked against known signers).
  static KavoSignatureChecker Checker() {
    // The PEM texts are simply joined into one. The server CA, the leaf it issued and the stranger
    // are left out on purpose: the first two must be reached through the certificates in the
    // package, and the stranger must not be reached at all.
    return KavoSignatureChecker(Ca().cert_pem + Code().cert_pem + Plain().cert_pem);
  }

  // A sources folder of the package tool 1.0: a script, payload in
  // folders, an empty folder, a name outside ASCII.
  std::string MakeSources(const std::string& name, bool with_script = true) {
    // `name` is only the name of the folder. The package in it is tool 1.0 whatever the folder is
    // called, which is why the expected messages say tool(=1.0) throughout.
    const std::string dir = dir_ / name;
    KavoPackage control("tool", "1.0");
    control.SaveControl(dir + "/", true);
    if (with_script) WriteFile(dir + "/setup.py", "def install():\n    pass\n");
    WriteFile(dir + "/data/a.txt", "alpha");
    WriteFile(dir + "/data/b.txt", "beta");
    WriteFile(dir + "/data/deep/c.txt", "gamma");
    WriteFile(dir + "/docs/\xC3\xA9t\xC3\xA9.txt", "summer");
    // An empty folder has no file that would imply it, so it gets a manifest entry of its own;
    // data and docs, which hold files, get none.
    fs::create_directories(dir + "/data/empty");
    return dir;
  }

  // Signs the folder as a sources folder; returns the package.
  KavoPackagePtr SignFolder(const std::string& dir, const TestCert& cert, bool with_ca = true) {
    // Signing happens in place: the files under KAVO are written into `dir`, and the returned
    // object carries the new signature attributes. Without `with_ca` the chain holds no root.
    KavoPackagePtr package = KavoPackage::CreateFromFile(dir);
    KavoSigner signer = Signer(cert, with_ca);
    package->SignPackage(signer);
    return package;
  }

  // Returns the destination so that calls can be nested, as in Unzipped(Unzip(archive, dest)).
  static std::string Unzip(const std::string& archive, const std::string& dest) {
    SafeExtract(ZipReader::OpenFile(archive), dest);
    return dest;
  }

  // The check compares digests with files on disk, so the package has to be bound to the unzipped
  // folder; the expectation makes a wrong binding show up here rather than as a puzzling failure
  // later.
  static KavoPackagePtr Unzipped(const std::string& dir) {
    KavoPackagePtr package = KavoPackage::CreateFromFile(dir);
    EXPECT_EQ(package->GetSourcesPath(), dir);
    return package;
  }

  static std::vector<std::string> ZipNames(const std::string& archive) {
    std::vector<std::string> names;
    for (const ZipEntry& entry : ZipReader::OpenFile(archive).Entries()) names.push_back(entry.name);
    return names;
  }

  // Members are built in the order of their declaration, and home_ takes its value from dir_, so
  // dir_ has to stay first. Destruction runs the other way round, so home_ ends while the folder
  // is still there.
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_ / "home"};
};

TEST_F(SigningTest, SignedFolderVerifiesWithIndependentTools) {
  const std::string dir = MakeSources("src");
  KavoPackagePtr package = SignFolder(dir, Code());

  // The control is signed over every control key.
  EXPECT_EQ(package->GetSigner(), "Code Signer");
  EXPECT_EQ(package->GetSignerFingerprint(), Code().fingerprint);
  // The comparison covers the order of the keys too, not just which ones are there.
  EXPECT_EQ(package->GetAttributeStr("signed_attributes"), StrJoin(",", kControlKeys));
  // A UUID in its usual text form is 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(package->GetPackageUUID().size(), 36u);
  EXPECT_NE(package->GetSignature(), "");
  KavoSignatureChecker checker = Checker();
  EXPECT_EQ(package->CheckControlSignature(&checker), Code().fingerprint);
  // The control on disk must be the one in memory, signature attributes included, so it has to be
  // saved after it is signed.
  EXPECT_EQ(ReadFile(dir + "/KAVO/control"), package->GetControlText());

  // Every file digest of the manifest is what sha256sum says.
  const Manifest manifest = ParseManifest(ReadFile(dir + "/KAVO/manifest.sha256"), dir + "/KAVO");
  std::vector<std::string> paths;
  for (const ManifestEntry& entry : manifest) paths.push_back(entry.path);
  // "KAVO" holds nothing but members that are never hashed from the folder.
  EXPECT_EQ(paths, (std::vector<std::string>{"KAVO", "KAVO/certificate.crt", "KAVO/control", "data/a.txt", "data/b.txt",
                                             "data/deep/c.txt", "data/empty", "docs/\xC3\xA9t\xC3\xA9.txt",
                                             "setup.py"}));
  for (const ManifestEntry& entry : manifest) {
    // A folder entry has no digest, and sha256sum fails on a folder.
    if (entry.IsFolder()) continue;
    std::string output;
    ASSERT_EQ(RunCommand("sha256sum " + Quote(dir + "/" + entry.path), &output), 0) << output;
    // sha256sum prints the digest first and the file name after it; a SHA-256 digest is 32 bytes,
    // so 64 hex digits.
    EXPECT_EQ(output.substr(0, 64), entry.digest) << entry.path;
  }
  // Written escaped, no whitespace.
  EXPECT_NE(ReadFile(dir + "/KAVO/manifest.sha256").find("docs/\\u00e9t\\u00e9.txt"), std::string::npos);

  // The signature verifies with openssl and the certificate's public key.
  std::string output;
  // Three steps joined by &&, so the first that fails gives the exit code: take the public key out
  // of the certificate, decode the Base64 signature to raw bytes, and verify those over the
  // manifest file. The signed data is the file byte for byte, so rewriting the manifest, even with
  // the same entries, would break the signature.
  ASSERT_EQ(RunCommand("openssl x509 -in " + Quote(dir + "/KAVO/certificate.crt") + " -pubkey -noout > " +
                           Quote(dir_ / "pub.pem") + " && base64 -d " + Quote(dir + "/KAVO/signature.sha256") +
                           " > " + Quote(dir_ / "sig.bin") + " && openssl dgst -sha256 -verify " +
                           Quote(dir_ / "pub.pem") + " -signature " + Quote(dir_ / "sig.bin") + " " +
                           Quote(dir + "/KAVO/manifest.sha256"),
                       &output),
            0)
      << output;
  EXPECT_NE(output.find("Verified OK"), std::string::npos);

  // Built into a package file, unzipped elsewhere, it checks out.
  const std::string archive = package->BuildPackage(dir_.str());
  // unzip -t reads each member and compares its CRC, so another program confirms that the archive
  // is well formed before our own reader opens it.
  std::string test_output;
  EXPECT_EQ(RunCommand("unzip -tq " + Quote(archive), &test_output), 0) << test_output;
  KavoPackagePtr unzipped = Unzipped(Unzip(archive, dir_ / "unzipped"));
  EXPECT_EQ(unzipped->CheckPackageSignature(checker), Code().fingerprint);
}

TEST_F(SigningTest, FolderWithOnlyAControlHasThreeEntries) {
  const std::string dir = dir_ / "bare";
  KavoPackage("tool", "1.0").SaveControl(dir + "/", true);
  // The plain certificate is enough, as the folder holds no script.
  SignFolder(dir, Plain());
  const Manifest manifest = ParseManifest(ReadFile(dir + "/KAVO/manifest.sha256"), "KAVO");
  ASSERT_EQ(manifest.size(), 3u);
  // The KAVO folder is entered like an empty one, with an empty digest. The manifest and the
  // signature are not listed: a manifest cannot hold its own digest, and the signature is made
  // after it.
  EXPECT_EQ(manifest[0], (ManifestEntry{"KAVO", ""}));
  EXPECT_EQ(manifest[1].path, "KAVO/certificate.crt");
  // The digest has to be that of the certificate file as written, since that is what a later check
  // hashes.
  EXPECT_EQ(manifest[1].digest, Sha256Hex(ReadFile(dir + "/KAVO/certificate.crt")));
  EXPECT_EQ(manifest[2].path, "KAVO/control");
}

// Files a case-blind or Windows file system takes for one make a package
// every word refuses: a folder holding them is not signed.
TEST_F(SigningTest, FilesThatAreOneFileSomewhereAreNotSigned) {
  const std::string dir = MakeSources("twins", false);
  // Needs a file system that tells case apart: MakeSources has already written data/a.txt, and on
  // one that folds case this would replace its content instead of adding a second file.
  WriteFile(dir + "/data/A.txt", "ALPHA");
  KavoPackagePtr package = KavoPackage::CreateFromFile(dir);
  KavoSigner code = Signer(Code());
  try {
    package->SignPackage(code);
    ADD_FAILURE() << "signed";
  } catch (const EKavoPackageSignError& e) {
    EXPECT_STREQ(e.what(),
                 "File data/a.txt of package tool(=1.0) can not be signed: it and data/A.txt are one file where "
                 "case, Unicode normalisation or trailing dots and blanks do not count (Windows, macOS)");
  }
  fs::remove(dir + "/data/A.txt");
  // With the twin gone the same folder can be signed, so the clash was the only reason for the
  // refusal.
  EXPECT_NO_THROW(SignFolder(dir, Code()));
}

TEST_F(SigningTest, ScriptsNeedACodeSigningCertificate) {
  // Refused before anything is written: the certificate, what it was to
  // sign and why are named.
  const std::string refused =
      "Certificate \"Plain Signer\" may not sign package tool(=1.0), which holds scripts: it has no extended key "
      "usage codeSigning";
  const std::string dir = MakeSources("src");
  // Signing puts its attributes into the control, so an unchanged control file shows that the
  // refusal came before the first write.
  const std::string control_before = ReadFile(dir + "/KAVO/control");
  KavoPackagePtr package = KavoPackage::CreateFromFile(dir);
  KavoSigner plain = Signer(Plain());
  try {
    package->SignPackage(plain);
    ADD_FAILURE() << "signed";
  } catch (const EKavoBadCertificate& e) {
    EXPECT_EQ(e.what(), refused);
  }
  EXPECT_EQ(ReadFile(dir + "/KAVO/control"), control_before);
  for (const char* member : {"/KAVO/certificate.crt", "/KAVO/manifest.sha256", "/KAVO/signature.sha256"})
    EXPECT_FALSE(fs::exists(dir + member)) << member;
  // The object in memory must not keep a half-made signature either, or a later save would write
  // it out.
  EXPECT_TRUE(package->GetSignature().empty());

  // A "setup.py" in a sub-folder is payload.
  const std::string nested = MakeSources("nested", false);
  WriteFile(nested + "/sub/setup.py", "x");
  // Only a script at the root of the package calls for a code-signing certificate, so the plain
  // one is accepted here.
  EXPECT_NO_THROW(SignFolder(nested, Plain()));

  // A package file, and a script spelled as the check reads it.
  for (const char* script : {"setup.py", "SETUP.PY"}) {
    SCOPED_TRACE(script);
    const std::string sources = MakeSources(std::string("file-") + script, false);
    // The upper-case name is a different file on this file system, yet it must be refused with the
    // same message as setup.py.
    WriteFile(sources + "/" + script, "x");
    const std::string archive = dir_ / (std::string("tool-") + script + ".kavo");
    ZipDirectory(archive, sources, {}, DefaultExcludedFiles());
    const std::string before = ReadFile(archive);
    KavoPackagePtr file = KavoPackage::CreateFromFile(archive);
    try {
      file->SignPackage(plain);
      ADD_FAILURE() << "signed";
    } catch (const EKavoBadCertificate& e) {
      EXPECT_EQ(e.what(), refused);
    }
    // The comparison is of all bytes, so even a rewrite of the archive with the same members would
    // be noticed.
    EXPECT_EQ(ReadFile(archive), before);
  }
}

TEST_F(SigningTest, OtherManifestFailuresOfAPackageFileAreReportedAsThemselves) {
  const std::string archive = dir_ / "evil.kavo";
  // The second member has a path that climbs out of the package. The signer used below is the
  // code-signing one, so its certificate cannot be the reason for the refusal.
  testing::WriteZipFixture(archive, {{"KAVO/control", KavoPackage("tool", "1.0").GetControlText()},
                                     {"../outside.txt", "x"}});
  const std::string before = ReadFile(archive);
  KavoPackagePtr package = KavoPackage::CreateFromFile(archive);
  KavoSigner code = Signer(Code());
  try {
    package->SignPackage(code);
    ADD_FAILURE() << "signed";
  } catch (const EKavoPackageSignError& e) {
    EXPECT_NE(std::string(e.what()).find("../outside.txt"), std::string::npos) << e.what();
    // The refusal must not be reworded as a complaint about scripts and certificates: the reader
    // has to learn that the member's path is at fault.
    EXPECT_EQ(std::string(e.what()).find("package scripts"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFile(archive), before);
}

TEST_F(SigningTest, SigningAPackageFileTwiceLeavesOneCopyOfEachMember) {
  const std::string dir = MakeSources("src");
  const std::string archive = dir_ / "tool.kavo";
  ZipDirectory(archive, dir, {}, {});  // nothing excluded: .git and .pyc go in
  {
    // The block ends the writer's life after Commit, before the package is opened from the same
    // path.
    ZipWriter zip = ZipWriter::OpenForUpdate(archive);
    zip.AddBytes(".git/config", "git", ZipCompression::kDeflate);
    zip.AddBytes("setup.pyc", "compiled", ZipCompression::kDeflate);
    zip.AddBytes("KAVO/signature", "legacy", ZipCompression::kDeflate);
    zip.AddBytes("KAVO/manifest.sha1", "legacy", ZipCompression::kDeflate);
    zip.Commit();
  }
  KavoSigner code = Signer(Code());
  KavoPackagePtr package = KavoPackage::CreateFromFile(archive);
  package->SignPackage(code);
  // Kept before the second signing replaces it; each signing has to give the package a new UUID.
  const std::string first_uuid = package->GetPackageUUID();
  package->SignPackage(code);
  EXPECT_NE(package->GetPackageUUID(), first_uuid);

  std::string duplicates;
  // uniq -d reports only repeats on adjacent lines, so the names have to be sorted first. Empty
  // output means that the second signing replaced the members of the first instead of adding to
  // them.
  ASSERT_EQ(RunCommand("zipinfo -1 " + Quote(archive) + " | sort | uniq -d", &duplicates), 0);
  EXPECT_EQ(duplicates, "");
  const std::vector<std::string> names = ZipNames(archive);
  // Has to stop the test when it fails, because names.end() - 4 below would otherwise point before
  // the start.
  ASSERT_GE(names.size(), 4u);
  // Signing moves its own members to the end of the archive, in this order: the signature comes
  // after the manifest it covers, and the manifest after the two files it lists.
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"KAVO/control", "KAVO/certificate.crt", "KAVO/manifest.sha256",
                                      "KAVO/signature.sha256"}));
  EXPECT_EQ(std::count(names.begin(), names.end(), "setup.pyc"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), ".git/config"), 1);  // ".git" names the folder only
  EXPECT_EQ(std::count(names.begin(), names.end(), "KAVO/signature"), 1);
  // Signing rewrites the file, so the digest and size held by the object have to be taken again
  // afterwards; values from before would describe a file that is gone.
  EXPECT_EQ(package->GetMd5sum(), HashFile(archive, HashAlgo::kMd5));
  EXPECT_EQ(package->GetSize(), static_cast<int64_t>(fs::file_size(archive)));
  // The modification time of the package file is that of its signature, not the moment the file
  // was written.
  EXPECT_EQ(DateTimeToUnixTime(FileDateUtc(archive)), DateTimeToUnixTime(package->GetSignatureDate()));

  // The manifest lists the legacy members; the whole package checks out.
  std::string manifest_text;
  ASSERT_TRUE(ReadZipEntry(archive, "KAVO/manifest.sha256", manifest_text));
  // The quotes are part of the searched text, so the whole JSON string has to match and not just a
  // part of a longer path.
  EXPECT_NE(manifest_text.find("\"KAVO/manifest.sha1\""), std::string::npos);
  KavoSignatureChecker checker = Checker();
  KavoPackagePtr unzipped = Unzipped(Unzip(archive, dir_ / "unzipped"));
  EXPECT_EQ(unzipped->CheckPackageSignature(checker), Code().fingerprint);
}

// A package file another tool wrote, once signed, passes the check every
// word makes of a package file; what signing cannot make so is refused,
// naming the member, and the file is left as it was.
TEST_F(SigningTest, SignedFilesOfOtherWritersPassTheirCheck) {
  const std::string sources = MakeSources("src", false);
  const std::string built = SignFolder(MakeSources("built", false), Code())->BuildPackage(dir_.str());
  const std::string control = KavoPackage("tool", "1.0").GetControlText();
  struct Case {
    std::string label;
    // Returns nothing because the ASSERT macros, used in one of the writers, can only return from
    // a void function.
    std::function<void(const std::string&)> write;  // the package file at that path
    std::string refusal;                            // empty: signed and checks out
  };
  const auto zip_tool = [&](const std::string& options) {
    // `options` is captured by value because the returned lambda outlives the call that made it;
    // the folder name lives until the end of the test and can be captured by reference. The same
    // holds for `mode` below.
    return [&, options](const std::string& path) {
      std::string output;
      // zip is run from inside the folder so that member names are relative to the package root. A
      // failed ASSERT leaves only this lambda, not the test.
      ASSERT_EQ(RunCommand("cd " + Quote(sources) + " && zip -qr " + options + " " + Quote(path) + " .", &output), 0)
          << output;
    };
  };
  const auto fixture = [&](mode_t mode) {
    return [&, mode](const std::string& path) {
      // The mode goes with the payload member only, so a refusal has to name data/a.txt rather
      // than the control.
      testing::WriteZipFixture(path, {{"KAVO/control", control}, {"data/a.txt", "alpha", mode}});
    };
  };
  const std::string unicode_name = "docs/\xC3\xA9t\xC3\xA9.txt";
  const std::vector<Case> cases = {
      // Info-ZIP gives every member its owners (0x7875), and stores a name
      // outside ASCII as it is, unflagged.
      {"Info-ZIP's zip", zip_tool(""), ""},
      {"zip -X", zip_tool("-X"), ""},
      {"a name outside ASCII with its Unicode-path field",
       [&](const std::string& path) {
         // The archive is written byte by byte because the fields of interest differ between the
         // central directory and the local header: data/x.txt has one extra field in the first and
         // another in the second. The explicit length 11 is needed because the data holds NUL
         // bytes, where a plain C string would end: 2 + 4 + 1 + 4 bytes.
         WriteFile(path, testing::RawZipBytes({{.name = "KAVO/control", .data = control},
                                               {.name = unicode_name,
                                                .data = "summer",
                                                .central_extra = testing::UnicodePathExtra(unicode_name, unicode_name),
                                                .local_extra = testing::UnicodePathExtra(unicode_name, unicode_name)},
                                               {.name = "data/x.txt",
                                                .data = "x",
                                                .central_extra = testing::ExtraField(0x7875, std::string("\x01\x04\0\0\0\0\x04\0\0\0\0", 11)),
                                                .local_extra = testing::ExtraField(0x6c78, "mode")}}));
       },
       ""},
      {"a file build-package wrote", [&](const std::string& path) { fs::copy_file(built, path); }, ""},
      {"a symbolic link", fixture(S_IFLNK | 0777), "member \"data/a.txt\""},
      {"a setuid file", fixture(S_IFREG | 04755), "setuid"},
  };
  KavoSigner code = Signer(Code());
  KavoSignatureChecker checker = Checker();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string archive = dir_ / ("case" + std::to_string(i) + ".kavo");
    c.write(archive);
    const std::string before = ReadFile(archive);
    KavoPackagePtr package = KavoPackage::CreateFromFile(archive);
    try {
      package->SignPackage(code);
      EXPECT_EQ(c.refusal, "") << "signed";
    } catch (const EKavoPackageSignError& e) {
      EXPECT_NE(c.refusal, "") << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(archive), std::string::npos) << e.what();
      EXPECT_EQ(ReadFile(archive), before);
      // A refused file was left as it was, so there is no signature of ours to check in it.
      continue;
    }
    // The file was signed although a refusal was due. That is already reported above, and the
    // checks below would only add noise.
    if (!c.refusal.empty()) continue;
    try {
      RequireOnePackageReading(archive);
      // Opened afresh, so that the checks read what was written to the file and not what the
      // signing object still holds in memory.
      KavoPackagePtr signed_file = KavoPackage::CreateFromFile(archive);
      EXPECT_EQ(signed_file->CheckPackageFileSignature(checker), Code().fingerprint);
      // The file check above works on the archive alone; the one below compares digests with files
      // on disk, so the package has to be unzipped in between.
      signed_file->UnzipPackage(dir_ / ("unzipped" + std::to_string(i)));
      EXPECT_EQ(signed_file->CheckPackageSignature(checker), Code().fingerprint);
    } catch (const std::exception& e) {
      // Turns an exception into a failure of this case, so that the remaining cases still run.
      ADD_FAILURE() << e.what();
    }
  }
  // What CPython's zipfile reads is what the manifest lists.
  std::string output;
  // case0.kavo is the first row of the table, written by zip with its default options. CPython
  // takes a member name without the UTF-8 flag for code page 437, in which the two bytes of an
  // accented letter come out as two other characters.
  ASSERT_EQ(RunCommand("/usr/bin/python3 -c \"import zipfile, sys\n"
                       "print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))\" " +
                           Quote(dir_ / "case0.kavo"),
                       &output),
            0)
      << output;
  // The single quotes come from the way Python prints the strings of a list, so this matches one
  // whole name.
  EXPECT_NE(output.find("'docs/\xC3\xA9t\xC3\xA9.txt'"), std::string::npos) << output;
}

TEST_F(SigningTest, AStaleMd5NameIsDroppedButNeverOverAnotherFile) {
  const std::string dir = MakeSources("src");
  // An MD5 digest is 128 bits, 32 hex digits, so 32 letters `a` have the shape of one. Signing
  // changes the content, so a digest in the name no longer fits afterwards.
  const std::string md5_name = dir_ / ("tool_1.0_PROD_" + std::string(32, 'a') + ".kavo");
  ZipDirectory(md5_name, dir, {}, DefaultExcludedFiles());
  KavoSigner code = Signer(Code());

  // The plain name is taken by an unrelated file: it stays, and the signed
  // package keeps its name.
  const std::string plain_name = dir_ / "tool_1.0_PROD.kavo";
  WriteFile(plain_name, "unrelated");
  KavoPackagePtr package = KavoPackage::CreateFromFile(md5_name);
  try {
    package->SignPackage(code);
    ADD_FAILURE() << "renamed over an existing file";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("could not be renamed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFile(plain_name), "unrelated");
  // Signing was already complete when the rename failed. The object must go on naming the file
  // that exists, and the check below shows that this file carries a good signature.
  EXPECT_EQ(package->GetLocalPath(), md5_name);
  KavoSignatureChecker checker = Checker();
  EXPECT_EQ(Unzipped(Unzip(md5_name, dir_ / "u1"))->CheckPackageSignature(checker), Code().fingerprint);

  // Once the name is free, the package moves there.
  fs::remove(plain_name);
  package = KavoPackage::CreateFromFile(md5_name);
  package->SignPackage(code);
  // The object has to follow the file to its new name, or later calls such as the one for the MD5
  // would look at a path that is gone.
  EXPECT_EQ(package->GetLocalPath(), plain_name);
  EXPECT_EQ(package->GetFilename(), "tool_1.0_PROD.kavo");
  EXPECT_FALSE(fs::exists(md5_name));
  EXPECT_EQ(package->GetMd5sum(), HashFile(plain_name, HashAlgo::kMd5));
}

TEST_F(SigningTest, KeepSignatureDate) {
  const std::string dir = MakeSources("src", false);
  // No script here, though a code signer is used: this test is about dates only.
  KavoPackagePtr package = KavoPackage::CreateFromFile(dir);
  // A date the certificate was valid on.
  const std::string kept =
      FormatIsoDateTime(UnixTimeToDateTime(DateTimeToUnixTime(NowUtc()) - 600), {.microseconds = true});
  package->SetAttributeStr("signature_date", kept);
  KavoSigner code = Signer(Code());
  package->SignPackage(code, true);
  // Ten minutes in the past is far enough from now that a freshly set date could not be taken for
  // the kept one.
  EXPECT_EQ(package->GetAttributeStr("signature_date"), kept);
  // One it was not valid on is refused, as the check would refuse the
  // signature.
  package->SetAttributeStr("signature_date", "2020-01-02T03:04:05.000000");
  EXPECT_THROW(package->SignPackage(code, true), EKavoBadCertificate);
  // The refused date stays in the attribute, so a failed signing does not quietly replace it; the
  // test has to delete it itself.
  EXPECT_EQ(package->GetAttributeStr("signature_date"), "2020-01-02T03:04:05.000000");
  package->DeleteAttribute("signature_date");
  package->SignPackage(code, true);
  // With no date to keep, the same call sets a new one. Dates count in days, so 1.0 / 24 is one
  // hour: the new date has to lie within the last hour.
  EXPECT_GT(package->GetSignatureDate(), NowUtc() - 1.0 / 24);
}

// One signed, unzipped package per case, changed in one way.
TEST_F(SigningTest, CheckTable) {
  // Each kind of package is signed once here and copied for the cases that use it, so no case sees
  // the changes of another.
  const std::string reference = MakeSources("reference");
  SignFolder(reference, Code());
  const std::string untrusted = MakeSources("untrusted");
  // The chain is left without our CA, so nothing in the package leads from this signer to a
  // certificate the checker trusts.
  SignFolder(untrusted, Stranger(), false);
  const std::string plain_signed = MakeSources("plain", false);
  SignFolder(plain_signed, Plain());
  const std::string plain_scripted = MakeSources("plain-scripted", false);
  SignFolder(plain_scripted, Plain());
  // Has to come after the signing: SignFolder with this certificate would refuse a folder that
  // already holds the script.
  AddScriptSignedBy(plain_scripted, Plain());
  // Listed in other spellings of the name an installer writes it under:
  // "." components, case (U+017F folds to "s"), and the trailing dots and
  // blanks Windows drops.
  std::map<std::string, std::string> plain_spelled;
  // The last literal is split because a hex escape takes all the hex digits that follow: the `e`
  // of etup.py would otherwise be read as part of \xbf.
  for (const std::string listed : {"./SETUP.PY", "setup.py.", "update_package.py ", "\xc5\xbf" "etup.py"}) {
    // The folders are numbered 0 to 3 by the size of the map so far, since the spellings
    // themselves make poor folder names.
    const std::string dir = MakeSources("plain-spelled-" + std::to_string(plain_spelled.size()), false);
    SignFolder(dir, Plain());
    AddScriptSignedBy(dir, Plain(), listed);
    // The cases below keep pointers to these values. Elements of a std::map do not move when
    // others are added, so the pointers stay good as long as the map lives.
    plain_spelled[listed] = dir;
  }
  const std::string under_server_ca = MakeSources("under-server-ca", false);
  SignFolder(under_server_ca, CodeUnderServerCa());
  const std::string under_server_ca_scripted = MakeSources("under-server-ca-scripted");
  SignFolder(under_server_ca_scripted, CodeUnderServerCa());

  struct Case {
    std::string name;
    // Points at one of the folder names above, so those strings must outlive the table.
    const std::string* source;
    std::function<void(const std::string&)> change;
    bool ignore_missing;
    // Empty: the check passes. Otherwise the exception class and texts its
    // message must hold ("@" stands for the package folder).
    std::string exception;
    std::vector<std::string> contains;
    // Who signed a package that passes (null: the code signer).
    const TestCert* signer = nullptr;
  };
  const std::string no_code_signing = "Package has package script but certificate is not a code signing";
  // The position of a row is the number of its folder, case0 and up. Put new rows at the end: one
  // inserted near the top would shift the number that the last line of this test uses.
  std::vector<Case> cases = {
      {"trusted signer", &reference, [](const std::string&) {}, false, "", {}},
      {"untrusted signer", &untrusted, [](const std::string&) {}, false, "EKavoBadSignature",
       {"CheckPackageSignature failed for tool(=1.0). Signer Stranger\r\n",
        "Signature can not be checked with any of certificates:"}},
      // Only a package with scripts needs a code-signing certificate, and
      // only the one that signed it: its CAs are judged as any CA.
      {"signed under a plain certificate", &plain_signed, [](const std::string&) {}, false, "", {}, &Plain()},
      {"script signed under a plain certificate", &plain_scripted, [](const std::string&) {}, false,
       "EKavoBadSignature",
       {"CheckPackageSignature failed for tool(=1.0). Signer Plain Signer\r\n" + no_code_signing +
        ": the certificate \"Plain Signer\" (sha256 " + Plain().fingerprint +
        ") has no extended key usage codeSigning"}},
      {"signed under a CA for servers only", &under_server_ca, [](const std::string&) {}, false, "", {},
       &CodeUnderServerCa()},
      {"script signed under a CA for servers only", &under_server_ca_scripted, [](const std::string&) {}, false, "",
       {}, &CodeUnderServerCa()},
      {"one changed file", &reference, [](const std::string& d) { WriteFile(d + "/data/a.txt", "ALPHA"); }, false,
       "EKavoCorruptedFiles",
       {"Error in package tool(=1.0) in @, files corrupted, SHA not matching for @/data/a.txt."}},
      {"two changed files", &reference,
       [](const std::string& d) {
         // Two files are changed to show that the comparison goes on after the first mismatch and
         // reports both paths in one message.
         WriteFile(d + "/data/a.txt", "ALPHA");
         WriteFile(d + "/data/b.txt", "BETA");
       },
       false, "EKavoCorruptedFiles", {"SHA not matching for @/data/a.txt,@/data/b.txt."}},
      {"added file", &reference, [](const std::string& d) { WriteFile(d + "/data/new.txt", "new"); }, false,
       "EKavoCorruptedFiles", {"SHA not matching for @/data/new.txt."}},
      {"missing file", &reference, [](const std::string& d) { fs::remove(d + "/data/b.txt"); }, false,
       "EKavoCorruptedFiles", {"SHA not matching for @/data/b.txt."}},
      {"missing file, ignored", &reference, [](const std::string& d) { fs::remove(d + "/data/b.txt"); }, true, "",
       {}},
      {"missing empty folder is made again", &reference, [](const std::string& d) { fs::remove(d + "/data/empty"); },
       false, "", {}},
      {"manifest changed", &reference,
       [](const std::string& d) {
         std::string text = ReadFile(d + "/KAVO/manifest.sha256");
         // The text ends with a digest followed by a quote and two brackets, so the fifth
         // character from the end is the last digit but one of that digest. Turning it into `a`,
         // or into `b` if it is `a` already, always changes it and keeps the JSON well formed, so
         // it is the signature that fails and not the parser.
         text[text.size() - 5] = text[text.size() - 5] == 'a' ? 'b' : 'a';
         WriteFile(d + "/KAVO/manifest.sha256", text);
       },
       false, "EKavoBadSignature", {"Signature can not be checked"}},
      {"no signature", &reference, [](const std::string& d) { fs::remove(d + "/KAVO/signature.sha256"); }, false,
       "EKavoNotSigned", {"The package tool(=1.0) in @ does not contain a signature."}},
      {"signature not Base64", &reference, [](const std::string& d) { WriteFile(d + "/KAVO/signature.sha256", "!!"); },
       false, "EKavoBadSignature", {"The package tool(=1.0) in @ has an invalid base64 signature"}},
      {"no certificate", &reference, [](const std::string& d) { fs::remove(d + "/KAVO/certificate.crt"); }, false,
       "EKavoBadSignature", {"No certificate found in the package."}},
      {"no manifest", &reference, [](const std::string& d) { fs::remove(d + "/KAVO/manifest.sha256"); }, false,
       "EKavoNotSigned", {"does not contain the manifest.sha256 file with content fingerprints."}},
      {"manifest not an array", &reference, [](const std::string& d) { WriteFile(d + "/KAVO/manifest.sha256", "{}"); },
       false, "EKavoBadSignature", {"Manifest file in @/KAVO is invalid."}},
      // Before the signature only the whole manifest is looked at: a bad
      // entry is found by the file comparison, which a missing signature
      // never reaches.
      {"bad manifest entry and no signature", &reference,
       [](const std::string& d) {
         // The entry has a path but no digest, so the text is valid JSON and an array, yet not a
         // valid manifest entry.
         WriteFile(d + "/KAVO/manifest.sha256", "[[\"data/a.txt\"]]");
         fs::remove(d + "/KAVO/signature.sha256");
       },
       false, "EKavoNotSigned", {"The package tool(=1.0) in @ does not contain a signature."}},
      {"bad manifest entry under a wrong signature", &reference,
       [](const std::string& d) { WriteFile(d + "/KAVO/manifest.sha256", "[[\"data/a.txt\"]]"); }, false,
       "EKavoBadSignature", {"CheckPackageSignature failed for tool(=1.0).", "Signature can not be checked"}},
  };
  // A script is the file an installer writes, however the manifest spells
  // it.
  for (const auto& [listed, dir] : plain_spelled)
    cases.push_back({"script listed as \"" + listed + "\", signed under a plain certificate", &dir,
                     [](const std::string&) {}, false, "EKavoBadSignature", {no_code_signing}});
  KavoSignatureChecker checker = Checker();
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = dir_ / ("case" + std::to_string(n++));
    // Copies folders too, the empty one included, which the case that removes data/empty depends
    // on.
    fs::copy(*c.source, dir, fs::copy_options::recursive);
    c.change(dir);
    KavoPackagePtr package = Unzipped(dir);
    auto expand = [&](std::string text) {
      // Each replacement is searched again from the start of the text, so the folder path must not
      // hold an @ itself, or the loop would never end.
      for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
      return text;
    };
    try {
      const std::string fingerprint = package->CheckPackageSignature(checker, c.ignore_missing);
      // A row that expects an exception fails here when the check passes; a row that expects none
      // fails in the handler below, where its empty string matches no class name.
      EXPECT_EQ(c.exception, "") << c.name << ": passed";
      EXPECT_EQ(fingerprint, (c.signer ? c.signer : &Code())->fingerprint) << c.name;
    } catch (const Exception& e) {
      EXPECT_EQ(e.ClassName(), c.exception) << c.name << ": " << e.what();
      for (const std::string& part : c.contains)
        EXPECT_NE(std::string(e.what()).find(expand(part)), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // Counting from 0, the row for the missing empty folder is number 11. Passing the check is not
  // enough for it: the folder has to be back on disk.
  EXPECT_TRUE(fs::is_directory(dir_ / "case11/data/empty"));
}

TEST_F(SigningTest, ASignedManifestReachingOutsideIsRefused) {
  // Even a manifest that verifies must not lead the check outside the
  // package folder.
  const std::string dir = MakeSources("src", false);
  SignFolder(dir, Code());
  Manifest manifest = ParseManifest(ReadFile(dir + "/KAVO/manifest.sha256"), "KAVO");
  // An empty digest marks a folder, and the check makes missing folders again, so this entry would
  // have it create one outside. From dir_/src, two steps up is the parent of dir_.
  manifest.push_back({"../../escaped/dir", ""});
  manifest.push_back({"../outside.txt", Sha256Hex("x")});
  const std::string text = ManifestToText(manifest, true);
  KavoSigner code = Signer(Code());
  WriteFile(dir + "/KAVO/manifest.sha256", text);
  // Signed again with a trusted key, so the signature is good and the refusal can only come from
  // the paths.
  WriteFile(dir + "/KAVO/signature.sha256", EncodeSignatureBase64(code.Sign(text)));

  KavoSignatureChecker checker = Checker();
  KavoPackagePtr package = Unzipped(dir);
  EXPECT_THROW(package->CheckPackageSignature(checker), EKavoBadSignature);
  // The file comparison can also be called without the signature check before it, so it has to
  // refuse such paths by itself.
  EXPECT_THROW(package->CheckCorruptedFiles(false, true, true), EKavoBadSignature);
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  // This is where the folder entry leads when taken from the package folder; the line above covers
  // one level less.
  EXPECT_FALSE(fs::exists(fs::path(dir_.str()).parent_path() / "escaped"));
}

TEST_F(SigningTest, CheckCorruptedFilesDeletesUnexpectedFilesOnRequest) {
  const std::string dir = MakeSources("src");
  KavoPackagePtr package = SignFolder(dir, Code());
  WriteFile(dir + "/extra.txt", "extra");
  // With the second argument false the unexpected file is only reported, by its full path, and
  // stays.
  EXPECT_EQ(package->CheckCorruptedFiles(false, false, false), std::vector<std::string>{dir + "/extra.txt"});
  // With the second argument true it is deleted, and a file dealt with that way is no longer
  // reported as corrupted.
  EXPECT_EQ(package->CheckCorruptedFiles(false, true, false), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir + "/extra.txt"));
  // The signature file is not listed in the manifest, yet it must not count as unexpected, or this
  // call would have removed the signature of the package.
  EXPECT_TRUE(fs::exists(dir + "/KAVO/signature.sha256"));

  KavoPackage nowhere("tool", "1.0");
  // A package that was never bound to a folder has no files to compare, which is an error of its
  // own and not an empty result.
  EXPECT_THROW(nowhere.CheckCorruptedFiles(false, false, false), EKavoNotSourcesDirPackage);
  fs::remove(dir + "/KAVO/manifest.sha256");
  try {
    package->CheckCorruptedFiles(false, false, false);
    ADD_FAILURE();
  } catch (const EKavoBadSignature& e) {
    EXPECT_EQ(std::string(e.what()), "No manifest file in " + dir + "/KAVO directory.");
  }
}

TEST_F(SigningTest, ControlSignatureChecks) {
  KavoPackage package("tool", "1.0");
  package.SetRepo("main");
  KavoSignatureChecker checker = Checker();
  try {
    package.CheckControlSignature(&checker);
    ADD_FAILURE();
  } catch (const EKavoNotSigned& e) {
    EXPECT_STREQ(e.what(), "Package control tool(=1.0) on repo main is not signed");
  }
  package.SetSignature("");
  // The missing signature is reported first, even with no checker at all. Once the control is
  // signed, the same call with null fails for want of certificates instead.
  EXPECT_THROW(package.CheckControlSignature(nullptr), EKavoNotSigned);

  KavoSigner code = Signer(Code());
  package.SignControl(code, false);
  EXPECT_THROW(package.CheckControlSignature(nullptr), EKavoMissingCertificate);
  // SignControl works on the object alone: no folder or package file is involved here.
  EXPECT_EQ(package.CheckControlSignature(&checker), Code().fingerprint);
  package.SetDescription("changed after signing");
  try {
    package.CheckControlSignature(&checker);
    ADD_FAILURE();
  } catch (const SSLVerifyException& e) {
    // rfind with position 0 can match only at the start, so this is a prefix test; the text after
    // the colon is left open.
    EXPECT_EQ(std::string(e.what()).rfind("SSL signature verification failed for control tool(=1.0) : ", 0), 0u);
  }
}

// A package file checked as a download and as check-package does: the
// trust comes from the checker alone, the package's own certificates only
// find and chain its signer, and messages name the file and its members.
TEST_F(SigningTest, PackageFileChecks) {
  const std::string dir = MakeSources("src");
  const std::string archive = SignFolder(dir, Code())->BuildPackage(dir_.str());
  // Knows the CA but not the signer, so the leaf has to come from the certificates inside the
  // package and be chained up to this CA.
  KavoSignatureChecker ca_only(Ca().cert_pem);
  KavoPackagePtr package = KavoPackage::CreateFromFile(archive);
  EXPECT_EQ(package->CheckControlSignature(&ca_only), Code().fingerprint);
  EXPECT_EQ(package->CheckPackageFileSignature(ca_only), Code().fingerprint);
  // The package still carries our CA, but this checker does not trust it, so both checks must
  // fail.
  KavoSignatureChecker stranger(Stranger().cert_pem);
  EXPECT_THROW(package->CheckControlSignature(&stranger), SSLVerifyException);
  EXPECT_THROW(package->CheckPackageFileSignature(stranger), EKavoBadSignature);

  // A member changed: the manifest still verifies, its digest does not.
  const std::string changed = dir_ / "changed.kavo";
  {
    const ZipReader zip = ZipReader::OpenFile(archive);
    std::vector<testing::ZipFixtureEntry> entries;
    for (const ZipEntry& entry : zip.Entries())
      entries.push_back({entry.name, entry.name == "data/a.txt" ? "ALPHA" : zip.ReadEntryToString(entry.index)});
    testing::WriteZipFixture(changed, entries);
  }
  KavoPackagePtr tampered = KavoPackage::CreateFromFile(changed);
  // This check covers the signature of the manifest, not the digests of the payload, so it passes
  // on the changed file. Only the check after unzipping compares content.
  EXPECT_EQ(tampered->CheckPackageFileSignature(ca_only), Code().fingerprint);
  const std::string unzipped = tampered->UnzipPackage();
  try {
    tampered->CheckPackageSignature(ca_only);
    ADD_FAILURE() << "checked";
  } catch (const EKavoCorruptedFiles& e) {
    // The message names the package file and the path inside it, not the folder it was unzipped
    // to, which is temporary and would tell the user nothing.
    EXPECT_EQ(e.Message(),
              "Error in package tool(=1.0) in " + changed + ", files corrupted, SHA not matching for data/a.txt.");
  }
  tampered->DeleteSourcesDir();
  EXPECT_FALSE(fs::exists(unzipped));
}

TEST_F(SigningTest, ReSigningAStrippedFolderKeepsThePayloadDigests) {
  const std::string dir = MakeSources("src");
  SignFolder(dir, Code());
  const Manifest before = ParseManifest(ReadFile(dir + "/KAVO/manifest.sha256"), "KAVO");
  // With the payload gone its digests cannot be computed again; they can only be carried over from
  // the manifest already there.
  fs::remove_all(dir + "/data");
  fs::remove_all(dir + "/docs");

  KavoPackagePtr package = Unzipped(dir);
  KavoSigner plain = Signer(Plain());
  // An unchanged script is accepted even from a plain certificate.
  package->SignUnzippedPackage(plain, true);
  const std::string text = ReadFile(dir + "/KAVO/manifest.sha256");
  EXPECT_NE(text.find("docs/\xC3\xA9t\xC3\xA9.txt"), std::string::npos) << "written as plain UTF-8";
  const Manifest after = ParseManifest(text, "KAVO");
  // Has to stop the test when it fails, since the loop indexes both manifests with the same i.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].path, before[i].path);
    // The control and the certificate are the two files that signing itself rewrites, so their
    // digests follow the new files; the other entries must keep the old ones.
    if (after[i].path == "KAVO/control")
      EXPECT_EQ(after[i].digest, Sha256Hex(ReadFile(dir + "/KAVO/control")));
    else if (after[i].path == "KAVO/certificate.crt")
      EXPECT_EQ(after[i].digest, Sha256Hex(ReadFile(dir + "/KAVO/certificate.crt")));
    else
      EXPECT_EQ(after[i].digest, before[i].digest) << after[i].path;
  }

  // The digest of the script no longer equals the one in the manifest, so the exception for
  // unchanged scripts ends and a code-signing certificate is needed.
  WriteFile(dir + "/setup.py", "changed");
  try {
    package->SignUnzippedPackage(plain, true);
    ADD_FAILURE();
  } catch (const EKavoPackageSignError& e) {
    EXPECT_STREQ(e.what(), "The certificate is not code signing, setup.py is not allowed.");
  }
  KavoSigner code = Signer(Code());
  package->SignUnzippedPackage(code, true);
  // A code signer may replace the script, and its entry then gets the digest of the new content
  // rather than the one carried over.
  EXPECT_NE(ReadFile(dir + "/KAVO/manifest.sha256").find(Sha256Hex("changed")), std::string::npos);

  fs::remove(dir + "/KAVO/manifest.sha256");
  // The old manifest is the source of the payload digests, so without it there is nothing to sign
  // again.
  EXPECT_THROW(package->SignUnzippedPackage(code, false), EKavoNotSigned);
  KavoPackage unbound("tool", "1.0");
  EXPECT_THROW(unbound.SignUnzippedPackage(code, false), EKavoNotSourcesDirPackage);
}

TEST_F(SigningTest, RemoveSignatureAndBuildFromSources) {
  const std::string dir = MakeSources("demo-tool");
  // Replaces the control of tool 1.0 that MakeSources wrote, so the folder is now package
  // demo-tool 1.0-3 with a dependency whose name has the same prefix.
  KavoPackage control("demo-tool", "1.0-3");
  control.SetDepends({"demo-lib"});
  control.SaveControl(dir, true);
  KavoPackagePtr signed_package = SignFolder(dir, Code());
  signed_package->RemoveSignature();
  EXPECT_FALSE(signed_package->HasAttribute("signature"));
  EXPECT_FALSE(fs::exists(dir + "/KAVO/manifest.sha256"));
  EXPECT_FALSE(fs::exists(dir + "/KAVO/certificate.crt"));

  KavoSigner code = Signer(Code());
  // The prefix is exchanged in the package name and in its dependency, demo-tool to acme-tool and
  // demo-lib to acme-lib, and the build number goes up by one, from 1.0-3 to 1.0-4.
  KavoPackagePtr built = KavoPackage::BuildFromSources(dir, true, "acme", "DEV", code);
  EXPECT_EQ(built->GetPackage(), "acme-tool");
  EXPECT_EQ(built->GetVersion(), "1.0-4");
  EXPECT_EQ(built->GetAttributeStr("depends"), "acme-lib");
  // The file name is made of the package name, the version and DEV, joined by underscores, with no
  // MD5 in it.
  EXPECT_EQ(built->GetLocalPath(), dir_ / "acme-tool_1.0-4_DEV.kavo");
  KavoSignatureChecker checker = Checker();
  EXPECT_EQ(Unzipped(Unzip(built->GetLocalPath(), dir_ / "u"))->CheckPackageSignature(checker),
            Code().fingerprint);
}

}  // namespace
}  // namespace kavo
