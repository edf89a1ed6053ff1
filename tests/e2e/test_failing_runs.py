"""Runs that fail end non-zero and say why: on the console without --json,
in the member "error" of the one document standard output carries with
--json. Also what a run writes where: no stray line on standard output, no
progress redraws into a file, an output file that gets the output."""

import json
import os
import shutil
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

from conftest import KAVO_GET, KavoRunner, free_port
from pki_fixtures import pki  # noqa: F401 (fixture)
from repo_fixtures import PackageBuilder, index_zip
from test_package_commands import tampered_copy


@pytest.fixture(scope="module")
def signed_package(tmp_path_factory, pki):
    """One package signed by the test CA's "Dev Signer"."""
    builder = PackageBuilder(tmp_path_factory.mktemp("failing-runs"))
    return builder.build(pki.signer_cert, {"package": "zuv-tool", "version": "1.0"})


class Scene:
    """A base folder that trusts the test CA, with what the failing runs
    need: a file that holds no certificate, a tampered package, an empty
    folder of trusted certificates, a file:// repository holding the
    signed package, and a port nobody listens on."""

    def __init__(self, kavo, pki, package):
        self.kavo = kavo
        home = kavo.home
        self.certs = home / "certs"
        self.certs.mkdir()
        shutil.copy(pki.ca_cert, self.certs / "ca.crt")
        shutil.copy(pki.signer_cert, self.certs / "signer.crt")
        (kavo.base_dir / "kavo-get.ini").write_text(f"[global]\npublic_certs_dir={self.certs}\n")
        self.values = {
            "home": home,
            "notcert": home / "notes.crt",
            "tampered": tampered_copy(package.path, home / "tampered.kavo", member="data.txt"),
            "nocerts": home / "no-certs",
            "repo": home / "repo",
            "closed": free_port(),
        }
        self.values["notcert"].write_text("a note, no certificate\n")
        self.values["nocerts"].mkdir()
        self.values["repo"].mkdir()
        (self.values["repo"] / "Packages").write_bytes(index_zip([package.record()]))
        shutil.copy(package.path, self.values["repo"] / package.path.name)

    def args(self, args):
        return [a.format(**self.values) for a in args]


@pytest.fixture
def scene(kavo, pki, signed_package):
    return Scene(kavo, pki, signed_package)


REPO = "--repo_url=file://{repo}"
SERVER = "--server_url=http://127.0.0.1:{closed}"
# (command line, outcome, the start of the reason): the run must end with
# the outcome's status and give that reason.
FAILING_RUNS = [
    # A file that is no certificate is no empty list of certificates.
    (["show-cert", "{notcert}"], 1017, "ERROR loading certs: No PEM certificate in {notcert}"),
    (["show-package", "{home}/missing.kavo", REPO], 1005, "Package {home}/missing.kavo does not exists"),
    (["edit-package", "nosuch", REPO, "--not-interactive"], 1005, "Package not found or not a valid package: nosuch"),
    (["dnsdebug", "--template={home}/missing.mustache"], 1024,
     "Template file {home}/missing.mustache does not exist"),
    (["search-package", REPO, "--public_certs_dir={nocerts}"], 1029,
     'No trusted certificate in public_certs_dir "{nocerts}"'),
    # No answer is no status: nobody listening.
    (["server-request", "api/v3/hosts", SERVER, "--not-interactive"], 1025,
     "Error: EHttpError: HTTP GET request to http://127.0.0.1:{closed}/api/v3/hosts failed: "),
    (["list-hosts", SERVER, "--not-interactive"], 1025,
     "Error: EHttpError: HTTP POST request to http://127.0.0.1:{closed}/api/v3/hosts failed: "),
    # The reason of a check is its error line, not the last line printed.
    (["check-package", "{tampered}"], 1029, "ERROR   Files  : "),
    (["check-package", "{home}/missing.kavo"], 1029,
     "ERROR   Files  : File or directory {home}/missing.kavo does not exists"),
    # The console shows it on two lines.
    (["lds", "jdoe", "--dc=ldap://127.0.0.1:{closed}"], 1004, "ERROR: Unable to connect: connectError"),
    # LDIF output keeps message lines off the console: the reason still shows.
    (["lds", "jdoe", "--dc=ldap://127.0.0.1:{closed}", "--ldif"], 1004, "ERROR: Unable to connect: connectError"),
    (["nosuchword"], 1018, "Unknown action nosuchword"),
    (["--kavoservice_port=abc", "dnsdebug"], 1025, 'Option --kavoservice_port: "abc" is an invalid integer'),
    (["install", "-S", "zuv-tool", "--kavoservice_port={closed}"], 1025, "Missing local service certificate "),
    # The URL after a blank would be the action word.
    (["--repo_url", "http://127.0.0.1:{closed}/kavo", "search-package"], 1024,
     "Option --repo_url needs a value: write --repo_url=<value>"),
    (["build-package", "{home}", "--target_dir"], 1024, "Option --target_dir needs a value"),
]


def status(code):
    """The process status of an outcome: its low 8 bits, never 0."""
    return code & 0xFF or 1


@pytest.mark.parametrize("args, code, reason", FAILING_RUNS)
def test_a_failing_run_ends_non_zero_and_says_why(scene, args, code, reason):
    args = scene.args(args)
    reason = reason.format(**scene.values)
    r = scene.kavo.run(*args)
    assert r.returncode == status(code), (r.stdout, r.stderr)
    console = (r.stdout.decode() + r.stderr.decode()).replace("Unable to connect\n", "Unable to connect: ")
    assert reason in console, console
    assert r.stderr.decode().splitlines()[-1].startswith(f"{code} : "), r.stderr

    # With --json: one document on standard output, its reason in "error".
    r = scene.kavo.run("--json", *args)
    assert r.returncode == status(code), (r.stdout, r.stderr)
    doc = json.loads(r.stdout)
    assert doc["exit_code"] == code
    assert doc["error"].startswith(reason), doc["error"]
    assert "http_status" not in doc


def test_a_transfer_cut_by_the_speed_floor_is_no_answer(kavo, drip_server):
    (kavo.base_dir / "kavo-get.ini").write_text(f"[global]\nkavo_server={drip_server}\nhttp_low_speed_time_ms=1500\n")
    r = kavo.run("server-request", "--json", "header-drip", timeout=30)
    doc = json.loads(r.stdout)
    assert doc["exit_code"] == 1025
    assert "too slow" in doc["error"] and "under the floor of 1024 bytes/s" in doc["error"], doc["error"]
    assert "http_status" not in doc


@pytest.fixture
def unprivileged():
    """A base folder and home that the user nobody can reach, and how to
    run kavo-get as nobody (as root), or as this user (who then cannot
    read what it made unreadable)."""
    top = Path(tempfile.mkdtemp(prefix="kavo-unreadable-"))
    try:
        top.chmod(0o755)
        kavo = KavoRunner(top / "base", top / "home")
        (top / "base" / "lib").mkdir(parents=True)
        (top / "home").mkdir()
        as_nobody = os.geteuid() == 0
        if as_nobody:
            shutil.chown(top / "home", "nobody")
        yield kavo, as_nobody
    finally:
        for folder, _, _ in os.walk(top):
            os.chmod(folder, 0o755)
        shutil.rmtree(top)


def test_an_unreadable_database_is_not_an_unknown_parameter(unprivileged):
    kavo, as_nobody = unprivileged
    kavo.env["HOME"] = str(kavo.home)
    assert kavo.run("set-param", "name", "value").returncode == 0
    db_folder = kavo.base_dir / "private" / "db"
    db_folder.chmod(0o700 if as_nobody else 0)
    line = [str(KAVO_GET), "--json", "get-param", "name"]
    if as_nobody:
        line = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *line]
    r = subprocess.run(line, env=kavo.env, capture_output=True, cwd="/", timeout=60)
    doc = json.loads(r.stdout)
    assert doc["exit_code"] == 1025, doc
    assert f"Unable to read the database file {db_folder / 'kavodb.sqlite'}: Permission denied" in doc["error"]


# --- what goes where ---------------------------------------------------------------------


def test_the_kernel_line_of_this_leaves_standard_output_to_the_result(scene):
    r = scene.kavo.run("search-package", "--this", "--templatestring={{#result}}{{package}}{{/result}}",
                       *scene.args([REPO]))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"zuv-tool\n"
    assert os.uname().nodename in r.stderr.decode().splitlines()[0]


def test_no_progress_redraws_into_a_file_or_a_pipe(kavo, nginx, tmp_path):
    server = nginx()
    server.add_file("big.bin", os.urandom(3 << 20))
    r = kavo.run("wget", server.url("/big.bin"), f"--filename={tmp_path / 'copy.bin'}")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "copy.bin").stat().st_size == 3 << 20
    assert b"\r" not in r.stderr and b"Downloading" not in r.stderr, r.stderr


def test_an_output_file_gets_the_output(kavo):
    target = kavo.home / "version.txt"
    r = kavo.run("version", f"--output={target}")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    assert r.stderr.decode() == f"{target}\n"
    assert target.read_text().startswith("kavo-get: ")
    assert "build_version: " in target.read_text()


def test_quiet_prints_no_empty_line(kavo):
    # The first write makes the database: a line, which --quiet keeps off
    # the console; nothing else is left to print.
    r = kavo.run("set-param", "name", "value", "--quiet")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""


def test_a_key_size_that_is_not_made_is_said(kavo, tmp_path):
    r = kavo.run("create-keycert", "--common_name=dev", f"--private_dir={tmp_path}", "--key_size=1000",
                 "--no_private_key_password")
    assert r.returncode == 0, r.stderr
    assert ("Warning: --key_size=1000 is none of 2048, 3072, 4096 and 7680: the key has 2048 bits"
            in r.stderr.decode().splitlines())
    out = subprocess.run(["openssl", "rsa", "-in", tmp_path / "dev.pem", "-noout", "-text"], capture_output=True,
                         check=True).stdout.decode()
    assert "Private-Key: (2048 bit" in out


# --- the run's trusted certificates reach the repository ---------------------------------


@pytest.mark.parametrize("where", ["option", "ssl folder of the base"])
def test_a_package_trusted_only_through_the_runs_certificates(scene, where):
    kavo = scene.kavo
    (kavo.base_dir / "kavo-get.ini").write_text("[global]\n")
    trust = []
    if where == "option":
        trust = [f"--public_certs_dir={scene.certs}"]
    else:
        shutil.copytree(scene.certs, kavo.base_dir / "ssl")
    repo = scene.args([REPO])
    r = kavo.run("--json", "search-package", "zuv", *repo, *trust)
    doc = json.loads(r.stdout)
    assert r.returncode == 0, doc
    assert [e["package"] for e in doc["result"]] == ["zuv-tool"]
    r = kavo.run("--json", "download-package", "zuv-tool", *repo, *trust)
    doc = json.loads(r.stdout)
    assert r.returncode == 0, doc
    downloaded = Path(doc["result"]["zuv-tool"])
    assert zipfile.is_zipfile(downloaded)
    # Kept in the user's cache of the repository, not in the base folder.
    assert downloaded.is_relative_to(kavo.home / ".config" / "kavo-get" / "cache")
