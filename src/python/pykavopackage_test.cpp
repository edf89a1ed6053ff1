/*
 * Runs short Python scripts against the PackageEntry type and checks what they see: the module's
 * contents, construction, loading from package files and folders, and the properties. The module
 * is built and imported once for the suite, and the scripts use the names that import leaves
 * behind. Before each test a fresh folder is filled with a package file, a sources folder and two
 * inputs that hold no control data, and its path is handed to Python as DIR and PKG. The scripts
 * hold their own assertions, and expected errors are compared as text through the helper
 * `failure`.
 */
#include "python/pykavopackage.h"

#include <gtest/gtest.h>

#include "packaging/package.h"
#include "python/python_class.h"
#include "python/testing_interpreter.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

using kavo::testing::RunPython;

// The fixture for the whole suite. The module and the imported names are shared by all its tests,
// while the files belong to one test each, so a script may set attributes or reload without
// changing what the next test reads from disk.
class PyKavoPackageTest : public kavo::testing::PythonTest {
 protected:
  // This static function hides the one of the base class, so the base must be called by hand, and
  // first: the steps after it need a running interpreter. The module has to be built with `true`
  // before the script runs, because that is what makes `import pykavopackage` find it. When the
  // assertion fails the function returns and nothing is imported.
  static void SetUpTestSuite() {
    PythonTest::SetUpTestSuite();
    ASSERT_NE(GetPyKavoPackageModule(true), nullptr);
    RunPython(
        "import pykavopackage\n"
        "from pykavopackage import PackageEntry\n");
    // Gives the scripts `failure(callable, ...)`, whose answer is the exception as "Type:
    // message", or 'no failure' when the call went through.
    kavo::testing::DefineFailureHelper();
  }

  // Architecture and locale differ from the defaults so that repr() must list them, while maturity
  // and target_os keep theirs so that it must leave them out. The description has two lines to
  // show how the control text continues a value: the second line comes back with a space in front.
  void SetUp() override {
    KavoPackage control("zuv-tool", "1.2-3");
    control.SetAttributeStr("architecture", "x64,arm64");
    control.SetAttributeStr("locale", "fr");
    control.SetAttributeStr("description", "first line\nsecond line");
    // The 32 hex digits in the file name are not the hash of the file. A plain load reports them
    // as md5sum, and only calc_md5=True replaces them with the computed value, which is how the
    // loading test tells the two apart.
    kavo::testing::WriteZipFixture(dir_ / "zuv-tool_1.2-3_0123456789abcdef0123456789abcdef.kavo",
                                   {{"KAVO/control", control.GetControlText()}, {"setup.py", "pass\n"}});
    control.SaveControl(dir_ / "sources/", true);
    kavo::testing::WriteFile(dir_ / "not-a-zip.kavo", "plain text");
    // A folder that exists but holds no control file: loading it is no error and leaves the names
    // given to the constructor in place.
    kavo::testing::WriteFile(dir_ / "empty/readme.txt", "no control");
    // DIR goes into the main module, where the scripts run, and must be set before PKG, which is
    // put together from it. Both are set again for each test, as each has its own folder.
    WrapPyObject(ActivePythonEngine().MainModule(), false)->SetString("DIR", dir_.str());
    RunPython("PKG = DIR + '/zuv-tool_1.2-3_0123456789abcdef0123456789abcdef.kavo'\n");
  }

  // Holds the files of one test.
  kavo::testing::TempDir dir_;
};

// Pins the public face of the module: its doc, its version, its single public name and the order
// of the properties. The properties are read from vars() of the type, which keeps the order of
// definition, so moving one in the table fails here too.
TEST_F(PyKavoPackageTest, ModuleAndType) {
  // The suite has built the module already, so both calls return the same pointer and the flag
  // makes no difference.
  EXPECT_EQ(GetPyKavoPackageModule(true), GetPyKavoPackageModule(false));
  RunPython(
      "assert pykavopackage.__doc__ == 'Module to represent kavo package as a python class'\n"
      "assert pykavopackage.__version__ == '2.7.0.18709-e414e9a3'\n"
      "assert [n for n in vars(pykavopackage) if not n.startswith('__')] == ['PackageEntry']\n"
      "assert PackageEntry.__doc__ == 'Kavo Package representation\\nnewline'\n"
      "props = [n for n, v in vars(PackageEntry).items() if type(v).__name__ == 'getset_descriptor']\n"
      "assert props == ['package', 'version', 'architecture', 'section', 'name', 'categories', 'maintainer',\n"
      "    'description', 'depends', 'conflicts', 'maturity', 'locale', 'target_os', 'min_kavo_version', 'sources',\n"
      "    'installed_size', 'impacted_process', 'description_fr', 'description_pl', 'description_de',\n"
      "    'description_es', 'description_pt', 'description_it', 'description_nl', 'description_ru',\n"
      "    'audit_schedule', 'editor', 'keywords', 'licence', 'homepage', 'package_uuid', 'valid_from',\n"
      "    'valid_until', 'forced_install_on', 'changelog', 'min_os_version', 'max_os_version', 'icon_sha256sum',\n"
      "    'signer', 'signer_fingerprint', 'signature', 'signature_date', 'signed_attributes', 'filename', 'size',\n"
      "    'md5sum', 'sourcespath', 'repo', 'localpath', 'repo_url'], props\n"
      "assert PackageEntry.package.__doc__ == 'Defines the package name, without any accent, nor space, nor any '\\\n"
      "    'special or uppercase character.\\n\\n    Ex: zuv-geogebra'\n"
      "assert PackageEntry.description_fr.__doc__ == 'French description.'\n"
      "assert PackageEntry.icon_sha256sum.__doc__ == 'Computed hash of the package icon if existing.\\n'\\\n"
      "    '    The package icon is visible in the Self-Service'\n"
      "assert PackageEntry.signer.__doc__.startswith('Defines the CN (Common Name) of the KAVO package\\u2019s')\n"
      "assert PackageEntry.repo_url.__doc__ == 'repo_url' and PackageEntry.size.__doc__ == 'size'\n"
      "assert PackageEntry.package_ident.__doc__ == "
      "'Version independent package key\\n\\n        Returns:\\n            tuple'\n"
      "assert PackageEntry.load_control_from_kavo.__doc__.split('\\r\\n') == [\n"
      "    'load_control_from_kavo(fname=None, calc_md5=False, keep_control_lines=False)->PackageEntry',\n"
      "    'Load package attributes from the control file (utf8 encoded) included in KAVO zipfile fname)']\n");
}

// Covers blank objects and the constructor's arguments. None for the version counts as not given
// and leaves "0". A missing path given as the first argument raises nothing, since that argument
// is a name, while the same kind of path as `kavofile` does.
TEST_F(PyKavoPackageTest, DefaultsAndConstruction) {
  RunPython(
      "e = PackageEntry()\n"
      "assert repr(e) == 'PackageEntry(,0)' and e.version == '0' and e.section == 'base'\n"
      "assert e.architecture == 'all' and 'priority          : optional\\n' in str(e)\n"
      // installed_size is empty in a blank package, as the package object
      // makes it.
      "assert e.installed_size == '' and e.name == '' and e.repo == '' and e.sourcespath == ''\n"
      "assert e.package_ident() == ('', 'all', 'all', 'all', 'PROD')\n"
      "assert e.package_ident(1, 2) == e.package_ident()\n"
      "assert PackageEntry('tool', None).version == '0'\n"
      "e = PackageEntry('tool', '2.0')\n"
      "assert (e.package, e.version) == ('tool', '2.0')\n"
      "e = PackageEntry(section='host', package='h', version=None)\n"
      "assert (e.package, e.version, e.section) == ('h', '0', 'host')\n"
      "assert failure(PackageEntry, DIR + '/none.kavo') == 'no failure'\n"  // the first argument is the name
      "assert failure(PackageEntry, kavofile='none.kavo') == "
      "'Exception: Package filename or directory none.kavo does not exist'\n"
      "assert failure(PackageEntry, 1).startswith('TypeError: TPackageEntry.Init()() argument 1 must be str')\n"
      // Objects made by the type alone hold a blank package.
      "bare = PackageEntry.__new__(PackageEntry)\n"
      "assert repr(bare) == 'PackageEntry(,0)'\n"
      // __init__ again starts from a fresh package.
      "e.name = 'kept?'\n"
      "e.__init__('again')\n"
      "assert e.name == '' and e.package == 'again' and e.section == 'base'\n");
}

// Loading replaces what the constructor was given: 'given' becomes 'zuv-tool', yet 'named'
// survives the folder without control data. A package file fills localpath, size and filename, a
// sources folder only sourcespath. Called without a name, load_control_from_kavo reads the file
// the entry already has, and a blank entry, having none, answers False.
TEST_F(PyKavoPackageTest, LoadingPackagesAndFolders) {
  RunPython(
      "e = PackageEntry('given', kavofile=PKG)\n"
      "assert e.package == 'zuv-tool' and e.version == '1.2-3', repr(e)\n"
      "assert e.size == str(__import__('os').path.getsize(PKG))\n"
      "assert e.filename == PKG.rsplit('/', 1)[1] and e.localpath == PKG and e.sourcespath == ''\n"
      "assert e.md5sum == '0123456789abcdef0123456789abcdef'\n"
      "assert repr(e) == 'PackageEntry(zuv-tool,1.2-3 architecture=x64,arm64,locale=fr)', repr(e)\n"
      "assert e.package_ident() == ('zuv-tool', 'all', 'x64,arm64', 'fr', 'PROD')\n"
      "text = str(e)\n"
      "assert text.startswith('package           : zuv-tool\\nversion           : 1.2-3\\n'), text\n"
      "assert 'description       : first line\\n second line\\n' in text\n"
      "assert text.endswith('filename          : ' + e.filename + '\\nsize              : ' + e.size +\n"
      "    '\\nmd5sum            : 0123456789abcdef0123456789abcdef'), text\n"
      "assert e.load_control_from_kavo(calc_md5=True) is True\n"
      "assert e.md5sum == __import__('hashlib').md5(open(PKG, 'rb').read()).hexdigest()\n"
      "f = PackageEntry(kavofile=DIR + '/sources')\n"
      "assert f.package == 'zuv-tool' and f.sourcespath == DIR + '/sources' and f.size == '' and f.localpath == ''\n"
      "g = PackageEntry('named', kavofile=DIR + '/empty')\n"
      "assert g.package == 'named' and g.sourcespath == ''\n"
      "assert PackageEntry().load_control_from_kavo() is False\n"
      "h = PackageEntry()\n"
      "assert h.load_control_from_kavo(fname=DIR + '/sources', keep_control_lines=1) is True and h.package == 'zuv-tool'\n"
      "f = failure(PackageEntry, kavofile=DIR + '/not-a-zip.kavo')\n"
      "assert f.startswith('Exception: Exception occured: ') and 'not-a-zip.kavo' in f, f\n"
      "f = failure(PackageEntry().load_control_from_kavo, DIR + '/not-a-zip.kavo')\n"
      "assert f.startswith('Exception: Exception occured: '), f\n"
      "f = failure(h.load_control_from_kavo, 1)\nassert f.startswith('TypeError: load_control_from_kavo(fname=None, calc_md5=False'), f\n");
}

// Refused assignments must leave the old values, which the tuple comparison after them checks. An
// empty locale is still a present attribute: it has its line in the control text, but repr() omits
// it and package_ident() falls back to 'all'. The repository name and address can be set apart
// from each other, and neither appears in str().
TEST_F(PyKavoPackageTest, Properties) {
  RunPython(
      "e = PackageEntry('tool', '1.0')\n"
      "invalid = 'Exception: Exception occured: Invalid value for PackageEntry argument'\n"
      "assert failure(setattr, e, 'package', None) == invalid\n"
      "assert failure(setattr, e, 'version', 1) == invalid\n"
      "assert failure(delattr, e, 'name') == invalid\n"
      "assert failure(setattr, e, 'name', 'a\\x00b') == invalid\n"
      "assert (e.package, e.version, e.name) == ('tool', '1.0', '')\n"
      "conversion = 'Exception: Exception occured: Conversion Error: PyUnicodeAsUTF8String expects a Unicode '\\\n"
      "    'Python object'\n"
      "assert failure(setattr, e, 'sourcespath', None) == conversion\n"
      "assert failure(delattr, e, 'localpath') == conversion\n"
      "e.locale = ''\n"
      "assert e.locale == '' and repr(e) == 'PackageEntry(tool,1.0)'\n"
      "assert '\\nlocale            : \\n' in str(e) and e.package_ident()[3] == 'all'\n"
      "e.architecture = 'all'\n"
      "e.maturity = 'DEV'\n"
      "e.target_os = 'linux'\n"
      "assert repr(e) == 'PackageEntry(tool,1.0 maturity=DEV,target_os=linux)', repr(e)\n"
      "e.repo = 'main'\n"
      "assert e.repo == 'main' and e.repo_url == ''\n"
      "e.repo_url = 'https://repo/kavo'\n"
      "assert e.repo == 'main' and e.repo_url == 'https://repo/kavo'\n"
      "assert '_repo' not in str(e) and 'https://repo' not in str(e)\n"
      "e.sourcespath = '/src'\n"
      "assert e.sourcespath == '/src'\n"
      "e.installed_size = '1234'\n"
      "assert e.installed_size == '1234' and 'installed_size    : 1234' in str(e)\n"
      "assert failure(setattr, e, 'foo', 1) == 'AttributeError: Unknown attribute \"foo\"'\n"
      "assert failure(lambda: e.foo).startswith('AttributeError: ')\n"
      "assert failure(setattr, e, 'package_ident', 1) == 'AttributeError: Unknown attribute \"package_ident\"'\n");
}

}  // namespace
}  // namespace kavo
