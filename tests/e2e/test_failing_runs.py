"""Runs that fail end non-zero and say why: on the console without --json,
in the member "error" of the one document standard output carries with
--json. Also what a run writes where: no stray line on standard output, no
progress redraws into a file, an output file that gets the output; options
that are read or said not to be; and help that starts nothing."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

from conftest import KAVO_GET, KavoRunner, accepts_connections, free_port
from pki_fixtures import pki  # noqa: F401 (fixture)
from python_fixtures import installed  # noqa: F401 (fixture)
from repo_fixtures import PackageBuilder, index_zip
from test_package_commands import tampered_copy


@pytest.fixture(scope="module")
def signed_package(tmp_path_factory, pki):
    """One package signed by the test CA's "Dev Signer"."""
    builder = PackageBuilder(tmp_path_factory.mktemp("failing-runs"))
    return builder.build(pki.signer_cert, {"package": "zuv-tool", "version": "1.0"})


# Error answers of a web server: a page as a browser would show it, and a
# plain text.
WEB_LOCATIONS = """
    location = /missing.json { return 404 '<!DOCTYPE HTML><html lang="en"><head><title>Error response</title></head><body><h1>Error response</h1><p>Error code: 404</p><p>Message: File not found.</p></body></html>'; }
    location = /broken.json { return 500 'database down'; }
"""
NOT_FOUND_LINE = "Error response Error response Error code: 404 Message: File not found."
ANY_SHA256 = "0" * 64


class Scene:
    """A base folder that trusts the test CA, with what the failing runs
    need: a file that holds no certificate, a tampered package, an empty
    folder of trusted certificates, a file:// repository holding the
    signed package, a web server answering errors, and a port nobody
    listens on."""

    def __init__(self, kavo, pki, package, web):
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
            "web": web.url("").rstrip("/"),
            "base": kavo.base_dir,
        }
        self.values["notcert"].write_text("a note, no certificate\n")
        self.values["nocerts"].mkdir()
        self.values["repo"].mkdir()
        (self.values["repo"] / "Packages").write_bytes(index_zip([package.record()]))
        shutil.copy(package.path, self.values["repo"] / package.path.name)

    def args(self, args):
        return [a.format(**self.values) for a in args]


@pytest.fixture
def scene(kavo, pki, signed_package, nginx):
    return Scene(kavo, pki, signed_package, nginx(locations=WEB_LOCATIONS))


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
    # An error status is no page to show as a result: wget fails on it too.
    (["wgets", "{web}/missing.json"], 1028, "Error: " + NOT_FOUND_LINE),
    (["wgets", "{web}/broken.json"], 1028, "Error: database down"),
    # No configuration was applied: a script must not believe one was.
    (["add-config-from-url", "{web}/missing.json", ANY_SHA256], 1028, "ERROR: " + NOT_FOUND_LINE),
    (["set-config-from-url", "{web}/missing.json", ANY_SHA256], 1028, "ERROR: " + NOT_FOUND_LINE),
    (["reset-config-from-url", "{web}/broken.json", ANY_SHA256], 1028, "ERROR: database down"),
    (["trigger-action"], 1024, "Error: Missing action argument."),
    # What to set, as a package request says it.
    (["search-package", "zuv"], 1025, "Error: EKavoException: No repository is configured: set repo_url in the "
     "section [global] of {base}/kavo-get.ini, or give --repo_url=<url>"),
    # Nothing to show is no answer: download-package fails on it too.
    (["show-package", "nosuch-pkg", REPO], 1005, "No package matching nosuch-pkg in repository "),
    # A version is asked for in parentheses: this is a name nothing has.
    (["show-package", "zuv-tool=1.0", REPO], 1005, "No package matching zuv-tool=1.0 in repository "),
]


def status(code):
    """The process status of an outcome: its low 8 bits, never 0."""
    return code & 0xFF or 1


def assert_fails_saying_why(runner, args, code, reason):
    r = runner.run(*args)
    assert r.returncode == status(code), (r.stdout, r.stderr)
    console = (r.stdout.decode() + r.stderr.decode()).replace("Unable to connect\n", "Unable to connect: ")
    assert reason in console, console
    assert r.stderr.decode().splitlines()[-1].startswith(f"{code} : "), r.stderr

    # With --json: one document on standard output, its reason in "error".
    r = runner.run("--json", *args)
    assert r.returncode == status(code), (r.stdout, r.stderr)
    doc = json.loads(r.stdout)
    assert doc["exit_code"] == code
    assert doc["error"].startswith(reason), doc["error"]
    assert "http_status" not in doc


@pytest.mark.parametrize("args, code, reason", FAILING_RUNS)
def test_a_failing_run_ends_non_zero_and_says_why(scene, args, code, reason):
    assert_fails_saying_why(scene.kavo, scene.args(args), code, reason.format(**scene.values))


@pytest.mark.parametrize("script", ["no/such.py", "folder.py"])
def test_a_script_that_cannot_be_run_is_a_failure(installed, script):
    (installed.home / "folder.py").mkdir()
    installed.write("kavo-get.py", "print('must not run')\n")
    path = installed.home / script
    why = "it is a folder" if path.is_dir() else "No such file or directory"
    assert_fails_saying_why(installed, [path], 1024, f"Unable to run the script {path}: {why}")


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


# --- option names: read under the spelling given, or said not to be ----------------------

# (command line, the option as written): a spelling no lookup of the word
# reads is reported, whether the run goes on or fails.
NOT_READ_SPELLINGS = [
    (["search-package", REPO, "--repo-url=http://127.0.0.1:{closed}"], "--repo-url"),
    (["check-package", "{tampered}", "--public-certs-dir={nocerts}"], "--public-certs-dir"),
    (["build-package", "{home}", "--target-dir={home}", "--not-interactive"], "--target-dir"),
    (["build-package", "{home}", "--personal-certificate-path={notcert}", "--not-interactive"],
     "--personal-certificate-path"),
    (["dnsdebug", "--Quiet"], "--Quiet"),
]


# A letter option takes its value after "=", attached or as the next word:
# each form names the repository searched and downloaded from, not the one
# of the configuration (a folder without index, which would fail the run).
@pytest.mark.parametrize("form", [["-r=file://{repo}"], ["-rfile://{repo}"], ["-r", "file://{repo}"]])
def test_a_letter_option_takes_its_value_in_every_form(scene, form):
    kavo = scene.kavo
    configured = kavo.home / "configured-repo"
    configured.mkdir()
    (kavo.base_dir / "kavo-get.ini").write_text(
        f"[global]\npublic_certs_dir={scene.certs}\nrepo_url=file://{configured}\n")
    for args in (["search-package", "zuv"], ["download-package", "zuv-tool"]):
        r = kavo.run("--json", *args, *scene.args(form))
        doc = json.loads(r.stdout)
        assert r.returncode == 0, (args, doc, r.stderr)
        assert "is not read by" not in r.stderr.decode()
    assert [e["package"] for e in json.loads(kavo.run("--json", "search-package", *scene.args(form)).stdout)["result"]] \
        == ["zuv-tool"]
    assert Path(doc["result"]["zuv-tool"]).is_file()


@pytest.mark.parametrize("args, option", NOT_READ_SPELLINGS)
def test_a_spelling_that_is_not_read_is_said_not_to_be(scene, args, option):
    args = scene.args(args)
    word = args[0]
    for line in (args, ["--json", *args]):
        r = scene.kavo.run(*line)
        warning = f"Warning: option {option} is not read by {word}: it was ignored"
        assert warning in r.stderr.decode().splitlines(), (r.stdout, r.stderr)


def test_the_dashed_and_base64_forms_of_credential_options_are_read(kavo, tmp_path):
    """A key's options are read also with "-" for "_" and with "_64" and a
    Base64 value; nothing is said about them."""
    r = kavo.run("create-keycert", "--common-name=dev", f"--private-dir={tmp_path}", "--base_name_64=bWluZQ==",
                 "--no-private-key-password")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "Warning:" not in r.stderr.decode(), r.stderr
    key = (tmp_path / "mine.pem").read_text()
    assert "PRIVATE KEY" in key and "ENCRYPTED" not in key, key


# --- help starts nothing -------------------------------------------------------------------


@pytest.fixture
def taken_port():
    """A port of 127.0.0.1 this test listens on: a service that the run
    would start there cannot start."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


HELP_LINES = [["dnsdebug", "--help"], ["help", "dnsdebug"], ["-h"], ["dnsdebug", "-?"]]


@pytest.mark.parametrize("help_line", HELP_LINES)
def test_help_starts_no_key_value_cache(kavo, taken_port, help_line):
    # Without help, the run starts the service: here it cannot.
    r = kavo.run(f"--memcache={taken_port}", "dnsdebug")
    assert r.returncode != 0, (r.stdout, r.stderr)
    r = kavo.run(f"--memcache={taken_port}", *help_line)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert b"KavoMemcache" not in r.stdout + r.stderr


@pytest.mark.parametrize("help_line", HELP_LINES)
def test_help_starts_no_peer_cache(kavo, help_line):
    port = free_port()
    (kavo.base_dir / "kavo-get.ini").write_text(
        f"[global]\npeercache_enable=1\npeercache_interface_name=127.0.0.1\npeercache_port={port}\n")
    r = kavo.run("--peercache", *help_line)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert b"Peercache" not in r.stdout + r.stderr
    assert not accepts_connections(port)
    # Without help the run starts it and says so.
    r = kavo.run("--peercache", "dnsdebug")
    assert f"OK: Peercache process started on port 127.0.0.1:{port}" in r.stdout.decode(), (r.stdout, r.stderr)
