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
import sys
import unicodedata
import zipfile
import zlib
from pathlib import Path

import pytest

from pki_fixtures import pki  # noqa: F401 (fixture)
from python_fixtures import installed  # noqa: F401 (fixture)
from repo_fixtures import STATUS_ERROR_CHECKING_PACKAGE, Machine, PackageBuilder

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from raw_zip import FOLDER_ATTRIBUTES, deflated, extra_field, raw_zip  # noqa: E402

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


def members_of(data):
    """The members of `data`, each deflated as it was."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return [{"name": info.filename.encode(), "data": z.read(info), "compressed": deflated(z.read(info))}
                for info in z.infolist()]


def raw_rebuilt(data, name, **changes):
    """The package written again byte by byte, its member `name` with the
    header fields or stream given: the signed bytes of every member stay."""
    members = members_of(data)
    for m in members:
        if m["name"] == name:
            m.update(changes)
    return raw_zip(members)


def signed_with(data, key, added, fields=None, members=None):
    """The package with the members `added` (stored name -> (the name its
    manifest lists, bytes)), its manifest listing them signed again with
    `key`: what a signer ships. `fields` gives an added member the header
    fields or stream of raw_zip (stored name -> dict); `members`, the
    package's members otherwise than members_of(data)."""
    members = members or members_of(data)
    manifest_member = next(m for m in members if m["name"] == b"KAVO/manifest.sha256")
    manifest = json.loads(manifest_member["data"])
    for stored, (listed, content) in added.items():
        members.insert(-2, {"name": stored, "data": content, "compressed": deflated(content),
                            **(fields or {}).get(stored, {})})
        manifest.append([listed, hashlib.sha256(content).hexdigest()])
    manifest_member["data"] = json.dumps(sorted(manifest), separators=(",", ":")).encode()
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key), "-passin", "pass:dev-pw"],
                               input=manifest_member["data"], capture_output=True, check=True).stdout
    signature_member = next(m for m in members if m["name"] == b"KAVO/signature.sha256")
    signature_member["data"] = base64.b64encode(signature)
    for m in (manifest_member, signature_member):
        if "compressed" in m:
            m["compressed"] = deflated(m["data"])
    return raw_zip(members)


def stored(name, data, **fields):
    return {"name": name, "data": data, **fields}


def hidden_script():
    """The local header and body of an unsigned setup.py."""
    archive = raw_zip([stored(b"setup.py", EVIL)])
    return archive[:archive.index(b"PK\x01\x02")]


def bsdtar_field(mode):
    """bsdtar's own extra field (0x6c78) giving the member external
    attributes, `mode` among them."""
    return struct.pack("<HHBI", 0x6C78, 5, 0x04, mode << 16)


DATA = b"data.txt"
READ_ALIKE_ROWS = [
    ("written byte by byte", lambda data, pki: raw_rebuilt(data, DATA), None),
    ("a signed .\\setup.py", lambda data, pki: signed_with(data, pki.signer_key, {b".\\setup.py": (".\\setup.py", EVIL)}),
     ".\\setup.py"),
    ("a signed a\\b.txt", lambda data, pki: signed_with(data, pki.signer_key, {b"a\\b.txt": ("a\\b.txt", b"b")}),
     "a\\b.txt"),
    ("a signed name in code page 437",
     lambda data, pki: signed_with(data, pki.signer_key, {b"d\x80ta.txt": ("d\u00c7ta.txt", b"d")}), STRUCTURE),
    ("a member after the deflate stream",
     lambda data, pki: raw_rebuilt(data, DATA, compressed=deflated(b"payload of foo 2.0-1\n") + hidden_script()),
     "member \"data.txt\": bytes follow the end of its deflate stream"),
    ("a deflate stream without its end",
     lambda data, pki: raw_rebuilt(data, DATA, compressed=deflated(b"payload of foo 2.0-1\n", zlib.Z_SYNC_FLUSH)),
     "member \"data.txt\": its deflate stream has no end marker"),
    ("a stored member with a data descriptor",
     lambda data, pki: raw_rebuilt(data, DATA, compressed=None, descriptor=True), STRUCTURE),
    ("a deflated member with a data descriptor", lambda data, pki: raw_rebuilt(data, DATA, descriptor=True), None),
    ("version 6.3 needed", lambda data, pki: raw_rebuilt(data, DATA, version_needed=63), STRUCTURE),
    ("flag bit 5", lambda data, pki: raw_rebuilt(data, DATA, flags=0x20), STRUCTURE),
    ("a character device", lambda data, pki: raw_rebuilt(data, DATA, external_attributes=0o020644 << 16), STRUCTURE),
    ("a folder by its mode", lambda data, pki: raw_rebuilt(data, DATA, external_attributes=0o040755 << 16), STRUCTURE),
    ("a FIFO", lambda data, pki: raw_rebuilt(data, DATA, external_attributes=0o010644 << 16), STRUCTURE),
    ("setuid", lambda data, pki: raw_rebuilt(data, DATA, external_attributes=0o104755 << 16), STRUCTURE),
    ("the MS-DOS folder bit", lambda data, pki: raw_rebuilt(data, DATA, external_attributes=0o100644 << 16 | 0x10),
     STRUCTURE),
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
            assert refusal in text, (word, text)
        assert machine.cached_packages() == []
        assert not (tmp_path / "unzipped").exists() or not any((tmp_path / "unzipped").rglob("*"))
        assert not any(sources_root.iterdir())


# ---- hostile archives a reader of its own reads otherwise ----------------------------
# Each was accepted once. Every row is refused by check-package and
# download-package, nothing of it left in the cache; and each row's
# disagreement is shown real by the reader it fools: a streaming reader
# (the walker below, and bsdtar reading a pipe) finding a member nobody
# signed or losing one, CPython's zipfile or Info-ZIP's unzip failing the
# file or naming a member otherwise, two names one on a case-blind file
# system.


def local_extra_fields(extra):
    fields, at = {}, 0
    while at + 4 <= len(extra):
        kind, length = struct.unpack("<HH", extra[at:at + 4])
        fields[kind] = extra[at + 4:at + 4 + length]
        at += 4 + length
    return fields


def streamed_members(data):
    """[(name, content)] as a streaming reader finds them, front to back: a
    local header, its name and extra fields, the data -- a deflated member
    to the end of its stream, a stored one with a data descriptor to the
    first signed descriptor that repeats the CRC and size of what came
    before it, any other to the size its local header gives -- then a
    descriptor (its signature optional, 64-bit sizes with a local zip64
    field), until something else than a local header."""
    found, at, view = [], 0, memoryview(data)
    while data[at:at + 4] == b"PK\x03\x04":
        flags, method = struct.unpack("<HH", data[at + 6:at + 10])
        size, name_length, extra_length = struct.unpack("<IHH", data[at + 18:at + 22] + data[at + 26:at + 30])
        name = data[at + 30:at + 30 + name_length]
        wide = 0x0001 in local_extra_fields(data[at + 30 + name_length:at + 30 + name_length + extra_length])
        at += 30 + name_length + extra_length
        if method == 8:
            inflater = zlib.decompressobj(-15)
            content = inflater.decompress(view[at:])
            at = len(data) - len(inflater.unused_data)
        elif flags & 8:
            end = data.index(b"PK\x07\x08", at)
            while struct.unpack("<II", data[end + 4:end + 12]) != (zlib.crc32(data[at:end]), end - at):
                end = data.index(b"PK\x07\x08", end + 1)
            content, at = data[at:end], end
        else:
            content, at = data[at:at + size], at + size
        if flags & 8:
            at += (4 if data[at:at + 4] == b"PK\x07\x08" else 0) + (20 if wide else 12)
        found.append((name.decode("utf-8", "replace"), bytes(content)))
    return found


def central_members(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return [info.filename for info in z.infolist()]


def bsdtar_from_a_pipe(data, folder):
    """What `bsdtar -xf -` writes reading `data` from a pipe: its status and
    the files it wrote (path -> bytes)."""
    folder.mkdir()
    r = subprocess.run(["bsdtar", "-xf", "-", "-C", str(folder)], input=data, capture_output=True)
    return r.returncode, {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


def unzip(data, folder, *options):
    """Info-ZIP's unzip of `data`: its status and the files it wrote."""
    package = folder.with_suffix(".zip")
    package.write_bytes(data)
    folder.mkdir()
    r = subprocess.run(["unzip", *options, str(package), "-d", str(folder)], stdin=subprocess.DEVNULL,
                       capture_output=True)
    return r.returncode, sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def crc_forced(data, crc):
    """`data` and four bytes more, whose CRC-32 is `crc`."""
    table = [0] * 256
    for i in range(256):
        value = i
        for _ in range(8):
            value = (value >> 1) ^ (0xEDB88320 if value & 1 else 0)
        table[i] = value
    top = {table[i] >> 24: i for i in range(256)}
    state, indexes = crc ^ 0xFFFFFFFF, []
    for _ in range(4):
        index = top[state >> 24]
        indexes.append(index)
        state = ((state ^ table[index]) << 8) & 0xFFFFFFFF
    state, tail = zlib.crc32(data) ^ 0xFFFFFFFF, b""
    for index in reversed(indexes):
        byte = (state ^ index) & 0xFF
        tail += bytes([byte])
        state = (state >> 8) ^ table[(state ^ byte) & 0xFF]
    assert zlib.crc32(data + tail) == crc
    return data + tail


def behind_an_unsigned_descriptor(carrier, carrier_data):
    """A stored member `carrier` with a data descriptor that has no signature,
    before the package's first KAVO/ member, whose local Unix-times field
    holds a signed descriptor repeating everything from the carrier's data
    to it, the local header and body of an unsigned setup.py, and a local
    header of that member's own, which takes its data: a streaming reader
    ends the carrier there and writes the setup.py."""
    def make(data, pki):
        members = members_of(data)
        first = next(i for i, m in enumerate(members) if m["name"].startswith(b"KAVO/"))
        follower = members[first]
        own = raw_zip([{k: follower[k] for k in ("name", "data", "compressed")}])
        own_header = own[:30 + len(follower["name"])]
        follower["local_extra"] = extra_field(0x5455, b"PK\x07\x08" + bytes(12) + hidden_script() + own_header)
        size = len(carrier_data)
        members.insert(first, stored(carrier, carrier_data, descriptor=True,
                                     descriptor_bytes=struct.pack("<III", zlib.crc32(carrier_data), size, size),
                                     **({"external_attributes": FOLDER_ATTRIBUTES} if carrier.endswith(b"/") else {})))
        archive = raw_zip(members)
        # The carrier's data (its local header has no extra field), then
        # its descriptor, then the follower's header up to the signature.
        start = archive.index(carrier) + len(carrier)
        assert archive[start - len(carrier) - 30:start - len(carrier) - 26] == b"PK\x03\x04"
        marker = archive.index(b"PK\x07\x08", start + size + 12)
        seen = archive[start:marker]
        return (archive[:marker + 4] + struct.pack("<III", zlib.crc32(seen), len(seen), len(seen))
                + archive[marker + 16:])
    return make


def hides_a_setup_py(data, tmp_path):
    assert "setup.py" not in central_members(data)
    assert ("setup.py", EVIL) in streamed_members(data)
    _, written = bsdtar_from_a_pipe(data, tmp_path / "bsdtar")
    assert written.get("setup.py") == EVIL, sorted(written)


def loses_a_member(data, tmp_path):
    """A streaming reader finds fewer members than the central directory
    lists; bsdtar fails or writes fewer files."""
    names = central_members(data)
    assert len(streamed_members(data)) < len(names)
    status, written = bsdtar_from_a_pipe(data, tmp_path / "bsdtar")
    assert status != 0 or len(written) < len([n for n in names if not n.endswith("/")]), (status, sorted(written))


def cpython_and_unzip_fail(data, tmp_path):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert z.testzip() is not None
    assert unzip(data, tmp_path / "unzip", "-tqq")[0] != 0


def one_name_where_case_does_not_count(*names):
    def proof(data, tmp_path):
        assert set(names) <= set(central_members(data))
        assert len({unicodedata.normalize("NFD", name).casefold() for name in names}) == 1
    return proof


def unzip_status(status):
    def proof(data, tmp_path):
        assert unzip(data, tmp_path / "unzip", "-tqq")[0] == status
    return proof


def unzip_writes_otherwise(name, instead=None):
    """unzip writes the member `name` under another name (`instead`)."""
    def proof(data, tmp_path):
        assert name in central_members(data)
        _, written = unzip(data, tmp_path / "unzip")
        assert name not in written and (instead is None or instead in written), written
        assert len(written) == len([n for n in central_members(data) if not n.endswith("/")]), written
    return proof


def descriptor(content, local_zip64=False, wide=False, signed=True):
    """The header fields of a deflated member with a data descriptor of the
    width and form given."""
    compressed = deflated(content)
    sizes = struct.pack("<QQ" if wide else "<II", len(compressed), len(content))
    fields = {"descriptor": True,
              "descriptor_bytes": (b"PK\x07\x08" if signed else b"") + struct.pack("<I", zlib.crc32(content)) + sizes}
    if local_zip64:
        fields["local_extra"] = extra_field(0x0001, bytes(16))
    return fields


NOTES = b"release notes\n"
FORCED = crc_forced(b"notes ", 0x08074B50)


def unicode_path_beside_descriptors(data, pki):
    members = members_of(data)
    for m in members:
        m.update(descriptor(m["data"]))
        m["compressed"] = deflated(m["data"])
    name = members[0]["name"]
    members[0]["central_extra"] = struct.pack("<HHBI", 0x7075, 5 + len(name), 1, zlib.crc32(name)) + name
    return raw_zip(members)


def every_member(**fields):
    def make(data, pki):
        members = members_of(data)
        for m in members:
            m.update(fields)
        return raw_zip(members)
    return make


HOSTILE_ROWS = [
    # 1: a member nobody signed, behind a stored member's descriptor.
    ("an empty KAVO/ folder entry with an unsigned descriptor", behind_an_unsigned_descriptor(b"KAVO/", b""),
     "member \"KAVO/\": it is stored with a data descriptor, whose end a streaming reader cannot find",
     hides_a_setup_py),
    ("an unlisted KAVO/signature with an unsigned descriptor",
     behind_an_unsigned_descriptor(b"KAVO/signature", b"an older signature\n"),
     "member \"KAVO/signature\": it is stored with a data descriptor", hides_a_setup_py),
    # 2: descriptors of the other width, or without their signature.
    ("a 64-bit descriptor without a local zip64 field",
     lambda data, pki: raw_rebuilt(data, DATA, **descriptor(b"payload of foo 2.0-1\n", wide=True)),
     "member \"data.txt\": its 32-bit data descriptor, as its local zip64 field makes it, does not repeat",
     loses_a_member),
    ("a 32-bit descriptor with a local zip64 field",
     lambda data, pki: raw_rebuilt(data, DATA, **descriptor(b"payload of foo 2.0-1\n", local_zip64=True)),
     "member \"data.txt\": its 64-bit data descriptor", loses_a_member),
    ("an unsigned descriptor whose CRC reads as a signature",
     lambda data, pki: signed_with(data, pki.signer_key, {b"notes.txt": ("notes.txt", FORCED)},
                                   {b"notes.txt": descriptor(FORCED, signed=False)}),
     "member \"notes.txt\": its 32-bit data descriptor", loses_a_member),
    # 3: an empty member's CRC.
    ("an empty member whose CRC is not 0",
     lambda data, pki: signed_with(data, pki.signer_key, {b"empty.txt": ("empty.txt", b"")},
                                   {b"empty.txt": {"compressed": None, "declared_crc": 0x12345678}}),
     "member \"empty.txt\": it is empty, yet its CRC-32 is 0x12345678, not 0", cpython_and_unzip_fail),
    # 4: a folder entry that carries bytes.
    ("a folder entry holding a setup.py",
     lambda data, pki: raw_zip([stored(b"KAVO/", hidden_script(), declared_crc=0,
                                       external_attributes=FOLDER_ATTRIBUTES)] + members_of(data)),
     "member \"KAVO/\": it is a folder, yet it is not empty with CRC 0", cpython_and_unzip_fail),
    # 5: names a case-blind file system writes as one.
    ("signed case twins",
     lambda data, pki: signed_with(data, pki.signer_key, {b"a.txt": ("a.txt", b"lower"), b"A.txt": ("A.txt", b"upper")}),
     "its path \"A.txt\" and \"a.txt\" are one name", one_name_where_case_does_not_count("a.txt", "A.txt")),
    ("signed twins in two normal forms",
     lambda data, pki: signed_with(
         data, pki.signer_key,
         {"d\u00e9.txt".encode(): ("d\u00e9.txt", b"composed"), "de\u0301.txt".encode(): ("de\u0301.txt", b"decomposed")},
         {"d\u00e9.txt".encode(): {"flags": 0x800}, "de\u0301.txt".encode(): {"flags": 0x800}}),
     "are one name where case, Unicode normalisation",
     one_name_where_case_does_not_count("d\u00e9.txt", "de\u0301.txt")),
    # 6: what Info-ZIP's unzip reads otherwise.
    ("version 5.0 needed by every member", every_member(version_needed=50),
     "the version needed to extract it, 5.0, is more than", unzip_status(81)),
    ("a UTF-8 name made on MS-DOS",
     lambda data, pki: signed_with(data, pki.signer_key, {"data/\u00e9t\u00e9.txt".encode(): ("data/\u00e9t\u00e9.txt", b"e")},
                                   {"data/\u00e9t\u00e9.txt".encode(): {"flags": 0x800, "made_by_system": 0}}),
     "it was made on system 0, not Unix", unzip_writes_otherwise("data/\u00e9t\u00e9.txt")),
    ("descriptors and a Unicode-path field that repeats a name", unicode_path_beside_descriptors,
     "its central entry's extra fields hold a Unicode path (0x7075)", unzip_status(12)),
    ("a VMS version number",
     lambda data, pki: signed_with(data, pki.signer_key, {b"setup.py;1": ("setup.py;1", EVIL)}),
     "member \"setup.py;1\": its name ends with \";\" and digits", unzip_writes_otherwise("setup.py;1", "setup.py")),
]


def refused_by_check_and_download(installed, nginx, pki, genuine, tmp_path, data):
    """What check-package and download-package say of `data` served as the
    package foo 2.0-1 its index record names; nothing may be cached."""
    package = tmp_path / FILE_NAME
    package.write_bytes(data)
    machine = Machine(installed, nginx, pki)
    record = genuine.record(FILE_NAME).replace(genuine.md5, hashlib.md5(data).hexdigest())
    record = record.replace("size: %d" % genuine.path.stat().st_size, "size: %d" % len(data))
    machine.publish_files([record], {FILE_NAME: data}, [pki.signer_cert])
    said = {"check": installed.run("check-package", package), "download": installed.run("download-package", "foo")}
    return {word: (r.returncode, r.stdout.decode()) for word, r in said.items()}, machine


@pytest.mark.parametrize("row, make, refusal, proof", HOSTILE_ROWS, ids=[r[0] for r in HOSTILE_ROWS])
def test_what_a_reader_reads_otherwise_is_refused(installed, nginx, pki, genuine, tmp_path, row, make, refusal, proof):
    data = make(genuine.path.read_bytes(), pki)
    proof(data, tmp_path)
    said, machine = refused_by_check_and_download(installed, nginx, pki, genuine, tmp_path, data)
    assert {word: code for word, (code, _) in said.items()} == {
        "check": STATUS_ERROR_CHECKING_PACKAGE, "download": STATUS_UNEXPECTED_ERROR}, said
    for word, (_, text) in said.items():
        assert refusal in text, (word, text)
        assert "build it again from its files with build-package" in text, (word, text)
    assert machine.cached_packages() == []


# ---- what writers write is read alike, and accepted -------------------------------


class Unseekable:
    """A stream zipfile cannot seek: it writes data descriptors."""

    def __init__(self):
        self.data = bytearray()

    def write(self, data):
        self.data += data
        return len(data)

    def flush(self):
        pass


def written_to_a_pipe(data, tmp_path):
    out = Unseekable()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            copy = zipfile.ZipInfo(info.filename, info.date_time)
            copy.compress_type = zipfile.ZIP_DEFLATED
            target.writestr(copy, source.read(info))
    return bytes(out.data)


def zipped_with_zip_x(data, tmp_path):
    tree = tmp_path / "tree"
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        z.extractall(tree)
    subprocess.run(["zip", "-qrX", str(tmp_path / "x.zip"), "."], cwd=tree, check=True)
    return (tmp_path / "x.zip").read_bytes()


WRITER_ROWS = [
    ("CPython's zipfile writing to a stream it cannot seek", written_to_a_pipe),
    ("zip -X", zipped_with_zip_x),
    ("version needed 0x0314", lambda data, tmp_path: every_member(version_needed=0x0314)(data, None)),
]


@pytest.mark.parametrize("row, make", WRITER_ROWS, ids=[r[0] for r in WRITER_ROWS])
def test_what_writers_write_is_read_alike_and_accepted(installed, nginx, pki, genuine, tmp_path, row, make):
    data = make(genuine.path.read_bytes(), tmp_path)
    names = central_members(data)
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        contents = [(info.filename, z.read(info)) for info in z.infolist()]
    assert streamed_members(data) == contents
    assert unzip(data, tmp_path / "unzip", "-tqq")[0] == 0
    status, written = bsdtar_from_a_pipe(data, tmp_path / "bsdtar")
    assert status == 0 and sorted(written) == sorted(n for n in names if not n.endswith("/")), (status, written)
    said, machine = refused_by_check_and_download(installed, nginx, pki, genuine, tmp_path, data)
    assert {word: code for word, (code, _) in said.items()} == {"check": 0, "download": 0}, said
    assert machine.cached_packages() == [FILE_NAME]
