"""kavolicences' downloads, audit hook and peer-cache functions in the real
process: nginx as the origin, the peer cache on 127.0.0.2."""

import hashlib
import json
import os
import subprocess

import pytest

from conftest import free_port
from python_fixtures import DIST_KAVO_GET, FAILURE_HELPER, installed, python3_link  # noqa: F401 (fixture)

CONTENT = os.urandom(300 * 1024)
MD5 = hashlib.md5(CONTENT).hexdigest()


@pytest.fixture
def origin(nginx, tmp_path):
    root = tmp_path / "nginx-0" / "root"
    server = nginx(locations=f"location /slow/ {{ limit_rate 256k; alias {root}/; }}")
    server.add_file("pkg.bin", CONTENT)
    return server


@pytest.fixture
def tls_origin(nginx):
    server = nginx(tls=True)
    server.add_file("pkg.bin", CONTENT)
    return server


def gets(server, uri):
    return [r for r in server.requests() if r["uri"] == uri and r["method"] == "GET"]


def test_direct_download_stats_progress_and_ignored_arguments(installed, origin, tmp_path):
    url = origin.url("/pkg.bin")
    out = installed.run_checks(f"""
url, folder = sys.argv[1], sys.argv[2]
calls = []
def progress(received, total, speed, text):
    calls.append((type(received), type(total), type(speed), text))
    return False  # cannot stop the download
stats, untouched = [], {{}}
r = {{}}
r['path'] = k.kavowget(url, folder + '/a.bin', hashhexa='{MD5}', progress_callback=progress, stats=stats)
r['stats'] = stats
r['hook_types'] = sorted(set(str(c[:3]) for c in calls))
r['hook_url'] = calls[-1][3] if calls else None
r['ignored'] = k.kavowget(url, folder + '/b.bin', download_timeout=5, resume=False, cache_dir=folder,
                          progress_callback=5, stats=untouched)
r['untouched'] = untouched
r['bad_hash'] = failure(k.kavowget, url, folder + '/c.bin', hashhexa='0' * 32)
r['short_cert'] = failure(k.kavowget, url, folder + '/d.bin', cert=['only-a-certificate.pem'])
r['no_target'] = failure(k.kavowget, url, None)
print(json.dumps(r))
""", url, tmp_path)
    assert out["path"] == str(tmp_path / "a.bin")
    assert (tmp_path / "a.bin").read_bytes() == CONTENT
    [entry] = out["stats"]
    assert list(entry) == ["source", "url", "size", "total_time"]
    assert entry["source"] == "Direct" and entry["url"] == url and entry["size"] == len(CONTENT)
    assert out["hook_types"] == ["(<class 'int'>, <class 'int'>, <class 'int'>)"]
    assert out["hook_url"] == url
    assert out["ignored"] == str(tmp_path / "b.bin")
    assert out["untouched"] == {}
    assert out["bad_hash"].startswith("Exception: ")
    assert out["short_cert"] == ("Exception: cert must hold the client certificate file and its private key file "
                                 "(and optionally the key's password)")
    assert out["no_target"].startswith("TypeError: ")


def test_verify_cert_texts(installed, tls_origin, tmp_path):
    url = tls_origin.url("/pkg.bin")
    out = installed.run_checks("""
url, folder, ca = sys.argv[1], sys.argv[2], sys.argv[3]
r = {}
for name, verify in [('off', False), ('ca_file', ca), ('on', True), ('none', None), ('one', '1')]:
    r[name] = failure(k.kavowget, url, folder + '/' + name + '.bin', verify_cert=verify)
print(json.dumps(r))
""", url, tmp_path, tls_origin.ca_file)
    assert out["off"] == "no failure"
    assert out["ca_file"] == "no failure"
    # The test CA is not in the system bundle.
    for name in ("on", "none", "one"):
        assert out[name].startswith("Exception: "), (name, out[name])


def test_audit_callback_table(installed, origin, tmp_path):
    url = origin.url("/pkg.bin")
    # Not run_checks: the raising callable's traceback is printed, as it
    # should be.
    script = installed.write("audit.py", "import json, sys, kavolicences as k\n" + FAILURE_HELPER + """
url, folder = sys.argv[1], sys.argv[2]
seen = []
def f(*args): seen.append(('f',) + args)
def g(*args): seen.append(('g',) + args)
def bad(*args): raise ValueError('audit fails')
r = {}
def get(name):
    seen.clear()
    k.kavowget(url, folder + '/' + name + '.bin')
    return [s[0] for s in seen]
k.set_wget_audit_callback(f)
k.set_wget_audit_callback(f)
r['f_twice'] = get('a')
r['values'] = list(seen[0][1:4]) + [type(v).__name__ for v in seen[0][4:]] + [seen[0][6] >= seen[0][5]]
k.set_wget_audit_callback(g)
r['g'] = get('b')
k.set_wget_audit_callback(None)
r['none'] = get('c')
k.set_wget_audit_callback(bad)
r['bad'] = failure(k.kavowget, url, folder + '/d.bin')
r['no_arg'] = failure(k.set_wget_audit_callback)
print(json.dumps(r))
""")
    result = installed.run(script, url, tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    assert "ValueError: audit fails" in result.stderr.decode()
    out = json.loads(result.stdout)
    assert out["f_twice"] == ["f"]
    assert out["values"] == ["Default", "127.0.0.1", url, "int", "int", "int", True]
    assert out["g"] == ["g"]
    assert out["none"] == []
    assert out["bad"] == "no failure"
    assert out["no_arg"].startswith("TypeError: ")


def test_peer_cache_functions(installed, origin, tmp_path):
    """Before set-up, set-up, start, status, a secret kept for the start and
    one that restarts, the local lookup and a download from it, free."""
    port = free_port()
    ini = tmp_path / "peer.ini"
    ini.write_text(f"[global]\npeercache_port={port}\npackages_cache_dir={tmp_path / 'cache'}\n")
    url = origin.url("/pkg.bin")
    out = installed.run_checks(f"""
url, folder, ini = sys.argv[1], sys.argv[2], sys.argv[3]
r = {{}}
r['before'] = [failure(k.peercache_start), k.peercache_status(), k.peercache_free(),
               failure(k.peercache_set_secret, '41'), k.localpeercache_args(url, '{MD5}')]
r['init'] = k.peercache_init('8C3F2B1A-1111-2222-3333-444455556666', ini, interface_name='127.0.0.2')
status = k.peercache_status()
r['status_before_start'] = [status['running'], status['interface'], status['settings']['Port'],
                            status['settings']['InterfaceName']]
r['empty_secret'] = failure(k.peercache_set_secret, '')
r['kept_secret'] = k.peercache_set_secret('6e6577')
r['start'] = k.peercache_start()
status = k.peercache_status()
r['status'] = [status['running'], status['interface']]
stats = []
r['first'] = k.kavowget(url, folder + '/a.bin', hashhexa='{MD5}', stats=stats)
r['stats'] = stats
r['lookup'] = k.localpeercache_args(url, '{MD5}')
local_stats = []
r['local'] = k.kavowget(url, folder + '/b.bin', hashhexa='{MD5}', try_local_peercache=True, use_peer_cache=False,
                        stats=local_stats)
r['local_stats'] = local_stats
r['restart'] = k.peercache_set_secret('6f74686572')
r['free'] = [k.peercache_free(), k.peercache_free(), k.peercache_status()]
r['ping'] = k.peercache_status(1, 2)
print(json.dumps(r))
""", url, tmp_path, ini)
    assert out["before"] == ["Exception: Peercache not initialized", None, False,
                             "Exception: Peercache not initialized", None]
    assert out["init"] is True
    assert out["status_before_start"] == [False, "", port, "127.0.0.2"]
    assert out["empty_secret"] == "Exception: secret can not be empty"
    assert out["kept_secret"] is None
    assert out["start"] is True
    assert out["status"] == [True, f"127.0.0.2:{port}"]
    assert out["first"] == str(tmp_path / "a.bin")
    [entry] = out["stats"]
    assert list(entry) == ["interface", "steps", "source", "url", "size", "total_time"]
    assert entry["interface"] == f"127.0.0.2:{port}"
    assert "wgsGet" in entry["steps"] and entry["source"] == "Default"
    assert entry["size"] == len(CONTENT)
    lookup = out["lookup"]
    assert list(lookup) == ["direct_uri", "direct_bearer"]
    assert lookup["direct_uri"].startswith(f"https://127.0.0.2:{port}/http/127.0.0.1:")
    assert lookup["direct_bearer"].startswith("Authorization: Bearer ")
    assert out["local"] == str(tmp_path / "b.bin")
    assert (tmp_path / "b.bin").read_bytes() == CONTENT
    # The statistics of the local hit, not those of the download before it.
    [entry] = out["local_stats"]
    assert entry["source"] == "LocalPeercache"
    assert entry["steps"] == ["wgsAlternateFromCache", "wgsAlternateSuccess"]
    assert entry["interface"] == f"127.0.0.2:{port}" and entry["size"] == len(CONTENT)
    assert len(gets(origin, "/pkg.bin")) == 1, "the local attempt went to the origin"
    assert out["restart"] is True
    assert out["free"] == [True, False, None]
    assert out["ping"] is None


def test_other_threads_run_while_a_download_waits(installed, origin, tmp_path):
    """The lock is released for the transfer: a counting thread advances,
    and freeing the peer cache meanwhile leaves the download whole."""
    port = free_port()
    ini = tmp_path / "peer.ini"
    ini.write_text(f"[global]\npeercache_port={port}\npackages_cache_dir={tmp_path / 'cache'}\n")
    url = origin.url("/slow/pkg.bin")
    out = installed.run_checks(f"""
import threading, time
url, folder, ini = sys.argv[1], sys.argv[2], sys.argv[3]
k.peercache_init('8C3F2B1A-1111-2222-3333-444455556666', ini, interface_name='127.0.0.2')
k.peercache_start()
count, stop = [0], threading.Event()
def counter():
    while not stop.is_set():
        count[0] += 1
        time.sleep(0.01)
def freer():
    time.sleep(0.3)
    k.peercache_free()
threads = [threading.Thread(target=counter), threading.Thread(target=freer)]
for t in threads: t.start()
path = k.kavowget(url, folder + '/slow.bin', hashhexa='{MD5}')
stop.set()
for t in threads: t.join()
print(json.dumps({{'path': path, 'count': count[0], 'status': k.peercache_status()}}))
""", url, tmp_path, ini)
    assert out["path"] == str(tmp_path / "slow.bin")
    assert hashlib.md5((tmp_path / "slow.bin").read_bytes()).hexdigest() == MD5
    assert out["count"] > 10, "the counting thread did not run during the download"
    assert out["status"] is None


# KeyboardInterrupt, SystemExit and GeneratorExit raised by Python code that
# the program's functions call back reach the caller as themselves: an
# "except Exception:" of the script never swallows them.
BASE_EXCEPTIONS = r"""
import openidconnect
url, folder = sys.argv[1], sys.argv[2]

class Raising:
    def __init__(self, error):
        self.error = error
    def as_dict(self):
        raise self.error

def progress_raising(error):
    def progress(*args):
        raise error
    return progress

def audit_raising(error):
    def audit(*args):
        raise error
    k.set_wget_audit_callback(audit)
    try:
        k.kavowget(url, folder + '/audited.bin')
    finally:
        k.set_wget_audit_callback(None)

places = {
    'kavojsondumps as_dict': lambda error: k.kavojsondumps({'a': [Raising(error)]}),
    'render_mustache as_dict': lambda error: k.render_mustache('{{a}}', {'a': Raising(error)}),
    'openidconnect config as_dict': lambda error: setattr(openidconnect.OpenIdConnectClient(), 'config',
                                                          {'issuer': Raising(error)}),
    'kavowget progress callback': lambda error: k.kavowget(url, folder + '/progress.bin',
                                                           progress_callback=progress_raising(error)),
    'kavowget audit callback': audit_raising,
}
got = {}
for kind in (KeyboardInterrupt, SystemExit, GeneratorExit):
    for place, call in places.items():
        error = kind(4) if kind is SystemExit else kind()
        try:
            try:
                call(error)
                outcome = 'no error'
            except Exception as e:
                outcome = 'swallowed as ' + type(e).__name__ + ': ' + str(e)
        except BaseException as e:
            outcome = [type(e).__name__, e is error, getattr(e, 'code', None)]
        got[kind.__name__ + ' in ' + place] = outcome
got['afterwards'] = k.kavojsondumps([1]), k.kavowget(url, folder + '/after.bin') == folder + '/after.bin'
print(json.dumps(got))
"""


def test_base_exceptions_of_called_back_code_reach_the_caller(installed, origin, tmp_path):
    out = installed.run_checks(BASE_EXCEPTIONS, origin.url("/pkg.bin"), tmp_path)
    afterwards = out.pop("afterwards")
    assert afterwards == ["[1]", True]
    expected = {}
    for kind in ("KeyboardInterrupt", "SystemExit", "GeneratorExit"):
        for place in ("kavojsondumps as_dict", "render_mustache as_dict", "openidconnect config as_dict",
                      "kavowget progress callback", "kavowget audit callback"):
            expected[f"{kind} in {place}"] = [kind, True, 4 if kind == "SystemExit" else None]
    assert out == expected


@pytest.mark.parametrize("mode", ["script", "interpreter"])
def test_ctrl_c_during_a_download_is_acted_on_at_once(installed, python3_link, nginx, tmp_path, mode):
    # About 60 seconds of transfer: SIGINT comes half a second in.
    root = tmp_path / "nginx-0" / "root"
    server = nginx(locations=f"location /slow/ {{ limit_rate 16k; alias {root}/; }}")
    server.add_file("big.bin", CONTENT * 3)
    script = installed.write("interrupted.py", r"""
import json, os, signal, sys, threading, time
import kavolicences as k
url, target = sys.argv[1], sys.argv[2]
sent = []
def interrupt():
    time.sleep(0.5)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
try:
    k.kavowget(url, target)
    outcome = 'completed'
except Exception as e:
    outcome = 'swallowed as ' + type(e).__name__
except KeyboardInterrupt:
    outcome = 'KeyboardInterrupt'
print(json.dumps([outcome, time.monotonic() - sent[0]]))
""")
    args = [script, server.url("/slow/big.bin"), tmp_path / "big.bin"]
    if mode == "script":
        result = installed.run(*args)
    else:
        result = subprocess.run([str(python3_link), *map(str, args)], capture_output=True, env=installed.env,
                                timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    outcome, delay = json.loads(result.stdout)
    assert outcome == "KeyboardInterrupt"
    # The transfer had close to a minute to go: the interrupt ended it, not
    # the transfer's own end (the bound leaves room for a loaded machine).
    assert delay < 10


@pytest.mark.parametrize("mode", ["script", "interpreter"])
def test_no_progress_is_drawn_into_a_standard_error_that_is_no_terminal(installed, python3_link, origin, tmp_path,
                                                                        mode):
    script = installed.write("quiet.py", "import sys, kavolicences as k\nprint(k.kavowget(sys.argv[1], sys.argv[2]))\n")
    args = [script, origin.url("/slow/pkg.bin"), tmp_path / "pkg.bin"]
    with open(tmp_path / "stderr.txt", "wb") as stderr:
        if mode == "script":
            result = subprocess.run([str(DIST_KAVO_GET), *map(str, args)], stdout=subprocess.PIPE, stderr=stderr,
                                    env=installed.env, timeout=120)
        else:
            result = subprocess.run([str(python3_link), *map(str, args)], stdout=subprocess.PIPE, stderr=stderr,
                                    env=installed.env, timeout=120)
    assert result.returncode == 0, (tmp_path / "stderr.txt").read_text()
    assert result.stdout.decode() == f"{tmp_path / 'pkg.bin'}\n"
    assert (tmp_path / "stderr.txt").read_bytes() == b""
