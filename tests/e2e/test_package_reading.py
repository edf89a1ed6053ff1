"""One reading of a package file, seen through every word that accepts a
package: download-package, check-package, edit-package and the Python
tier's unzip. A file that readers could read in more than one way (a
second zip after it or in its comment, a member an extra field renames,
central entries that share a member's bytes), that holds members its
signed manifest does not list (the older format's "KAVO/signature" and
"KAVO/manifest.sha1" aside, which no word unpacks), or that writes a
name in another form, is refused by each of them for the same reason,
before any member is inflated. A file that is accepted shows every reader
-- CPython's zipfile in the tool's own interpreter, which installation
scripts use, included -- exactly the members the check accepted (and
those two), and its files come out without execute bits whatever the
archive says."""

import base64
import hashlib
import io
import json
import os
import stat
import struct
import subprocess
import zipfile
import zlib

import pytest

from pki_fixtures import pki  # noqa: F401 (fixture)
from python_fixtures import installed  # noqa: F401 (fixture)
from repo_fixtures import STATUS_ERROR_CHECKING_PACKAGE, Machine, PackageBuilder

STATUS_UNEXPECTED_ERROR = 1025 & 0xFF
FILE_NAME = "foo_2.0-1_all.kavo"
EVIL = b"print('no signer signed this')\n"
ZEROS = 32 * 1024 * 1024


@pytest.fixture(scope="session")
def genuine(tmp_path_factory, pki):
    """foo 2.0-1 as built and signed by the machine's trusted signer, with
    a member of 32 MiB of zeros (a few kilobytes deflated)."""
    builder = PackageBuilder(tmp_path_factory.mktemp("reading"))
    return builder.build(pki.signer_cert, {"package": "foo", "version": "2.0-1", "description": "The genuine foo"},
                         extra_files={"zeros.bin": bytes(ZEROS)})


# ---- archives made by hand ----------------------------------------------------------


def central_records(data):
    """The bytes before the central directory, its records, and the
    comment (of an archive with one end record, no zip64)."""
    end = data.rindex(b"PK\x05\x06")
    count, size, offset, comment = struct.unpack("<HIIH", data[end + 10:end + 22])
    records, at = [], offset
    for _ in range(count):
        name, extra, note = struct.unpack("<HHH", data[at + 28:at + 34])
        records.append(data[at:at + 46 + name + extra + note])
        at += len(records[-1])
    return data[:offset], records, data[end + 22:end + 22 + comment]


def assemble(body, records, comment=b""):
    directory = b"".join(records)
    return (body + directory + b"PK\x05\x06" + bytes(4) + struct.pack("<HHIIH", len(records), len(records),
                                                                        len(directory), len(body), len(comment))
            + comment)


def record_name(record):
    return record[46:46 + struct.unpack("<H", record[28:30])[0]]


def renamed(record, name):
    length = struct.unpack("<H", record[28:30])[0]
    return record[:28] + struct.pack("<H", len(name)) + record[30:46] + name + record[46 + length:]


def rebuilt(data, change):
    """The archive remade by CPython's zipfile, each member passed through
    change(info, content) -> [(ZipInfo, content), ...]."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            for new_info, content in change(info, source.read(info)):
                new_info.compress_type = zipfile.ZIP_DEFLATED
                target.writestr(new_info, content)
    return out.getvalue()


def same(info, content):
    return [(zipfile.ZipInfo(info.filename, info.date_time), content)]


def second_zip(data):
    """A complete zip of the package's members and a setup.py."""
    def add_script(info, content):
        copies = same(info, content)
        if info.filename == "data.txt":
            copies.append((zipfile.ZipInfo("setup.py", info.date_time), EVIL))
        return copies
    return rebuilt(data, add_script)


def appended_zip(data):
    return data + second_zip(data)


def zip_in_comment(data):
    body, records, _ = central_records(data)
    return assemble(body, records, second_zip(data))


def unicode_path_name(data):
    """data.txt stored as "setup.py", with a Unicode-path field that names
    it data.txt again: libzip reads one name, CPython the other."""
    def rename(info, content):
        if info.filename != "data.txt":
            return same(info, content)
        stored = zipfile.ZipInfo("setup.py", info.date_time)
        stored.extra = struct.pack("<HHBI", 0x7075, 5 + len(b"data.txt"), 1, zlib.crc32(b"setup.py")) + b"data.txt"
        return [(stored, content)]
    return rebuilt(data, rename)


# The older format's signature members, which packages of the transition
# carry beside the manifest they were signed with.
LEGACY = ["KAVO/manifest.sha1", "KAVO/signature"]


def unlisted_members(*names):
    """The package with members of these names that its manifest does not
    list."""
    def make(data):
        def add(info, content):
            copies = same(info, content)
            if info.filename == "data.txt":
                copies += [(zipfile.ZipInfo(name, info.date_time), b"any bytes") for name in names]
            return copies
        return rebuilt(data, add)
    return make


def dot_slash_name(data):
    return rebuilt(data, lambda info, content: [
        (zipfile.ZipInfo("./" + info.filename if info.filename == "data.txt" else info.filename, info.date_time),
         content)])


def overlapping_members(data):
    """Eight more central entries, setup.py among them, that all point at
    the bytes of zeros.bin: 288 MiB from a file of a few kilobytes."""
    body, records, comment = central_records(data)
    zeros = next(r for r in records if record_name(r) == b"zeros.bin")
    names = [b"setup.py"] + [b"copy-%d.bin" % i for i in range(7)]
    return assemble(body, records + [renamed(zeros, name) for name in names], comment)


def executable_data(data):
    """data.txt marked rwxr-xr-x by the central directory."""
    def mark(info, content):
        copy = zipfile.ZipInfo(info.filename, info.date_time)
        if info.filename == "data.txt":
            copy.create_system = 3
            copy.external_attr = 0o100755 << 16
        return [(copy, content)]
    return rebuilt(data, mark)


STRUCTURE = "its zip structure is refused"
# (row, how the file is made, None when every word accepts it, else what
# every word's refusal says)
ROWS = [
    ("genuine", lambda data: data, None),
    ("appended zip", appended_zip, STRUCTURE),
    ("zip in the comment", zip_in_comment, STRUCTURE),
    ("Unicode-path name", unicode_path_name, STRUCTURE),
    ("legacy members", unlisted_members(*LEGACY), None),
    ("a third unlisted member", unlisted_members(*LEGACY, "KAVO/manifest.md5"), "not listed [KAVO/manifest.md5]"),
    ("./ name", dot_slash_name, "./data.txt"),
    ("overlapping members", overlapping_members, STRUCTURE),
    ("mode bits", executable_data, None),
]

# Run by the tool's interpreter: what CPython's zipfile lists, and what the
# Python tier's unzip extracts (with the modes of the files) or why it
# refuses.
READERS = """
import os, stat, zipfile
package, target = sys.argv[1], sys.argv[2]
try:
    cpython = sorted(zipfile.ZipFile(package).namelist())
except Exception as e:
    cpython = type(e).__name__ + ': ' + str(e)
try:
    paths = k.unzip(package, target)
    unzip = {os.path.relpath(p, target): stat.S_IMODE(os.stat(p).st_mode) for p in paths if os.path.isfile(p)}
except Exception as e:
    unzip = str(e)
print(json.dumps({'cpython': cpython, 'unzip': unzip}))
"""


def signed_files(package_bytes):
    """The files the signed manifest lists, and the manifest and its
    signature: the files an accepted package holds."""
    with zipfile.ZipFile(io.BytesIO(package_bytes)) as z:
        manifest = json.loads(z.read("KAVO/manifest.sha256"))
    return sorted([path for path, digest in manifest if digest] + ["KAVO/manifest.sha256", "KAVO/signature.sha256"])


def executable(mode):
    return bool(mode & (stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH))


@pytest.mark.parametrize("row, make, refusal", ROWS, ids=[r[0] for r in ROWS])
def test_one_reading_for_every_word(installed, nginx, pki, genuine, tmp_path, row, make, refusal):
    every_word_reads(installed, nginx, pki, genuine, tmp_path, make(genuine.path.read_bytes()), refusal)


# ---- names, streams and header fields every reader reads alike ----------------------


FILE, FOLDER = 0o100644 << 16, 0o040755 << 16 | 0x10


def raw_zip(members):
    """An archive written byte by byte: each member a dict with "name"
    (bytes) and "data", and as it may differ from what writers write:
    "stream" (its deflated bytes; "stored" for none), "flags", "version"
    (needed to extract), "attributes" (external), "local_extra",
    "central_extra" and "descriptor" (its CRC and sizes repeated after its
    data, flag 8 set)."""
    body, records = b"", []
    for m in members:
        name, data = m["name"], m["data"]
        stream = m.get("stream")
        method = 0 if stream == "stored" else 8
        if stream == "stored":
            stream = data
        elif stream is None:
            deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
            stream = deflater.compress(data) + deflater.flush()
        local_extra, central_extra = m.get("local_extra", b""), m.get("central_extra", b"")
        flags = m.get("flags", 0) | (0x0008 if m.get("descriptor") else 0)
        fields = struct.pack("<HHHHHIII", m.get("version", 20), flags, method, 0, 0x21,
                             zlib.crc32(data), len(stream), len(data))
        if m.get("descriptor"):
            stream += b"PK\x07\x08" + fields[10:]
        records.append(b"PK\x01\x02" + struct.pack("<H", 0x0314) + fields
                       + struct.pack("<HHHHHII", len(name), len(central_extra), 0, 0, 0,
                                     m.get("attributes", FOLDER if name.endswith(b"/") else FILE), len(body))
                       + name + central_extra)
        body += b"PK\x03\x04" + fields + struct.pack("<HH", len(name), len(local_extra)) + name + local_extra + stream
    return assemble(body, records)


def members_of(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return [{"name": info.filename.encode(), "data": z.read(info)} for info in z.infolist()]


def raw_rebuilt(data, name, **changes):
    """The package written again byte by byte, its member `name` with the
    header fields or stream given: the signed bytes of every member stay."""
    members = members_of(data)
    for m in members:
        if m["name"] == name:
            m.update(changes)
    return raw_zip(members)


def signed_with(data, key, added, fields=None):
    """The package with the members `added` (stored name -> (the name its
    manifest lists, bytes)), its manifest listing them signed again with
    `key`: what a signer ships. `fields` gives an added member the header
    fields or stream of raw_zip (stored name -> dict)."""
    members = members_of(data)
    manifest_member = next(m for m in members if m["name"] == b"KAVO/manifest.sha256")
    manifest = json.loads(manifest_member["data"])
    for stored, (listed, content) in added.items():
        members.insert(-2, {"name": stored, "data": content, **(fields or {}).get(stored, {})})
        manifest.append([listed, hashlib.sha256(content).hexdigest()])
    manifest_member["data"] = json.dumps(sorted(manifest), separators=(",", ":")).encode()
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key), "-passin", "pass:dev-pw"],
                               input=manifest_member["data"], capture_output=True, check=True).stdout
    next(m for m in members if m["name"] == b"KAVO/signature.sha256")["data"] = base64.b64encode(signature)
    return raw_zip(members)


def deflated(data, flush=zlib.Z_FINISH):
    deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
    return deflater.compress(data) + deflater.flush(flush)


def hidden_script():
    """The local header and body of an unsigned setup.py."""
    archive = raw_zip([{"name": b"setup.py", "data": EVIL, "stream": "stored"}])
    return archive[:archive.index(b"PK\x01\x02")]


def behind_a_descriptor():
    """Signed bytes of a stored member with a data descriptor that hold a
    descriptor of their first line, then an unsigned setup.py: where a
    streaming reader (bsdtar reading a pipe) ends the member, and the
    member it reads next."""
    line = b"harmless notes\n"
    return line + b"PK\x07\x08" + struct.pack("<III", zlib.crc32(line), len(line), len(line)) + hidden_script()


def stored_with_descriptor(content):
    return lambda data, pki: signed_with(data, pki.signer_key, {b"notes.txt": ("notes.txt", content)},
                                         {b"notes.txt": {"stream": "stored", "descriptor": True}})


def bsdtar_field(mode):
    """bsdtar's own extra field (0x6c78) giving the member external
    attributes, `mode` among them."""
    return struct.pack("<HHBI", 0x6C78, 5, 0x04, mode << 16)


DATA = b"data.txt"
# What the words that unzip say of a member they cannot read (its reason
# goes to the log); download-package says why.
UNREADABLE_DATA = "Error on file data.txt"
READ_ALIKE_ROWS = [
    ("written byte by byte", lambda data, pki: raw_rebuilt(data, DATA), None),
    ("a signed .\\setup.py", lambda data, pki: signed_with(data, pki.signer_key, {b".\\setup.py": (".\\setup.py", EVIL)}),
     ".\\setup.py"),
    ("a signed a\\b.txt", lambda data, pki: signed_with(data, pki.signer_key, {b"a\\b.txt": ("a\\b.txt", b"b")}),
     "a\\b.txt"),
    ("a signed name in code page 437",
     lambda data, pki: signed_with(data, pki.signer_key, {b"d\x80ta.txt": ("d\u00c7ta.txt", b"d")}), STRUCTURE),
    ("a member after the deflate stream",
     lambda data, pki: raw_rebuilt(data, DATA, stream=deflated(b"payload of foo 2.0-1\n") + hidden_script()),
     {"download": "bytes follow the end of its deflate stream", "others": UNREADABLE_DATA}),
    ("a deflate stream without its end",
     lambda data, pki: raw_rebuilt(data, DATA, stream=deflated(b"payload of foo 2.0-1\n", zlib.Z_SYNC_FLUSH)),
     {"download": "its deflate stream has no end marker", "others": UNREADABLE_DATA}),
    ("a stored member with a data descriptor", stored_with_descriptor(b"plain notes\n"), None),
    ("a member behind a stored member's descriptor", stored_with_descriptor(behind_a_descriptor()), STRUCTURE),
    ("version 6.4 needed", lambda data, pki: raw_rebuilt(data, DATA, version=64), STRUCTURE),
    ("flag bit 5", lambda data, pki: raw_rebuilt(data, DATA, flags=0x20), STRUCTURE),
    ("a character device", lambda data, pki: raw_rebuilt(data, DATA, attributes=0o020644 << 16), STRUCTURE),
    ("a folder by its mode", lambda data, pki: raw_rebuilt(data, DATA, attributes=0o040755 << 16), STRUCTURE),
    ("a FIFO", lambda data, pki: raw_rebuilt(data, DATA, attributes=0o010644 << 16), STRUCTURE),
    ("setuid", lambda data, pki: raw_rebuilt(data, DATA, attributes=0o104755 << 16), STRUCTURE),
    ("the MS-DOS folder bit", lambda data, pki: raw_rebuilt(data, DATA, attributes=0o100644 << 16 | 0x10), STRUCTURE),
    ("a link by bsdtar's field", lambda data, pki: raw_rebuilt(data, DATA, local_extra=bsdtar_field(0o120777)),
     STRUCTURE),
    ("owners", lambda data, pki: raw_rebuilt(data, DATA, local_extra=struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, 0, 4, 0)),
     STRUCTURE),
]


@pytest.mark.parametrize("row, make, refusal", READ_ALIKE_ROWS, ids=[r[0] for r in READ_ALIKE_ROWS])
def test_names_streams_and_headers_every_reader_reads_alike(installed, nginx, pki, genuine, tmp_path, row, make,
                                                           refusal):
    every_word_reads(installed, nginx, pki, genuine, tmp_path, make(genuine.path.read_bytes(), pki), refusal)


def every_word_reads(installed, nginx, pki, genuine, tmp_path, data, refusal):
    """Every word accepts `data` (refusal None) as the package foo 2.0-1
    that its index record names, or refuses it saying `refusal`."""
    package = tmp_path / FILE_NAME
    package.write_bytes(data)
    machine = Machine(installed, nginx, pki)
    sources_root = tmp_path / "sources"
    sources_root.mkdir()
    with open(installed.base_dir / "kavo-get.ini", "a") as ini:
        ini.write(f"default_sources_root={sources_root}\n")
    record = genuine.record(FILE_NAME).replace(genuine.md5, hashlib.md5(data).hexdigest())
    record = record.replace("size: %d" % genuine.path.stat().st_size, "size: %d" % len(data))
    machine.publish_files([record], {FILE_NAME: data}, [pki.signer_cert])

    said = {}
    r = installed.run("download-package", "foo")
    said["download"] = (r.returncode, r.stdout.decode())
    r = installed.run("check-package", package)
    said["check"] = (r.returncode, r.stdout.decode())
    r = installed.run("edit-package", package, "--not-interactive")
    said["edit"] = (r.returncode, r.stdout.decode())
    readers = installed.run_checks(READERS, package, tmp_path / "unzipped")
    unzipped = readers["unzip"]
    said["python unzip"] = (0, json.dumps(unzipped)) if isinstance(unzipped, dict) else (1, unzipped)

    if refusal is None:
        assert {word: code for word, (code, _) in said.items()} == dict.fromkeys(said, 0), said
        files = signed_files(data)
        # Every reader sees the older format's members; nothing unpacks them.
        seen = [name for name in readers["cpython"] if not name.endswith("/")]
        assert [name for name in seen if name not in LEGACY] == files
        assert sorted(readers["unzip"]) == files
        assert machine.cached_packages() == [FILE_NAME]
        edited = sorted(str(p.relative_to(sources_root)) for p in sources_root.rglob("*") if p.is_file())
        assert any(name.endswith("/data.txt") for name in edited), edited
        assert not any(name.endswith(tuple(LEGACY)) for name in edited), edited
        # No file of the package is executable after any unpacking.
        assert not any(executable(mode) for mode in readers["unzip"].values()), readers["unzip"]
        assert not any(executable(p.stat().st_mode) for p in sources_root.rglob("*") if p.is_file()), edited
    else:
        expected = {"download": STATUS_UNEXPECTED_ERROR, "check": STATUS_ERROR_CHECKING_PACKAGE,
                    "edit": STATUS_ERROR_CHECKING_PACKAGE, "python unzip": 1}
        assert {word: code for word, (code, _) in said.items()} == expected, said
        for word, (_, text) in said.items():
            said_here = refusal if isinstance(refusal, str) else refusal.get(word, refusal["others"])
            assert said_here in text, (word, text)
        assert machine.cached_packages() == []
        assert not (tmp_path / "unzipped").exists() or not any((tmp_path / "unzipped").rglob("*"))
        assert not any(sources_root.iterdir())
