"""What a run's children get and leave behind. A fork child of a script
touches only what is its own: the parent's temporary client key and its
owner marker stay, however the child ends, and so do the service the
run hosts and the peer cache the script set up. A program the run starts gets
the descriptor limit the run started with, which only a run that serves
raises."""

import json
import subprocess

import pytest

from conftest import CentralServer, free_port
from python_fixtures import DIST_KAVO_GET, installed, run_in_own_group  # noqa: F401
from service_floods import need_descriptors, with_descriptor_limit


@pytest.fixture(scope="module")
def central(tmp_path_factory):
    server = CentralServer(tmp_path_factory.mktemp("central"))
    yield server
    server.stop()


# The run hosts the key/value cache service. A login waits on the server
# (its answer comes 30 s later) once it has written the temporary client
# key and its owner marker; then the script forks, the child ends as the
# case says, and the parent lists the files before and after and asks the
# service. The parent then ends by SIGTERM itself, which removes its own
# files.
LOGIN_AND_FORK = r"""
import glob, json, os, signal, sys, threading, time
import kavolicences as k, kavomemcache
ini, folder, port = sys.argv[-3:]
threading.Thread(target=k.kavoserver_login, args=(ini, "admin", "secret"), daemon=True).start()
def files():
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, "tc-*")))
deadline = time.monotonic() + 20
while not any(name.endswith(".pem") for name in files()) and time.monotonic() < deadline:
    time.sleep(0.02)
before = files()
%s
service = kavomemcache.KavoMemcacheClient(port=port, timeout=5000)
served = service.set("after", b"the child") and service.get("after") == b"the child"
print(json.dumps({"before": before, "after": files(), "child": status, "served": served}), flush=True)
os.kill(os.getpid(), signal.SIGTERM)
"""
# Each case: (the fork and how the child ends, the status it ends with).
CHILD_ENDINGS = {
    "killed by SIGTERM": ("""
pid = os.fork()
if pid == 0:
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(10)
    os._exit(3)
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
""", -15),
    # What multiprocessing's Pool.terminate() does to its workers, here
    # each in a task (an idle one may end at the pool's own word first).
    "a pool's worker terminated": ("""
import multiprocessing
pool = multiprocessing.get_context("fork").Pool(2)
pool.map(abs, range(4))
workers = list(pool._pool)
pool.map_async(time.sleep, [30, 30], chunksize=1)
time.sleep(0.5)
pool.terminate()
status = sorted(w.exitcode for w in workers)
""", [-15, -15]),
    # The child returns from the script: its run ends, without undoing the
    # parent's service.
    "ending its run": ("""
pid = os.fork()
if pid == 0:
    sys.exit(0)
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
""", 0),
}


@pytest.mark.parametrize("ending", sorted(CHILD_ENDINGS))
def test_a_fork_child_leaves_its_parents_files_and_service(installed, central, ending):  # noqa: F811
    central.reset()
    central.script("/api/v3/login", {"status": 200, "body": {"success": True}, "delay": 30})
    ini = installed.write("server.ini", "[global]\nkavo_server=%s\n" % central.url())
    folder = installed.home / ".local" / "kavo" / "tmp"
    fork, ended = CHILD_ENDINGS[ending]
    script = installed.write("fork.py", LOGIN_AND_FORK % fork)
    port = free_port()
    status, out, err = run_in_own_group([DIST_KAVO_GET, f"--memcache={port}", script, ini, folder, port],
                                        installed.env, installed.home, timeout=60)
    # The parent ended by its own signal, its files with it.
    assert status == -15, (status, err.decode(errors="replace"))
    got = json.loads(out.decode().splitlines()[-1])
    names = got["before"]
    assert any(n.endswith(".pem") for n in names) and any(n.endswith(".pid") for n in names), got
    assert got["after"] == names, got
    assert got["child"] == ended and got["served"], got
    assert sorted(p.name for p in folder.glob("tc-*")) == []



# The peer cache the script started is the parent's: a fork child finds
# none set up, and freeing or setting up its own stops nothing of the
# parent's (the parent's threads are not in the child: stopping them there
# waited for good).
PEER_CACHE_IN_CHILD = r"""
import os, signal
ini, child_ini = sys.argv[1], sys.argv[2]
uuid = '8C3F2B1A-1111-2222-3333-444455556666'
k.peercache_init(uuid, ini, interface_name='127.0.0.2')
k.peercache_start()
pid = os.fork()
if pid == 0:
    signal.alarm(10)  # a child left waiting ends by the alarm
    got = [k.peercache_status(), k.peercache_free(), k.peercache_init(uuid, child_ini, interface_name='127.0.0.2'),
           k.peercache_start(), k.peercache_status()["interface"], k.peercache_free()]
    print(json.dumps(got), flush=True)
    os._exit(0)
child = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
status = k.peercache_status()
print(json.dumps([child, status["running"], status["interface"], k.peercache_free()]))
"""


def test_a_fork_child_finds_no_peer_cache_and_leaves_its_parents(installed, tmp_path):  # noqa: F811
    ports = [free_port(), free_port()]
    inis = []
    for port in ports:
        inis.append(installed.write(f"peer-{port}.ini", f"[global]\npeercache_port={port}\n"
                                    f"packages_cache_dir={tmp_path / str(port)}\n"))
    result = installed.run(installed.write("peer.py", "import json, sys, kavolicences as k\n" + PEER_CACHE_IN_CHILD),
                           *inis)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    lines = result.stdout.decode().splitlines()
    # The child's status first: it crashed freeing the parent's.
    assert json.loads(lines[-1]) == [0, True, f"127.0.0.2:{ports[0]}", True], lines
    assert json.loads(lines[-2]) == [None, False, True, True, f"127.0.0.2:{ports[1]}", True]


# A fake desktop opener that writes the soft descriptor limit it got.
OPENER = """#!/bin/sh
ulimit -Sn > "$KAVO_TEST_LIMIT_FILE"
"""


def limited_run(installed, tmp_path, args, serves):  # noqa: F811
    """Runs kavo-get with the soft descriptor limit 1,024 under a hard one
    of 4,096, hosting the key/value cache service when `serves`."""
    need_descriptors(4096)
    service = [f"--memcache={free_port()}"] if serves else []
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir(exist_ok=True)
    opener = bin_folder / "xdg-open"
    opener.write_text(OPENER)
    opener.chmod(0o755)
    limit_file = tmp_path / "limit"
    env = dict(installed.env, PATH=f"{bin_folder}:/usr/bin:/bin", KAVO_TEST_LIMIT_FILE=str(limit_file))
    result = subprocess.run(with_descriptor_limit(1024, 4096, [DIST_KAVO_GET, *service, *args]), env=env,
                            cwd=str(installed.home), capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result, limit_file


@pytest.mark.parametrize("serves", [False, True])
def test_only_a_run_that_serves_raises_its_descriptor_limit(installed, tmp_path, serves):  # noqa: F811
    result, _ = limited_run(installed, tmp_path,
                            ["run", "import resource; print(resource.getrlimit(resource.RLIMIT_NOFILE))"], serves)
    assert result.stdout.decode().splitlines()[-1] == ("(4096, 4096)" if serves else "(1024, 4096)")


@pytest.mark.parametrize("serves", [False, True])
def test_a_program_the_run_starts_gets_the_limit_the_run_started_with(installed, tmp_path, serves):  # noqa: F811
    # The desktop opener shows the command's output file; the run waits
    # for it.
    _, limit_file = limited_run(installed, tmp_path, ["--shellopen", "dnsdebug"], serves)
    assert limit_file.read_text().strip() == "1024"
