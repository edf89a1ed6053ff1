"""kavolicences' one-time codes, QR codes, certificate-authority helpers and
unzip in the real process, each case a script run by kavo-get as a .py
action, checked with independent tools: zbarimg decodes our QR code
images, openssl makes the certificates and serves them (s_server on a free
loopback port), Python's zipfile writes the archives."""

import base64
import json
import math
import os
import struct
import subprocess
import zipfile
import zlib

import pytest

from conftest import start_on_free_ports
from python_fixtures import FAILURE_HELPER, installed  # noqa: F401


# ---- One-time codes -----------------------------------------------------------


def test_totp(installed):
    got = installed.run_checks("""
s = k.totp_generate_secret()
print(json.dumps({
    'lengths': [len(k.totp_generate_secret(0)), len(k.totp_generate_secret(secret_len=10)), len(s)],
    'now': k.totp_validate(s, k.totp_calculate(s)),
    'keywords': k.totp_validate(secret=s, token=k.totp_calculate(secret=s, counter=-1), window_size=0),
    'step': k.totp_validate(s, k.totp_calculate(s, 1000), timestamp=1000),
    'step_window': k.totp_validate(s, k.totp_calculate(s, 1001), 1, 1000),
    'step_outside': k.totp_validate(s, k.totp_calculate(s, 1002), 1, 1000),
    'rfc': k.totp_calculate('GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ', 1),
    'no_token': failure(k.totp_validate, s),
    'url': k.totp_build_register_url('Kavo Inc', 'alice@corp.test', 'JBSWY3DPEHPK3PXP'),
}))
""")
    assert got["lengths"] == [32, 16, 32]
    assert got["now"] is True and got["keywords"] is True
    assert got["step"] is True and got["step_window"] is True and got["step_outside"] is False
    # RFC 6238 appendix B: 287082 for T = 59 s (step 1), of which the last 6 digits.
    assert got["rfc"] == 287082
    assert got["no_token"].startswith("TypeError: totp_validate"), got["no_token"]
    assert got["url"] == ("otpauth://totp/Kavo%20Inc:alice%40corp.test?secret=JBSWY3DPEHPK3PXP"
                          "&issuer=Kavo%20Inc&digits=6&period=30")


# ---- QR codes -----------------------------------------------------------------


def png_modules(png, pixel_size):
    """The dark modules of our 1-bit greyscale PNG (border of two modules)."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width = 8, b"", 0
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        data = png[at + 8:at + 8 + length]
        assert zlib.crc32(kind + data) == struct.unpack(">I", png[at + 8 + length:at + 12 + length])[0]
        if kind == b"IHDR":
            width = struct.unpack(">I", data[:4])[0]
        elif kind == b"IDAT":
            idat += data
        at += 12 + length
    raw = zlib.decompress(idat)
    row_bytes = (width + 7) // 8
    n = width // pixel_size - 4

    def dark(x, y):
        px, py = (x + 2) * pixel_size, (y + 2) * pixel_size
        byte = raw[py * (row_bytes + 1) + 1 + px // 8]
        return not (byte >> (7 - px % 8)) & 1

    return width, [[dark(x, y) for x in range(n)] for y in range(n)]


def zbar(path):
    return subprocess.run(["zbarimg", "--quiet", "--raw", str(path)], check=True, capture_output=True).stdout


@pytest.mark.parametrize("data", ["x", "otpauth://totp/Kavo:alice?secret=JBSWY3DPEHPK3PXP&issuer=Kavo",
                                  "A" * 500])
def test_qrcode_png_decodes_and_matches_the_console(installed, tmp_path, data):
    got = installed.run_checks("""
data = sys.argv[1]
open(sys.argv[2], 'wb').write(k.build_qrcode_png(data, size=1))
open(sys.argv[3], 'wb').write(k.build_qrcode_png(data=data, size=3))
print(json.dumps(k.build_qrcode_console(data, TT='TT', TF='TF', FT='FT', FF='FF')))
""", data, tmp_path / "one.png", tmp_path / "three.png")
    width, modules = png_modules((tmp_path / "one.png").read_bytes(), 1)
    n = len(modules)
    assert width == n + 4
    assert png_modules((tmp_path / "three.png").read_bytes(), 3)[1] == modules
    # zbar needs two pixels or more per module; the image of size 1 holds
    # the very modules of the one zbar reads.
    assert zbar(tmp_path / "three.png").rstrip(b"\n") == data.encode()
    # The console rows: two module rows per line, framed by FF.
    assert len(got) == math.ceil(n / 2) + 2 and all(len(row) == n + 2 for row in got)
    assert got[0] == got[-1] == ["FF"] * (n + 2)
    for line, row in enumerate(got[1:-1]):
        assert row[0] == row[-1] == "FF"
        y = 2 * line
        for x in range(n):
            lower = modules[y + 1][x] if y + 1 < n else False
            assert row[x + 1] == ("T" if modules[y][x] else "F") + ("T" if lower else "F"), (x, y)


def test_qrcode_console_glyphs(installed):
    got = installed.run_checks("""
rows = k.build_qrcode_console('x')
none_rows = k.build_qrcode_console('x', TT=None)
marker = object()
mine = k.build_qrcode_console('x', FF=marker)
print(json.dumps({
    'glyphs': sorted(set(g for row in rows for g in row)),
    'borders': all(r[0] == r[-1] == '\\u2588' for r in rows) and set(rows[0]) == set(rows[-1]) == {'\\u2588'},
    'none_where_blank': [[g is None for g in r] for r in none_rows] == [[g == ' ' for g in r] for r in rows],
    'same_default_objects': rows[0][0] is k.build_qrcode_console('y')[0][0],
    'object_kept': mine[0][0] is marker,
    'empty': failure(k.build_qrcode_console, ''),
    'too_long': failure(k.build_qrcode_console, 'a' * 3000),
    'png_at_the_limit': k.build_qrcode_png('a' * 2953, size=1)[1:4] == b'PNG',
    'png_too_long': k.build_qrcode_png('a' * 2954) is None,
    'png_far_too_long': k.build_qrcode_png('a' * 10000000) is None,
    'png_empty': k.build_qrcode_png('') is None,
    'size_zero': failure(k.build_qrcode_png, 'x', 0),
    'size_huge': failure(k.build_qrcode_png, 'x', 100000),
}))
""")
    assert got["glyphs"] == [" ", "\u2580", "\u2584", "\u2588"]
    assert got["borders"] and got["none_where_blank"] and got["same_default_objects"] and got["object_kept"]
    assert got["empty"].startswith("Exception: Unable to encode 0 bytes as a QR code"), got["empty"]
    assert got["too_long"].startswith("Exception: Unable to encode 3000 bytes as a QR code"), got["too_long"]
    # No symbol, no image: None, at once whatever the length.
    assert got["png_at_the_limit"] is True
    assert got["png_too_long"] is True and got["png_far_too_long"] is True
    assert got["png_empty"] is True
    assert got["size_zero"] == "Exception: Invalid QR code size 0: it must be 1 or more"
    assert got["size_huge"] == ("Exception: Invalid QR code size 100000: the image would be 2500000 pixels wide, "
                                "more than the 8192 allowed")


# ---- unzip ------------------------------------------------------------------


def make_zip(path, members):
    """members: (name, content) or (name, content, unix_mode) in order."""
    with zipfile.ZipFile(path, "w") as z:
        for member in members:
            name, content = member[0], member[1]
            info = zipfile.ZipInfo(name)
            if len(member) > 2:
                info.create_system = 3
                info.external_attr = member[2] << 16
            z.writestr(info, content)


def tree(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*")) if folder.exists() else None


def test_unzip_layouts_and_filters(installed, tmp_path):
    archive = tmp_path / "a.zip"
    make_zip(archive, [("top.txt", "1"), ("docs/", ""), ("docs/read.TXT", "2"), ("docs/img.png", "3"),
                       ("win\\notes.txt", "4")])
    target = tmp_path / "out"
    got = installed.run_checks("""
zipfn, target = sys.argv[1], sys.argv[2]
print(json.dumps({
    'full': k.unzip(zipfn, target + '/full'),
    'flat': k.unzip(zipfn, target + '/flat', extract_with_full_paths=False),
    'txt': k.unzip(zipfn, target + '/txt', ['*.txt']),
    'tuple': k.unzip(zipfn, target + '/tuple', ('DOCS/*',)),
    'slashed': k.unzip(zipfn=zipfn, target=target + '/slashed', filenames=['win/*']),
    'none': k.unzip(zipfn, target + '/none', None),
    'empty': k.unzip(zipfn, target + '/empty', []),
    'no_target': failure(k.unzip, zipfn),
    'none_target': failure(k.unzip, zipfn, None),
    'missing': failure(k.unzip, zipfn + '.missing', target),
    'bad_filter': failure(k.unzip, zipfn, target + '/bad', [1]),
}))
""", archive, target)
    full = target / "full"
    assert got["full"] == [str(full / "top.txt"), str(full / "docs"), str(full / "docs/read.TXT"),
                           str(full / "docs/img.png"), str(full / "win/notes.txt")]
    assert tree(full) == ["docs", "docs/img.png", "docs/read.TXT", "top.txt", "win", "win/notes.txt"]
    assert (full / "win/notes.txt").read_text() == "4"
    flat = target / "flat"
    assert got["flat"] == [str(flat / n) for n in ("top.txt", "read.TXT", "img.png", "notes.txt")]
    assert tree(flat) == ["img.png", "notes.txt", "read.TXT", "top.txt"]
    assert got["txt"] == [str(target / "txt" / n) for n in ("top.txt", "docs/read.TXT", "win/notes.txt")]
    assert got["tuple"] == [str(target / "tuple" / n) for n in ("docs", "docs/read.TXT", "docs/img.png")]
    assert got["slashed"] == [str(target / "slashed/win/notes.txt")]
    assert got["none"] == [] and got["empty"] == []
    assert tree(target / "none") == [] and tree(target / "empty") == []
    assert got["no_target"] == got["none_target"] == f"Exception: Unable to unzip {archive}: no target folder given"
    assert got["missing"] == f"Exception: Zip file {archive}.missing does not exist."
    assert got["bad_filter"] == "Exception: Invalid value for str argument"


# Each hostile archive: a good member first, then the hostile one. Nothing
# may be written outside the target, the sentinel beside it stays, and what
# a refused call created is gone.
HOSTILE = [
    ("dot-dot", [("../sentinel.txt", "evil")]),
    ("dot-dot deep", [("a/../../sentinel.txt", "evil")]),
    ("absolute", [("/tmp/kavo-unzip-absolute.txt", "evil")]),
    ("backslash dot-dot", [("..\\sentinel.txt", "evil")]),
    ("symlink", [("link", "..", 0o120777), ("link/sentinel.txt", "evil")]),
]


@pytest.mark.parametrize("flat", [False, True])
@pytest.mark.parametrize("label,members", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_unzip_refuses_hostile_archives(installed, tmp_path, label, members, flat):
    work = tmp_path / "work"
    work.mkdir()
    archive = work / "hostile.zip"
    make_zip(archive, [("good.txt", "good")] + members)
    (work / "sentinel.txt").write_text("sentinel")
    before = tree(work)
    got = installed.run_checks("print(json.dumps(failure(k.unzip, sys.argv[1], sys.argv[2], "
                     "extract_with_full_paths=sys.argv[3] == '0')))\n",
                     archive, work / "target", "1" if flat else "0")
    refused = members[0][0]
    assert got == f"Exception: Failed to Unzip {archive} to dir {work / 'target'}/. Error on file {refused}"
    assert (work / "sentinel.txt").read_text() == "sentinel"
    assert tree(work) == before  # the target was not even created
    assert not os.path.exists("/tmp/kavo-unzip-absolute.txt")


def test_unzip_duplicates_and_a_failure_half_way(installed, tmp_path):
    archive = tmp_path / "dup.zip"
    with pytest.warns(UserWarning):
        make_zip(archive, [("dup.txt", "first"), ("dup.txt", "second")])
    failing = tmp_path / "failing.zip"
    make_zip(failing, [("made/one.txt", "1"), ("kept.txt", "new"), ("made/one.txt/below", "2")])
    existing = tmp_path / "existing"
    existing.mkdir()
    (existing / "kept.txt").write_text("old")
    (existing / "other.txt").write_text("other")
    (tmp_path / "sentinel.txt").write_text("sentinel")
    got = installed.run_checks("""
print(json.dumps([k.unzip(sys.argv[1], sys.argv[2]), failure(k.unzip, sys.argv[3], sys.argv[4]),
                  failure(k.unzip, sys.argv[3], sys.argv[5])]))
""", archive, tmp_path / "dup", failing, existing, tmp_path / "new" / "deeper")
    assert got[0] == [str(tmp_path / "dup/dup.txt")] * 2
    assert (tmp_path / "dup/dup.txt").read_text() == "second"
    assert got[1] == f"Exception: Failed to Unzip {failing} to dir {existing}/. Error on file made/one.txt/below"
    # What the call created is gone; the file it replaced keeps its new content.
    assert tree(existing) == ["kept.txt", "other.txt"]
    assert (existing / "kept.txt").read_text() == "new" and (existing / "other.txt").read_text() == "other"
    assert got[2].startswith("Exception: Failed to Unzip")
    assert not (tmp_path / "new").exists()
    assert (tmp_path / "sentinel.txt").read_text() == "sentinel"
    assert not [p for p in tmp_path.rglob("*.tmp")]


# ---- Certificate authorities ------------------------------------------------------

def openssl(*args):
    subprocess.run(["openssl", *[str(a) for a in args]], check=True, capture_output=True)


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    """An openssl s_server on a free loopback port presenting a leaf issued
    by a test CA, with the CA (yielded: port and certificate folder)."""
    d = tmp_path_factory.mktemp("tls")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "ca.key", "-out", d / "ca.pem",
            "-days", "30", "-subj", "/CN=Auth Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "leaf.key", "-out", d / "leaf.csr",
            "-subj", "/CN=server.auth.test")
    (d / "ext.cnf").write_text("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:server.auth.test\n"
                               "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    openssl("x509", "-req", "-in", d / "leaf.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key", "-CAcreateserial",
            "-out", d / "leaf.pem", "-days", "30", "-extfile", d / "ext.cnf")
    server, (port,) = start_on_free_ports(
        lambda port: ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", d / "leaf.pem",
                      "-key", d / "leaf.key", "-cert_chain", d / "ca.pem", "-www", "-quiet"],
        d / "s_server.log")
    try:
        yield port, d
    finally:
        server.stop()


def pem_blocks(text):
    return [b for b in text.split("-----END CERTIFICATE-----") if "BEGIN CERTIFICATE" in b]


def test_certificate_authority_helpers(installed, tls_server, tmp_path):
    port, certs = tls_server
    url = f"https://127.0.0.1:{port}/"
    got = installed.run_checks("""
import os
url, ssl_dir, bundle = sys.argv[1], sys.argv[2], sys.argv[3]
chain = k.get_peer_cert_chain_from_server(url, ssl_dir)
stripped = k.get_stripped_down_server_ca_bundle_path(url, ca_bundle_path=bundle)
print(json.dumps({
    'chain': chain,
    'again': k.get_peer_cert_chain_from_server(url=url, server_ssl_dir=ssl_dir, http_proxy=None, fail_if_exists=True),
    'stripped': stripped,
    'stripped_content': open(stripped).read(),
    'reused': k.get_stripped_down_server_ca_bundle_path(url=url, http_proxy=None, max_age_secs=3600,
                                                        ca_bundle_path=bundle),
    'ca': k.get_server_ca(url),
    'ca_keyword': k.get_server_ca(url=url, http_proxy=None),
    'cleared': k.clear_stripped_down_ca_cache(force=True),
    'left': os.path.exists(stripped),
    'clear_none': k.clear_stripped_down_ca_cache(),
    'refused': failure(k.get_peer_cert_chain_from_server, 'https://127.0.0.1:1/', ssl_dir),
}))
""", url, tmp_path / "ssl", certs / "ca.pem")
    ca_pem = (certs / "ca.pem").read_text()
    leaf_pem = (certs / "leaf.pem").read_text()
    assert got["chain"] == str(tmp_path / "ssl" / "server.auth.test.crt")
    stored = (tmp_path / "ssl" / "server.auth.test.crt").read_text()
    assert [b.strip() for b in pem_blocks(stored)] == [b.strip() for b in pem_blocks(leaf_pem + ca_pem)]
    assert got["again"] == got["chain"]
    assert got["stripped"].startswith(str(installed.home)) and got["stripped"] == got["reused"]
    assert [b.strip() for b in pem_blocks(got["stripped_content"])] == [b.strip() for b in pem_blocks(ca_pem)]
    assert got["ca"].strip() == ca_pem.strip() and got["ca_keyword"] == got["ca"]
    assert got["cleared"] is True and got["left"] is False and got["clear_none"] is True
    assert got["refused"].startswith("Exception: "), got["refused"]


# ---- Negotiate and keytabs ----------------------------------------------------


NEGOTIATE = """
h = k.compute_negotiate_server_authenticate_header
print(json.dumps({
    'accepted': h(keytab_path=sys.argv[1], input_headers=sys.argv[2]),
    'no_negotiate': failure(h, sys.argv[1], 'Host: 127.0.0.1\\r\\nAuthorization: Basic eDp5'),
    'not_base64': failure(h, sys.argv[1], 'authorization: negotiate !!!'),
    'replayed': failure(h, sys.argv[1], sys.argv[2]),
    'no_keytab': failure(h, sys.argv[1] + '.missing', sys.argv[2]),
    'none': failure(h, None, None),
}))
"""


def test_negotiate_server_header(installed, kerberos_realm, monkeypatch):  # noqa: F811
    gssapi = pytest.importorskip("gssapi")
    keytab = str(kerberos_realm.service_keytab("HTTP/127.0.0.1"))
    kerberos_realm.kinit()
    env = kerberos_realm.environment({})
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    client = gssapi.SecurityContext(name=gssapi.Name("HTTP@127.0.0.1", gssapi.NameType.hostbased_service),
                                    usage="initiate", flags=gssapi.RequirementFlag.mutual_authentication)
    token = base64.b64encode(client.step()).decode()
    # The header name in another case, not the last line, its line ended by
    # CR LF; the last line gets its CR from the function.
    headers = f"Host: 127.0.0.1\r\nAUTHORIZATION: Negotiate {token}\r\nAccept: */*"
    path = installed.write("negotiate.py", "import json, sys, kavolicences as k\n" + FAILURE_HELPER + NEGOTIATE)
    result = installed.run(str(path), keytab, headers, env=env)
    assert result.returncode == 0 and b"Traceback" not in result.stderr, result.stderr.decode()
    got = json.loads(result.stdout)
    assert got["accepted"]["auth_user"] == "jdoe@kavo.test"
    line = got["accepted"]["www_authenticate"]
    assert line.startswith("WWW-Authenticate: Negotiate ")
    # The client accepts the answer: mutual authentication completes.
    client.step(base64.b64decode(line.split(" ", 2)[2]))
    assert client.complete
    no_user = "Exception: Error computing kerberos server header. No AuthUser"
    assert got["no_negotiate"] == no_user and got["not_base64"] == no_user
    # MIT's replay cache refuses the same token twice.
    assert got["replayed"] == no_user
    assert got["no_keytab"] == f"Exception: keytab file {keytab}.missing does not exist."
    assert got["none"] == "Exception: keytab file  does not exist."


def test_klist(installed, kerberos_realm, tmp_path):  # noqa: F811
    keytab = tmp_path / "two.keytab"
    for principal in ("host/first.kavo.test", "HTTP/second.kavo.test"):
        kerberos_realm.kadmin(f"addprinc -randkey {principal}\n"
                              f"ktadd -k {keytab} -e aes256-cts-hmac-sha1-96:normal {principal}\n")
    not_keytab = tmp_path / "text.keytab"
    not_keytab.write_text("not a keytab")
    got = installed.run_checks("""
entries = k.klist(sys.argv[1])
print(json.dumps({
    'entries': [dict(e, key=[type(e['key']).__name__, e['key'].hex()]) for e in entries],
    'keywords': len(k.klist(keytab_path=sys.argv[1])),
    'missing': failure(k.klist, sys.argv[1] + '.missing'),
    'unreadable': failure(k.klist, sys.argv[2]),
}))
""", str(keytab), str(not_keytab))
    # klist -K of MIT shows the same entries, keys in hexadecimal.
    listing = subprocess.run(["klist", "-k", "-t", "-K", "-e", str(keytab)], capture_output=True, text=True,
                             check=True, env=kerberos_realm.environment()).stdout
    entries = got["entries"]
    assert [list(e) for e in entries] == [["principal", "key_version", "timestamp", "enc_type", "name_type", "key"]] * 2
    assert [e["principal"] for e in entries] == ["host/first.kavo.test@KAVO.TEST", "HTTP/second.kavo.test@KAVO.TEST"]
    for e in entries:
        assert e["enc_type"] == 18 and e["name_type"] == 1 and e["key_version"] >= 1 and e["timestamp"] > 1600000000
        assert e["key"][0] == "bytes" and len(e["key"][1]) == 64
        assert f"(0x{e['key'][1]})" in listing, listing
    assert got["keywords"] == 2
    assert got["missing"] == f"Exception: keytab file {keytab}.missing does not exist."
    assert got["unreadable"] == f"Exception: Unable to read keytab file {not_keytab}"
