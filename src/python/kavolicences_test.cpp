/*
 * Drives the kavolicences module from Python, the way a script would use it. The fixture builds
 * and initialises the module, then each test runs a snippet whose assert statements compare
 * results, types and error texts. The snippets share two names set up by the fixture: `k` for the
 * module and `failure` for turning a raised exception into text. The first test pins the list of
 * exported functions, their order and doc strings; the others call the JSON, naming, expression,
 * regular-expression and template functions.
 */
#include "python/kavolicences.h"

#include <gtest/gtest.h>

#include "base/templates.h"
#include "python/python_class.h"
#include "python/pyldap/pyldap.h"
#include "python/testing_interpreter.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using kavo::testing::EvalPython;
using kavo::testing::PythonTest;
using kavo::testing::RunPython;

// Snippets call `failure(function, *args, **kwargs)` and compare the text it gives, the
// exception's class name, a colon and the message, as in 'TypeError: ...'. SetUp must therefore
// have finished before a test body uses `k` or `failure`.
class KavoLicencesTest : public PythonTest {
 protected:
  // As the front end sets it up: the last three functions come from
  // pyldap's AddPythonRuntimeFunctions.
  void SetUp() override {
    PyObject* module = GetKavoLicencesModule(false);
    // An ASSERT leaves SetUp at once, so a null module never reaches the calls below.
    ASSERT_NE(module, nullptr);
    // Added before the module is initialised and imported, so libpython_path, sys_argv and
    // sys_path are there when a snippet looks them up, at the end of the list that
    // OneModulePerProcess expects.
    AddPythonRuntimeFunctions(module);
    InitialiseModule(module, kKavoLicencesModuleName);
    RunPython(
        "import kavolicences as k\n");
    kavo::testing::DefineFailureHelper();
  }
};

// A Python dict keeps insertion order, so the comparison with vars(k) checks the order of
// registration as well as the names. The numbers in `rows` count from 1 (names[r - 1]): row 7 is
// rsa_sign. A function inserted in the middle shifts each later number, so both the name list and
// `rows` must be changed with it.
TEST_F(KavoLicencesTest, OneModulePerProcess) {
  PyObject* first = GetKavoLicencesModule(false);
  // Pointers are compared, not contents: asking again, even with the other flag value, must hand
  // back the same object.
  EXPECT_EQ(GetKavoLicencesModule(true), first);
  // The import in SetUp must have found this same object too, not a second module of the same
  // name.
  EXPECT_EQ(EvalPython("k").get(), first);
  // In the registration table's order.
  RunPython(
      "names = [n for n, v in vars(k).items() if callable(v)]\n"
      "assert names == ['serialize_for_signature', 'get_code_signing_zuv_pem', 'get_peer_cert_chain_from_server',\n"
      "    'get_stripped_down_server_ca_bundle_path', 'get_server_ca', 'clear_stripped_down_ca_cache', 'rsa_sign',\n"
      "    'rsa_verify', 'rsa_decrypt', 'rsa_encrypt', 'x509_fingerprint', 'encrypt_aes_pkcs7', 'decrypt_aes_pkcs7',\n"
      "    'encrypt_aes_cbc', 'decrypt_aes_cbc', 'unzip', 'random_password', 'random_ident', 'make_monotonic_id',\n"
      "    'get_monotonic_stats', 'cpu_infos_text', 'system_infos_summary', 'get_bios_infos', 'get_dmi_infos',\n"
      "    'get_battery_infos', 'get_djoin_infos', 'check_password_complexity', 'sign_json_data',\n"
      "    'verify_json_data', 'stuff_exe_certificate', 'get_exe_certificate_stuff', 'get_exe_config_descriptions',\n"
      "    'get_pefile_properties', 'get_system_cabundle_path',\n"
      "    'apply_json_config_by_config_name', 'install_json_config_certificates', 'install_json_config',\n"
      "    'remove_json_config', 'uptime', 'bootup_time_utc', 'has_rebooted', 'is_waiting_for_reboot',\n"
      "    'kavoserver_login', 'kavoserver_logout', 'kavoserver_request',\n"
      "    'compute_negotiate_server_authenticate_header', 'klist',\n"
      "    'sign_package', 'edit_kavo_sources', 'check_exe_signing_certificate', 'check_msi_signature',\n"
      "    'kavo_local_login', 'kavo_local_json_get', 'get_kavo_base_dir', 'set_kavo_base_dir',\n"
      "    'get_kavo_configfilename', 'set_kavo_configfilename', 'kavowget',\n"
      "    'localpeercache_args', 'set_wget_audit_callback', 'peercache_init', 'peercache_status',\n"
      "    'peercache_start', 'peercache_set_secret', 'peercache_free', 'interfaces_cache_flush', 'get_mac_addresses',\n"
      "    'get_main_mac_address', 'get_local_ip_address', 'get_ip_addresses', 'kavojsonloads', 'kavojsondumps',\n"
      "    'snakecase', 'make_valid_package_name', 'remove_accents', 'get_template_filenames', 'render_mustache',\n"
      "    'evaluate', 're_find', 're_match', 'totp_generate_secret', 'totp_build_register_url', 'totp_calculate',\n"
      "    'totp_validate', 'build_qrcode_console', 'build_qrcode_png', 'listen_oidc_code_state',\n"
      "    'jwt_unsafe_parse', 'libpython_path', 'sys_argv',\n"
      "    'sys_path'], names\n"
      // These rows' doc strings go on, after CR LF, with a description.
      "rows = [3, 4, 5, *range(7, 17), 21, 22, 25, 26, 34, *range(37, 43), 46, 47, 59, 66, 70, 87, 88]\n"
      "described = [n for n in names if '\\r\\n' in getattr(k, n).__doc__]\n"
      "assert described == [names[r - 1] for r in rows], described\n"
      "assert all(getattr(k, n).__doc__.split('\\r\\n')[1] for n in described)\n"
      "assert k.rsa_sign.__doc__.split('\\r\\n')[0] == 'rsa_sign(rsakeypem: bytes, password:bytes, data: bytes)->bytes'\n"
      "assert k.install_json_config.__doc__.endswith('\\r\\ninstall the json config file and embedded certificates')\n"
      "assert k.re_find.__doc__ == 're_find(pattern:str, astring:str)->List[str]'\n"
      "assert k.kavoserver_request.__doc__ == 'kavoserver_request(config_filename, action:str, method:str=\"GET\", "
      "data:str=None, auth_context:dict=None, user:str=None, password:str=None, try_kerberos:bool=False, "
      "additional_headers:str=None, use_ssl_auth:bool=True, token: str=None) -> dict'\n"
      "assert k.libpython_path.__doc__ == 'Path to Python runtime Dll/Module loaded by python module'\n"
      "assert k.sys_argv.__doc__ == 'sys.argv arguments as seen by python module'\n"
      "assert k.sys_path.__doc__ == 'sys.path in module'\n"
      "assert k.sys_path.__module__ == 'kavolicences'\n");
}

TEST_F(KavoLicencesTest, CallingConventions) {
  // CPython quotes the text after the colon of an argument format as the function's name. That is
  // why calling snakecase with no argument gives a message that starts with its whole signature.
  // The last line shows a lopsided rule: libpython_path refuses a keyword, while sys_path accepts
  // positional arguments it has no parameters for.
  RunPython(
      // Keyword functions take their keyword names; positional ones refuse keywords.
      "assert k.re_match(pattern='b', astring='abc') is True\n"
      "assert k.evaluate(vars={'a': 2}, expression='a+1') == 3\n"
      "assert failure(k.snakecase, s='X').startswith('TypeError: ')\n"
      "assert failure(k.snakecase).startswith('TypeError: snakecase(s:str)->str')\n"
      "assert failure(k.re_find, 'a').startswith('TypeError: ')\n"
      "assert failure(k.libpython_path, x=1).startswith('TypeError: ') and k.sys_path(1, 2) is not None\n");
}

// Loading and dumping are not symmetrical: kavojsonloads accepts only an object or an array at the
// top, so '3' fails just as a cut-off text does, while kavojsondumps writes a bare 5 as '5'. When
// dumping, a tuple becomes an array, None becomes null, an object with as_dict is written as what
// that method returns, and é stays unescaped.
TEST_F(KavoLicencesTest, JsonTexts) {
  RunPython(
      "d = k.kavojsonloads('{\"a\": [1, 2.5, \"s\", null, true]}')\n"
      "assert d == {'a': [1, 2.5, 's', None, True]}, d\n"
      "assert type(d['a'][2]) is str\n"
      "assert k.kavojsonloads(b'[1, {\"b\": \"c\"}]') == [1, {'b': 'c'}]\n"
      "assert k.kavojsonloads(bytearray(b'[1]\\x00garbage')) == [1]\n"
      "for bad in ('3', '{\"a\":', '', '\"text\"'):\n"
      "    f = failure(k.kavojsonloads, bad)\n"
      "    assert f.startswith('Exception: Error loading json data: '), f\n"
      "assert k.kavojsondumps({'a': (1, 2), 'b': None, 'c': 'é'}) == '{\"a\":[1,2],\"b\":null,\"c\":\"é\"}'\n"
      "class Dictish:\n    def as_dict(self): return {'x': [True]}\n"
      "assert k.kavojsondumps([Dictish()]) == '[{\"x\":[true]}]'\n"
      "assert k.kavojsondumps(5) == '5'\n");
}

TEST_F(KavoLicencesTest, Names) {
  // A run of capitals counts as one word, so XML becomes `xml` and not `x_m_l`. In a package name
  // the accents go, the space becomes `~` and the slash `_`.
  RunPython(
      "assert k.snakecase('getXMLResponse') == 'get_xml_response'\n"
      "assert k.remove_accents('Café Crème') == 'Cafe Creme'\n"
      "assert k.make_valid_package_name('Café Crème/2') == 'Cafe~Creme_2'\n");
}

// The 2e3 and 'a b' cases hold variables named e3 and a on purpose: the exponent and the quoted
// text must not be taken for them. In the failing loop, the list of pairs is not a dict, so it
// defines nothing and x stays unknown, as with an empty dict.
TEST_F(KavoLicencesTest, Evaluate) {
  RunPython(
      "assert k.evaluate('1+2') == 3 and type(k.evaluate('1+2')) is int\n"
      "assert k.evaluate('a*2', {'a': 1.5}) == 3.0\n"
      "assert k.evaluate('b', {'b': True}) is True\n"
      "assert k.evaluate(\"s + 'x'\", {'s': 'ab'}) == 'abx'\n"
      "assert k.evaluate('s', {'s': b'by\\x00te'}) == 'by'\n"
      "assert k.evaluate('c', {'c': [1]}) == '<error>'\n"
      "assert k.evaluate('2e3 + 1', {'e3': 1}) == 2001.0\n"
      "assert k.evaluate(\"'a b' + x\", {'a': 1, 'x': 'y'}) == 'a by'\n"
      "for args in (('x',), ('x', {}), ('x', [('x', 1)]), ('1 +',)):\n"
      "    f = failure(k.evaluate, *args)\n"
      "    assert f.startswith('Exception: Error evaluating expression: '), f\n"
      "assert 'Unknown identifier' in failure(k.evaluate, 'x', {})\n");
}

TEST_F(KavoLicencesTest, RegularExpressions) {
  // re_find reports the first match only, so 56-78 does not appear, and element 0 is the whole
  // match. re_match looks anywhere in the text, which is why 'b' matches 'abc' until `^` anchors
  // it.
  RunPython(
      "assert k.re_find(r'(\\d+)-(\\d+)', 'a 12-34 b 56-78') == ['12-34', '12', '34']\n"
      "assert k.re_find('z', 'abc') is None\n"
      "assert k.re_find('(a)|(b)', 'b') == ['b', '', 'b']\n"
      "assert k.re_find('(a)|(b)', 'a') == ['a', 'a']\n"
      "assert k.re_find('a.b', 'a\\nb') == ['a\\nb']\n"
      "assert k.re_match('b', 'abc') is True\n"
      "assert k.re_match('^b', 'abc') is False\n"
      "f = failure(k.re_find, '(', 'x')\n"
      "assert f.startswith('Exception: Error evaluating expression: '), f\n");
}

// The expected order is the user's directory, then custom_templates, then templates, and in each
// the name with the language suffix comes before the plain one. Without only_existing the
// candidates are listed whether or not they exist. A tuple counts as one name, its printed form,
// so no file is found for it.
TEST_F(KavoLicencesTest, TemplateFiles) {
  kavo::testing::TempDir base;
  kavo::testing::TempDir home;
  // Both roots point at temporary directories, so the files found are those this test writes,
  // whatever the machine has installed.
  kavo::testing::ScopedEnv base_env("KAVOBASEDIR", base.str());
  kavo::testing::ScopedEnv home_env("HOME", home.str());
  SetTemplateLanguageForTests("fr");
  kavo::testing::WriteFile(base / "custom_templates/a.txt", "custom a");
  kavo::testing::WriteFile(base / "templates/b.txt", "b");
  kavo::testing::WriteFile(base / "templates/txt", "one name");
  // B and U become globals of the main Python module, where the snippet builds its expected paths
  // from them.
  WrapPyObject(ActivePythonEngine().MainModule(), false)->SetString("B", base.str());
  WrapPyObject(ActivePythonEngine().MainModule(), false)->SetString("U", home.str() + "/myapp");
  RunPython(
      "got = k.get_template_filenames(['a.txt', 'b.txt'], only_existing=True)\n"
      "assert got == [B + '/custom_templates/a.txt', B + '/templates/b.txt'], got\n"
      "got = k.get_template_filenames('txt', 'myapp')\n"
      "assert got == [U + '/templates/txt.fr', U + '/templates/txt', B + '/custom_templates/txt.fr',\n"
      "    B + '/custom_templates/txt', B + '/templates/txt.fr', B + '/templates/txt'], got\n"
      "got = k.get_template_filenames(('a.txt',), only_existing=True)\n"
      "assert got == [], got\n"
      "assert k.get_template_filenames(['none.txt'], subdir='sub', only_existing=True) == []\n"
      "f = failure(k.get_template_filenames, ['a', 1])\n"
      "assert f == 'Exception: Invalid value for str argument', f\n");
  // Takes the forced language off again, so that it does not carry over to tests that run later in
  // this process.
  SetTemplateLanguageForTests(std::nullopt);
}

TEST_F(KavoLicencesTest, RenderMustache) {
  // The value 300 fails while the arguments are parsed, because the flag is read as one unsigned
  // byte; it therefore keeps its OverflowError and gets no prefix. The last check pins the
  // mustache prefix as having no space after its colon, unlike the JSON and expression prefixes.
  RunPython(
      "assert k.render_mustache('{{v}}', {'v': 'a<b'}) == 'a&lt;b'\n"
      "assert k.render_mustache('{{v}}', {'v': 'a<b'}, False) == 'a<b'\n"
      "assert k.render_mustache(data={'v': (1, 2)}, template='{{#v}}[{{.}}]{{/v}}', escape_for_html=0) == '[1][2]'\n"
      "assert k.render_mustache('{{v}}', {'v': 'a<b'}, 1, None) == 'a&lt;b'\n"
      "assert k.render_mustache('{{v}}', {'v': 'x'}, application_name='other') == 'x'\n"
      "assert failure(k.render_mustache, '{{v}}', {}, 300).startswith('OverflowError: ')\n"
      "f = failure(k.render_mustache, '{{#open}}', {})\n"
      "assert f.startswith('Exception: Error rendering mustache:') and not f.startswith(\n"
      "    'Exception: Error rendering mustache: '), f\n");
}

}  // namespace
}  // namespace kavo
