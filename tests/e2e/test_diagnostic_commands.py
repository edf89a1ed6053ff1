"""The diagnostic and utility commands on the real binary: version, the TCP
port probe, the digests file names promise, the firmware and host
summaries, the configuration file in use and install_kavoservice."""

import hashlib
import json
import os
import re
import socket
from pathlib import Path

import pytest

from conftest import free_port

CONTENT = b"kavo diagnostic fixture\n"
MD5 = hashlib.md5(CONTENT).hexdigest()
SHA1 = hashlib.sha1(CONTENT).hexdigest()
SHA256 = hashlib.sha256(CONTENT).hexdigest()


def outcome(code, name):
    """Standard error and process status of a run ending with `code`."""
    status = code & 0xFF
    return f"{code} : {name}\n".encode(), status if status else 1


def last_outcome(r):
    """The last line of standard error when it is an outcome line (progress
    lines come before it), and the status. A progress line left open would
    have the outcome line run into it and show here."""
    lines = r.stderr.decode().split("\n")
    last = lines[-2] if len(lines) > 1 and lines[-1] == "" else ""
    return (last + "\n").encode() if re.fullmatch(r"\d{4} : \w+", last) else b"", r.returncode


def run_json(kavo, *args, **kwargs):
    r = kavo.run("--json", *args, **kwargs)
    return r, json.loads(r.stdout)


# ---- version ------------------------------------------------------------------


@pytest.mark.parametrize("with_python_library", [False, True])
def test_version_names_the_python_library_only_when_it_is_installed(kavo, with_python_library):
    if with_python_library:
        # An ELF library carries no version resource: the text is empty.
        (kavo.base_dir / "lib" / "libpython3.11.so").write_bytes(b"\x7fELF\x02\x01\x01" + bytes(57))
    r = kavo.run("version")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert lines[0].startswith("kavo-get: ")
    assert lines[1] == "build_version: 2.7.0.18709-e414e9a3"
    assert (lines[2] == "libpython3.11.so: ") == with_python_library, lines
    assert lines[3 if with_python_library else 2].startswith("openssl: ")

    # With JSON output standard output is the one document and nothing else;
    # the message lines go to standard error.
    r, doc = run_json(kavo, "version")
    assert r.returncode == 0
    err = r.stderr.decode().splitlines()
    assert err and lines[:len(err)] == err
    result = doc["result"]
    assert result["kavo-get"]["version"] == lines[0].removeprefix("kavo-get: ")
    assert ("libpython" in result) == with_python_library
    if with_python_library:
        assert result["libpython"] == ""
    assert result["openssl-crypto"]["version"] == result["openssl-ssl"]["version"]


# ---- checkport ------------------------------------------------------------------


@pytest.fixture
def listening_port():
    """A port on 127.0.0.1 that accepts connections for the test's length."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen(4)
        yield s.getsockname()[1]


def test_checkport_reports_a_listening_port(kavo, listening_port):
    r = kavo.run("checkport", f"127.0.0.1:{listening_port}")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().splitlines()[0] == f"127.0.0.1:{listening_port}: 1"
    assert r.stderr == b""


# (arguments, first line on standard output, outcome); "{port}" is a port
# nobody listens on.
CHECKPORT_FAILURES = [
    (["127.0.0.1:{port}"], "127.0.0.1:{port}: 0", (1004, "ecPortNotOpened")),
    # Only what lies before a second ":" is the port.
    (["127.0.0.1:{port}:9"], "127.0.0.1:{port}:9: 0", (1004, "ecPortNotOpened")),
    ([], "Usage: checkport <host>[:<port>]", (1024, "ecBadCommandLine")),
    (["127.0.0.1:https"], 'Error: EConvertError: "https" is an invalid integer', (1025, "ecUnexpectedError")),
    (["127.0.0.1:"], 'Error: EConvertError: "" is an invalid integer', (1025, "ecUnexpectedError")),
]


@pytest.mark.parametrize("args, line, code", CHECKPORT_FAILURES)
def test_checkport_failures(kavo, args, line, code):
    port = free_port()
    r = kavo.run("checkport", *[a.format(port=port) for a in args])
    assert r.stdout.decode().splitlines()[0] == line.format(port=port)
    assert (r.stderr, r.returncode) == outcome(*code)


def test_checkport_completes_a_bare_host_with_port_443(kavo):
    # Whether something serves 443 here is the machine's business; the
    # address tested and the outcome that goes with the answer are ours.
    r = kavo.run("checkport", "127.0.0.1")
    first = r.stdout.decode().splitlines()[0]
    assert first in ("127.0.0.1:443: 0", "127.0.0.1:443: 1")
    expected = outcome(1004, "ecPortNotOpened") if first.endswith("0") else (b"", 0)
    assert (r.stderr, r.returncode) == expected


# ---- check-file-hash --------------------------------------------------------------


def hashed_file(folder, name):
    path = folder / name
    path.write_bytes(CONTENT)
    return str(path)


# (file names, extra options, expected lines with "{0}", "{1}" for the
# files, result members, outcome or None)
CHECK_FILE_HASH_CASES = [
    pytest.param([f"setup_{MD5}.exe"], [], ["{0}: OK Hash " + MD5], [True], None, id="md5"),
    pytest.param([f"setup_{SHA1}.exe"], [], ["{0}: OK Hash " + SHA1], [True], None, id="sha1"),
    pytest.param([f"tool_1.0_{SHA256}.kavo"], [], ["{0}: OK Hash " + SHA256], [True], None, id="sha256"),
    pytest.param([f"setup_{'0' * 32}.exe"], [], [f"{{0}}: ERROR Hash {MD5}, expected: {'0' * 32}"], [False],
                 (1031, "ecCheckFileHashFailed"), id="wrong-hash"),
    # The computed digests are lower case: an upper-case name never matches.
    pytest.param([f"setup_{SHA1.upper()}.exe"], [], [f"{{0}}: ERROR Hash {SHA1}, expected: {SHA1.upper()}"],
                 [False], (1031, "ecCheckFileHashFailed"), id="upper-case"),
    # 40 characters that are no hexadecimal digits: all three digests.
    pytest.param([f"setup_{'z' * 40}.exe"], [],
                 [f"{{0}}: ERROR Hash md5: {MD5}  sha1: {SHA1}  sha256: {SHA256}, expected: {'z' * 40}"], [False],
                 (1031, "ecCheckFileHashFailed"), id="not-hexadecimal"),
    # The line says how a name carries its hash.
    pytest.param(["plain.txt"], [], ["{0}: ERROR no hash in the file name: name the file <name>_<hash>.<ext>, the "
                                     "hash being the 32, 40 or 64 hexadecimal digits of its MD5, SHA-1 or SHA-256 "
                                     "(or give --hashtype=md5|sha1|sha256 to compute one)"], [False],
                 (1031, "ecCheckFileHashFailed"), id="no-hash-in-name"),
    # With a hash type the digest is shown, never judged.
    pytest.param(["plain.txt"], ["--hashtype=sha1"], ["{0}: : " + SHA1], [""], None, id="hashtype-sha1"),
    pytest.param([f"setup_{'0' * 32}.exe"], ["--hashtype=sha256"], [f"{{0}}: {'0' * 32}: {SHA256}"], ["0" * 32],
                 None, id="hashtype-over-name"),
    pytest.param(["plain.txt"], ["--hashtype=all"], [f"{{0}}: : md5: {MD5}  sha1: {SHA1}  sha256: {SHA256}"], [""],
                 None, id="hashtype-unknown"),
    # The next file still runs and the failure's outcome stays.
    pytest.param([f"a_{'1' * 32}.bin", f"b_{MD5}.bin"], [],
                 [f"{{0}}: ERROR Hash {MD5}, expected: {'1' * 32}", "{1}: OK Hash " + MD5], [False, True],
                 (1031, "ecCheckFileHashFailed"), id="first-fails-second-passes"),
]


@pytest.mark.parametrize("names, options, lines, members, code", CHECK_FILE_HASH_CASES)
def test_check_file_hash(kavo, tmp_path, names, options, lines, members, code):
    files = [hashed_file(tmp_path, n) for n in names]
    r = kavo.run("check-file-hash", *options, *files)
    assert r.stdout.decode().splitlines()[:len(lines)] == [line.format(*files) for line in lines]
    assert last_outcome(r) == (outcome(*code) if code else (b"", 0))

    r, doc = run_json(kavo, "check-file-hash", *options, *files)
    assert doc["result"] == dict(zip(files, members))
    assert doc["exit_code"] == (code[0] if code else 0)


def test_check_file_hash_expands_masks(kavo, tmp_path):
    good = hashed_file(tmp_path, f"good_{MD5}.bin")
    hashed_file(tmp_path, f"other_{MD5}.txt")
    r, doc = run_json(kavo, "check-file-hash", str(tmp_path / "*.bin"))
    assert r.returncode == 0, r.stderr
    assert doc["result"] == {good: True}


@pytest.mark.parametrize(
    "args, line, code",
    [
        ([], "Missing file filenames", (1024, "ecBadCommandLine")),
        # A file that cannot be read ends the command.
        (["/nonexistent/setup_" + MD5 + ".exe"], "Error: EFOpenError: Unable to open file", (1025, "ecUnexpectedError")),
    ],
)
def test_check_file_hash_errors(kavo, args, line, code):
    r = kavo.run("check-file-hash", *args)
    assert r.stdout.decode().splitlines()[0].startswith(line), r.stdout
    assert last_outcome(r) == outcome(*code)


def test_check_file_hash_colours_its_verdicts_on_a_terminal(kavo, tmp_path):
    bad = hashed_file(tmp_path, f"bad_{'2' * 32}.bin")
    good = hashed_file(tmp_path, f"good_{MD5}.bin")
    r = kavo.run_on_terminal("check-file-hash", bad, good)
    assert r.returncode == 1031 & 0xFF
    text = r.stdout.decode()
    assert f"\x1b[91m{bad}: ERROR Hash {MD5}, expected: {'2' * 32}\x1b[0m" in text
    assert f"\x1b[92m{good}: OK Hash {MD5}\x1b[0m" in text


# ---- system information ------------------------------------------------------------

SMBIOS_TABLE = Path("/sys/firmware/dmi/tables/DMI")


def test_dmiinfo_decodes_the_firmware_tables_or_says_they_are_missing(kavo):
    r, doc = run_json(kavo, "dmiinfo")
    if os.access(SMBIOS_TABLE, os.R_OK):
        assert r.returncode == 0, r.stderr
        assert "Bios" in doc["result"]
    else:
        # The native handler ends the command: text output shows the error.
        assert "result" not in doc
        # With --json the reason goes to standard error, before the outcome.
        expected_tail, status = outcome(1025, "ecUnexpectedError")
        assert r.stderr.endswith(expected_tail) and r.returncode == status, r.stderr
        assert b"BIOS info unavailable" in r.stderr
        r = kavo.run("dmiinfo")
        assert r.stdout.decode().splitlines()[0] == (
            "Error: Exception: BIOS info unavailable. Perhaps you need admin rights or the platform is not supported.")


BIOS_MEMBERS = ["uuid", "manufacturer", "productname", "serial", "bios_date", "bios_release", "bios_version",
                "bios_vendor", "board_manufacturer", "board_productname", "board_serialnr", "board_assettag"]
HOST_MEMBERS = ["workgroup_name", "local_username", "computer_name", "domain_name", "username_at_domain",
                "bios_infos", "uuid", "kavoget_version", "ipv4", "ipv6", "mac_addresses"]


@pytest.mark.parametrize("word, members", [("biosinfo", BIOS_MEMBERS), ("sysinfo", HOST_MEMBERS)])
def test_summaries_fill_the_result(kavo, word, members):
    r, doc = run_json(kavo, word)
    assert (r.returncode, r.stderr) == (0, b"")
    assert list(doc["result"]) == members


def test_sysinfo_describes_this_host(kavo):
    _, doc = run_json(kavo, "sysinfo")
    info = doc["result"]
    assert info["computer_name"] == socket.gethostname().split(".")[0]
    assert info["local_username"] == kavo.env["USER"]
    assert list(info["bios_infos"]) == BIOS_MEMBERS


# ---- open-config and install_kavoservice -------------------------------------------


@pytest.fixture
def fake_opener(tmp_path):
    """A desktop opener on PATH that records the arguments it was given."""
    bin_dir = tmp_path / "fake-bin"
    bin_dir.mkdir()
    record = tmp_path / "opened.txt"
    opener = bin_dir / "xdg-open"
    opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{record}'\necho opener chatter\n")
    opener.chmod(0o755)
    return {"PATH": f"{bin_dir}:/usr/bin:/bin"}, record


@pytest.mark.parametrize("word", ["open-config", ".ini"])
def test_open_config_opens_and_names_the_configuration_in_use(kavo, fake_opener, word):
    env, record = fake_opener
    config = kavo.base_dir / "kavo-get.ini"
    r = kavo.run(word, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().splitlines()[0] == str(config)
    assert record.read_text() == f"{config}\n"

    # A console configuration is the file in use; the opener's own output
    # stays out of the JSON document.
    console = kavo.home / "console with blanks.ini"
    console.write_text("[global]\n")
    r, doc = run_json(kavo, word, "-c", console, env=env)
    assert r.returncode == 0, r.stderr
    assert doc["config_filename"] == str(console)
    assert record.read_text() == f"{console}\n"


def test_open_config_without_desktop_opener_still_names_the_file(kavo, tmp_path):
    empty_bin = tmp_path / "empty-bin"
    empty_bin.mkdir()
    r = kavo.run("open-config", env={"PATH": str(empty_bin)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().splitlines()[0] == str(kavo.base_dir / "kavo-get.ini")


def test_install_kavoservice_renders_a_null_result(kavo):
    r, doc = run_json(kavo, "install_kavoservice")
    assert r.returncode == 0, r.stderr
    assert "result" in doc and doc["result"] is None
