"""The peer download cache of the real binary: two base folders on 127.0.0.2
and 127.0.0.3 sharing one port, nginx as the repository. A downloads a file
and keeps its peer cache up with a long download; B gets the file from A."""

import hashlib
import json
import os
import signal
import socket
import ssl
import time

import pytest

from conftest import KAVO_GET, KavoRunner, accepts_connections, free_port
from pki_fixtures import pki  # noqa: F401 (fixture)
from python_fixtures import DIST, DIST_KAVO_GET, InstalledKavo, installed  # noqa: F401 (fixture)
from repo_fixtures import PackageBuilder, index_zip
from service_floods import (OPENS_WHEN_TOLD, Flood, answered, need_descriptors, opens_during, read_answer,
                            tls_client_context, with_descriptor_limit)

CONTENT = os.urandom(512 * 1024)
MD5 = hashlib.md5(CONTENT).hexdigest()
SLOW = os.urandom(8 * 1024 * 1024)
SLOW_MD5 = hashlib.md5(SLOW).hexdigest()
TWO = os.urandom(2 * 1024 * 1024)
TWO_MD5 = hashlib.md5(TWO).hexdigest()


def machine(tmp_path, name, address, port, enable=True, extra=()):
    base = tmp_path / name / "base"
    (base / "lib").mkdir(parents=True)
    home = tmp_path / name / "home"
    home.mkdir()
    settings = [
        "[global]",
        f"peercache_enable={1 if enable else 0}",
        f"peercache_interface_name={address}",
        f"peercache_port={port}",
        f"packages_cache_dir={tmp_path / name / 'cache'}",
        *extra,
    ]
    (base / "kavo-get.ini").write_text("\n".join(settings) + "\n")
    return KavoRunner(base, home)


@pytest.fixture
def repo(nginx, tmp_path):
    root = tmp_path / "nginx-0" / "root"
    server = nginx(locations=f"location /slow/ {{ limit_rate 512k; alias {root}/; }}")
    server.add_file("pkg.deb", CONTENT)
    server.add_file("slow.bin", SLOW)
    server.add_file("two.bin", TWO)
    return server


def gets(server, uri):
    return [r for r in server.requests() if r["uri"] == uri and r["method"] == "GET"]


def test_b_gets_the_file_from_a(repo, tmp_path, start_child):
    port = free_port()
    a = machine(tmp_path, "a", "127.0.0.2", port)
    b = machine(tmp_path, "b", "127.0.0.3", port)

    r = a.run("--peercache", "--loglevel_peercache=debug", "wget", repo.url("/pkg.deb"), f"--hash={MD5}",
              f"--filename={tmp_path / 'a.deb'}")
    assert r.returncode == 0, r.stderr.decode()
    assert f"OK: Peercache process started on port 127.0.0.2:{port}" in r.stdout.decode()
    assert len(gets(repo, "/pkg.deb")) == 1
    assert (a.base_dir / "log" / "peercache.log").stat().st_size > 0

    # A stays up, serving, while it downloads something slow.
    keeper = start_child([str(KAVO_GET), "--peercache", "wget", repo.url("/slow/slow.bin"),
                          f"--filename={tmp_path / 'slow.bin'}"], env=a.env, cwd=str(a.home))
    wait_for_peer(keeper, port, "127.0.0.2")

    r = b.run("--peercache", "--json", "wget", repo.url("/pkg.deb"), f"--hash={MD5}",
              f"--filename={tmp_path / 'b.deb'}")
    assert r.returncode == 0, r.stderr.decode()
    document = json.loads(r.stdout.decode())
    assert document["result"] == str(tmp_path / "b.deb")
    assert hashlib.md5((tmp_path / "b.deb").read_bytes()).hexdigest() == MD5
    assert len(gets(repo, "/pkg.deb")) == 1, "B went to the repository"


def test_without_peercache_enable_nothing_starts(repo, tmp_path):
    port = free_port()
    a = machine(tmp_path, "a", "127.0.0.2", port, enable=False)
    r = a.run("--peercache", "wget", repo.url("/pkg.deb"), f"--hash={MD5}", f"--filename={tmp_path / 'a.deb'}")
    assert r.returncode == 0, r.stderr.decode()
    assert "Peercache" not in r.stdout.decode()
    assert not (tmp_path / "a" / "cache" / "temp").exists()


def test_the_store_keeps_to_its_limits(repo, tmp_path):
    """Both limits at 1: what an earlier run left goes when the peer cache
    starts, a download larger than the cap never joins, one that fits does."""
    a = machine(tmp_path, "a", "127.0.0.2", free_port(),
                extra=["peercache_cache_temp_max_mb=1", "peercache_cache_temp_max_min=1"])
    temp = tmp_path / "a" / "cache" / "temp"
    temp.mkdir(parents=True)
    month_ago = time.time() - 30 * 86400
    for name in ["0" * 32, "1" * 32 + ".tmp77_abcd"]:
        (temp / name).write_bytes(b"x" * 4096)
        os.utime(temp / name, (month_ago, month_ago))

    r = a.run("--peercache", "wget", repo.url("/slow.bin"), f"--hash={SLOW_MD5}", f"--filename={tmp_path / 'big.bin'}")
    assert r.returncode == 0, r.stderr.decode()
    assert os.listdir(temp) == []
    r = a.run("--peercache", "wget", repo.url("/pkg.deb"), f"--hash={MD5}", f"--filename={tmp_path / 'a.deb'}")
    assert r.returncode == 0, r.stderr.decode()
    assert os.listdir(temp) == [MD5]


def test_the_bandwidth_limit_reaches_a_peer_transfer(repo, installed, tmp_path, start_child):  # noqa: F811 (fixture)
    """kavowget(limit_bandwidth=1) of 2 MiB that a peer serves without a
    limit of its own: the transfer takes its two seconds (it used to let a
    megabyte and more through at once)."""
    port = free_port()
    a = machine(tmp_path, "a", "127.0.0.2", port, extra=["peercache_limit_mb_per_sec=0"])
    r = a.run("--peercache", "wget", repo.url("/two.bin"), f"--hash={TWO_MD5}", f"--filename={tmp_path / 'a.bin'}")
    assert r.returncode == 0, r.stderr.decode()
    keeper = start_child([str(KAVO_GET), "--peercache", "wget", repo.url("/slow/slow.bin"),
                          f"--filename={tmp_path / 'slow.bin'}"], env=a.env, cwd=str(a.home))
    wait_for_peer(keeper, port, "127.0.0.2")

    ini = tmp_path / "b.ini"
    ini.write_text(f"[global]\npeercache_port={port}\npackages_cache_dir={tmp_path / 'b-cache'}\n")
    out = installed.run_checks(f"""
import time
url, target, ini = sys.argv[1], sys.argv[2], sys.argv[3]
k.peercache_init('8C3F2B1A-1111-2222-3333-444455556666', ini, interface_name='127.0.0.3')
k.peercache_start()
stats = []
start = time.monotonic()
path = k.kavowget(url, target, hashhexa='{TWO_MD5}', limit_bandwidth=1, stats=stats)
print(json.dumps({{'path': path, 'seconds': time.monotonic() - start, 'source': stats[0]['source']}}))
""", repo.url("/two.bin"), tmp_path / "b.bin", ini)
    assert out["source"] == "Peercache"
    assert (tmp_path / "b.bin").read_bytes() == TWO
    assert len(gets(repo, "/two.bin")) == 1, "B went to the repository"
    # 2 MiB at 1 MiB per second, kept from the first byte on (no more than
    # 16 KiB comes ahead of the rate); a lower bound only.
    assert out["seconds"] >= 1.9, out


def test_a_dead_peer_downloads_partial_file_goes_at_the_next_run(repo, tmp_path, start_child):
    """B is killed while it fetches a file from A (which serves 1 MiB per
    second): its partial file stays in its cache's temporary folder until
    B's next run, which removes it."""
    port = free_port()
    a = machine(tmp_path, "a", "127.0.0.2", port, extra=["peercache_limit_mb_per_sec=1"])
    b = machine(tmp_path, "b", "127.0.0.3", port)
    r = a.run("--peercache", "wget", repo.url("/slow.bin"), f"--hash={SLOW_MD5}", f"--filename={tmp_path / 'a.bin'}")
    assert r.returncode == 0, r.stderr.decode()
    keeper = start_child([str(KAVO_GET), "--peercache", "wget", repo.url("/slow/slow.bin"),
                          f"--filename={tmp_path / 'slow.bin'}"], env=a.env, cwd=str(a.home))
    wait_for_peer(keeper, port, "127.0.0.2")

    temp = tmp_path / "b" / "cache" / "temp"
    fetching = start_child([str(KAVO_GET), "--peercache", "wget", repo.url("/slow.bin"), f"--hash={SLOW_MD5}",
                            f"--filename={tmp_path / 'b.bin'}"], env=b.env, cwd=str(b.home))
    deadline = time.monotonic() + 10
    partial = []
    while not partial:
        assert fetching.exit_code() is None and time.monotonic() < deadline, fetching.output()
        partial = [p for p in temp.glob("*.tmp*") if p.stat().st_size > 0] if temp.exists() else []
        time.sleep(0.02)
    os.kill(fetching.pid, signal.SIGKILL)
    fetching.stop()
    assert all(p.exists() for p in partial), "the killed run removed its partial file"

    r = b.run("--peercache", "wget", repo.url("/pkg.deb"), f"--hash={MD5}", f"--filename={tmp_path / 'b.deb'}")
    assert r.returncode == 0, r.stderr.decode()
    assert sorted(p.name for p in temp.iterdir()) == [MD5]
    keeper.stop()


def wait_for_peer(keeper, port, address):
    deadline = time.monotonic() + 10
    while not accepts_connections(port, address):
        assert keeper.exit_code() is None and time.monotonic() < deadline, keeper.output()
        time.sleep(0.05)


def installed_machine(tmp_path, name, address, port, repo_url, pki):
    """A base folder of the installation tree (the Python tier runs there)
    with the peer cache on and the repository configured."""
    base = tmp_path / name / "base"
    base.mkdir(parents=True)
    (base / "lib").symlink_to(DIST / "lib")
    certs = base / "certs"
    certs.mkdir()
    (certs / "ca.crt").write_text(pki.ca_cert.read_text())
    home = tmp_path / name / "home"
    home.mkdir()
    (base / "kavo-get.ini").write_text("\n".join([
        "[global]",
        f"repo_url={repo_url}",
        f"public_certs_dir={certs}",
        "peercache_enable=1",
        f"peercache_interface_name={address}",
        f"peercache_port={port}",
        f"packages_cache_dir={tmp_path / name / 'cache'}",
    ]) + "\n")
    return InstalledKavo(base, home)


def test_a_package_goes_from_a_to_b(nginx, pki, tmp_path, start_child):  # noqa: F811 (fixture)
    """download-package through the peer cache: the digest both sides use
    is the index's MD5; A keeps its peer cache up while a Python action
    runs."""
    assert DIST_KAVO_GET.exists(), f"build the installation tree first: {DIST_KAVO_GET} is missing"
    repo = nginx()
    # Larger than what goes to the origin directly (64 KiB by default), so
    # that B asks its peers; random bytes, so that the zip stays that large.
    package = PackageBuilder(tmp_path / "builder").build(
        pki.signer_cert, {"package": "shared-tool", "version": "1.0"}, extra_files={"blob.bin": os.urandom(200_000)})
    repo.add_file("kavo/Packages", index_zip([package.record("shared-tool_1.0_all.kavo")], [pki.signer_cert]))
    content = package.path.read_bytes()
    repo.add_file("kavo/shared-tool_1.0_all.kavo", content)
    uri = "/kavo/shared-tool_1.0_all.kavo"
    port = free_port()
    a = installed_machine(tmp_path, "a", "127.0.0.2", port, repo.url("/kavo"), pki)
    b = installed_machine(tmp_path, "b", "127.0.0.3", port, repo.url("/kavo"), pki)

    r = a.run("--peercache", "--loglevel_peercache=debug", "download-package", "shared-tool")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert f"OK: Peercache process started on port 127.0.0.2:{port}" in r.stdout.decode()
    assert len(gets(repo, uri)) == 1
    assert (a.base_dir / "log" / "peercache.log").stat().st_size > 0

    keeper = start_child([str(DIST_KAVO_GET), "--peercache", "run", "import time; time.sleep(20)"], env=a.env,
                         cwd=str(a.home))
    wait_for_peer(keeper, port, "127.0.0.2")

    r = b.run("--peercache", "download-package", "shared-tool")
    assert r.returncode == 0, (r.stdout, r.stderr)
    out = r.stdout.decode()
    assert f"OK: Peercache process started on port 127.0.0.3:{port}" in out
    path = out.strip().splitlines()[-1]
    assert open(path, "rb").read() == content
    assert len(gets(repo, uri)) == 1, "B went to the repository"

    # Again with --json: one document on standard output, nothing else.
    r = b.run("--json", "--peercache", "download-package", "shared-tool")
    assert r.returncode == 0, (r.stdout, r.stderr)
    document = json.loads(r.stdout.decode())
    assert document["result"]["shared-tool"] == path
    assert len(gets(repo, uri)) == 1
    keeper.stop()


def peer_status(address, port, source):
    """The status a request of a peer at `source` gets (403: it holds no
    token for the file)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # a certificate the peer cache made itself
    with socket.create_connection((address, port), timeout=10, source_address=(source, 0)) as raw:
        with context.wrap_socket(raw) as s:
            s.sendall(f"GET /peercache/{'0' * 32} HTTP/1.1\r\nHost: {address}:{port}\r\n"
                      "Connection: close\r\n\r\n".encode())
            return int(s.recv(64).split(b" ")[1])


def peer_settings(installed, tmp_path, *extra):
    """Writes the run's settings for a peer cache on 127.0.0.2, on a free
    port (returned), its store under tmp_path/cache, with `extra` lines."""
    port = free_port()
    installed.write("kavo-get.ini", "\n".join([
        "[global]",
        "peercache_enable=1",
        "peercache_interface_name=127.0.0.2",
        f"peercache_port={port}",
        f"packages_cache_dir={tmp_path / 'cache'}",
        *extra,
    ]) + "\n")
    return port


@pytest.mark.parametrize("sources", [["127.0.0.3"], [f"127.0.0.{i}" for i in range(3, 103)]],
                         ids=["one address", "a hundred addresses"])
def test_a_flood_of_connections_leaves_the_run_its_descriptors(installed, start_child, tmp_path,  # noqa: F811
                                                               sources):
    """1,200 plain connections to the peer cache, made again as it closes
    them, from one address or from many, while the run (1,024 descriptors
    at most) opens files and sockets: every open succeeds, and a peer is
    still answered."""
    port = peer_settings(installed, tmp_path)
    script = installed.write("opens.py", OPENS_WHEN_TOLD)
    go = tmp_path / "go"
    child = start_child(with_descriptor_limit(1024, 1024, [DIST_KAVO_GET, "--peercache", script, go]),
                        env=installed.env, cwd=str(installed.home))
    wait_for_peer(child, port, "127.0.0.2")
    with Flood("127.0.0.2", port, sources, 1200) as flood:
        deadline = time.monotonic() + 20
        while flood.made < 2400 and time.monotonic() < deadline:
            time.sleep(0.05)
        report = opens_during(child, go)
        assert peer_status("127.0.0.2", port, "127.0.0.250") == 403
    assert report["failed"] == 0 and report["opens"] > 0, report
    assert flood.made >= 2400, "the flood never passed the caps"


# A Python action that starts the peer cache of the settings file it is
# given on 127.0.0.2, prints, as one JSON object, the header line of a valid
# token for each digest it is given (what a peer holding the secret sends),
# then stays up.
TOKENS = """
import json, sys, time, kavolicences as k
k.peercache_init('8C3F2B1A-1111-2222-3333-444455556666', sys.argv[1], interface_name='127.0.0.2')
assert k.peercache_start()
bearers = {d: k.localpeercache_args('http://127.0.0.1:9/' + d, d)['direct_bearer'] for d in sys.argv[2:]}
print(json.dumps(bearers), flush=True)
time.sleep(120)
"""


def token_peer(installed, start_child, tmp_path, files, extra=()):  # noqa: F811 (fixture)
    """A run with its peer cache on 127.0.0.2, its store holding `files`
    (contents by digest): (port, bearer header lines by digest)."""
    port = peer_settings(installed, tmp_path, *extra)
    temp = tmp_path / "cache" / "temp"
    temp.mkdir(parents=True)
    for digest, content in files.items():
        (temp / digest).write_bytes(content)
    script = installed.write("tokens.py", TOKENS)
    child = start_child([DIST_KAVO_GET, script, installed.base_dir / "kavo-get.ini", *files], env=installed.env,
                        cwd=str(installed.home))
    bearers = json.loads(child.wait_for_output(r"^(\{.*\})$", timeout=30))
    wait_for_peer(child, port, "127.0.0.2")
    return port, bearers


def peer_connection(port, source):
    """open_connection for answered(): TLS to the peer cache from `source`."""
    def open_connection(timeout):
        raw = socket.create_connection(("127.0.0.2", port), timeout=timeout, source_address=(source, 0))
        try:
            return tls_client_context().wrap_socket(raw)
        except OSError:
            raw.close()
            raise
    return open_connection


def peer_get(port, digest, bearer, keep_alive=False):
    return (f"GET /peercache/{digest} HTTP/1.1\r\nHost: 127.0.0.2:{port}\r\n{bearer}\r\n"
            f"{'' if keep_alive else 'Connection: close' + chr(13) + chr(10)}\r\n").encode()


# 32 addresses, 16 connections each: as many as the peer cache has seats.
FLOOD_SOURCES = [f"127.0.1.{i}" for i in range(1, 33)]


def test_a_flood_of_one_byte_connections_leaves_seats_to_peers_with_a_token(installed, start_child,  # noqa: F811
                                                                            tmp_path):
    """512 connections that each send the first byte of a TLS handshake and
    no more, made again as the peer cache closes them, from 32 addresses at
    the per-address cap: peers with a valid token are still served (a
    handshake or head that does not come in is closed to make room, the
    oldest first), and connections of such peers kept alive stay while the
    flood goes on (a quarter of the seats is theirs; idle connections used
    to be the first closed)."""
    need_descriptors(1024)
    content = os.urandom(64 * 1024)
    digest = hashlib.md5(content).hexdigest()
    port, bearers = token_peer(installed, start_child, tmp_path, {digest: content})
    kept_alive = peer_get(port, digest, bearers[digest], keep_alive=True)
    proved = []
    try:
        with Flood("127.0.0.2", port, FLOOD_SOURCES, 512, first=b"\x16") as flood:
            deadline = time.monotonic() + 20
            while flood.closed < 128 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert flood.closed >= 128, "the flood never passed the caps"
            # 64 peers keep their connections, 8 from each of 8 addresses,
            # while the flood is closed and made again a few hundred times.
            for i in range(64):
                proved.append(peer_connection(port, f"127.0.3.{1 + i // 8}")(10))
                proved[-1].sendall(kept_alive)
                assert read_answer(proved[-1]) == (200, content)
            closed_before = flood.closed
            deadline = time.monotonic() + 3  # within the keep-alive time
            while flood.closed < closed_before + 256 and time.monotonic() < deadline:
                time.sleep(0.05)
            cycled = flood.closed - closed_before
            kept = 0
            for s in proved:
                try:
                    s.sendall(kept_alive)
                    kept += read_answer(s) == (200, content)
                except OSError:
                    pass
            get = peer_get(port, digest, bearers[digest])
            served = sum(answered(peer_connection(port, "127.0.0.250"), get) == (200, content) for _ in range(20))
    finally:
        for s in proved:
            s.close()
    assert cycled >= 64, "the flood stood still"
    assert kept == len(proved), f"{kept} of {len(proved)} connections of peers with a token kept"
    assert served >= 18, f"{served} of 20 GETs with a token served"


def test_unread_answers_at_the_send_rate_hold_up_no_one(installed, start_child, tmp_path):  # noqa: F811
    """200 GETs with a valid token of a file far larger than what the
    sockets hold, whose answers are never read, paced at 1 MiB/s: the
    server's loops do not wait for the rate, so new connections complete
    their handshake and are answered meanwhile (here 403, without a token)."""
    need_descriptors(1024)
    content = os.urandom(4 << 20)
    digest = hashlib.md5(content).hexdigest()
    port, bearers = token_peer(installed, start_child, tmp_path, {digest: content},
                               extra=["peercache_limit_mb_per_sec=1"])
    unread = []
    try:
        for i in range(200):
            s = peer_connection(port, f"127.0.4.{1 + i // 16}")(10)
            unread.append(s)
            s.sendall(peer_get(port, digest, bearers[digest], keep_alive=True))
        time.sleep(1)
        forbidden = (f"GET /peercache/{digest} HTTP/1.1\r\nHost: 127.0.0.2:{port}\r\n"
                     "Connection: close\r\n\r\n").encode()
        statuses = [(answered(peer_connection(port, "127.0.0.250"), forbidden, timeout=5) or (None,))[0]
                    for _ in range(20)]
    finally:
        for s in unread:
            s.close()
    assert statuses == [403] * 20, statuses
