"""Data stuffed into signed Windows executables, on the real binary: the
words stuff-exe and get-stuff, and kavolicences' stuff_exe_certificate,
get_exe_certificate_stuff and get_exe_config_descriptions in .py actions.
osslsigncode, independent of our code, judges every stuffed copy."""

import hashlib
import json
import os
import struct

import pytest

from pe_fixtures import osslsigncode_verify, pe_files  # noqa: F401
from python_fixtures import installed  # noqa: F401

CONFIG = [{"name": "default", "content": {"global": {"repo_url": "https://repo.example/kavo~1"}}}]
DATA = json.dumps(CONFIG).encode()
DATA_SHA256 = hashlib.sha256(DATA).hexdigest()
TABLE_DIRECTORY_AT = 0x58 + 112 + 4 * 8


def outcome_line(stderr):
    return stderr.decode().rstrip("\n").split("\n")[-1]


def run_json(kavo, *args, **kwargs):
    r = kavo.run("--json", *args, **kwargs)
    return r, json.loads(r.stdout)


def files_in(folder):
    return sorted(p.name for p in folder.iterdir())


# ---- stuff-exe and get-stuff ---------------------------------------------------


def test_stuff_exe_writes_a_signed_copy_that_get_stuff_reads(kavo, pe_files, tmp_path):
    work = tmp_path / "work"
    setup = pe_files.copy("signed", work / "setup.exe")
    (work / "config.json").write_bytes(DATA)
    r, doc = run_json(kavo, "stuff-exe", setup, work / "config.json")
    assert r.returncode == 0, r.stdout
    copy = work / f"setup-{DATA_SHA256}.exe"
    assert doc["result"] == {str(setup): str(copy)}
    assert setup.read_bytes() == pe_files.signed.read_bytes()
    assert files_in(work) == sorted(["setup.exe", "config.json", copy.name])
    accepted, output = osslsigncode_verify(copy)
    assert accepted, output

    r, doc = run_json(kavo, "get-stuff", copy)
    assert r.returncode == 0 and doc["result"] == {str(copy): CONFIG}

    # The copy carries data already: a second stuffing is refused.
    (work / "more.json").write_text("[1]")
    r = kavo.run("stuff-exe", copy, work / "more.json")
    assert f"Error: EPeStuffError: {copy} carries stuffed data already" in r.stdout.decode()
    assert outcome_line(r.stderr) == "1025 : ecUnexpectedError"


def test_stuff_exe_refuses_an_unsigned_executable(kavo, pe_files, tmp_path):
    setup = pe_files.copy("unsigned", tmp_path / "work" / "setup.exe")
    (tmp_path / "work" / "config.json").write_bytes(DATA)
    r = kavo.run("stuff-exe", setup, tmp_path / "work" / "config.json")
    assert (f"Error: EPeStuffError: {setup} is not signed: data can only be stuffed into a signed executable"
            in r.stdout.decode()), r.stdout
    assert outcome_line(r.stderr) == "1025 : ecUnexpectedError"
    assert files_in(tmp_path / "work") == ["config.json", "setup.exe"]


@pytest.mark.parametrize("arguments, line, code", [
    ([], "stuff-exe <exefilename> <jsondata-filename>", "1021 : ecMissingExeFilename"),
    (["setup.exe"], "stuff-exe <exefilename> <jsondata-filename>", "1021 : ecMissingExeFilename"),
    (["setup.exe", "config.json", "x"], "stuff-exe <exefilename> <jsondata-filename>",
     "1021 : ecMissingExeFilename"),
    (["none.exe", "config.json"], "Exe not found none.exe", "1021 : ecMissingExeFilename"),
    (["setup.exe", "none.json"], "Json data not found none.json", "1006 : ecMissingJSonFilename"),
])
def test_stuff_exe_argument_errors(kavo, pe_files, arguments, line, code):
    pe_files.copy("signed", kavo.home / "setup.exe")
    (kavo.home / "config.json").write_bytes(DATA)
    r = kavo.run("stuff-exe", *arguments)
    assert r.stdout.decode().splitlines()[0] == line
    assert outcome_line(r.stderr) == code
    assert files_in(kavo.home) == ["config.json", "setup.exe"]


def test_get_stuff_expands_masks_and_gives_null_for_missing_files(kavo, pe_files, tmp_path):
    tmp_path = tmp_path / "work"
    folder = tmp_path / "exes"
    expected = {}
    for i in range(3):
        source = pe_files.copy("signed", tmp_path / f"source{i}.exe")
        (tmp_path / f"data{i}.json").write_text(json.dumps({"n": i, "tilde": "~0~"}))
        r, doc = run_json(kavo, "stuff-exe", source, tmp_path / f"data{i}.json")
        assert r.returncode == 0, r.stdout
        stuffed = folder / f"s{i}.exe"
        folder.mkdir(exist_ok=True)
        os.rename(doc["result"][str(source)], stuffed)
        expected[str(stuffed)] = {"n": i, "tilde": "~0~"}
    (folder / "notes.txt").write_text("no executable")
    r, doc = run_json(kavo, "get-stuff", folder / "*.exe", tmp_path / "missing.exe")
    assert r.returncode == 0, r.stdout
    assert doc["result"] == {**expected, str(tmp_path / "missing.exe"): None}

    # A signed executable without data gives null too.
    r, doc = run_json(kavo, "get-stuff", pe_files.signed, pe_files.unsigned)
    assert doc["result"] == {str(pe_files.signed): None, str(pe_files.unsigned): None}

    r = kavo.run("get-stuff")
    assert r.stdout.decode().splitlines()[0] == "get-stuff <stuffed exefilename>"
    assert outcome_line(r.stderr) == "1021 : ecMissingExeFilename"


def patched(image, at, fmt, value):
    b = bytearray(image)
    struct.pack_into(fmt, b, at, value)
    return bytes(b)


# (case, the image made from the signed one and its table's offset, the
# reason the error gives)
HOSTILE = [
    ("truncated in the headers", lambda signed, table: signed[:0x100], "is not a Windows executable"),
    ("truncated in the table", lambda signed, table: signed[:table + 100],
     "its certificate table lies outside the file"),
    ("no executable at all", lambda signed, table: b"MZ" + b"\xff" * 100, "is not a Windows executable"),
    ("PE header outside the file", lambda signed, table: patched(signed, 0x3C, "<I", 0xFFFFFF00),
     "is not a Windows executable"),
    ("table outside the file", lambda signed, table: patched(signed, TABLE_DIRECTORY_AT, "<I", 0xFFFFFFF8),
     "its certificate table lies outside the file"),
    ("table size beyond the file", lambda signed, table: patched(signed, TABLE_DIRECTORY_AT + 4, "<I", 0xFFFFFFFF),
     "its certificate table lies outside the file"),
    ("table inside the headers", lambda signed, table: patched(signed, TABLE_DIRECTORY_AT, "<I", 0x40),
     "its certificate table overlaps its headers"),
    ("entry longer than the table", lambda signed, table: patched(signed, table, "<I", 0x7FFFFFFF),
     "an entry of its certificate table has a bad length"),
    ("entry of length zero", lambda signed, table: patched(signed, table, "<I", 0),
     "an entry of its certificate table has a bad length"),
    ("signature that is no PKCS#7", lambda signed, table: patched(signed, table + 8, ">I", 0x3082FFFF),
     "its signature is no PKCS#7 signed data"),
]


@pytest.mark.parametrize("case, make, reason", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_damaged_and_hostile_executables_give_clean_errors(kavo, pe_files, tmp_path, case, make, reason):
    signed = pe_files.signed.read_bytes()
    work = tmp_path / "work"
    work.mkdir()
    exe = work / "hostile.exe"
    exe.write_bytes(make(signed, struct.unpack_from("<I", signed, TABLE_DIRECTORY_AT)[0]))
    (work / "config.json").write_bytes(DATA)
    for args in (["stuff-exe", exe, work / "config.json"], ["get-stuff", exe]):
        r = kavo.run(*args)
        assert r.returncode == 1, (r.returncode, r.stdout)
        assert f"Error: EPeStuffError: {exe} " in r.stdout.decode() and reason in r.stdout.decode(), r.stdout
        assert outcome_line(r.stderr) == "1025 : ecUnexpectedError"
    assert files_in(work) == ["config.json", "hostile.exe"]


# ---- kavolicences ---------------------------------------------------------------


def test_python_stuffing_round_trips_bytes(installed, pe_files, tmp_path):
    tmp_path = tmp_path / "work"
    source = pe_files.copy("signed", tmp_path / "setup.exe")
    got = installed.run_checks(f"""
src, folder = {str(source)!r}, {str(tmp_path)!r}
out = {{}}
for name, data in (('abc', b'abc'), ('tilde', b'~~x~0~\\x00end\\x00'), ('text', 'caf\\u00e9 ~')):
    target = folder + '/' + name + '.exe'
    assert k.stuff_exe_certificate(src, target, data) is True
    out[name] = k.get_exe_certificate_stuff(target).hex()
out['plain'] = k.get_exe_certificate_stuff(src).hex()
print(json.dumps(out))
""")
    assert got == {"abc": b"abc".hex(), "tilde": b"~~x~0~\x00end\x00".hex(),
                   "text": "caf\u00e9 ~".encode().hex(), "plain": ""}
    assert source.read_bytes() == pe_files.signed.read_bytes()
    for name in ("abc", "tilde", "text"):
        accepted, output = osslsigncode_verify(tmp_path / f"{name}.exe")
        assert accepted, output


def test_python_reads_what_stuff_exe_wrote(installed, pe_files, tmp_path):
    tmp_path = tmp_path / "work"
    source = pe_files.copy("signed", tmp_path / "setup.exe")
    (tmp_path / "config.json").write_bytes(DATA)
    r = installed.run("stuff-exe", source, tmp_path / "config.json")
    assert r.returncode == 0, r.stdout
    copy = tmp_path / f"setup-{DATA_SHA256}.exe"
    got = installed.run_checks(f"""
print(json.dumps({{'stuff': k.get_exe_certificate_stuff({str(copy)!r}).decode(),
                   'descriptions': k.get_exe_config_descriptions({str(copy)!r}),
                   'none': k.get_exe_config_descriptions({str(source)!r})}}))
""")
    assert got["stuff"].encode() == DATA
    assert len(got["descriptions"]) == 1 and got["descriptions"][0].startswith("name: default\r\n")
    assert got["none"] == []


def test_python_stuffing_failures(installed, pe_files, tmp_path):
    tmp_path = tmp_path / "work"
    signed = pe_files.copy("signed", tmp_path / "setup.exe")
    unsigned = pe_files.copy("unsigned", tmp_path / "unsigned.exe")
    (tmp_path / "link.exe").symlink_to(signed)
    (tmp_path / "text.exe").write_text("no executable")
    got = installed.run_checks(f"""
s, u, d = {str(signed)!r}, {str(unsigned)!r}, {str(tmp_path)!r}
print(json.dumps({{
    'unsigned': failure(k.stuff_exe_certificate, u, d + '/out.exe', b'x'),
    'same': failure(k.stuff_exe_certificate, s, s, b'x'),
    'link': failure(k.stuff_exe_certificate, s, d + '/link.exe', b'x'),
    'empty': failure(k.stuff_exe_certificate, s, d + '/out.exe', b''),
    'zero byte': failure(k.stuff_exe_certificate, s, d.encode() + b'/out.exe\\x00x', b'x'),
    'read text': failure(k.get_exe_certificate_stuff, d + '/text.exe'),
    'describe text': failure(k.get_exe_config_descriptions, d + '/text.exe'),
    'keyword': failure(k.get_exe_certificate_stuff, exefilename=s),
}}))
""")
    assert got["unsigned"] == (f"Exception: Error stuffing exe: {unsigned} is not signed: "
                               "data can only be stuffed into a signed executable")
    assert got["same"] == f"Exception: Error stuffing exe: The stuffed copy {signed} would replace its source {signed}"
    assert got["link"] == (f"Exception: Error stuffing exe: The stuffed copy {tmp_path}/link.exe "
                           f"would replace its source {signed}")
    assert got["empty"] == f"Exception: Error stuffing exe: No data to stuff into {signed}"
    assert got["zero byte"] == f"Exception: Error stuffing exe: File name with a zero byte: {tmp_path}/out.exe"
    assert got["read text"] == f"Exception: Error getting stuff from exe: {tmp_path}/text.exe is not a Windows executable"
    assert got["describe text"] == got["read text"]
    assert got["keyword"].startswith("TypeError: ")
    # Nothing was written, and the source is intact.
    assert files_in(tmp_path) == ["link.exe", "setup.exe", "text.exe", "unsigned.exe"]
    assert signed.read_bytes() == pe_files.signed.read_bytes()
