"""The Python tier under threads, fork and signals: no call of the
program's modules hangs a script that converts from several threads at
once or forks while another thread is inside one, none keeps the
interpreter lock while it waits on a peer, Ctrl-C ends such a wait at
once, and no integer a script hands over is silently wrapped."""

import json
import os
import socket
from pathlib import Path

import pytest

from python_fixtures import DIST_KAVO_GET, installed, python3_link, run_in_own_group  # noqa: F401

SERVERS = Path(__file__).resolve().parent.parent / "servers"


def run_program(installed, python3_link, mode, script, *args, timeout=60):  # noqa: F811
    """(status, stdout, stderr) of `script` run as a .py action ("script")
    or by the python3 link ("interpreter"), killed with its children at the
    time-out ("timed out")."""
    binary = DIST_KAVO_GET if mode == "script" else python3_link
    return run_in_own_group([binary, script, *args], installed.env, installed.home, timeout=timeout)


# The first conversions of the process, from several threads at once, of
# values that are sequences without being lists or tuples (before anything
# imported collections.abc).
FIRST_CONVERSIONS = {
    "range behind a barrier": r"""
import json, threading
import kavolicences as k
barrier = threading.Barrier(8)
out = []
def convert():
    barrier.wait()
    out.append(k.kavojsondumps([range(2)]))
threads = [threading.Thread(target=convert) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(sorted(set(out)) + [len(out)]))
""",
    "deque in a loop": r"""
import json, threading
from collections import deque
import kavolicences as k
out = []
def convert():
    for _ in range(50):
        out.append(k.kavojsondumps({"items": deque([1, 2])}))
threads = [threading.Thread(target=convert) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(sorted(set(out)) + [len(out)]))
""",
}
FIRST_CONVERSIONS_EXPECTED = {
    "range behind a barrier": ["[[0,1]]", 8],
    "deque in a loop": ['{"items":[1,2]}', 200],
}


@pytest.mark.parametrize("mode", ["script", "interpreter"])
@pytest.mark.parametrize("name", sorted(FIRST_CONVERSIONS))
def test_first_conversions_from_several_threads_end(installed, python3_link, mode, name):  # noqa: F811
    script = installed.write("first.py", FIRST_CONVERSIONS[name])
    # The hang was a race: a run in ten went through.
    for run in range(20):
        status, out, err = run_program(installed, python3_link, mode, script, timeout=30)
        assert status == 0, (run, status, err.decode(errors="replace"))
        assert json.loads(out) == FIRST_CONVERSIONS_EXPECTED[name], run


@pytest.fixture
def origin(nginx):
    server = nginx()
    server.add_file("pkg.bin", os.urandom(256 * 1024))
    return server


# A thread is inside a call of the modules when the main thread forks; the
# child then makes a call of its own. (url, port) name an origin and a
# loopback port that is never answered; the fork comes `delay` seconds
# after the thread started. Each case: (runs, setup), a race being run
# many times.
FORKS = {
    # The process's first download: it opens the HTTP library.
    "first download": (20, r"""
parent = threading.Thread(target=k.kavowget, args=(url, folder + "/parent.bin"))
def in_child():
    return k.kavowget(url, folder + "/child.bin") == folder + "/child.bin"
"""),
    # A bind waiting on a directory that never answers holds its client.
    # The child reads it, ends the connection the bind waits on and binds
    # again: libldap's locks of that connection are held by a thread the
    # child has not, so the child makes a connection of its own.
    "directory call under way": (1, r"""
client = pyldap.PyLdapClient(ldap_server_name="ldap://127.0.0.1:%d" % port)
client.settings().timeout = 1000
parent = threading.Thread(target=client.bind)
delay += 0.3
def in_child():
    return client.search_scope == 2 and client.close() is False and client.bind() is False
"""),
}
FORK = r"""
import os, sys, threading, time
import kavolicences as k, pyldap
url, port, folder, delay = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
%s
parent.start()
time.sleep(delay)
pid = os.fork()
if pid == 0:
    os._exit(0 if in_child() else 3)
_, status = os.waitpid(pid, 0)
parent.join()
sys.exit(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("mode", ["script", "interpreter"])
@pytest.mark.parametrize("name", sorted(FORKS))
def test_a_fork_child_is_not_held_by_a_call_of_another_thread(installed, python3_link, origin, silent_port, tmp_path,
                                                              mode, name):  # noqa: F811
    runs, setup = FORKS[name]
    script = installed.write("fork.py", FORK % setup)
    # Forks from the thread's start to well past the library's opening.
    for run in range(runs):
        folder = tmp_path / f"run-{run}"
        folder.mkdir()
        status, _, err = run_program(installed, python3_link, mode, script, origin.url("/pkg.bin"), silent_port,
                                     folder, str(run / 1000), timeout=30)
        assert status == 0, (run, status, err.decode(errors="replace"))
        if name == "first download":
            assert (folder / "child.bin").read_bytes() == (folder / "parent.bin").read_bytes()


# One blocking call of each kind to a peer that never answers, on the main
# thread, while another thread ticks every 50 ms; SIGINT comes 1 s after
# the call began its wait. A call without a peer of its own (port 0) waits
# on a listener of the script's, whose connections are taken (the backlog)
# and never answered: the call is in its wait once one is there (a call to
# the directory waits from its start). Only that wait is timed: how long the
# call takes to get there (libraries opened on first use) is no wait on a
# peer, and a loaded machine may take its time over it. The script prints
# the call's outcome, how long after the signal it ended and the longest
# time the ticking thread waited between the start of the wait and the
# signal (none of them when the ticking thread never saw the wait: a call
# that keeps the interpreter lock throughout).
BLOCKING_CALLS = {
    "bind": "c = pyldap.PyLdapClient(ldap_server_name='ldap://127.0.0.1:%d' % port)\ncall = c.bind",
    "search": ("c = pyldap.PyLdapClient(ldap_server_name='ldap://127.0.0.1:%d' % port)\n"
               "assert c.bind()\n"
               "call = lambda: c.search('dc=corp,dc=test', False, '(objectClass=*)', [])"),
    "download": "call = lambda: k.kavowget('http://127.0.0.1:%d/pkg.bin' % port, folder + '/pkg.bin')",
    "server request": ("ini = folder + '/server.ini'\n"
                       "open(ini, 'w').write('[global]\\nkavo_server=http://127.0.0.1:%d\\n' % port)\n"
                       "call = lambda: k.kavoserver_request(ini, 'api/v3/hosts')"),
    # The call waits for the client, which a search of another thread
    # holds while it waits on the directory (the call reads the client
    # until that search has it).
    "client held by another thread": (
        "c = pyldap.PyLdapClient(ldap_server_name='ldap://127.0.0.1:%d' % port)\n"
        "assert c.bind()\n"
        "search = lambda: c.search('dc=corp,dc=test', False, '(objectClass=*)', [])\n"
        "threading.Thread(target=search, daemon=True).start()\n"
        "def call():\n"
        "    while True:\n"
        "        c.search_scope\n"),
}
DIRECTORY_CALLS = {"search", "client held by another thread"}
BLOCKING = r"""
import json, os, select, signal, socket, sys, threading, time
import kavolicences as k, pyldap
port, folder = int(sys.argv[1]), sys.argv[2]
listener = None
if port == 0:
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
def waiting():
    return listener is None or bool(select.select([listener], [], [], 0)[0])
%s
started, began, ticks, sent, stop = [], [], [], [], threading.Event()
def tick():
    while not stop.is_set():
        now = time.monotonic()
        if began:
            ticks.append(now)
        elif started and waiting():
            began.append(now)
        time.sleep(0.05)
def interrupt():
    while not began:
        if stop.wait(0.01):
            return
    if not stop.wait(1.0):
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
ticker = threading.Thread(target=tick, daemon=True)
ticker.start()
threading.Thread(target=interrupt, daemon=True).start()
started.append(time.monotonic())
try:
    call()
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except Exception as e:
    outcome = "%%s: %%s" %% (type(e).__name__, e)
ended = time.monotonic()
stop.set()
ticker.join()
if sent:
    seen = [began[0]] + [t for t in ticks if t < sent[0]] + [sent[0]]
    print(json.dumps([outcome, ended - sent[0], max(b - a for a, b in zip(seen, seen[1:]))]))
else:
    print(json.dumps([outcome, None, None]))
"""


@pytest.fixture
def silent_port():
    """A loopback port whose connections are taken (the backlog) and never
    answered."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    yield listener.getsockname()[1]
    listener.close()


@pytest.mark.parametrize("mode", ["script", "interpreter"])
@pytest.mark.parametrize("call", sorted(BLOCKING_CALLS))
def test_blocking_calls_let_threads_run_and_hear_ctrl_c(installed, python3_link, start_child, tmp_path, mode,
                                                        call):  # noqa: F811
    port = 0
    if call in DIRECTORY_CALLS:
        child = start_child(["/usr/bin/python3", SERVERS / "fake_ldap.py", "binds-only"])
        port = int(child.wait_for_output(r"^(\d+)$"))
    script = installed.write("blocking.py", BLOCKING % BLOCKING_CALLS[call])
    # A loaded machine may hold a thread back that long now and then, where
    # a call that keeps the lock holds the other threads back every time:
    # the times get a second run.
    for run in range(2):
        status, out, err = run_program(installed, python3_link, mode, script, port, tmp_path, timeout=60)
        assert status == 0, (status, err.decode(errors="replace"))
        outcome, delay, longest_wait = json.loads(out)
        assert outcome == "KeyboardInterrupt", out
        if delay < 1.0 and longest_wait < 0.5:
            break
    assert delay < 1.0, out
    assert longest_wait < 0.5, out


# A signal handler runs while a search of the main thread waits on a
# directory that never answers, and uses the client that search holds (or
# a view of it): in the middle of the search its call would change or free
# what the search works on, so it is refused; the search ends as it would
# have (at its time-out) and the client serves the calls after it.
HANDLER_CALLS = {
    "close": "c.close()",
    "read a setting": "c.search_scope",
    "read through a view": "view.timeout",
    "another search": "c.search('dc=corp,dc=test', False, '(objectClass=*)', [])",
}
HANDLER = r"""
import json, signal, sys
import pyldap
c = pyldap.PyLdapClient(ldap_server_name='ldap://127.0.0.1:%%d' %% int(sys.argv[1]))
view = c.settings()
view.timeout = 2500
assert c.bind()
seen = []
def handler(*_):
    try:
        %s
        seen.append("went through")
    except Exception as e:
        seen.append(str(e))
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.5)
found = c.search('dc=corp,dc=test', False, '(objectClass=*)', [])
print(json.dumps([found, seen, c.search_scope, view.timeout, c.bind()]))
"""


@pytest.mark.parametrize("action", sorted(HANDLER_CALLS))
def test_a_signal_handler_cannot_use_the_client_its_wait_holds(installed, python3_link, start_child,
                                                               action):  # noqa: F811
    child = start_child(["/usr/bin/python3", SERVERS / "fake_ldap.py", "binds-only"])
    port = child.wait_for_output(r"^(\d+)$")
    script = installed.write("handler.py", HANDLER % HANDLER_CALLS[action])
    status, out, err = run_program(installed, python3_link, "script", script, port, timeout=60)
    assert status == 0, (status, err.decode(errors="replace"))
    found, seen, scope, timeout, bound = json.loads(out)
    assert len(seen) == 1 and seen[0].endswith("This object is in use by the call that the signal handler interrupted")
    assert [found, scope, timeout, bound] == [False, 2, 2500, True]


# Integers a script hands over either fit the setting or are refused,
# naming it; a value that does not fit changes nothing.
OUT_OF_RANGE = r"""
import json
import openidconnect
out = {}
for value in [4294967301, 2**31, 2**63, 2**64 - 1, 2**70, -2**31 - 1, "4294967301"]:
    for way in ("config", "attribute"):
        c = openidconnect.OpenIdConnectClient()
        try:
            if way == "config":
                c.config = {"issuer": "x", "callback_timeout": value}
            else:
                c.callback_timeout = value
            outcome = "stored"
        except Exception as e:
            outcome = type(e).__name__ + ": " + str(e)
        out["%s %r" % (way, value)] = [outcome, c.callback_timeout, c.issuer]
with open("oidc.json", "w") as f:
    json.dump({"issuer": "x", "callback_timeout": 4294967301}, f)
c = openidconnect.OpenIdConnectClient()
out["settings file"] = [failure(c.load_config, "oidc.json"), c.callback_timeout, c.issuer]
for value in [2**31 - 1, -2**31, "120"]:
    c = openidconnect.OpenIdConnectClient()
    c.config = {"callback_timeout": value}
    out["in range %s" % value] = c.callback_timeout
print(json.dumps(out))
"""


def test_integers_out_of_range_are_refused_naming_the_setting(installed):  # noqa: F811
    out = installed.run_checks(OUT_OF_RANGE)
    for value in [4294967301, 2**31, 2**63, 2**64 - 1, 2**70, -2**31 - 1, "4294967301"]:
        for way in ("config", "attribute"):
            assert out[f"{way} {value!r}"] == [
                f"OverflowError: callback_timeout: {value} is out of range (-2147483648 to 2147483647)", 60, ""]
    assert out["settings file"] == [
        "OverflowError: callback_timeout: 4294967301 is out of range (-2147483648 to 2147483647)", 60, ""]
    assert [out["in range 2147483647"], out["in range -2147483648"], out["in range 120"]] == [2**31 - 1, -2**31, 120]


# A client made and used in the parent is shared by a 'fork' pool whose
# workers use it at once, while a thread of the parent goes on using it
# (the pool forks while that thread may be in a call): the connection is
# the parent's, so each child's first call connects anew, and every answer
# is the caller's own. `call(n)` is True when call n got its own answer.
# The argument names the service.
SHARED_CLIENTS = {
    "key/value client": r"""
import kavomemcache
client = kavomemcache.KavoMemcacheClient(port=sys.argv[1], timeout=5000)
def call(n):
    key, value = "key-%d-%d" % (os.getpid(), n), os.urandom(8) + b"%d" % n
    return client.set(key, value) and client.get(key) == value
""",
    "directory client": r"""
import pyldap
client = pyldap.PyLdapClient(ldap_server_name=sys.argv[1], username="CN=admin,DC=kavo,DC=test",
                             password="admin-secret")
client.settings().allow_unsafe_password_bind = True
assert client.bind()
assert client.search("DC=kavo,DC=test", False, "(objectClass=*)", [])
NAMES = sorted(r.object_name.lower() for r in client.search_result())
def call(n):
    name = NAMES[n % len(NAMES)]
    client.search_scope = 0
    return client.search(name, False, "(objectClass=*)", []) and \
        [r.object_name.lower() for r in client.search_result()] == [name]
""",
}
SHARED = r"""
import json, multiprocessing, os, sys, threading
%s
first = call(-1)
stop, parent_calls, parent_wrong = threading.Event(), [0], []
def in_parent():
    while not stop.is_set():
        parent_calls[0] += 1
        if not call(-parent_calls[0]):
            parent_wrong.append(parent_calls[0])
thread = threading.Thread(target=in_parent)
thread.start()
with multiprocessing.get_context("fork").Pool(8) as pool:
    answers = pool.map(call, range(400), chunksize=4)
stop.set()
thread.join()
print(json.dumps({"first": first, "children right": answers.count(True), "parent calls": parent_calls[0],
                  "parent wrong": parent_wrong, "parent after": call(-10**6)}))
"""


@pytest.mark.parametrize("mode", ["script", "interpreter"])
@pytest.mark.parametrize("name", sorted(SHARED_CLIENTS))
def test_a_client_shared_with_fork_children_answers_each_caller(installed, python3_link, start_child, request,
                                                                mode, name):  # noqa: F811
    if name == "key/value client":
        child, service = start_child.on_free_port(
            lambda port: [DIST_KAVO_GET, f"--memcache={port}", "run", "import time; time.sleep(600)"],
            env=installed.env)
        child.wait_for_output(r"^Keys Count 1$")
    else:
        service = request.getfixturevalue("slapd").ldap_uri
    script = installed.write("shared.py", SHARED % SHARED_CLIENTS[name])
    status, out, err = run_program(installed, python3_link, mode, script, service, timeout=60)
    assert status == 0, (status, err.decode(errors="replace"))
    got = json.loads(out.splitlines()[-1])
    assert got["first"] and got["parent after"], got
    assert got["children right"] == 400, got
    assert got["parent calls"] > 0 and got["parent wrong"] == [], got


# Threads download over HTTPS (OpenSSL's provider store in use) while the
# main thread forks children whose first call computes a key (PBKDF2) and
# encrypts: none may wait for a lock a thread of the parent held. (A child
# that fetches the KDF by name, as CPython's hashlib.pbkdf2_hmac does,
# waits for good in a few forks in a hundred.)
FIRST_ENCRYPTION = r"""
import json, os, signal, sys, threading, time
import kavolicences as k
url, ca, folder = sys.argv[1], sys.argv[2], sys.argv[3]
stop = threading.Event()
def download(i):
    n = 0
    while not stop.is_set():
        k.kavowget(url, "%s/%d-%d.bin" % (folder, i, n % 2), verify_cert=ca)
        n += 1
threads = [threading.Thread(target=download, args=(i,)) for i in range(2)]
for t in threads:
    t.start()
time.sleep(0.2)
children = []
for _ in range(100):
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a child left waiting ends by the alarm
        sealed = k.encrypt_aes_pkcs7(b"clear", b"secret", round=1)
        os._exit(0 if k.decrypt_aes_pkcs7(sealed, b"secret", round=1) == b"clear" else 3)
    children.append(pid)
statuses = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children]
stop.set()
for t in threads:
    t.join()
print(json.dumps({"ended": statuses.count(0), "others": sorted(set(statuses) - {0})}))
"""


@pytest.mark.parametrize("mode", ["script", "interpreter"])
def test_a_fork_childs_first_encryption_while_threads_download_over_https(installed, python3_link, nginx, tmp_path,
                                                                         mode):  # noqa: F811
    origin = nginx(tls=True)
    origin.add_file("pkg.bin", os.urandom(64 * 1024))
    script = installed.write("encrypt.py", FIRST_ENCRYPTION)
    status, out, err = run_program(installed, python3_link, mode, script, origin.url("/pkg.bin"), origin.ca_file,
                                   tmp_path, timeout=90)
    assert status == 0, (status, err.decode(errors="replace"))
    assert json.loads(out.splitlines()[-1]) == {"ended": 100, "others": []}
