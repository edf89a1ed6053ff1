"""The module kavolicences as the installation's scripts see it, in the
real process: the plugin's functions reach the executable's own template,
JSON and expression code."""

import json

from python_fixtures import FAILURE_HELPER, installed, outcome_line  # noqa: F401

CHECKS = "import kavolicences as k\n" + FAILURE_HELPER + r'''

assert k.kavojsonloads('{"a": [1, 2.5, "s", null, true]}') == {'a': [1, 2.5, 's', None, True]}
assert failure(k.kavojsonloads, '3').startswith('Exception: Error loading json data: ')
assert k.kavojsondumps({'a': (1, 2)}) == '{"a":[1,2]}'
assert k.snakecase('sAMAccountName') == 's_am_account_name'
assert k.make_valid_package_name('Café Crème/2') == 'Cafe~Creme_2'
assert k.remove_accents('Ça été') == 'Ca ete'
assert k.evaluate("s + 'x'", {'s': 'ab'}) == 'abx'
assert failure(k.evaluate, 'x').startswith('Exception: Error evaluating expression: ')
assert k.re_find(r'(\d+)-(\d+)', 'a 12-34 b 56-78') == ['12-34', '12', '34']
assert k.re_match('b', 'abc') is True

import os
base = os.environ['KAVOBASEDIR']
assert k.get_template_filenames(['list.txt', 'other.txt'], only_existing=True) == [
    base + '/templates/list.txt']
assert k.render_mustache('{{> head.txt}}[{{v}}]', {'v': 'a<b'}) == 'HEAD a&lt;b\n[a&lt;b]'
assert k.render_mustache('{{v}}', {'v': 'a<b'}, escape_for_html=False) == 'a<b'
assert failure(k.render_mustache, '{{v}}', {}, 300).startswith('OverflowError: ')
print('all checks passed')
'''


def test_functions_in_the_real_process(installed):
    installed.write("templates/list.txt", "{{.}}")
    installed.write("templates/partials/head.txt", "HEAD {{v}}\n")
    script = installed.write("checks.py", CHECKS)
    result = installed.run(str(script))
    assert result.stderr == b"" and result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"all checks passed\n"


def test_module_attributes_and_functions(installed):
    installed.write(
        "kavo-get.py",
        "import json, kavolicences as k\n"
        "print(json.dumps(sorted(n for n in dir(k) if callable(getattr(k, n)) and not n.startswith('__'))))\n")
    result = installed.run("list-functions")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == sorted([
        "serialize_for_signature", "rsa_sign", "rsa_verify", "rsa_decrypt", "rsa_encrypt", "x509_fingerprint",
        "encrypt_aes_pkcs7", "decrypt_aes_pkcs7", "encrypt_aes_cbc", "decrypt_aes_cbc", "random_password",
        "random_ident", "make_monotonic_id", "get_monotonic_stats", "sign_json_data", "verify_json_data",
        "stuff_exe_certificate", "get_exe_certificate_stuff", "get_exe_config_descriptions",
        "get_pefile_properties", "apply_json_config_by_config_name", "install_json_config_certificates",
        "install_json_config", "remove_json_config", "sign_package", "check_exe_signing_certificate",
        "check_msi_signature", "kavojsonloads", "kavojsondumps", "snakecase", "make_valid_package_name",
        "remove_accents", "get_template_filenames", "render_mustache", "evaluate", "re_find", "re_match",
        "get_code_signing_zuv_pem", "get_peer_cert_chain_from_server", "get_stripped_down_server_ca_bundle_path",
        "get_server_ca", "clear_stripped_down_ca_cache", "unzip", "cpu_infos_text", "system_infos_summary",
        "get_bios_infos", "get_dmi_infos", "get_battery_infos", "get_djoin_infos", "check_password_complexity",
        "get_system_cabundle_path", "uptime", "bootup_time_utc", "has_rebooted", "is_waiting_for_reboot",
        "kavowget", "localpeercache_args", "set_wget_audit_callback", "peercache_init", "peercache_status",
        "peercache_start", "peercache_set_secret", "peercache_free", "interfaces_cache_flush",
        "get_mac_addresses", "get_main_mac_address", "get_local_ip_address", "get_ip_addresses",
        "totp_generate_secret", "totp_build_register_url", "totp_calculate", "totp_validate",
        "build_qrcode_console", "build_qrcode_png", "libpython_path", "sys_argv", "sys_path",
        "kavoserver_login", "kavoserver_logout", "kavoserver_request", "edit_kavo_sources", "kavo_local_login",
        "kavo_local_json_get", "get_kavo_base_dir", "set_kavo_base_dir", "get_kavo_configfilename",
        "set_kavo_configfilename", "compute_negotiate_server_authenticate_header", "klist",
        "listen_oidc_code_state", "jwt_unsafe_parse"])


def test_a_native_failure_is_a_python_exception(installed):
    installed.write("kavo-get.py", "import kavolicences as k\nk.re_find('(', 'x')\n")
    result = installed.run("x")
    assert "Exception: Error evaluating expression: " in result.stderr.decode()
    assert outcome_line(result.stderr).startswith("1025 : ")


HOSTILE = r'''
import base64, collections, openidconnect
def nested(levels):
    v = 0
    for _ in range(levels):
        v = [v]
    return v
def jwt(payload):
    part = lambda text: base64.urlsafe_b64encode(text.encode()).decode().rstrip('=')
    return part('{"alg":"none"}') + '.' + part(payload) + '.'
cyclic_list = []
cyclic_list.append(cyclic_list)
cyclic_dict = {}
cyclic_dict['me'] = cyclic_dict
deep = nested(100000)
deep_text = '[' * 100000 + ']' * 100000
client = openidconnect.OpenIdConnectClient()
cases = {
    'dumps list': lambda: k.kavojsondumps(cyclic_list),
    'dumps dict': lambda: k.kavojsondumps(cyclic_dict),
    'dumps deep': lambda: k.kavojsondumps(deep),
    'dumps UserString': lambda: k.kavojsondumps(collections.UserString('ab')),
    'mustache dict': lambda: k.render_mustache('{{me}}', cyclic_dict),
    'mustache deep': lambda: k.render_mustache('{{a}}', {'a': deep}),
    'evaluate chain': lambda: k.evaluate('+'.join(['1'] * 1000000)),
    'config dict': lambda: setattr(client, 'config', cyclic_dict),
    'config deep': lambda: setattr(client, 'config', {'issuer': deep}),
    'loads deep': lambda: k.kavojsonloads(deep_text),
    'jwt deep': lambda: k.jwt_unsafe_parse(jwt(deep_text)),
}
got = {name: failure(f) for name, f in cases.items()}
got['still working'] = [k.kavojsondumps([nested(3)]), k.evaluate('1+1'), client.issuer]
print(json.dumps(got))
'''


def test_hostile_values_raise_and_the_process_goes_on(installed):
    got = installed.run_checks(HOSTILE)
    # A refusal of nesting names where it happened too: 512 levels down.
    cycle, deep = "Circular reference detected at ['me']", "Value nested deeper than 512 levels at "
    assert got == {
        "dumps list": "ValueError: Error dumping to json data:Circular reference detected at [0]",
        "dumps dict": "ValueError: Error dumping to json data:" + cycle,
        "dumps deep": "ValueError: Error dumping to json data:" + deep + "[0]" * 512,
        "dumps UserString": "ValueError: Error dumping to json data:" + deep + "[0]" * 512,
        "mustache dict": "ValueError: Error rendering mustache:" + cycle,
        "mustache deep": "ValueError: Error rendering mustache:" + deep + "['a']" + "[0]" * 511,
        "evaluate chain": got["evaluate chain"],
        "config dict": "ValueError: " + cycle,
        "config deep": "ValueError: " + deep + "['issuer']" + "[0]" * 511,
        "loads deep": "Exception: Error loading json data: Invalid JSON in json argument: arrays and objects "
                      "nested deeper than 512 levels",
        "jwt deep": "Exception: Invalid JWT",
        "still working": ["[[[[0]]]]", 2, ""],
    }
    assert got["evaluate chain"].startswith("Exception: Error evaluating expression: Syntax error at position ")
    assert got["evaluate chain"].endswith(": expression nested too deeply")


# Values JSON cannot hold, each through the conversion's users: refused with
# the member's path, never written as "", null, U+FFFD or a repr.
REFUSED = r"""
import openidconnect
class Endless:
    def __getitem__(self, index):
        return index
values = {
    'lone surrogate': {'a': ['x\ud800']},
    'int past the digit limit': [1, 10 ** 5000],
    'nan': [float('nan')],
    'inf': {'v': float('inf')},
    'bytes not UTF-8': {'b': b'\xff'},
    'endless sequence': [Endless()],
}
client = openidconnect.OpenIdConnectClient()
got = {}
for name, value in values.items():
    got[name] = [failure(k.kavojsondumps, value), failure(k.render_mustache, '{{.}}', value),
                 failure(setattr, client, 'config', {'issuer': value})]
print(json.dumps(got))
"""

REFUSAL_REASONS = {
    "lone surrogate": ("ValueError", "A str that cannot be written as UTF-8 (UnicodeEncodeError: 'utf-8' codec "
                       "can't encode character '\\ud800' in position 1: surrogates not allowed) at ['a'][0]"),
    "int past the digit limit": ("ValueError", "An int too long to be written (ValueError: Exceeds the limit "
                                 "(4300 digits) for integer string conversion; use sys.set_int_max_str_digits() "
                                 "to increase the limit) at [1]"),
    "nan": ("ValueError", "Out of range float values are not JSON compliant: nan at [0]"),
    "inf": ("ValueError", "Out of range float values are not JSON compliant: inf at ['v']"),
    "bytes not UTF-8": ("ValueError", "Bytes that are not UTF-8 text at ['b']"),
    "endless sequence": ("TypeError", "Object of type Endless is not JSON serializable at [0]"),
}


def test_values_json_cannot_hold_are_refused(installed):
    got = installed.run_checks(REFUSED)
    assert sorted(got) == sorted(REFUSAL_REASONS)
    for name, (error, reason) in REFUSAL_REASONS.items():
        # The config setter converts {'issuer': value}: one step further in.
        inner = reason.replace(" at [", " at ['issuer'][")
        assert got[name] == [f"{error}: Error dumping to json data:{reason}",
                             f"{error}: Error rendering mustache:{reason}",
                             f"{error}: {inner}"], name


# Each kind of value through the program's JSON: what the document rules
# name converts so (a set gives null, an object's as_dict() its members,
# the object's str() text when as_dict() fails, the items of any sequence,
# dates as ISO 8601 texts, ints whole), the rest is refused with TypeError
# naming its type and where it sits, as json.dumps refuses it.
CONVERSIONS = r"""
import collections, datetime, decimal, enum, fractions, pathlib, uuid, openidconnect
class WithAsDict:
    def as_dict(self):
        return {'n': 1}
class AsDictRaising:
    def as_dict(self):
        raise RuntimeError('no')
    def __str__(self):
        return 'its text'
class Plain:
    pass
class Colour(enum.IntEnum):
    RED = 1
plus_two = datetime.timezone(datetime.timedelta(hours=2))
values = {
    'set': [{1, 2}, frozenset()],
    'None': [None],
    'as_dict': [WithAsDict()],
    'as_dict raising': {'o': AsDictRaising()},
    'deque': collections.deque([{'a': 1}, [2, collections.deque([{'b': None}])]]),
    'range': {'r': range(3)},
    'tuple': (1, 'a'),
    'bytes': [b'abc'],
    'IntEnum': [Colour.RED],
    'ints past 64 bits': [2**63, 2**64, -2**63 - 1, 2**100, -2**100],
    'keys': {None: 1, True: 2, False: 3, 2: 4, 1.5: 5, 'k': 6},
    'date': [datetime.date(2024, 5, 17)],
    'naive datetime': [datetime.datetime(2024, 5, 17, 13, 45, 30)],
    'datetime with offset and microseconds': [datetime.datetime(2024, 5, 17, 13, 45, 30, 1234, plus_two)],
    'UTC datetime': [datetime.datetime(2024, 5, 17, 13, 45, 30, tzinfo=datetime.timezone.utc)],
    'Decimal': {'a': [decimal.Decimal('1.5')]},
    'object': [object()],
    'plain instance': [1, Plain()],
    'UUID': [uuid.UUID(int=1)],
    'Path': {'p': pathlib.PurePosixPath('/x')},
    'time': [datetime.time(1, 2)],
    'timedelta': [datetime.timedelta(1)],
    'complex': [1j],
    'Fraction': [fractions.Fraction(1, 3)],
    'dict view': [{}.keys()],
    'generator': [(i for i in range(2))],
    'in a deque': collections.deque([decimal.Decimal(1)]),
}
def outcome(f, *args, **kwargs):
    try:
        return ['converted', f(*args, **kwargs)]
    except Exception as e:
        return [type(e).__name__, str(e)]
client = openidconnect.OpenIdConnectClient()
got = {}
for name, value in values.items():
    dumped = outcome(k.kavojsondumps, value)
    rendered = outcome(k.render_mustache, '{{.}}', value, False)
    configured = outcome(setattr, client, 'config', {'issuer': value})
    got[name] = {'dumps': dumped, 'json.dumps': outcome(json.dumps, value, separators=(',', ':')),
                 'mustache': rendered[0] if rendered[0] != 'converted' else dumped[0],
                 'config': configured[0] if configured[0] != 'converted' else dumped[0]}
got['loads'] = [[repr(v) for v in k.kavojsonloads('[18446744073709551616, -18446744073709551617, 1e2, 2.5, 7]')],
                k.kavojsonloads(k.kavojsondumps({'n': 2**200}))['n'] == 2**200]
got['mustache of a long int'] = k.render_mustache('{{n}}', {'n': 2**64})
print(json.dumps(got))
"""

CONVERTED = {
    "set": "[null,null]",
    "None": "[null]",
    "as_dict": '[{"n":1}]',
    "as_dict raising": '{"o":"its text"}',
    "deque": '[{"a":1},[2,[{"b":null}]]]',
    "range": '{"r":[0,1,2]}',
    "tuple": '[1,"a"]',
    "bytes": '["abc"]',
    "IntEnum": "[1]",
    "ints past 64 bits": "[9223372036854775808,18446744073709551616,-9223372036854775809,"
                         "1267650600228229401496703205376,-1267650600228229401496703205376]",
    "keys": '{"None":1,"True":2,"False":3,"2":4,"1.5":5,"k":6}',
    "date": '["2024-05-17"]',
    "naive datetime": '["2024-05-17T13:45:30"]',
    "datetime with offset and microseconds": '["2024-05-17T13:45:30.001234+02:00"]',
    "UTC datetime": '["2024-05-17T13:45:30+00:00"]',
}
REFUSED_KINDS = {
    "Decimal": ("Decimal", "['a'][0]"),
    "object": ("object", "[0]"),
    "plain instance": ("Plain", "[1]"),
    "UUID": ("UUID", "[0]"),
    "Path": ("PurePosixPath", "['p']"),
    "time": ("time", "[0]"),
    "timedelta": ("timedelta", "[0]"),
    "complex": ("complex", "[0]"),
    "Fraction": ("Fraction", "[0]"),
    "dict view": ("dict_keys", "[0]"),
    "generator": ("generator", "[0]"),
    "in a deque": ("Decimal", "[0]"),
}


def test_conversion_table(installed):
    script = installed.write("conversions.py", "import json, sys, kavolicences as k\n" + CONVERSIONS)
    result = installed.run(script)
    assert result.returncode == 0, result.stderr.decode()
    # The failing as_dict() is reported where the conversion met it: by
    # kavojsondumps, render_mustache and the config setter, once each.
    assert result.stderr.decode().count("RuntimeError: no\n") == 3, result.stderr.decode()
    got = json.loads(result.stdout)
    assert got.pop("loads") == [["18446744073709551616", "-18446744073709551617", "100.0", "2.5", "7"], True]
    assert got.pop("mustache of a long int") == "18446744073709551616"
    assert sorted(got) == sorted([*CONVERTED, *REFUSED_KINDS])
    for name, text in CONVERTED.items():
        assert got[name]["dumps"] == ["converted", text], name
        assert got[name]["mustache"] == got[name]["config"] == "converted", name
        # Where json.dumps takes the value, it writes the same, but for the
        # keys None, True and False: their str() text, not JSON's words.
        if got[name]["json.dumps"][0] == "converted" and name != "keys":
            assert got[name]["json.dumps"] == got[name]["dumps"], name
    for name, (type_name, where) in REFUSED_KINDS.items():
        reason = f"Object of type {type_name} is not JSON serializable at {where}"
        assert got[name]["dumps"] == ["TypeError", "Error dumping to json data:" + reason], name
        assert got[name]["mustache"] == got[name]["config"] == "TypeError", name
        assert got[name]["json.dumps"][0] == "TypeError", name
