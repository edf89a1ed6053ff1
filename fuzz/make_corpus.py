#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into OUT/<target>/.

Seeds come from the project's own test inputs (the string literals of the
unit tests beside the code under test), from archives, certificates, keys
and signed documents made here with Python's zipfile and the openssl
command, and from the SMBIOS test fixture (through the small generator
the fuzz build compiles, when its path is given). Nothing binary is
committed: the corpus is made afresh for each run.

    fuzz/make_corpus.py OUT [--smbios-seeder PATH]
"""

import argparse
import base64
import hashlib
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import warnings
import zipfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD = "fuzz"  # the password the x509 target tries


# ---------------------------------------------------------------------------
# String literals of the unit tests

_LITERAL = re.compile(r'R"([^(\s]{0,16})\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)


def _unescape(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\" or i + 1 == len(body):
            out += c.encode()
            i += 1
            continue
        n = body[i + 1]
        simple = {"n": b"\n", "r": b"\r", "t": b"\t", "\\": b"\\", '"': b'"', "'": b"'",
                  "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v", "?": b"?"}
        if n in simple:
            out += simple[n]
            i += 2
        elif n == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", body[i + 2:])
            out.append(int(m.group(0), 16) if m else 0)
            i += 2 + (len(m.group(0)) if m else 0)
        elif n in "uU":
            width = 4 if n == "u" else 8
            out += chr(int(body[i + 2:i + 2 + width], 16)).encode("utf-8", "surrogatepass")
            i += 2 + width
        elif n in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        else:
            out += n.encode()
            i += 2
    return bytes(out)


def literals_by_line(relative_path):
    """The string literals of a source file, grouped by the line they start on."""
    path = os.path.join(ROOT, relative_path)
    if not os.path.exists(path):
        return []
    text = open(path, encoding="utf-8").read()
    # Adjacent literals ("a" "b") are one literal in C++.
    groups = {}
    for m in _LITERAL.finditer(text):
        line = text.count("\n", 0, m.start())
        value = m.group(2).encode() if m.group(2) is not None else _unescape(m.group(3))
        groups.setdefault(line, []).append(value)
    return [groups[k] for k in sorted(groups)]


def literals(*relative_paths):
    seen = []
    for p in relative_paths:
        for group in literals_by_line(p):
            for value in group:
                if value not in seen:
                    seen.append(value)
    return seen


# ---------------------------------------------------------------------------
# Writing seeds


class Corpus:
    def __init__(self, out):
        self.out = out

    def add(self, target, data):
        if isinstance(data, str):
            data = data.encode()
        folder = os.path.join(self.out, target)
        os.makedirs(folder, exist_ok=True)
        name = hashlib.sha1(data).hexdigest()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    def count(self, target):
        folder = os.path.join(self.out, target)
        return len(os.listdir(folder)) if os.path.isdir(folder) else 0


# ---------------------------------------------------------------------------
# Per target


def zip_names(corpus):
    for value in literals("src/platform/zip_test.cpp", "src/platform/zip_writer_test.cpp",
                          "src/packaging/package_unzip_test.cpp", "src/packaging/manifest_test.cpp"):
        if 0 < len(value) < 200:
            corpus.add("zip_member_name", value)
    for name in ["a/b/c.txt", "./x", "a/./b", "a\\b", "C:x", "c:/x", "\\\\server\\share", "x/..", "...", "a//b"]:
        corpus.add("zip_member_name", name)


def _zip(entries, compression=zipfile.ZIP_DEFLATED, force_zip64=False):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as z:
        for entry in entries:
            name, content = entry[0], entry[1]
            info = zipfile.ZipInfo(name, date_time=(2024, 3, 1, 10, 20, 30))
            info.compress_type = compression
            mode = entry[2] if len(entry) > 2 else (0o40755 if name.endswith("/") else 0o100644)
            info.external_attr = mode << 16
            info.create_system = 3
            with z.open(info, "w", force_zip64=force_zip64) as f:
                f.write(content)
    return buffer.getvalue()


def _raw_zip(members):
    """An archive written byte by byte, for header fields and streams no
    writer makes: each member (name, data) and optionally a dict of
    "stream" (its deflated bytes), "version", "flags", "attributes",
    "local_extra", "central_extra"."""
    body, directory = b"", b""
    for name, data, *rest in members:
        m = rest[0] if rest else {}
        deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
        stream = m.get("stream", deflater.compress(data) + deflater.flush())
        local_extra, central_extra = m.get("local_extra", b""), m.get("central_extra", b"")
        fields = struct.pack("<HHHHHIII", m.get("version", 20), m.get("flags", 0), 8, 0, 0x21, zlib.crc32(data),
                             len(stream), len(data))
        directory += (b"PK\x01\x02" + struct.pack("<H", 0x0314) + fields
                      + struct.pack("<HHHHHII", len(name), len(central_extra), 0, 0, 0,
                                    m.get("attributes", 0o100644 << 16), len(body))
                      + name + central_extra)
        body += b"PK\x03\x04" + fields + struct.pack("<HH", len(name), len(local_extra)) + name + local_extra + stream
    return (body + directory + b"PK\x05\x06" + bytes(4)
            + struct.pack("<HHIIH", len(members), len(members), len(directory), len(body), 0))


def read_alike_archives():
    """Archives whose header fields or streams readers read differently,
    and the forms of them that every reader reads alike."""
    data = b"payload " * 40
    deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
    stream = deflater.compress(data) + deflater.flush()
    hidden = _raw_zip([(b"setup.py", b"evil")])
    flushed = zlib.compressobj(6, zlib.DEFLATED, -15)
    variants = [{}, {"stream": stream + hidden[:hidden.index(b"PK\x01\x02")]},
                {"stream": flushed.compress(data) + flushed.flush(zlib.Z_SYNC_FLUSH)},
                {"version": 63}, {"version": 64}, {"flags": 0x0002}, {"flags": 0x0020},
                {"attributes": 0o600 << 16}, {"attributes": 0o020644 << 16}, {"attributes": 0o104755 << 16},
                {"attributes": 0o100644 << 16 | 0x10},
                {"local_extra": struct.pack("<HHBI", 0x5455, 5, 1, 1700000000)},
                {"local_extra": struct.pack("<HHBI", 0x6C78, 5, 4, 0o120777 << 16)},
                {"central_extra": struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, 0, 4, 0)}]
    return [_raw_zip([(b"KAVO/control", CONTROL), (b"data.txt", data, v)]) for v in variants]


def zip_archives(corpus):
    corpus.add("zip_extract", _zip([("a.txt", b"hello\n"), ("dir/", b""), ("dir/sub/b.txt", b"x" * 300)]))
    corpus.add("zip_extract", _zip([("KAVO/control", CONTROL), ("setup.py", b"def install():\n    pass\n")],
                                   zipfile.ZIP_STORED))
    corpus.add("zip_extract", _zip([("a.txt", b"1"), ("A.TXT", b"2"), ("a.txt", b"3")]))
    corpus.add("zip_extract", _zip([("big.bin", b"\0" * 20000)]))
    corpus.add("zip_extract", _zip([("z64.txt", b"zip64")], force_zip64=True))
    corpus.add("zip_extract", _zip([("link", b"/etc/passwd", 0o120777), ("after.txt", b"x")]))
    corpus.add("zip_extract", _zip([("x", b"file"), ("x/y", b"below a file")]))
    corpus.add("zip_extract", _zip([("run.sh", b"#!/bin/sh\n", 0o100755), ("ro.txt", b"r", 0o100400)]))
    # The hostile names of the zip tests, one archive each.
    for value in literals("src/platform/zip_test.cpp"):
        if 0 < len(value) < 100 and (b".." in value or value[:1] in (b"/", b"\\") or b":" in value):
            try:
                name = value.decode()
            except UnicodeDecodeError:
                continue
            if "\0" in name:
                continue
            corpus.add("zip_extract", _zip([("ok.txt", b"ok"), (name, b"evil")], zipfile.ZIP_STORED))
    # A NUL inside a stored name (zipfile will not write one).
    data = _zip([("aXb", b"nul")], zipfile.ZIP_STORED)
    corpus.add("zip_extract", data.replace(b"aXb", b"a\0b"))
    corpus.add("zip_extract", b"PK\x05\x06" + b"\0" * 18)
    # A member named like the extractor's temporary files, a line feed in a
    # name, and folders nested past PATH_MAX (long names keep the depth, and
    # the time of each run, low).
    corpus.add("zip_extract", _zip([(".kavo-extract-", b"a member"), ("d/.kavo-extract-1-2.tmp", b"another")]))
    corpus.add("zip_extract", _zip([("ok.txt", b"ok"), ("line\nfeed.txt", b"evil")], zipfile.ZIP_STORED))
    corpus.add("zip_extract", _zip([(("d" * 30 + "/") * 150 + "bottom.txt", b"deep")], zipfile.ZIP_STORED))
    # Archives that readers read in more than one way: a second zip after
    # the first or in its comment, bytes before it, two central entries for
    # one member, a Unicode-path field naming another name, and a member
    # with a data descriptor (written to a stream that cannot seek).
    first = _zip([("data.txt", b"data"), ("KAVO/control", CONTROL)])
    second = _zip([("data.txt", b"data"), ("setup.py", b"evil")])
    corpus.add("zip_extract", first + second)
    corpus.add("zip_extract", first[:-2] + struct.pack("<H", len(second)) + second)
    corpus.add("zip_extract", b"MZ" + first)
    end = first.rindex(b"PK\x05\x06")
    count, cd_size, cd_offset = struct.unpack("<HII", first[end + 10:end + 20])
    record = first[cd_offset:cd_offset + 46 + struct.unpack("<H", first[cd_offset + 28:cd_offset + 30])[0]]
    renamed = record[:28] + struct.pack("<H", 8) + record[30:46] + b"setup.py"
    directory = first[cd_offset:end] + renamed
    corpus.add("zip_extract", first[:cd_offset] + directory + b"PK\x05\x06" + bytes(4)
               + struct.pack("<HHIIH", count + 1, count + 1, len(directory), cd_offset, 0))
    info = zipfile.ZipInfo("setup.py", date_time=(2024, 3, 1, 10, 20, 30))
    info.extra = struct.pack("<HHBI", 0x7075, 13, 1, zlib.crc32(b"setup.py")) + b"data.txt"
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr(info, b"evil")
    corpus.add("zip_extract", buffer.getvalue())

    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data += b
            return len(b)

    stream = Unseekable()
    with zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("streamed.txt", b"streamed " * 50)
    corpus.add("zip_extract", bytes(stream.data))
    # Stored members streamed with data descriptors, one holding a
    # descriptor's signature and a member after it.
    for content in (b"stored " * 50, b"text\n" + b"PK\x07\x08" + struct.pack("<III", zlib.crc32(b"text\n"), 5, 5)
                    + _raw_zip([(b"setup.py", b"evil")])):
        stream = Unseekable()
        with zipfile.ZipFile(stream, "w", zipfile.ZIP_STORED) as z:
            z.writestr("stored.txt", content)
        corpus.add("zip_extract", bytes(stream.data))
    for archive in read_alike_archives():
        corpus.add("zip_extract", archive)


CONTROL = (b"package           : fuzz\nversion           : 1.0-1\narchitecture      : all\n"
           b"section           : base\npriority          : optional\nname              : Fuzz\n"
           b"description       : first line\n second line\ndescription_fr    : fr\n"
           b"installed_size    : 1024\nsigner            : Fuzz Signer\n")


def _run(args, cwd, stdin=None):
    subprocess.run(args, cwd=cwd, check=True, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def make_certificates(work):
    """A CA, a code-signing leaf it signed and their keys, small RSA keys to
    keep the seeds short."""
    ca_ext = os.path.join(work, "ca.ext")
    with open(ca_ext, "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign,digitalSignature\n"
                "subjectKeyIdentifier=hash\n")
    leaf_ext = os.path.join(work, "leaf.ext")
    with open(leaf_ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,dataEncipherment\n"
                "extendedKeyUsage=codeSigning,clientAuth\nsubjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid\nsubjectAltName=DNS:fuzz.example,email:a@fuzz.example\n")
    _run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
          "-days", "36500", "-subj", "/CN=Fuzz CA/O=Kavo", "-extensions", "v3", "-config", "/dev/stdin"], work,
         stdin=b"[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" + open(ca_ext, "rb").read())
    _run(["openssl", "req", "-newkey", "rsa:1024", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
          "-subj", "/CN=Fuzz Signer/O=Kavo/C=FR"], work)
    _run(["openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "4660",
          "-days", "36500", "-extfile", "leaf.ext", "-out", "leaf.pem"], work)
    _run(["openssl", "x509", "-in", "leaf.pem", "-outform", "DER", "-out", "leaf.der"], work)
    _run(["openssl", "pkcs12", "-export", "-in", "leaf.pem", "-inkey", "leaf.key", "-certfile", "ca.pem",
          "-passout", "pass:" + PASSWORD, "-iter", "1", "-maciter", "-out", "leaf.p12"], work)
    _run(["openssl", "pkcs12", "-export", "-in", "leaf.pem", "-nokeys", "-passout", "pass:" + PASSWORD,
          "-iter", "1", "-nomaciter", "-out", "certonly.p12"], work)
    # A MAC with 2^23 iterations, the smallest count written on four bytes,
    # so that the fuzzer can make it ask for 2^31 (see x509_seeds).
    _run(["openssl", "pkcs12", "-export", "-in", "leaf.pem", "-inkey", "leaf.key", "-keypbe", "NONE", "-certpbe",
          "NONE", "-passout", "pass:" + PASSWORD, "-iter", "8388608", "-out", "slowmac.p12"], work)
    _run(["openssl", "pkcs8", "-topk8", "-in", "leaf.key", "-v2", "aes-128-cbc", "-iter", "1",
          "-passout", "pass:" + PASSWORD, "-out", "leaf.enc.key"], work)
    _run(["openssl", "rsa", "-in", "leaf.key", "-traditional", "-out", "leaf.rsa.key"], work)
    _run(["openssl", "rsa", "-in", "leaf.key", "-outform", "DER", "-out", "leaf.key.der"], work)
    read = lambda name: open(os.path.join(work, name), "rb").read()
    return {name: read(name) for name in ["ca.pem", "ca.key", "leaf.pem", "leaf.key", "leaf.der", "leaf.p12",
                                          "certonly.p12", "slowmac.p12", "leaf.enc.key", "leaf.rsa.key",
                                          "leaf.key.der"]}


def x509_seeds(corpus, certs):
    # The first byte picks the loader (see x509_fuzz.cpp).
    pem_chain = certs["leaf.pem"] + certs["ca.pem"]
    seeds = {
        0: [certs["leaf.pem"], certs["leaf.der"], certs["leaf.p12"]],
        1: [certs["leaf.pem"] + certs["leaf.rsa.key"], certs["leaf.p12"]],
        2: [pem_chain, certs["ca.pem"] + certs["ca.pem"]],
        3: [certs["leaf.p12"], certs["certonly.p12"]],
        4: [certs["leaf.key"], certs["leaf.enc.key"], certs["leaf.rsa.key"], certs["leaf.key.der"], certs["leaf.p12"]],
        5: [b"junk\n" + pem_chain + certs["leaf.rsa.key"] + b"-----BEGIN CERTIFICATE-----\nAAAA"],
        6: [pem_chain, certs["leaf.der"]],
    }
    # A file that asks for 2^31 - 1 MAC iterations: refused, not computed.
    endless = certs["slowmac.p12"].replace(b"\x02\x04\x00\x80\x00\x00", b"\x02\x04\x7f\xff\xff\xff")
    seeds[3].append(endless)
    seeds[4].append(endless)
    for mode, datas in seeds.items():
        for data in datas:
            corpus.add("x509", bytes([mode]) + data)


def _sign(work, data):
    with open(os.path.join(work, "tbs"), "wb") as f:
        f.write(data)
    out = subprocess.run(["openssl", "dgst", "-sha256", "-sign", "leaf.key", "tbs"], cwd=work, check=True,
                         stdout=subprocess.PIPE).stdout
    return base64.b64encode(out).decode()


def _fingerprint(der):
    return hashlib.sha256(der).hexdigest()


def signed_json_seeds(corpus, certs, work):
    trusted = certs["ca.pem"]
    leaf_pem = certs["leaf.pem"].decode()
    base = {"name": "fuzz", "version": "1.0-1", "depends": ["a", "b"], "size": 12, "nested": {"k": [1, None, True]}}
    for attributes_as_text, with_cert in [(False, True), (True, True), (False, False)]:
        doc = dict(base)
        attrs = list(base) + ["signer", "signature_date", "signed_attributes"]
        if with_cert:
            attrs.append("signer_certificate")
        doc["signer"] = "Fuzz Signer"
        doc["signature_date"] = "2024-05-01T10:20:30.000000"
        doc["signed_attributes"] = ",".join(attrs) if attributes_as_text else attrs
        doc["signer_fingerprint"] = _fingerprint(certs["leaf.der"])
        if with_cert:
            doc["signer_certificate"] = leaf_pem
        # The canonical text of ASCII documents without floats: sorted
        # members, no blanks, non-ASCII escaped.
        canonical = json.dumps({k: doc.get(k) for k in attrs}, sort_keys=True, separators=(",", ":"),
                               ensure_ascii=True).encode()
        doc["signature"] = _sign(work, canonical)
        text = json.dumps(doc).encode()
        # Without an embedded certificate the checker finds the signer
        # among the known certificates by its fingerprint.
        corpus.add("signed_json", (trusted if with_cert else trusted + certs["leaf.pem"]) + b"\0" + text)
        corpus.add("signed_json", text)
    for value in literals("src/packaging/signed_json_test.cpp", "src/packaging/signer_test.cpp",
                          "src/platform/json_test.cpp"):
        if value[:1] in (b"{", b"[", b'"') or value in (b"null", b"true", b"1.5e300"):
            corpus.add("signed_json", value)
            corpus.add("signed_json", trusted + b"\0" + value)


def ini_seeds(corpus):
    for value in literals("src/base/ini_file_test.cpp", "src/base/settings_test.cpp"):
        if b"=" in value or b"[" in value:
            corpus.add("ini_file", value)
    corpus.add("ini_file", "\ufeff[global]\r\nrepo_url = \"http://x/kavo\"\r\n; comment\r\nloglevel=2\r\n"
                           "[Global]\r\nverify=yes\r\n[empty]\r\n")


def mustache_seeds(corpus):
    for group in literals_by_line("src/platform/mustache_test.cpp") + literals_by_line(
            "src/base/kavo_mustache_test.cpp"):
        for i, value in enumerate(group):
            if b"{{" in value:
                following = group[i + 1] if i + 1 < len(group) else b""
                context = following if following[:1] in (b"{", b"[") else b""
                corpus.add("mustache", value + (b"\0" + context if context else b""))
                corpus.add("mustache", value)
    corpus.add("mustache", b"{{#items}}[{{.}}{{> item}}]{{/items}}\0\0{{name}}{{^nothing}}-{{/nothing}}")
    corpus.add("mustache", b"{{#nested.list}}{{id}}{{#If id,\">\",1}}big{{/If}}{{/nested.list}}")
    corpus.add("mustache", b"{{{text}}}|{{MarkdownToHtml text}}|{{WikiToHtml wiki}}|{{SimpleToHtml text}}")
    corpus.add("mustache", b"{{DateFmt date,\"yyyy-mm-dd hh:nn:ss.zzz\"}} {{HumanBytes size}} {{SnakeCase camel}}")
    # Set-delimiter tags in the template and in a partial (whose changes must
    # not reach the caller), and a pair that holds the old closing delimiter.
    corpus.add("mustache", b"[ {{>p}} ]\n{{= | | =}}\n|#items|[ |>p| ]|/items|\n|={{ }}=|{{name}}\0\0"
                           b".{{name}}. {{= | | =}} .|name|.")
    corpus.add("mustache", b"{{={{ }}=}}{{#nested}}{{=<% %>=}}<%{name}%><%/nested%><%={{ }}=%>{{^no}}x{{/no}}")


def expression_seeds(corpus):
    for value in literals("src/platform/expression_test.cpp"):
        if value and len(value) < 300:
            corpus.add("expression", value)


def version_seeds(corpus):
    for group in literals_by_line("src/base/version_compare_test.cpp") + literals_by_line(
            "src/packaging/version_test.cpp"):
        if len(group) >= 2:
            corpus.add("version", group[0] + b"\n" + group[1])
        for value in group:
            if len(value) < 40:
                corpus.add("version", value)


def ip_seeds(corpus):
    for value in literals("src/base/ip_address_test.cpp"):
        if 0 < len(value) < 80:
            corpus.add("ip_address", value)


def peer_cache_seeds(corpus):
    """Datagrams and bearer tokens signed with the key the targets use."""
    import hmac
    key = hmac.new(b"kavo-peercache-key-v1", b"fuzz", hashlib.sha256).digest()
    for kind, algo, digest_size, scheme, port in ((1, 1, 16, 0, 0), (2, 3, 32, 1, 8008), (2, 2, 20, 0, 80)):
        body = (b"KVPC" + bytes([1, kind]) + bytes(range(16)) + bytes([algo]) +
                bytes([0xab] * digest_size).ljust(32, b"\0") + struct.pack(">qqQ", 4096, 1800000000, 42) +
                bytes([scheme]) + struct.pack(">H", port))
        corpus.add("peer_datagram", body + hmac.new(key, body, hashlib.sha256).digest())
    digest = "a" * 32
    requester = "c" * 32
    expiry = "1800000060"
    mac = hmac.new(key, ("%s|%s|%s" % (digest, expiry, requester)).encode(), hashlib.sha256).hexdigest()
    corpus.add("peer_bearer", ("%s.%s.%s\n%s\n1800000000" % (expiry, requester, mac, digest)).encode())
    corpus.add("peer_bearer", b"1.2.3\n" + b"0" * 64 + b"\n0")


def uri_seeds(corpus):
    for value in literals("src/platform/uri_test.cpp", "src/platform/http_test.cpp"):
        if 0 < len(value) < 200:
            corpus.add("uri", value)


def http_answer_seeds(corpus):
    headers = [v for v in literals("src/clients/http_cookies_test.cpp", "src/platform/http_response_test.cpp")
               if b":" in v and len(v) < 300]
    pages = [v for v in literals("src/platform/html_text_test.cpp", "src/platform/http_response_test.cpp")
             if len(v) < 300]
    for i, page in enumerate(pages):
        corpus.add("http_answer", headers[i % len(headers)] + b"\n--\n" + page if headers else page)


def http_request_seeds(corpus):
    """The first byte sets the size of the reads, the rest is the stream."""
    requests = [v for v in literals("src/platform/http_request_reader_test.cpp", "src/platform/http_server_test.cpp",
                                    "src/clients/kavo_memcache_test.cpp")
                if b"HTTP/1." in v and len(v) < 2000]
    chunked = b"POST /?key=t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
    requests += [
        chunked + b"5;x=y\r\nhello\r\n0\r\nX-Trailer: v\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
        b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET http://127.0.0.1:8080/x HTTP/1.1\r\n\r\n",
        # Just past the bounds: the head, a chunk-size line, the trailer.
        b"GET / HTTP/1.1\r\nHost: h\r\n" + b"X-Field: 0123456\r\n" * 3700 + b"\r\n",
        chunked + b"5;x=" + b"a" * 65536 + b"\r\nhello\r\n0\r\n\r\n",
        chunked + b"5\r\nhello\r\n0\r\n" + b"X-Pad: " + b"a" * 65530 + b"\r\n\r\n",
    ]
    for i, request in enumerate(requests):
        corpus.add("http_request", bytes([(i * 13) % 97]) + request)


def packages_index_seeds(corpus):
    for value in literals("src/base/packages_index_test.cpp", "src/packaging/control_test.cpp",
                          "src/packaging/package_test.cpp"):
        if b":" in value and not value.startswith(b"[") and not value.startswith(b"{"):
            corpus.add("packages_index", value)
    corpus.add("packages_index", CONTROL + b"\n\n" + CONTROL.replace(b"fuzz", b"other") + b"size: 12\n")
    corpus.add("packages_index", CONTROL.replace(b"\n", b"\r\n") + b"# comment\r\n\r\nbad line\r\n")


def repo_index_cache_seeds(corpus):
    # Index texts alone (the round trip), and with a few bytes to flip.
    texts = [CONTROL + b"\n\n" + CONTROL.replace(b"fuzz", b"other"),
             b"package: tool\nversion: 1.0\narchitecture: x64\n\npackage: tool\nversion: 2\nmaturity: BETA\n\n"
             b"package: toolbox\nversion: 1\ndescription: Handy\n second line\nsize: 12\n",
             # Versions the repository leaves out, beside ones it keeps:
             # compared, they would go round in a circle.
             b"package: p\nversion: 4\n\npackage: p\nversion: 24\n\npackage: p\nversion: 9\n\n"
             b"package: p\nversion: 2p\n\npackage: p\nversion: 1.0-5\n\npackage: p\nversion: 1.0-rc1\n\n"
             b"package: p\nversion: x\n\npackage: p\nversion: 1.0-7\n"]
    for value in literals("src/clients/repo_index_cache_test.cpp", "src/clients/kavo_repo_select_test.cpp"):
        if b"package:" in value:
            texts.append(value)
    for i, text in enumerate(texts):
        corpus.add("repo_index_cache", text)
        edits = b"".join(struct.pack("<IB", (i * 7919 + k * 104729) & 0xFFFFFFFF, 1 << (k % 8)) for k in range(3))
        corpus.add("repo_index_cache", text + b"\n@@\n" + edits)


def package_seeds(corpus, certs):
    members = [("KAVO/control", CONTROL), ("setup.py", b"def install():\n    pass\n"),
               ("KAVO/certificate.crt", certs["leaf.pem"]),
               ("KAVO/manifest.sha256", b'[["setup.py", "00"]]'), ("KAVO/signature.sha256", b"AAAA"),
               ("payload/data.txt", b"payload")]
    corpus.add("package_archive", _zip(members))
    corpus.add("package_archive", _zip(members[:1], zipfile.ZIP_STORED))
    corpus.add("package_archive", _zip([("kavo/CONTROL", CONTROL)]))
    corpus.add("package_archive", _zip([("KAVO/", b""), ("KAVO/control", b"")]))


def target_os_seeds(corpus):
    for value in literals("src/packaging/package_deps_test.cpp"):
        if 0 < len(value) < 120 and b"\n" not in value:
            corpus.add("target_os", value)
    for text in ["all", "linux,darwin", "windows(>=10.0 <11)", "debian(=12),ubuntu(<>22.04 !=20.04)", "Windows",
                 "windows (>=10)", "windows(>=10,  <12)", "windows(>=10", "win-10_x(==1.a.2)"]:
        corpus.add("target_os", text)


def package_request_seeds(corpus):
    test = "src/clients/package_request_test.cpp"
    for group in literals_by_line(test):
        # The constraint table: request text, name, version on one line.
        if len(group) >= 3 and b"(" in group[0]:
            corpus.add("package_request", b"\n".join(group[:3]))
        # The OS table: condition text, OS name, OS version.
        if len(group) >= 3 and (b"(" in group[0] or group[0].isalpha()) and all(
                b"\n" not in v and len(v) < 40 for v in group[:3]):
            corpus.add("os_condition", b"\n".join(group[:3]))
    for value in literals(test):
        if not 0 < len(value) < 120 or b"\n" in value:
            continue
        if b"~" in value:
            corpus.add("capabilities", value)
        if b"(" in value or b"-" in value:
            corpus.add("package_request", value)
        if b"(" in value or value.isalpha():
            corpus.add("os_condition", value)
    for text in ["tool(>=1.0,<2.0)\ntool\n2.5", "tool (>=2)\ntool \n3", "tool(=1.2-3)\ntool\n1.2-3",
                 "tool( >= 1.0, < 2.0 )\ntool\n1.5", "(>=1.0)", "tool(>=1.0"]:
        corpus.add("package_request", text)
    for text in ["ubuntu(>=20.04 <24)\nubuntu\n22.04", "linux(>=5)\nubuntu\n22.04", "unix\nmacos\n14",
                 "windows,linux(<5),ubuntu(>20.04)\nubuntu\n", "ubuntu(>= 20)", "ubuntu(>=20.04"]:
        corpus.add("os_condition", text)
    for text in ["ubuntu~22.04~x64~debian_based|linux(<7)~fr|en~PROD|BETA\nx64,all\nBETA,PROD\nfr\n"
                 "linux,ubuntu(>=20.04 <24)\n20\n24",
                 "windows~10.0.19045~x86\n\n\n\nwindows\n10", "~~all~~~\nall\nALL\nall\nall",
                 "ubuntu~~x64\nx64\n\n\n,ubuntu(<24)"]:
        corpus.add("capabilities", text)


def manifest_seeds(corpus):
    sha = hashlib.sha256(b"x").hexdigest()
    corpus.add("manifest", json.dumps([["KAVO", ""], ["KAVO/certificate.crt", sha], ["KAVO/control", sha],
                                       ["setup.py", sha]], separators=(",", ":")))
    corpus.add("manifest", json.dumps([["d\u00e9j\u00e0/\u00e9t\u00e9.txt", sha], ["\U0001F600", sha]],
                                      separators=(",", ":"), ensure_ascii=False))
    corpus.add("manifest", '[["a/../b","%s"],["/abs",""],["a//b",""],["C:x",""]]' % sha)
    for value in literals("src/packaging/manifest_test.cpp", "src/packaging/package_unzip_test.cpp"):
        if value.startswith(b"[") or (0 < len(value) < 80 and b"/" in value):
            corpus.add("manifest", value)


def unzip_seeds(corpus, certs):
    sha = lambda data: hashlib.sha256(data).hexdigest()
    setup = b"def install():\n    pass\n"
    manifest = json.dumps([["KAVO", ""], ["KAVO/certificate.crt", sha(certs["leaf.pem"])],
                           ["KAVO/control", sha(CONTROL)], ["setup.py", sha(setup)]], separators=(",", ":"))
    members = [("KAVO/control", CONTROL), ("KAVO/certificate.crt", certs["leaf.pem"]), ("setup.py", setup),
               ("KAVO/manifest.sha256", manifest.encode()), ("KAVO/signature.sha256", b"AAAA")]
    corpus.add("unzip_package", _zip(members))
    corpus.add("unzip_package", _zip(members[:1] + [("keep.txt", b"new"), ("sub/", b""), ("sub/x.txt", b"y")]))
    corpus.add("unzip_package", _zip(members[:1] + [("a.txt", b"1"), ("./a.txt", b"2")], zipfile.ZIP_STORED))
    corpus.add("unzip_package", _zip(members[:1] + [("C:/x", b"1"), ("a\\\\b/c", b"2")], zipfile.ZIP_STORED))
    corpus.add("unzip_package", _zip(members[:1] + [("sub", b"file where a folder is")], zipfile.ZIP_STORED))
    corpus.add("unzip_package", _zip([("KAVO/control", CONTROL), ("../evil", b"x")], zipfile.ZIP_STORED))
    for archive in read_alike_archives():
        corpus.add("unzip_package", archive)


def pe_seeds(corpus, certs, work):
    """The executables of the end-to-end tests: unsigned, and signed by
    osslsigncode when it is installed."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "pe"))
    import make_pe
    image = make_pe.build_pe_with_version([("FileVersion", "2.7.0.100"), ("ProductName", "kavo setup")],
                                          (2, 7, 0, 100))
    corpus.add("pe", image)
    corpus.add("pe", make_pe.build_pe_with_version([]))
    if shutil.which("osslsigncode"):
        unsigned, signed = os.path.join(work, "setup.exe"), os.path.join(work, "signed.exe")
        with open(unsigned, "wb") as f:
            f.write(image)
        make_pe.sign_pe(unsigned, signed, os.path.join(work, "leaf.pem"), os.path.join(work, "leaf.key"))
        with open(signed, "rb") as f:
            corpus.add("pe", f.read())


def smbios_seeds(corpus, seeder):
    if seeder and os.path.exists(seeder):
        folder = os.path.join(corpus.out, "smbios")
        os.makedirs(folder, exist_ok=True)
        subprocess.run([seeder, folder], check=True)
    # A table of one BIOS structure and the end-of-table structure, without
    # entry point.
    bios = bytes([0, 0x18, 0, 0, 1, 2, 0, 0xE0, 3, 0xFF]) + b"\0" * 14 + b"Vendor\0" + b"1.0\0" + b"01/02/2024\0\0"
    corpus.add("smbios", b"\x00\x00" + bios + bytes([127, 4, 0xFF, 0xFE, 0, 0]))


# ---------------------------------------------------------------------------
def odj_seeds(corpus):
    """Provisioning blobs and Registry.pol files of the domain-join test fixtures."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "odj"))
    sys.dont_write_bytecode = True  # nothing written into the source tree
    import make_blobs
    for blob in make_blobs.blobs():
        corpus.add("djoin", blob["blob"])
    for pol in make_blobs.pol_files():
        corpus.add("registry_pol", pol["content"])


# Dictionaries: the words of a format, so that the fuzzer does not have to
# guess them byte by byte. Written as OUT/<target>.dict.

NUMBERS = ["0", "-1", "2147483647", "-2147483648", "4294967296", "9223372036854775807", "-9223372036854775808",
           "18446744073709551616", "1e308", "-1e308", "1e-320", "0.1"]


def _ber(tag, body):
    n = len(body)
    length = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes(
        (n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + length + body


def _sid(text):
    parts = [int(p) for p in text.split("-")[2:]]
    return bytes([1, len(parts) - 1]) + parts[0].to_bytes(6, "big") + b"".join(
        struct.pack("<I", p) for p in parts[1:])


def _security_descriptor(aces, owner="S-1-5-32-544", group="S-1-5-18", control=0x8004):
    body = b""
    for ace_type, flags, mask, sid, guids in aces:
        extra = b""
        if 5 <= ace_type <= 8:
            extra = struct.pack("<I", (1 if len(guids) > 0 else 0) | (2 if len(guids) > 1 else 0)) + b"".join(guids)
        ace_body = struct.pack("<I", mask) + extra + _sid(sid)
        body += struct.pack("<BBH", ace_type, flags, 4 + len(ace_body)) + ace_body
    acl = struct.pack("<BBHHH", 2, 0, 8 + len(body), len(aces), 0) + body
    o, g = _sid(owner), _sid(group)
    return struct.pack("<BBHIIII", 1, 0, control, 20, 20 + len(o), 0, 20 + len(o) + len(g)) + o + g + acl


def _ldif_entries(path):
    """(dn, [(name, [values])]) of a simple LDIF file (no folding)."""
    entries, current = [], None
    for line in open(path, encoding="utf-8").read().splitlines():
        if not line or line.startswith("#"):
            if current:
                entries.append(current)
            current = None
            continue
        name, _, value = line.partition(":")
        value = base64.b64decode(value[1:].strip()) if value.startswith(":") else value.strip().encode()
        if name == "dn":
            current = (value, [])
        elif current is not None:
            for attribute in current[1]:
                if attribute[0] == name:
                    attribute[1].append(value)
                    break
            else:
                current[1].append((name, [value]))
    if current:
        entries.append(current)
    return entries


def directory_seeds(corpus):
    guid = bytes(range(16))
    corpus.add("sddl", _security_descriptor([(0, 0, 0x1F01FF, "S-1-5-18", []), (0, 3, 0x1200A9, "S-1-5-32-545", [])]))
    corpus.add("sddl", _security_descriptor([(5, 2, 0x100, "S-1-5-10", [guid, guid])],
                                            owner="S-1-5-21-1004336348-1177238915-682003330-512"))
    corpus.add("sddl", _security_descriptor([(2, 0xC0, 0x20, "S-1-1-0", [])], control=0x8814))
    for text in ["S-1-5-32-544", "S-1-5-21-1004336348-1177238915-682003330-512", "S-1-0x000100000000-7", "S-1-5"]:
        corpus.add("sid_guid", _sid(text.replace("0x000100000000", str(1 << 32))))
        corpus.add("sid_guid", text)
    corpus.add("sid_guid", guid)
    corpus.add("sid_guid", "{03020100-0504-0706-0809-0a0b0c0d0e0f}")
    corpus.add("sid_guid", "20240102030405.0Z")
    for value in literals("src/directory/ldap_dn_test.cpp"):
        corpus.add("ldap_dn", value)
    for value in literals("src/directory/ldap_result_test.cpp"):
        if b";" in value:
            corpus.add("ldap_range", value)
    for dn, attributes in _ldif_entries(os.path.join(ROOT, "tests/servers/slapd/data.ldif")):
        corpus.add("ldap_dn", dn)
        parts = b"".join(_ber(0x30, _ber(0x04, name.encode()) + _ber(0x31, b"".join(_ber(0x04, v) for v in values)))
                         for name, values in attributes)
        corpus.add("ldap_entry", _ber(0x64, _ber(0x04, dn) + _ber(0x30, parts)))
    corpus.add("ldap_entry", _ber(0x30, _ber(0x02, b"\x00") + _ber(0x04, b"same-cookie")))  # a paged control value


def discovery_seeds(corpus):
    """Netlogon answers and DNS answers as the test responders write them,
    keytabs of a few shapes, DIGEST challenges."""
    sys.path.insert(0, os.path.join(ROOT, "tests/servers"))
    import cldap_responder
    import dns_responder

    request = _ber(0x30, _ber(0x02, b"\x01") + _ber(0x63, b""))  # message id 1, as the target asks
    for changes in [{}, {"ip": "", "client_site": ""}, {"opcode": 25, "user": "jdoe", "flags": 0x7FF}]:
        server = dict(cldap_responder.DEFAULT, **changes)
        corpus.add("cldap", cldap_responder.netlogon(server))
        corpus.add("cldap", cldap_responder.answer(request, server))

    dns_responder.RECORDS = {"_ldap._tcp.kavo.test": [[0, 100, 389, "dc1.kavo.test"], [10, 0, 3268, "gc.kavo.test"]]}
    query = b"\x12\x34\x01\x00\x00\x01" + b"\x00" * 6 + dns_responder.encode_name("_ldap._tcp.kavo.test") + \
        b"\x00\x21\x00\x01"
    corpus.add("dns_answer", dns_responder.answer(query, True))
    corpus.add("dns_answer", dns_responder.answer(query, True, forward=True))
    dns_responder.MODE = "truncate"
    corpus.add("dns_answer", dns_responder.answer(query, False))

    def counted(b):
        return struct.pack(">H", len(b)) + b

    def entry(components, realm, key, kvno32=None):
        body = struct.pack(">H", len(components)) + counted(realm) + b"".join(counted(c) for c in components)
        body += struct.pack(">IIBH", 1, 1700000000, 3, 18) + counted(key)
        if kvno32 is not None:
            body += struct.pack(">I", kvno32)
        return struct.pack(">i", len(body)) + body

    corpus.add("keytab", b"\x05\x02" + entry([b"PC01$"], b"KAVO.TEST", bytes(32)) + struct.pack(">i", -8) +
               bytes(8) + entry([b"host", b"pc01.kavo.test"], b"KAVO.TEST", bytes(16), 300))
    corpus.add("keytab", b"\x05\x01" + struct.pack("<iH", 4, 2) + counted(b"R")[::-1])

    corpus.add("digest_challenge", 'realm="kavo.test",nonce="OA6MG9tEQGm2hh",qop="auth,auth-int",charset=utf-8,'
                                   'algorithm=md5-sess,maxbuf=65536')
    for value in literals("src/directory/sasl_digest_test.cpp"):
        if b"=" in value:
            corpus.add("digest_challenge", value)


def write_dict(out, target, words):
    seen = []
    for word in words:
        if isinstance(word, str):
            word = word.encode()
        if word and word not in seen:
            seen.append(word)
    with open(os.path.join(out, target + ".dict"), "w") as f:
        for word in seen:
            f.write('"' + "".join(chr(b) if 32 <= b < 127 and b not in (34, 92) else "\\x%02X" % b
                                  for b in word) + '"\n')


def dictionaries(out):
    # The function names: the words of the header's list that the
    # evaluator spells out.
    header = open(os.path.join(ROOT, "src/platform/expression.h"), encoding="utf-8").read()
    source = open(os.path.join(ROOT, "src/platform/expression.cpp"), encoding="utf-8").read()
    block = header[header.find("// Functions:"):header.find("// Errors")]
    functions = sorted(set(re.findall(r"\b([a-z][a-z0-9]*)\b", block)) & set(re.findall(r'"([a-z][a-z0-9]*)"', source)))
    operators = ["or", "xor", "and", "not", "div", "mod", "shl", "shr", "True", "False", "<>", "<=", ">=", "^", "''"]
    write_dict(out, "expression", [f + "(" for f in functions] + operators + NUMBERS)

    helpers = []
    for name in ["src/platform/mustache.h", "src/base/kavo_mustache.h"]:
        header = open(os.path.join(ROOT, name), encoding="utf-8").read()
        for cell in re.findall(r"^// \| ([A-Z][A-Za-z0-9 /,]+?) +\|", header, re.M):
            helpers += [h.strip() for h in re.split(r"[/,]", cell) if h.strip()]
    tags = ["{{", "}}", "{{{", "}}}", "{{#", "{{^", "{{/", "{{>", "{{!", "{{&", "{{.}}", "{{> self}}",
            "{{=", "=}}", "{{=<% %>=}}", "<%", "%>", "<%=", "={{ }}="]
    write_dict(out, "mustache", [h + " " for h in helpers if h != "helper"] + tags + NUMBERS +
               ["items", "nested", "name", "text", "date", "null", "true", "\"yyyy\""])

    write_dict(out, "signed_json", ["signed_attributes", "signature", "signature_date", "signer",
                                    "signer_fingerprint", "signer_certificate", "-----BEGIN CERTIFICATE-----",
                                    "\\u0000", "\\ud800", "\\udc00", "\\u00e9"] + NUMBERS)
    write_dict(out, "packages_index", [k + ": " for k in ["package", "version", "size", "installed_size",
                                                          "description", "description_fr", "signer"]] +
               ["\n ", "\r\n", "\n\n", "# "] + NUMBERS)
    write_dict(out, "version", ["-", ".", "..", "rc1"] + NUMBERS)
    write_dict(out, "http_answer", ["Set-Cookie: ", "SET-COOKIE: ", "Expires=", "Path=", "Domain=", "; Secure",
                                    "; HttpOnly", "\r\n", "\n--\n", " GMT", "Sun, 06 Nov 1994 08:49:37 GMT", "<p>",
                                    "</p>", "<br/>", "<script>", "</script>", "<button>", "</html>", "<!--", "-->",
                                    "&amp;", "&nbsp;", "&auml;", "&#38;", "&"])
    write_dict(out, "http_request", ["GET ", "POST ", "HEAD ", " HTTP/1.1\r\n", " HTTP/1.0\r\n", "\r\n", "\r\n\r\n",
                                     "Host: ", "Host: 127.0.0.1:8080", "Transfer-Encoding: chunked", "chunked",
                                     "identity", "Content-Length: ", "Connection: close", "Connection: keep-alive",
                                     "Expect: 100-continue", "http://", "https://", "127.0.0.1:8080", "localhost",
                                     "@", "?key=", ";", "=", "\"", "0\r\n\r\n", "\t", " "] + NUMBERS)
    write_dict(out, "ldap_dn", ["CN=", "OU=", "DC=", "uid=", ",", "\\", "\\2C", "\\,", "+", "=", " ", "#"])
    write_dict(out, "ldap_range", [";range=", "-*", "-", ";binary"] + NUMBERS)
    write_dict(out, "djoin", [bytes.fromhex("01100800cccccccc"), bytes.fromhex("00000200"), bytes.fromhex("04000200"),
                              b"\xff\xff\xff\xff", b"\x01\x00\x00\x00", b"\x02\x00\x00\x00"])
    write_dict(out, "registry_pol", ["PReg\x01\x00\x00\x00", "[\x00", ";\x00", "]\x00", "\x00\x00;\x00",
                                     "\x04\x00\x00\x00"])
    write_dict(out, "package_request", ["(", ")", ">=", "<=", "=", "<", ">", ",", "-", ".", " ", "\n"] + NUMBERS)
    write_dict(out, "os_condition", ["(", ")", ">=", "<=", "<", ">", " ", ".", ",", "\n", "unix", "linux", "ubuntu",
                                     "all"] + NUMBERS)
    write_dict(out, "capabilities", ["~", "|", "\n", "(", ")", ">=", "<", ".", ",", "all", "ALL", "PROD", "x64",
                                     "linux", "ubuntu"] + NUMBERS)
    write_dict(out, "digest_challenge", ["realm=", "nonce=", "qop=", "algorithm=", "charset=utf-8", "maxbuf=",
                                         "stale=true", "rspauth=", "\"", "\\", ",", "auth", "auth-int", "md5-sess"])
    write_dict(out, "dns_answer", [b"\xc0\x0c", b"\x00\x21\x00\x01", b"\x81\x80", b"\x83\x80", b"\x00"])
    write_dict(out, "cldap", [b"\x17\x00", b"\x19\x00", b"\xc0\x18", b"\x10\x02\x00", b"Netlogon", b"\x30\x84",
                              b"\x02\x01\x01"])
    write_dict(out, "ini_file", ["[", "]", "=", ";", "#", "\r\n", "\xEF\xBB\xBF", "\"", "'", "true", "off"] + NUMBERS)


# ---------------------------------------------------------------------------


def main():
    warnings.simplefilter("ignore", UserWarning)  # the duplicate names are meant
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--smbios-seeder", help="the kavo_fuzz_smbios_seeder of the fuzz build")
    args = parser.parse_args()

    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    corpus = Corpus(args.out)
    zip_names(corpus)
    zip_archives(corpus)
    with tempfile.TemporaryDirectory(prefix="kavo-corpus-") as work:
        certs = make_certificates(work)
        x509_seeds(corpus, certs)
        signed_json_seeds(corpus, certs, work)
        package_seeds(corpus, certs)
        unzip_seeds(corpus, certs)
        pe_seeds(corpus, certs, work)
    ini_seeds(corpus)
    mustache_seeds(corpus)
    expression_seeds(corpus)
    version_seeds(corpus)
    ip_seeds(corpus)
    uri_seeds(corpus)
    peer_cache_seeds(corpus)
    http_answer_seeds(corpus)
    http_request_seeds(corpus)
    packages_index_seeds(corpus)
    repo_index_cache_seeds(corpus)
    target_os_seeds(corpus)
    package_request_seeds(corpus)
    manifest_seeds(corpus)
    smbios_seeds(corpus, args.smbios_seeder)
    directory_seeds(corpus)
    discovery_seeds(corpus)
    odj_seeds(corpus)
    dictionaries(args.out)
    for target in sorted(os.listdir(args.out)):
        if not target.endswith(".dict"):
            print("%-16s %4d seeds" % (target, corpus.count(target)))


if __name__ == "__main__":
    sys.exit(main())
