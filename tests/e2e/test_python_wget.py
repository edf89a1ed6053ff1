"""kavolicences' downloads, audit hook and peer-cache functions in the real
process: nginx as the origin, the peer cache on 127.0.0.2."""

import hashlib
import json
import os

import pytest

from conftest import free_port
from python_fixtures import FAILURE_HELPER, installed  # noqa: F401 (fixture)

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
