"""upload-package and server-wget: the real kavo-get against the fake
central server (tests/servers/central_server.py)."""

import hashlib
import json
import os

import pytest

STATUS_ERROR_UPLOADING_PACKAGE = 1020 & 0xFF
LOGIN = ("--kavo_server_user=admin", "--kavo_server_password=secret", "--not-interactive")


def configure(kavo, url):
    (kavo.base_dir / "kavo-get.ini").write_text("[global]\nkavo_server=%s\n" % url)


def upload_requests(fake_server):
    return [r for r in fake_server.requests() if r["path"].endswith("/api/v3/upload_packages")]


@pytest.fixture
def server_kavo(kavo, fake_server):
    configure(kavo, fake_server.url("/kavo"))
    return kavo


@pytest.fixture
def work(tmp_path):
    """The current folder of server-wget."""
    folder = tmp_path / "work"
    folder.mkdir()
    return folder


def test_upload_package_uploads_the_valid_files_and_lists_the_others(server_kavo, fake_server, tmp_path):
    valid = tmp_path / "tool_1.0-1.kavo"
    valid.write_bytes(os.urandom(300000))
    wrong_case = tmp_path / "pkg.KAVO"
    wrong_case.write_bytes(b"zip")
    missing = tmp_path / "missing.kavo"
    r = server_kavo.run("--json", "upload-package", missing, valid, wrong_case, *LOGIN)
    assert r.returncode == STATUS_ERROR_UPLOADING_PACKAGE, r.stderr
    assert b"1020 : ecErrorUploadingPackage" in r.stderr
    result = json.loads(r.stdout)["result"]
    assert result["uploaded"] == [str(valid)]
    assert result["errors"] == [
        {"filename": str(missing), "error": "Package %s does not exists" % missing},
        {"filename": str(wrong_case), "error": "File %s is not a package." % wrong_case},
    ]
    # The package went as it is, streamed with its announced size.
    (upload,) = fake_server.uploads()
    assert upload["sha256"] == hashlib.sha256(valid.read_bytes()).hexdigest()
    (request,) = upload_requests(fake_server)
    assert request["query"] == "filesize=%d" % valid.stat().st_size
    assert dict(request["headers"])["Content-Type"] == "application/octet-stream"


def test_upload_package_lines_and_outcome(server_kavo, fake_server, tmp_path):
    valid = tmp_path / "tool_1.0-1.kavo"
    valid.write_bytes(b"package")
    r = server_kavo.run("upload-package", valid, *LOGIN)
    assert r.returncode == 0, r.stderr
    assert "OK %s" % valid in r.stdout.decode().splitlines()
    fake_server.script("/kavo/api/v3/upload_packages",
                       {"status": 200, "body": {"success": False, "msg": "package refused"}})
    r = server_kavo.run("upload-package", valid, *LOGIN)
    assert r.returncode == STATUS_ERROR_UPLOADING_PACKAGE
    assert "ERROR %s: Upload error for %s : package refused" % (valid, valid.name) in r.stdout.decode().splitlines()
    r = server_kavo.run("upload-package", *LOGIN)
    assert r.returncode == 1  # 1024 (ecBadCommandLine) has no low bits
    assert "Usage: upload-package <path-to-apackage.kavo>" in r.stdout.decode()


def test_files_that_are_no_package_are_refused_before_any_login(server_kavo, fake_server, tmp_path):
    missing = tmp_path / "missing.kavo"
    r = server_kavo.run("upload-package", missing, input=b"")
    assert r.returncode == STATUS_ERROR_UPLOADING_PACKAGE, (r.stdout, r.stderr)
    assert f"ERROR {missing}: Package {missing} does not exists" in r.stdout.decode().splitlines()
    # Neither a prompt nor a request to the server.
    assert "Kavoserver" not in r.stderr.decode(), r.stderr
    assert fake_server.requests() == []


def test_upload_package_is_refused_without_login(server_kavo, fake_server, tmp_path):
    valid = tmp_path / "tool_1.0-1.kavo"
    valid.write_bytes(b"package")
    r = server_kavo.run("upload-package", valid, "--kavo_server_user=admin", "--kavo_server_password=wrong",
                        "--not-interactive")
    assert r.returncode != 0
    assert "Authentication on server failed" in r.stdout.decode() + r.stderr.decode()
    assert not fake_server.uploads()


# --- server-wget ------------------------------------------------------------------

CONTENT = os.urandom(200000)
SHA256 = hashlib.sha256(CONTENT).hexdigest()


@pytest.mark.parametrize("disposition, name", [
    ('file; filename="pkg.kavo"', "pkg.kavo"),
    ('FILE; FILENAME="other.kavo"', "other.kavo"),
    ('attachment; filename="pkg.kavo"', "download"),
    (None, "download"),
])
def test_server_wget_names_the_file(server_kavo, fake_server, work, disposition, name):
    fake_server.serve_file("/kavo/files/download", CONTENT, disposition=disposition)
    r = server_kavo.run("--json", "server-wget", "files/download?id=3", *LOGIN, cwd=work)
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["result"] == "./" + name
    assert doc["url"] == fake_server.url("/kavo/files/download?id=3")
    assert (work / name).read_bytes() == CONTENT
    assert sorted(p.name for p in work.iterdir()) == [name]


def test_server_wget_refuses_an_unsafe_name(server_kavo, fake_server, work):
    fake_server.serve_file("/kavo/files/evil", CONTENT, disposition='file; filename="../x"')
    r = server_kavo.run("server-wget", "files/evil", *LOGIN, cwd=work)
    assert r.returncode != 0
    assert "Unsafe target filename in request header for kavoserver.wget" in r.stdout.decode()
    assert not list(work.iterdir()) and not (work.parent / "x").exists()


def test_server_wget_resumes_a_cut_transfer_with_a_hash(server_kavo, fake_server, work):
    fake_server.serve_file("/kavo/files/big.bin", CONTENT, cut=len(CONTENT) // 2)
    r = server_kavo.run("server-wget", "files/big.bin", "--hash=" + SHA256, *LOGIN, cwd=work)
    assert r.returncode != 0
    part = work / "big.bin.part"
    assert part.stat().st_size == len(CONTENT) // 2
    r = server_kavo.run("server-wget", "files/big.bin", "--hash=" + SHA256, *LOGIN, cwd=work)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "File local path: ./big.bin" in r.stdout.decode()
    assert (work / "big.bin").read_bytes() == CONTENT and not part.exists()
    ranges = [dict(q["headers"]).get("Range") for q in fake_server.requests()
              if q["path"] == "/kavo/files/big.bin" and q["method"] == "GET"]
    assert ranges == [None, "bytes=%d-" % (len(CONTENT) // 2)]


def test_server_wget_without_hash_leaves_no_part_file(server_kavo, fake_server, work):
    fake_server.serve_file("/kavo/files/big.bin", CONTENT, cut=1000)
    r = server_kavo.run("server-wget", "files/big.bin", *LOGIN, cwd=work)
    assert r.returncode != 0
    assert not list(work.iterdir())


def test_server_wget_target_and_errors(server_kavo, fake_server, work):
    fake_server.serve_file("/kavo/files/download", CONTENT, disposition='file; filename="pkg.kavo"')
    # A name given with a folder is used as given.
    target = work / "sub"
    target.mkdir()
    r = server_kavo.run("server-wget", "files/download", "-O", target / "given.bin", *LOGIN)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (target / "given.bin").read_bytes() == CONTENT
    # A HEAD refused by the server names the path and the status.
    r = server_kavo.run("server-wget", "files/absent", *LOGIN, cwd=work)
    assert "Unable to get target filename and size for URL files/absent: http status 404." in r.stdout.decode()
    r = server_kavo.run("server-wget", *LOGIN)
    assert "Missing URL" in r.stdout.decode()
    r = server_kavo.run("server-wget", "files/download", "--hash=abc", *LOGIN, cwd=work)
    assert "Unknown hexa hash abc. Neither md5, sha1 or sha256" in r.stdout.decode()
