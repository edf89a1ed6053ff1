"""The module kavomemcache in the real process: a script run as a .py action
by a kavo-get that hosts the key/value cache service (option memcache, plain
and over TLS) uses it through KavoMemcacheClient."""

import json

import pytest

from conftest import free_port
from python_fixtures import FAILURE_HELPER, installed  # noqa: F401

SCRIPT = """
import kavomemcache
def h(values):  # bytes as hex text, for JSON
    return [v.hex() if isinstance(v, bytes) else v for v in values]
m = kavomemcache.KavoMemcacheClient
# The run's options stay in sys.argv: the script's arguments are the last three.
port, tls, stopped_port = sys.argv[-3:]
c = m(port=port, use_tls=tls == '1', timeout=5000)
got = {
    'names': sorted(n for n in dir(kavomemcache) if not n.startswith('__')),
    'file': hasattr(kavomemcache, '__file__'),
    'version': kavomemcache.__version__ == k.__version__,
    'texts': [repr(c), str(c), type(c).__name__],
    'doc': m.__doc__,
    'port_int': failure(m, port=5),
    'bytes': h([c.set('k', b'\\x00\\x01'), c.get('k')]),
    'text': h([c.set('t', 'h\\u00e9'), c.get('t'), c.get(key='t', default='d')]),
    'missing': h([c.get('missing'), c.get('missing', 'd'), c.exists('missing')]),
    'ttl': [c.set('ttl', b'v', 60), c.exists(key='ttl')],
    'none': [c.set('t', None), c.exists('t'), c.set('never', None)],
    'delete': h([c.delete('k'), c.delete('k'), c.get('k')]),
    'count': c.count(),
    'state': [c.token, c.last_error],
    'user': c.user() == __import__('getpass').getuser(),
    'read_only': failure(setattr, c, 'last_error', 'x').split(':')[0],
}
stopped = m(port=stopped_port, timeout=2000)
got['stopped'] = h([stopped.count(), stopped.last_error != '', stopped.get('x', 'd'), stopped.get('x')])
blank = m.__new__(m)
got['no_init'] = [failure(blank.count), repr(blank)]
print(json.dumps(got))
"""


@pytest.mark.parametrize("tls", [False, True])
def test_client_against_the_service(installed, tls):  # noqa: F811
    port, stopped = free_port(), free_port()
    options = [f"--memcache={port}"] + (["--memcache_tls=1"] if tls else [])
    script = installed.write("memcache.py", "import json, sys, kavolicences as k\n" + FAILURE_HELPER + SCRIPT)
    result = installed.run(*options, str(script), str(port), "1" if tls else "0", str(stopped))
    assert result.returncode == 0 and b"Traceback" not in result.stderr, result.stderr.decode()
    # The service's own lines come first, the script's JSON last.
    lines = result.stdout.decode().splitlines()
    assert lines[0] == f"KavoMemcache server started on port {port}"
    got = json.loads(lines[-1])
    assert got["names"] == ["KavoMemcacheClient"]
    assert got["file"] is False and got["version"] is True
    assert got["texts"] == ["KavoMemCacheClient", "KavoMemCacheClient", "KavoMemcacheClient"]
    assert got["doc"] == ("TPyKavoMemCacheClient.__init__(port='11212', use_tls: bool=False, timeout: int=10000)\n"
                          "  Provide a client interface to a kavomemcache http server")
    assert got["port_int"].startswith("TypeError: TPyKavoMemCacheClient.__init__"), got["port_int"]
    # Zero bytes kept; a str stored as its UTF-8 bytes.
    assert got["bytes"] == [True, "0001"]
    assert got["text"] == [True, "68c3a9", "68c3a9"]
    assert got["missing"] == [None, "64", False]
    assert got["ttl"] == [True, True]
    assert got["none"] == [True, False, True]
    # The service answers a delete of a missing key with 200 too.
    assert got["delete"] == [True, True, None]
    # The service's self-test key and the time-to-live key.
    assert got["count"] == 2
    assert got["state"] == ["", ""]
    assert got["user"] is True
    assert got["read_only"] == "AttributeError"
    assert got["stopped"] == [0, True, "64", None]
    assert got["no_init"][0].startswith("Exception: This KavoMemcacheClient holds no client"), got["no_init"]


def test_user_without_user_variables(installed):  # noqa: F811
    # Services, cron jobs and "env -i" runs set neither USER nor LOGNAME.
    script = installed.write(
        "user.py",
        "import getpass, json, os, pwd, kavomemcache\n"
        "print(json.dumps([kavomemcache.KavoMemcacheClient().user(), getpass.getuser(),\n"
        "                  pwd.getpwuid(os.geteuid()).pw_name]))\n")
    result = installed.run(str(script), env={"USER": None, "LOGNAME": None})
    assert result.returncode == 0, result.stderr.decode()
    user, python_user, account = json.loads(result.stdout)
    assert user == python_user == account != ""


# get() without a default tests the key (HEAD), then reads it (GET): a
# service whose read finds the key gone (deleted or expired in between) or
# fails gives None, never a value that nobody stored. The service here
# answers every test "present".
BETWEEN_TEST_AND_READ = r"""
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import kavomemcache
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def answer(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def do_HEAD(self):
        self.answer(200)
    def do_GET(self):
        self.answer(404 if "gone" in self.path else 500)
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
c = kavomemcache.KavoMemcacheClient(port=str(server.server_address[1]), timeout=5000)
print(json.dumps([c.get("gone"), c.get("failed"), c.last_error, c.get("gone", "d").decode()]))
"""


def test_a_key_gone_between_test_and_read_is_none(installed):  # noqa: F811
    assert installed.run_checks(BETWEEN_TEST_AND_READ) == [None, None, "Http Error getting failed: 500", "d"]
