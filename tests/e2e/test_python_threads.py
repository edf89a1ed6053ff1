"""The Python tier under threads, fork and signals: no call of the
program's modules hangs a script that converts from several threads at
once or forks while another thread is inside one, none keeps the
interpreter lock while it waits on a peer, Ctrl-C ends such a wait at
once, and no integer a script hands over is silently wrapped."""

import json
import os
import random
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import PRIVATE_MOUNTS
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


# A thread connects to a directory by name, over and over, while the main
# thread forks children that each connect by name too: no child may find a
# lock of the resolver taken for good by a lookup of the parent's thread
# (glibc's list of the machine's addresses, taken for AI_ADDRCONFIG and to
# sort several addresses, is such a lock). The script prints how many
# children hung (killed after the wait) and how many failed (a lookup that
# never ends fails by the connection's time-out).
CONNECTS_WHILE_FORKING = r"""
import json, os, sys, threading, time
import pyldap
port = int(sys.argv[1])
def connect():
    c = pyldap.PyLdapClient(ldap_server_name="ldap://localhost:%d" % port)
    c.settings().timeout = 10000
    if c.connect([]):
        return True
    sys.stderr.write("%d: %s\n" % (os.getpid(), c.result_string()))
    return False
stop = threading.Event()
def loop():
    while not stop.is_set():
        connect()
threading.Thread(target=loop, daemon=True).start()
children = []
for _ in range(200):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if connect() else 3)
    children.append(pid)
stop.set()
deadline = time.monotonic() + 30
statuses = []
while children and time.monotonic() < deadline:
    for pid in list(children):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            statuses.append(os.waitstatus_to_exitcode(status))
            children.remove(pid)
    time.sleep(0.01)
for pid in children:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
print(json.dumps({"hung": len(children), "failed": sum(1 for s in statuses if s != 0)}))
"""


def test_fork_children_connect_by_name_while_a_thread_does(installed, start_child, tmp_path):  # noqa: F811
    child = start_child(["/usr/bin/python3", SERVERS / "fake_ldap.py", "binds-only"])
    port = child.wait_for_output(r"^(\d+)$")
    script = installed.write("forks.py", CONNECTS_WHILE_FORKING)
    # The name has an address of each family, as in a standard hosts file:
    # a lookup that finds several sorts them, and takes that lock of the
    # resolver all the same. Where no such file can be put in place, the
    # machine's own is used.
    prefix, _ = with_own_file(tmp_path, "/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n")
    # One way of starting the interpreter is enough: the lookups do not
    # depend on it.
    status, out, err = run_in_own_group((prefix or []) + [DIST_KAVO_GET, script, port], installed.env,
                                        installed.home, timeout=120)
    assert status == 0, (status, err.decode(errors="replace"))
    assert json.loads(out) == {"hung": 0, "failed": 0}, err.decode(errors="replace")


# Every name lookup of the process, whoever makes it (the program, libcurl,
# libkrb5, libldap, a script), reaches the C library without AI_ADDRCONFIG.
# A preloaded probe logs the flags of each lookup it is handed and answers
# names under .kavo-probe.test itself ("not found"), so nothing leaves the
# machine; each caller asks for a name of its own.
LOOKUPS = r"""
import json, os, socket, sys
import kavolicences as k, pyldap
folder = sys.argv[1]
def quietly(call, *args):
    try:
        call(*args)
    except Exception:
        pass
quietly(pyldap.PyLdapClient(ldap_server_name="ldap://ldap.kavo-probe.test:389").connect, [])
quietly(k.kavowget, "http://wget.kavo-probe.test/pkg.bin", folder + "/pkg.bin")
quietly(k.get_peer_cert_chain_from_server, "https://chain.kavo-probe.test/", folder)
open(folder + "/krb5.conf", "w").write(
    "[libdefaults]\n default_realm = KAVO.TEST\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
    "[realms]\n KAVO.TEST = {\n  kdc = kdc.kavo-probe.test:88\n }\n")
os.environ["KRB5_CONFIG"] = folder + "/krb5.conf"
c = pyldap.PyLdapClient(ldap_server_name="ldap://127.0.0.1:%s" % sys.argv[2], username="jdoe@KAVO.TEST",
                        password="secret")
quietly(c.bind_sasl_kerberos)
quietly(socket.getaddrinfo, "script.kavo-probe.test", 80, 0, 0, 0, socket.AI_ADDRCONFIG)
"""
LOOKUP_PROBE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** found) {
  static int (*next)(const char*, const char*, const struct addrinfo*, struct addrinfo**) = NULL;
  if (!next) next = dlsym(RTLD_NEXT, "getaddrinfo");
  const char* log = getenv("KAVO_LOOKUP_LOG");
  if (log && node) {
    FILE* to = fopen(log, "a");
    if (to) { fprintf(to, "%s %d\n", node, hints ? hints->ai_flags : -1); fclose(to); }
  }
  const char* suffix = ".kavo-probe.test";
  if (node && strlen(node) > strlen(suffix) && !strcmp(node + strlen(node) - strlen(suffix), suffix))
    return EAI_NONAME;
  return next(node, service, hints, found);
}
"""


@pytest.fixture(scope="session")
def lookup_probe(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the lookup probe")
    folder = tmp_path_factory.mktemp("lookup_probe")
    (folder / "probe.c").write_text(LOOKUP_PROBE)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(folder / "probe.so"), str(folder / "probe.c"), "-ldl"],
                   check=True)
    return folder / "probe.so"


def test_no_name_lookup_asks_for_addrconfig(installed, lookup_probe, start_child, tmp_path):  # noqa: F811
    child = start_child(["/usr/bin/python3", SERVERS / "fake_ldap.py", "binds-only"])
    port = child.wait_for_output(r"^(\d+)$")
    script = installed.write("lookups.py", LOOKUPS)
    log = tmp_path / "lookups.log"
    result = installed.run(script, tmp_path, port, binary=DIST_KAVO_GET,
                           env={"LD_PRELOAD": str(lookup_probe), "KAVO_LOOKUP_LOG": str(log)})
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    asked = {}
    for line in log.read_text().splitlines():
        node, flags = line.rsplit(" ", 1)
        asked.setdefault(node, set()).add(int(flags))
    for caller in ["ldap", "wget", "chain", "kdc", "script"]:
        assert caller + ".kavo-probe.test" in asked, asked
    assert not [node for node, flags in asked.items() if any(f >= 0 and f & socket.AI_ADDRCONFIG for f in flags)], asked


# One blocking call of each kind to a peer that never answers, on the main
# thread, while another thread ticks every 50 ms; SIGINT comes 1 s after
# the call began its wait. A call without a peer of its own (CALL_PEERS;
# port 0) waits on a listener of the script's, whose connections are taken
# (the backlog) and never answered: the call is in its wait once one is
# there (a call to a peer of its own waits from its start, unless its setup
# makes a listener of its own). Only that wait is timed: how long the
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
    # The chain a TLS server presents: from a server that takes the
    # connection and never answers, through a proxy that does the same,
    # through one that answers a byte now and then.
    "server chain": "call = lambda: k.get_peer_cert_chain_from_server('https://127.0.0.1:%d/' % port, folder)",
    "server chain through a silent proxy": (
        "call = lambda: k.get_peer_cert_chain_from_server('https://127.0.0.1:1/', folder, "
        "'http://127.0.0.1:%d' % port)"),
    "server chain through a dripping proxy": (
        "call = lambda: k.get_peer_cert_chain_from_server('https://127.0.0.1:1/', folder, "
        "'http://127.0.0.1:%d' % port)"),
    # A Kerberos bind whose KDC takes the connection and never answers (the
    # library's own time-outs add up to half a minute).
    "Kerberos bind to a silent KDC": (
        "listener = socket.socket()\n"
        "listener.bind(('127.0.0.1', 0))\n"
        "listener.listen(16)\n"
        "open(folder + '/krb5.conf', 'w').write('[libdefaults]\\n default_realm = KAVO.TEST\\n"
        " udp_preference_limit = 1\\n[realms]\\n KAVO.TEST = {\\n  kdc = 127.0.0.1:%d\\n }\\n'"
        " % listener.getsockname()[1])\n"
        "os.environ['KRB5_CONFIG'] = folder + '/krb5.conf'\n"
        "c = pyldap.PyLdapClient(ldap_server_name='ldap://127.0.0.1:%d' % port, username='jdoe@KAVO.TEST',"
        " password='secret')\n"
        "call = c.bind_sasl_kerberos"),
}
# The calls that need a peer of their own, started by the test: its port is
# the script's.
CALL_PEERS = {
    "search": ["fake_ldap.py", "binds-only"],
    "client held by another thread": ["fake_ldap.py", "binds-only"],
    "server chain through a dripping proxy": ["connect_proxy.py", "0", "drip"],
    "Kerberos bind to a silent KDC": ["fake_ldap.py", "binds-only"],
}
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
    if call in CALL_PEERS:
        server, *arguments = CALL_PEERS[call]
        child = start_child(["/usr/bin/python3", SERVERS / server, *arguments])
        port = int(child.wait_for_output(r"^(\d+)$"))
    script = installed.write("blocking.py", BLOCKING % BLOCKING_CALLS[call])
    assert_ended_by_ctrl_c(lambda: run_program(installed, python3_link, mode, script, port, tmp_path, timeout=60))


def assert_ended_by_ctrl_c(run):
    """Checks what run() -> (status, out, err) of the BLOCKING script gave:
    KeyboardInterrupt within a second of the signal, the other threads
    never held back. A loaded machine may hold a thread back that long now
    and then, where a call that keeps the lock holds the other threads back
    every time: the times get a second run."""
    for _ in range(2):
        status, out, err = run()
        assert status == 0, (status, err.decode(errors="replace"))
        outcome, delay, longest_wait = json.loads(out)
        assert outcome == "KeyboardInterrupt", out
        if delay < 1.0 and longest_wait < 0.5:
            break
    assert delay < 1.0, out
    assert longest_wait < 0.5, out


# A name lookup whose name server never answers (the resolver's own
# time-outs add up to ten seconds): the program runs in a mount namespace of
# its own whose /etc/resolv.conf names a loopback address alone, where the
# script binds the name server's port itself and never answers; the wait
# begins once a query is there.
SILENT_RESOLVER_CALLS = {
    "directory connect": ("c = pyldap.PyLdapClient(ldap_server_name='ldap://kavo-silent.test:389')\n"
                          "call = lambda: c.connect([])"),
    "download": "call = lambda: k.kavowget('http://kavo-silent.test/pkg.bin', folder + '/pkg.bin')",
}
SILENT_NAME_SERVER = ("listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                      "listener.bind((os.environ['KAVO_TEST_NAME_SERVER'], 53))\n")


def with_own_file(tmp_path, path, text):
    """An argv prefix that runs a program in a mount namespace where `path`
    holds `text`, or the reason none can be made here."""
    if os.geteuid() != 0:
        return None, "a mount namespace needs root"
    own = tmp_path / Path(path).name
    own.write_text(text)
    prefix = ["unshare", "--mount", "--propagation", "unchanged", "sh", "-c",
              PRIVATE_MOUNTS + ' && mount --bind "$0" "$1" && shift && exec "$@"', own, path]
    probe = subprocess.run([str(a) for a in prefix] + ["true"], capture_output=True)
    if probe.returncode != 0:
        return None, "no mount namespace can be made here: %s" % probe.stderr.decode(errors="replace")
    return prefix, None


@pytest.fixture
def silent_resolver(tmp_path):
    """(argv prefix, address): the prefix runs a program in a mount
    namespace whose /etc/resolv.conf names the loopback address alone."""
    if os.geteuid() != 0:
        pytest.skip("a name server of the test's own needs root (port 53, a mount namespace)")
    address = "127.%d.%d.%d" % tuple(random.randint(1, 254) for _ in range(3))
    prefix, reason = with_own_file(tmp_path, "/etc/resolv.conf", "nameserver %s\n" % address)
    if prefix is None:
        pytest.skip(reason)
    return prefix, address


@pytest.mark.parametrize("call", sorted(SILENT_RESOLVER_CALLS))
def test_a_name_lookup_hears_ctrl_c(installed, silent_resolver, tmp_path, call):  # noqa: F811
    prefix, address = silent_resolver
    script = installed.write("lookup.py", BLOCKING % (SILENT_NAME_SERVER + SILENT_RESOLVER_CALLS[call]))
    env = dict(installed.env, KAVO_TEST_NAME_SERVER=address)
    # Port 1: the script makes no listener of its own but the name server.
    assert_ended_by_ctrl_c(lambda: run_in_own_group(prefix + [DIST_KAVO_GET, script, 1, tmp_path], env,
                                                    installed.home, timeout=60))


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
