"""The commands wget and wgets of the real binary against nginx: digests,
resume of a cut transfer, TLS verification, client certificates, a proxy,
error answers, and passwords kept out of logs and results."""

import hashlib
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import KAVO_GET, die_with_this_process, have, start_on_free_ports

CERTIFI = Path("lib/python3.11/site-packages/certifi/cacert.pem")
CONTENT = os.urandom(3 * 1024 * 1024)
LOCATIONS = """
    location = /missing.bin { return 404 '<html><body><h1>Not here</h1></body></html>'; }
    location = /busy { return 503 'come back later'; }
    location /slow/ { limit_rate 1m; alias ROOT/; }
"""


def digest(name, data=CONTENT):
    return hashlib.new(name, data).hexdigest()


def wget(kavo, *args, cwd=None):
    return kavo.run("wget", *args, "--json", cwd=cwd)


def document(r):
    return json.loads(r.stdout.decode())


def gets(server, uri):
    return [r for r in server.requests() if r["uri"] == uri and r["method"] == "GET"]


@pytest.fixture
def http_server(nginx, tmp_path):
    s = nginx(locations=LOCATIONS.replace("ROOT", str(tmp_path / "nginx-0" / "root")))
    s.add_file("file.bin", CONTENT)
    return s


@pytest.mark.parametrize("name", ["md5", "sha1", "sha256", None])
def test_download_with_and_without_digest(kavo, http_server, tmp_path, name):
    target = tmp_path / "out.bin"
    args = [http_server.url("/file.bin"), f"--filename={target}"]
    if name:
        args.append("--hash=" + digest(name))
    r = wget(kavo, *args)
    assert r.returncode == 0, r.stderr.decode()
    assert target.read_bytes() == CONTENT
    assert not Path(str(target) + ".part").exists()
    doc = document(r)
    assert doc["result"] == str(target)
    assert doc["url"] == http_server.url("/file.bin")


def test_wrong_and_unknown_digests(kavo, http_server, tmp_path):
    target = tmp_path / "out.bin"
    r = wget(kavo, http_server.url("/file.bin"), f"--filename={target}", "--hash=" + digest("sha256", b"other"))
    assert r.returncode != 0
    assert not target.exists() and not Path(str(target) + ".part").exists()

    before = len(gets(http_server, "/file.bin"))
    r = kavo.run("wget", http_server.url("/file.bin"), f"--filename={target}", "--hash=0123456789abcdef")
    assert r.returncode != 0
    assert "Unknown hexa hash 0123456789abcdef. Neither md5, sha1 or sha256" in r.stdout.decode()
    assert len(gets(http_server, "/file.bin")) == before


def test_second_run_with_a_correct_file_makes_no_request(kavo, http_server, tmp_path):
    target = tmp_path / "out.bin"
    args = [http_server.url("/file.bin"), f"--filename={target}", "--hash=" + digest("sha256")]
    assert wget(kavo, *args).returncode == 0
    count = len(gets(http_server, "/file.bin"))
    assert wget(kavo, *args).returncode == 0
    assert len(gets(http_server, "/file.bin")) == count


def test_file_takes_the_last_modified_time(kavo, http_server, tmp_path):
    served = http_server.root / "file.bin"
    os.utime(served, (1600000000, 1600000000))
    target = tmp_path / "dated.bin"
    assert wget(kavo, http_server.url("/file.bin"), f"--filename={target}").returncode == 0
    assert int(target.stat().st_mtime) == 1600000000


def start_cut_download(kavo, server, target, extra):
    return subprocess.Popen([str(KAVO_GET), "wget", server.url("/slow/file.bin"), f"--filename={target}", *extra],
                            env=kavo.env, cwd=str(kavo.home), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=die_with_this_process())


@pytest.mark.parametrize("with_hash", [True, False])
def test_cut_transfer(kavo, nginx, tmp_path, with_hash):
    root = tmp_path / "nginx-0" / "root"
    server = nginx(locations=LOCATIONS.replace("ROOT", str(root)))
    server.add_file("file.bin", CONTENT)
    target = tmp_path / "cut.bin"
    part = Path(str(target) + ".part")
    extra = ["--hash=" + digest("sha256")] if with_hash else []
    proc = start_cut_download(kavo, server, target, extra)
    try:
        deadline = time.monotonic() + 20
        while not (part.exists() and part.stat().st_size > 0) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert part.exists()
        server.stop()  # nginx runs as one process: the transfer is cut
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode != 0
    assert not target.exists()
    if not with_hash:
        assert not part.exists()
        return
    cut_size = part.stat().st_size
    assert 0 < cut_size < len(CONTENT)
    again = nginx(locations=LOCATIONS.replace("ROOT", str(tmp_path / "nginx-1" / "root")))
    again.add_file("file.bin", CONTENT)
    r = kavo.run("wget", again.url("/slow/file.bin"), f"--filename={target}", *extra)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    assert target.read_bytes() == CONTENT
    assert not part.exists()
    assert [q["status"] for q in again.requests(1) if q["uri"] == "/slow/file.bin"] == [206]


@pytest.mark.parametrize("mode", ["1", "ca-file", "0", "untrusted"])
def test_https_verification(kavo, nginx, test_ca, tmp_path, mode):
    server = nginx(tls=True)
    server.add_file("file.bin", CONTENT)
    if mode == "1":
        bundle = kavo.base_dir / CERTIFI
        bundle.parent.mkdir(parents=True)
        bundle.write_text(test_ca.pem)
    verify = {"1": "1", "ca-file": str(test_ca.cert), "0": "0", "untrusted": "1"}[mode]
    target = tmp_path / "tls.bin"
    r = wget(kavo, server.url("/file.bin"), f"--filename={target}", f"--verify_cert={verify}")
    if mode == "untrusted":
        assert r.returncode != 0
        assert not target.exists()
        assert gets(server, "/file.bin") == []
    else:
        assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
        assert target.read_bytes() == CONTENT


def test_client_certificate(kavo, nginx, test_ca, tmp_path):
    server = nginx(tls=True, client_cert=True)
    cert, key = test_ca.issue("wget client")
    target = tmp_path / "subject.txt"
    r = wget(kavo, server.url("/client-cert"), f"--filename={target}", f"--verify_cert={test_ca.cert}",
             f"--cert={cert}", f"--key={key}")
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    assert "CN=wget client" in target.read_text()


@pytest.mark.skipif(not have("tinyproxy"), reason="tinyproxy is missing")
def test_through_a_proxy(kavo, http_server, tmp_path):
    folder = tmp_path / "proxy"
    folder.mkdir()

    def argv(port):
        (folder / "tinyproxy.conf").write_text(
            f"Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n"
            f'LogFile "{folder}/tinyproxy.log"\nDisableViaHeader Yes\n')
        return ["/usr/bin/tinyproxy", "-d", "-c", str(folder / "tinyproxy.conf")]

    proxy, (port,) = start_on_free_ports(argv, folder / "tinyproxy.out")
    try:
        target = tmp_path / "proxied.bin"
        r = wget(kavo, http_server.url("/file.bin"), f"--filename={target}", f"--http_proxy=http://127.0.0.1:{port}")
        assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
        assert target.read_bytes() == CONTENT
        assert "/file.bin" in (folder / "tinyproxy.log").read_text()
    finally:
        proxy.stop()


def test_wgets_answers(kavo, http_server):
    # An error status fails the command, as it fails wget; the answer is
    # still in the document.
    r = kavo.run("wgets", http_server.url("/missing.bin"))
    assert r.returncode == 1028 & 0xFF
    assert "Error: Not here" in r.stdout.decode().splitlines()
    r = kavo.run("wgets", http_server.url("/busy"))
    assert r.returncode == 1028 & 0xFF
    assert "Error: come back later" in r.stdout.decode().splitlines()
    doc = document(kavo.run("wgets", http_server.url("/busy"), "--json"))
    assert doc["result"]["http_status"] == 503
    assert doc["result"]["content"] == "come back later"
    assert doc["result"]["is_json"] is False
    assert (doc["exit_code"], doc["error"]) == (1028, "Error: come back later")


def test_file_url_onto_itself_is_refused(kavo, tmp_path):
    source = tmp_path / "Same.txt"
    source.write_text("keep me")
    r = kavo.run("wget", f"file://{source}", f"--filename={source}")
    assert r.returncode != 0
    assert "Source and destination are the same" in r.stdout.decode()
    assert source.read_text() == "keep me"
    # Linux file names differ by case: another name is another file.
    other = tmp_path / "same.TXT"
    r = kavo.run("wget", f"file://{source}", f"--filename={other}")
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    assert other.read_text() == "keep me" and source.read_text() == "keep me"


def test_password_stays_out_of_logs_and_results(kavo, http_server, tmp_path):
    url = http_server.url("/file.bin").replace("://", "://someone:pass%20word@")
    target = tmp_path / "auth.bin"
    r = kavo.run("wget", url, f"--filename={target}", "--loglevel=debug", "--json")
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    assert document(r)["url"] == url.replace("pass%20word", "***")
    logs = list(kavo.home.rglob("*.log")) + list(kavo.base_dir.rglob("*.log"))
    assert logs, "no log file written"
    for log in logs:
        text = log.read_text(errors="replace")
        assert "pass%20word" not in text and "pass word" not in text, log
    assert "pass%20word" not in r.stdout.decode() + r.stderr.decode()
    # The credentials reached the server as Basic authorization.
    assert [q["authorization"] for q in gets(http_server, "/file.bin")] == ["Basic c29tZW9uZTpwYXNzIHdvcmQ="]


@pytest.mark.parametrize("path, completes", [
    ("/body-drip", False),  # ten bytes a second
    ("/steady?size=16384&rate=8192", True),  # slow, but above the floor
])
def test_low_speed_limit(kavo, drip_server, tmp_path, path, completes):
    # A window short enough for a test (the default is a minute).
    (kavo.base_dir / "kavo-get.ini").write_text("[global]\nhttp_low_speed_time_ms=1500\n")
    target = tmp_path / "out.bin"
    r = kavo.run("wget", drip_server + path, f"--filename={target}", timeout=30)
    if completes:
        assert r.returncode == 0, r.stdout + r.stderr
        assert target.read_bytes() == b"s" * 16384
    else:
        assert r.returncode != 0
        assert b"too slow" in r.stdout + r.stderr
        assert not target.exists() and not Path(str(target) + ".part").exists()


def test_a_header_dripping_slower_than_the_time_out_is_named_as_such(kavo, drip_server, tmp_path):
    # Bytes arrive, a byte every 0.5 s, but no header line is ever whole
    # within wget's 4 s: the error must not say nothing came.
    target = tmp_path / "out.bin"
    r = kavo.run("wget", drip_server + "/header-drip?interval=0.5", f"--filename={target}", timeout=30)
    output = r.stdout + r.stderr
    assert r.returncode != 0
    assert b"timed out, no complete header line for 4000 ms" in output, output
    assert b"nothing received" not in output
    assert not target.exists() and not Path(str(target) + ".part").exists()


def test_a_url_that_names_no_file(kavo, http_server, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    for path in ("/folder/", "/folder/..%2Ffile.bin"):
        r = kavo.run("wget", http_server.url(path), cwd=work)
        assert r.returncode != 0
        assert b"The URL %s names no file: give the target with --filename" % http_server.url(path).encode() \
            in r.stdout
    assert list(work.iterdir()) == []
    assert list(tmp_path.glob("file.bin")) == []


def test_error_page_of_the_server_reads_on_one_line(kavo, http_server, tmp_path):
    # nginx's own error page, its lines ended by CR LF, follows the status.
    target = tmp_path / "out.bin"
    url = http_server.url("/nothing-here.bin")
    r = kavo.run("wget", url, f"--filename={target}")
    assert r.returncode != 0
    out = r.stdout.decode()
    assert "?" not in out, out
    expected = f"Unable to download {url}: HTTP status 404 Not Found 404 Not Found 404 Not Found nginx"
    assert any(line.startswith("Error: ") and expected in line for line in out.splitlines()), out
    # With JSON output the document says why.
    r = wget(kavo, url, f"--filename={target}")
    assert expected in json.loads(r.stdout)["error"]
