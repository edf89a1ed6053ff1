// The signing, executable and JSON-configuration functions of kavolicences
// as scripts call them, against a throw-away base folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.h"
#include "base/settings.h"
#include "packaging/control.h"
#include "packaging/package.h"
#include "python/kavolicences.h"
#include "python/python_class.h"
#include "python/testing_interpreter.h"
#include "support/pe_fixture.h"
#include "support/test_certs.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using kavo::testing::RunPython;

// Fixture for scripts that sign, verify and install. The interpreter, the module import and the
// `failure` helper are set up once per suite. The base folder, the settings and the Python globals
// BASE, CERT, CA, KEY, ENCRYPTED_KEY and FINGERPRINT are set again before each test. The scripts
// read those globals as bare names, so renaming one here breaks the Python text in the tests,
// which the C++ compiler does not check.
class KavoLicencesSigningTest : public kavo::testing::PythonTest {
 protected:
  // A function-local static is minted on first use and then kept for the process, so each test
  // compares against the same PEM text.
  static const kavo::testing::TestCert& Ca() {
    static const kavo::testing::TestCert cert = kavo::testing::MintCert(kavo::testing::CaOptions("Script CA"));
    // A reference is returned because Leaf() passes the address of this object to MintCert. The
    // static outlives the calls, so that address stays valid.
    return cert;
  }
  // Calling Ca() inside the initialiser mints the issuer first, whichever of the two a test
  // touches first. Because the leaf is issued by that CA, a document that carries the leaf
  // certificate can be verified with CA alone.
  static const kavo::testing::TestCert& Leaf() {
    static const kavo::testing::TestCert cert =
        kavo::testing::MintCert(kavo::testing::LeafOptions("Script Signer"), &Ca());
    return cert;
  }

  // The base class goes first, since the module lookup and RunPython need a running interpreter.
  // ASSERT_NE returns from this function when the module is null, so the import is then not tried.
  // The imported names stay in the main module for every test of the suite.
  static void SetUpTestSuite() {
    PythonTest::SetUpTestSuite();
    ASSERT_NE(GetKavoLicencesModule(true), nullptr);
    RunPython(
        "import kavolicences as k, json, os, zipfile, hashlib\n");
    // Defines `failure(function, args...)`, which the scripts use to get an error as one text, the
    // exception type and then the message, such as 'Exception: Bad JSON data'.
    kavo::testing::DefineFailureHelper();
  }

  // The resets come before SetKavoBaseDir. In the other order the path reset could undo the folder
  // just chosen, and settings kept from an earlier test would describe a folder that is no longer
  // in use.
  void SetUp() override {
    ResetPathsStateForTests();
    KavoSettings::ResetInstanceForTests();
    SetKavoBaseDir(base_.str());
    // The signing base needs these folders in place: install_json_config puts its JSON file in
    // conf.d, and certificates from a configuration go directly into ssl, which the next line
    // creates on the way to ssl/server.
    fs::create_directories(base_.path() / "conf.d");
    fs::create_directories(base_.path() / "ssl" / "server");
    PythonClassPtr main = WrapPyObject(ActivePythonEngine().MainModule(), false);
    main->SetString("BASE", base_.str());
    main->SetString("CERT", Leaf().cert_pem);
    main->SetString("CA", Ca().cert_pem);
    main->SetString("KEY", Leaf().key_pem);
    // The same private key as KEY, but encrypted with the password 'pw'. Scripts must pass that
    // password to use it, and passing 'wrong' gives the decryption error that a test expects word
    // for word.
    main->SetString("ENCRYPTED_KEY",
                    kavo::testing::EncodeKey(Leaf(), kavo::testing::KeyEncoding::kPkcs8PemEncrypted, "pw"));
    main->SetString("FINGERPRINT", Leaf().fingerprint);
  }
  // The paths and settings are reset while base_ still exists, because members are destroyed only
  // after TearDown. Without the resets, the process would go on pointing at this test's folder
  // when another suite runs.
  void TearDown() override {
    PythonTest::TearDown();
    ResetPathsStateForTests();
    KavoSettings::ResetInstanceForTests();
  }

  // Must stay declared above home_, whose initialiser uses it. Members are built in declaration
  // order and destroyed in reverse, so home_ also goes away before the folder does.
  kavo::testing::TempDir base_;
  // Points HOME below the temporary folder, so that a lookup through HOME does not find the files
  // of the user who runs the tests. The "home" folder itself is not created here.
  kavo::testing::ScopedEnv home_{"HOME", base_ / "home"};
};

// Signs with the plain and the encrypted key, verifies, then tampers. The signature does not
// depend on spacing: the signer writes '{"a":1' without blanks, while json.dumps(signed) puts
// blanks after colons and commas and still verifies. `signed` carries the leaf certificate, so CA
// is enough to check it. `text` was made without it, so the signer must be among the certificates
// passed, as CERT + CA.
TEST_F(KavoLicencesSigningTest, SignAndVerifyJsonData) {
  // The prefix 'Exception: Error in verify_json_data: ' is 38 characters long, so `len(f) > 39`
  // demands that a reason follows it. `twice != text` guards the replacement: if the signer's
  // spacing changed, nothing would be replaced and the duplicate-name check would run on an
  // untouched document. With the name doubled, json.loads would still give the signed value 1, so
  // only a check of the text itself can notice it.
  RunPython(
      "signed = json.loads(k.sign_json_data('{\"a\":1}', KEY, cert_pem=CERT))\n"
      // The signer adds "signer_fingerprint" only to documents that sign it.
      "assert list(signed) == ['a', 'signature_date', 'signer', 'signer_certificate', 'signed_attributes',\n"
      "    'signature'], list(signed)\n"
      "assert signed['signed_attributes'] == ['a', 'signer_certificate', 'signer', 'signature_date',\n"
      "    'signed_attributes'], signed['signed_attributes']\n"
      "assert signed['signer'] == 'Script Signer'\n"
      "with_print = json.loads(k.sign_json_data('{\"a\":1,\"signer_fingerprint\":\"\"}', KEY, cert_pem=CERT))\n"
      "assert with_print['signer_fingerprint'] == FINGERPRINT\n"
      "assert signed['signer_certificate'].startswith('-----BEGIN CERTIFICATE-----')\n"
      "text = k.sign_json_data(json_data=b'{\"a\":1}', key_pem=ENCRYPTED_KEY, key_pwd='pw', cert_pem=CERT + CA,\n"
      "    include_signer_certificates=False, signature_date='2024-02-03T04:05:06', join_signed_attributes=True)\n"
      "joined = json.loads(text)\n"
      "assert joined['signed_attributes'] == 'a,signer,signature_date,signed_attributes', joined\n"
      "assert joined['signature_date'].startswith('2024-02-03T04:05:06') and 'signer_certificate' not in joined\n"
      // A document without its certificate is checked against a trusted signer.
      "assert k.verify_json_data(text, CERT + CA) is True\n"
      "assert k.verify_json_data(json.dumps(signed), CA) is True\n"
      "joined['a'] = 2\n"
      "f = failure(k.verify_json_data, json.dumps(joined), CERT + CA)\n"
      "assert f.startswith('Exception: Error in verify_json_data: ') and len(f) > 39, f\n"
      "assert failure(k.sign_json_data, '{\"a\":1}', KEY) == "
      "'Exception: Unable to load certificates from supplied data. Not PEM data.'\n"
      "assert failure(k.sign_json_data, '{\"a\":1}', KEY, None, None).startswith('TypeError: ')\n"
      "assert failure(k.sign_json_data, 'not json', KEY, cert_pem=CERT) == 'Exception: Bad JSON data'\n"
      "assert failure(k.verify_json_data, 'not json', CA) == 'Exception: Bad JSON data'\n"
      // A name given twice: the caller's json.loads keeps the last value, a
      // reader elsewhere the first; the text is refused whatever was signed.
      "twice = text.replace('{\"a\":1', '{\"a\":2,\"a\":1', 1)\n"
      "assert twice != text\n"
      "f = failure(k.verify_json_data, twice, CERT + CA)\n"
      "assert f == ('Exception: Error in verify_json_data: the member name \"a\" is given twice in one object: '\n"
      "    'the signature is not checked'), f\n"
      "f = failure(k.sign_json_data, '{}', ENCRYPTED_KEY, 'wrong', CERT)\n"
      "assert f == 'Exception: Can\\'t decrypt private key with given password', f\n"
      "assert failure(k.verify_json_data, text, CA, None).startswith('TypeError: ')\n");
}

// What a script signs keeps every number as it is written, as sign-json
// does, and verify_json_data checks what check-json checks: an integer
// beyond 64 bits is its digits, not the nearest double.
TEST_F(KavoLicencesSigningTest, JsonDataKeepsEveryNumber) {
  // 2**64 is 18446744073709551616, one past the largest unsigned 64-bit value, and -2**63 - 1 is
  // one below the smallest signed one. The altered text ends in 617 instead of 616. Both numbers
  // round to the same double, so a verifier that compared doubles would accept the change. The -0
  // is refused when signing, and the message gives its place as a[1], counted from zero.
  RunPython(
      "ints = {'past uint64': 2**64, 'below int64': -2**63 - 1, 'in a list': [2**70, -5, 0]}\n"
      "text = k.sign_json_data(json.dumps(ints), KEY, cert_pem=CERT)\n"
      "assert '\"past uint64\":18446744073709551616,' in text, text\n"
      "assert {n: v for n, v in json.loads(text).items() if n in ints} == ints\n"
      "assert k.verify_json_data(text, CA) is True\n"
      "f = failure(k.verify_json_data, text.replace('18446744073709551616', '18446744073709551617'), CA)\n"
      "assert f.startswith('Exception: Error in verify_json_data: '), f\n"
      "f = failure(k.sign_json_data, '{\"a\":[1,-0]}', KEY, cert_pem=CERT)\n"
      "assert f == ('Exception: Unable to sign the data: the member a[1] holds the number -0, '\n"
      "    'which signing would write as 0'), f\n");
}

// Picks one entry of a JSON array by name and applies its content to an ini file. Each refusal is
// followed by a comparison with the bytes read beforehand, directly or after a few more refusals,
// so a failed call must not leave a half-written file. The result tells whether something changed:
// True for the first application, False when the same content is applied again.
TEST_F(KavoLicencesSigningTest, ApplyJsonConfigByName) {
  // The old repo_url gives the call something to replace. The file has to exist before the script
  // starts, because the script reads it into `before`.
  kavo::testing::WriteFile(base_ / "kavo-get.ini", "[global]\nrepo_url=https://old/kavo\n");
  RunPython(
      "ini = BASE + '/kavo-get.ini'\n"
      "content = {'global': {'repo_url': 'https://new/kavo'}}\n"
      "configs = json.dumps([1, {'name': 'other', 'content': {}}, {'name': 'site', 'content': content}])\n"
      "digest = hashlib.sha256(json.dumps(content, separators=(',', ':')).encode()).hexdigest()\n"
      "before = open(ini, 'rb').read()\n"
      "assert failure(k.apply_json_config_by_config_name, configs, 'none') == "
      "'Exception: Config name none not found in supplied json data.'\n"
      "assert failure(k.apply_json_config_by_config_name, configs, 'site', '0' * 64) == "
      "'Exception: Bad json data. Expected configuration hash: ' + '0' * 64 + ', actual hash: ' + digest\n"
      "assert open(ini, 'rb').read() == before\n"
      "assert failure(k.apply_json_config_by_config_name, '') == 'Exception: Empty json_config_data'\n"
      "assert failure(k.apply_json_config_by_config_name, configs) == 'Exception: No config_name'\n"
      "assert failure(k.apply_json_config_by_config_name, '{}', 'site') == "
      "'Exception: Bad json data. Must be valid json array of dict'\n"
      "bad = json.dumps([{'name': 'site', 'content': 'not json'}])\n"
      "assert failure(k.apply_json_config_by_config_name, bad, 'site') == "
      "'Exception: Bad json confug data. Must be valid json dict'\n"
      "assert open(ini, 'rb').read() == before\n"
      "assert k.apply_json_config_by_config_name(configs, 'site', digest) is True\n"
      "assert 'repo_url=https://new/kavo' in open(ini).read()\n"
      "assert k.apply_json_config_by_config_name(json_config_data=configs, config_name='site', ini_filename=ini)"
      " is False\n"
      // The content given as text is hashed as that text.
      "as_text = json.dumps([{'name': 't', 'content': '{\"global\": {\"a\": \"1\"}}'}])\n"
      "assert k.apply_json_config_by_config_name(as_text, 't', hashlib.sha256(\n"
      "    b'{\"global\": {\"a\": \"1\"}}').hexdigest()) is True\n");
}

// Follows one configuration through installing, installing again and removing. The name decides
// the file names: 'site' gives conf.d/site.json, and its certificate 'ca' gives ssl/site-ca.crt.
// Removal returns the paths of both files. They are compared sorted, so the test does not fix
// their order.
TEST_F(KavoLicencesSigningTest, InstallAndRemoveJsonConfig) {
  // A priority passed as an argument replaces the document's own, so 5 is stored instead of 3. The
  // second installation passes none and stores 3 again, which shows that the value left in the
  // existing file does not count. The name '../up' is refused because the name becomes part of a
  // path. install_json_config falls back on the name inside the document, but
  // install_json_config_certificates does not and reports 'No config_name' for the same document.
  RunPython(
      "doc = {'name': 'site', 'priority': 3, 'certificates': {'ca': CA}, 'global': {'repo_url': 'https://r'}}\n"
      "path = k.install_json_config(json.dumps(doc), 'site', 5)\n"
      "assert path == BASE + '/conf.d/site.json', path\n"
      "assert json.load(open(path))['priority'] == 5\n"
      "assert os.path.exists(BASE + '/ssl/site-ca.crt')\n"
      "path = k.install_json_config(json.dumps(doc))\n"
      "assert json.load(open(path))['priority'] == 3\n"
      "assert k.install_json_config('[1]') == ''\n"
      "assert failure(k.install_json_config, '') == 'ValueError: Empty json_config_data'\n"
      "assert failure(k.install_json_config, 'not json') == "
      "'ValueError: Bad json config data. Must be valid json dict'\n"
      "assert failure(k.install_json_config, json.dumps(doc), '../up').startswith('ValueError: ')\n"
      "removed = k.remove_json_config('site')\n"
      "assert sorted(removed) == sorted([path, BASE + '/ssl/site-ca.crt']), removed\n"
      "assert not os.path.exists(path)\n"
      "assert failure(k.remove_json_config).startswith('TypeError: remove_json_config(config_name:str=None)')\n"
      "os.makedirs(BASE + '/certs')\n"
      "files = k.install_json_config_certificates(json.dumps(doc), 'site', BASE + '/certs')\n"
      "assert files == [BASE + '/certs/site-ca.crt'], files\n"
      "assert failure(k.install_json_config_certificates, json.dumps(doc)) == 'Exception: No config_name'\n"
      "assert failure(k.install_json_config_certificates, '[]', 'x') == "
      "'Exception: Bad json data. Must be valid json dict'\n");
}

// Signs three copies of one package with three layouts of key and certificate: separate PEM files
// with an encrypted key, one PEM file holding both, and a PKCS#12 file.
TEST_F(KavoLicencesSigningTest, SignPackageFiles) {
  KavoPackage control("tool", "1.0");
  // The members are chosen for the exclusions: a.txt is excluded by its full name, b.log by the
  // pattern *.log, and keep/c.txt matches neither and must remain.
  kavo::testing::WriteZipFixture(base_ / "tool.kavo", {{"KAVO/control", control.GetControlText()},
                                                       {"a.txt", "alpha"},
                                                       {"b.log", "log"},
                                                       {"keep/c.txt", "gamma"}});
  // The copies are taken before the first signing, which removes the excluded members from
  // tool.kavo. Copied later, defaults.kavo would lack a.txt and b.log, and the check of the
  // default lists would fail.
  fs::copy_file(base_ / "tool.kavo", base_ / "defaults.kavo");
  fs::copy_file(base_ / "tool.kavo", base_ / "p12.kavo");
  // The leaf comes first and the CA second. The script expects KAVO/certificate.crt to hold the
  // two in this order, and the openssl check below depends on it too.
  kavo::testing::WriteFile(base_ / "cert.pem", Leaf().cert_pem + Ca().cert_pem);
  kavo::testing::WriteFile(base_ / "key.pem",
                           kavo::testing::EncodeKey(Leaf(), kavo::testing::KeyEncoding::kPkcs8PemEncrypted, "pw"));
  // Certificate and unencrypted key share one file, so the script passes the same path twice with
  // an empty password.
  kavo::testing::WriteFile(base_ / "both.pem", Leaf().cert_pem + Leaf().key_pem);
  kavo::testing::WriteFile(base_ / "signer.p12", kavo::testing::MakePkcs12(Leaf(), "pw", {Ca()}));
  // `members` returns the zip's names, the manifest as a dict and the stored certificate chain, so
  // one call shows both what was left out of the archive and what the manifest lists. Excluded
  // files must be missing from both. A bare string 'a.txt' in place of a list is refused.
  RunPython(
      "def members(name):\n"
      "    with zipfile.ZipFile(BASE + '/' + name) as z:\n"
      "        manifest = dict(json.loads(z.read('KAVO/manifest.sha256')))\n"
      "        return sorted(z.namelist()), manifest, z.read('KAVO/certificate.crt').decode()\n"
      "sig = k.sign_package(BASE + '/tool.kavo', BASE + '/cert.pem', BASE + '/key.pem', 'pw',\n"
      "    excludes_full=['a.txt'], excludes=['*.log'])\n"
      "names, manifest, chain = members('tool.kavo')\n"
      "assert 'a.txt' not in names and 'b.log' not in names and 'keep/c.txt' in names, names\n"
      "assert 'a.txt' not in manifest and 'keep/c.txt' in manifest\n"
      "assert chain == CERT + CA and len(sig) > 300\n"
      // None gives empty lists: the package's own defaults.
      "k.sign_package(package_filename=BASE + '/defaults.kavo', certificate_path=BASE + '/both.pem',\n"
      "    private_key_path=BASE + '/both.pem', keypassword='', excludes_full=None, excludes=None)\n"
      "names, manifest, chain = members('defaults.kavo')\n"
      "assert 'a.txt' in manifest and 'b.log' in manifest and chain == CERT, (manifest, chain)\n"
      "k.sign_package(BASE + '/p12.kavo', BASE + '/signer.p12', BASE + '/signer.p12', 'pw', True)\n"
      "assert members('p12.kavo')[2] == CERT + CA\n"
      "f = failure(k.sign_package, BASE + '/tool.kavo', BASE + '/cert.pem', BASE + '/key.pem', 'wrong')\n"
      "assert f == 'Exception: Unable to read key data. Either supplied password is wrong or not proper key data ' \\\n"
      "    '(must be PKCS#8 or PKCS#12)', f\n"
      "assert failure(k.sign_package, BASE + '/tool.kavo', BASE + '/cert.pem', BASE + '/key.pem', 'pw', False,\n"
      "    'a.txt') == 'Exception: Invalid value for list argument'\n"
      "f = failure(k.sign_package, BASE + '/none.kavo', BASE + '/cert.pem', BASE + '/key.pem', 'pw')\n"
      "assert f.startswith('Exception: '), f\n");
  // The signature covers the manifest, by the leaf's key.
  const std::string pem = Leaf().cert_pem;
  // Collects what the command prints, so that a failing step can be read in the test report.
  std::string output;
  // Checks the signature with openssl instead of the module's own code. The steps are joined by
  // &&, so the exit code is 0 only if all of them succeed, and `dgst -verify` returns non-zero on
  // a mismatch. `openssl x509` reads the first certificate in the file, which is the leaf. The
  // stored signature is base64 and has to be decoded first. This runs after the refused calls on
  // tool.kavo, so it also shows that they left the signed package intact.
  ASSERT_EQ(kavo::testing::RunCommand("cd '" + base_.str() + "' && unzip -oq tool.kavo -d out && " +
                                          "openssl x509 -in out/KAVO/certificate.crt -pubkey -noout > pub.pem && "
                                          "base64 -d out/KAVO/signature.sha256 > sig.bin && "
                                          "openssl dgst -sha256 -verify pub.pem -signature sig.bin "
                                          "out/KAVO/manifest.sha256",
                                      &output),
            0)
      << output;
}

// Reads the properties of a built executable, then checks the functions that this OS does not
// offer. Those still parse their arguments first: a call without any gives a TypeError, not the
// 'Not implemented' message.
TEST_F(KavoLicencesSigningTest, ExecutablesAndUnimplementedChecks) {
  kavo::testing::WriteFile(base_ / "setup.exe",
                           kavo::testing::BuildPeWithVersion({{"FileVersion", "2.6.0.1"}, {"ProductName", "tool"}},
                                                             {2, 6, 0, 1}));
  // An existing file that is no executable must give another error than a missing one: 'No PE
  // version' here, 'Unable to open file' for none.exe.
  kavo::testing::WriteFile(base_ / "plain.txt", "no executable");
  RunPython(
      "p = k.get_pefile_properties(BASE + '/setup.exe')\n"
      "assert p['FullFileName'] == BASE + '/setup.exe' and p['FileSize'] == os.path.getsize(BASE + '/setup.exe')\n"
      "assert p['FileVersionNum'] == '2.6.0.1' and p['IsWin64'] is True and p['Arch'] == 'x64', p\n"
      "assert p['FileVersion'] == '2.6.0.1' and p['ProductName'] == 'tool'\n"
      "assert k.get_pefile_properties(exe_filename=BASE + '/setup.exe') == p\n"
      "assert failure(k.get_pefile_properties, BASE + '/plain.txt').startswith('Exception: No PE version')\n"
      "assert failure(k.get_pefile_properties, BASE + '/none.exe').startswith('Exception: Unable to open file')\n"
      "assert failure(k.check_msi_signature, 'x.msi') == 'Exception: Not implemented on this OS'\n"
      "assert failure(k.check_exe_signing_certificate, exe_filename='x.exe') == "
      "'Exception: Not implemented on this OS'\n"
      "assert failure(k.check_msi_signature).startswith('TypeError: ')\n");
}

}  // namespace
}  // namespace kavo
