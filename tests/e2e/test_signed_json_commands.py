"""sign-json and check-json on the real binary, with the developer's
certificate and its CA made by openssl (pki_fixtures)."""

import base64
import json
import re
import shutil
from pathlib import Path

import pytest

from pki_fixtures import pki  # noqa: F401
from python_fixtures import installed  # noqa: F401
from repo_fixtures import canonical_text, openssl_sign

STATUS_VERIFY_FAILED = 1012 & 0xFF
STATUS_INVALID_JSON = 1013 & 0xFF
STATUS_MISSING_JSON_FILENAME = 1006 & 0xFF
STATUS_SIGN_FAILED = 1032 & 0xFF

SIGNATURE_MEMBERS = ["signature_date", "signer", "signer_certificate", "signed_attributes", "signature"]


class Signer:
    """kavo-get with a personal certificate and public_certs_dir holding the
    CA alone: signed documents carry the signer's certificate."""

    def __init__(self, kavo, pki, folder):
        self.kavo = kavo
        self.folder = Path(folder)
        self.certs = self.folder / "certs"
        self.certs.mkdir(parents=True)
        shutil.copy(pki.ca_cert, self.certs / "ca.crt")
        self.use(pki.signer_cert)

    def use(self, cert):
        (self.kavo.base_dir / "kavo-get.ini").write_text(
            f"[global]\npersonal_certificate_path={cert}\npublic_certs_dir={self.certs}\n")

    def run(self, *args, **kw):
        return self.kavo.run(*args, "--private_key_password=dev-pw", "--not-interactive", **kw)

    def run_json(self, *args, **kw):
        r = self.run("--json", *args, **kw)
        return r, json.loads(r.stdout)

    def write(self, name, content):
        path = self.folder / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return path


@pytest.fixture
def signer(kavo, pki, tmp_path):
    return Signer(kavo, pki, tmp_path / "json")


def test_sign_then_check_an_array_whose_second_element_is_no_object(signer, pki):
    path = signer.write("items.json", json.dumps([{"name": "first"}, 5, {"name": "trois", "text": "été"}], indent=2))
    r, doc = signer.run_json("sign-json", path)
    assert r.returncode == STATUS_SIGN_FAILED, r.stderr
    entries = doc["result"]
    assert [(e["item"], e["result"]) for e in entries] == [(0, True), (1, False), (2, True)]
    assert list(entries[0]) == ["item", "msg", "result"]
    assert re.fullmatch(r"Signed by:Dev Signer on:\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+", entries[0]["msg"])
    assert entries[1]["msg"] == ""
    # The lines went to standard error: standard output is the document.
    err = r.stderr.decode()
    assert f"Signing {path} with certificate {pki.signer_cert} and key" in err.splitlines()
    assert re.search(r"^Item 0: OK: Signed by:Dev Signer on:", err, re.M)
    assert re.search(r"^Item 1: ERROR: .+", err, re.M)
    assert "1032 : ecSignJsonFailed" in err

    # Written back compact, UTF-8 without BOM, elements 0 and 2 signed.
    raw = path.read_bytes()
    assert raw.startswith(b"[{") and b"\n" not in raw and b": " not in raw
    assert "été".encode() in raw
    written = json.loads(raw)
    assert written[1] == 5
    for element, members in ((written[0], ["name"]), (written[2], ["name", "text"])):
        assert list(element) == members + SIGNATURE_MEMBERS
        assert element["signed_attributes"][:len(members)] == members

    r, doc = signer.run_json("check-json", path)
    assert r.returncode == STATUS_VERIFY_FAILED
    assert [(e["item"], e["result"]) for e in doc["result"]] == [(0, True), (1, False), (2, True)]
    assert doc["result"][0]["msg"].startswith("OK: Signed properly. Signed on:")
    assert doc["result"][1]["msg"] == "Missing signed_attributes information."


def test_sign_and_check_an_object_file(signer):
    path = signer.write("doc.json", b"\xef\xbb\xbf{\n  \"config\": {\"a\": [1, 2.5, null]}\n}\n")
    inode = path.stat().st_ino
    r = signer.run("sign-json", path, "--quiet")
    assert r.returncode == 0, (r.stdout, r.stderr)
    out = r.stdout.decode()
    # Printed also when quiet.
    assert re.search(r"^Signed by:Dev Signer on:", out, re.M)
    raw = path.read_bytes()
    assert raw.startswith(b'{"config":{"a":[1,2.5,null]},"signature_date":')
    # Replaced through a new file renamed over it; nothing left beside.
    assert path.stat().st_ino != inode
    assert sorted(p.name for p in signer.folder.iterdir() if p.is_file()) == ["doc.json"]

    r, doc = signer.run_json("check-json", path)
    assert r.returncode == 0, r.stderr
    assert list(doc["result"]) == ["msg", "result"] and doc["result"]["result"] is True
    assert doc["result"]["msg"].startswith("OK: Signed properly. Signed on:")
    assert "Trusted cert" in doc["result"]["msg"]

    # Changing a signed member breaks the signature.
    tampered = json.loads(raw)
    tampered["config"]["a"].append(3)
    path.write_text(json.dumps(tampered))
    r = signer.run("check-json", path)
    assert r.returncode == STATUS_VERIFY_FAILED
    assert re.search(r"^ERROR: ERROR: Signature can not be checked", r.stdout.decode(), re.M)


def test_several_files_each_with_its_verdict(signer):
    """A file that fails does not stop the next one; an empty array adds
    nothing; the last failure decides the outcome."""
    good = signer.write("good.json", '{"a": 1}')
    assert signer.run("sign-json", good).returncode == 0
    bad = signer.write("bad.json", "{not json")
    empty = signer.write("empty.json", "[]")
    missing = signer.folder / "missing.json"

    r, doc = signer.run_json("check-json", bad, good)
    assert r.returncode == STATUS_INVALID_JSON
    assert doc["result"]["result"] is True
    err = r.stderr.decode()
    assert f"ERROR: {bad} is not a proper json file" in err.splitlines()
    assert "1013 : ecInvalidJsonFile" in err

    r, doc = signer.run_json("check-json", empty)
    assert r.returncode == 0 and "result" not in doc
    # (The helper's key password is no option of check-json: reported apart.)
    lines = [line for line in r.stderr.decode().splitlines() if not line.startswith("Warning: option ")]
    assert lines == [f"Checking {empty}", ""]

    r = signer.run("check-json", missing)
    assert r.returncode == STATUS_INVALID_JSON
    assert f"ERROR : File {missing} does not exists" in r.stdout.decode().splitlines()

    # sign-json leaves a file it cannot read as it was.
    r = signer.run("sign-json", bad, empty)
    assert r.returncode == STATUS_INVALID_JSON
    assert bad.read_text() == "{not json" and empty.read_text() == "[]"

    for word in ("check-json", "sign-json"):
        r = signer.run(word)
        assert r.returncode == STATUS_MISSING_JSON_FILENAME
        assert "Missing json filenames" in r.stdout.decode().splitlines()


def test_an_object_that_cannot_be_signed_leaves_the_file(signer, pki, tmp_path):
    path = signer.write("doc.json", '{"a": 1}')
    signer.use(tmp_path / "missing.crt")
    r, doc = signer.run_json("sign-json", path)
    assert r.returncode == STATUS_SIGN_FAILED
    assert doc["result"] == {"msg": "", "result": False}
    assert path.read_text() == '{"a": 1}'


def test_expired_signer_passes_only_when_allowed(signer, pki):
    cert, key = pki.expired_leaf("expired", "/CN=Expired Signer", "dev-pw")
    signer.use(cert)
    # What check-json would refuse of a signer, sign-json refuses to sign.
    path = signer.write("old.json", '[{"a": 1}]')
    r = signer.run("sign-json", path)
    assert r.returncode == STATUS_SIGN_FAILED
    assert ('Certificate "Expired Signer" (%s) may not sign JSON data: it expired on 2021-01-01T00:00:00' % cert
            in r.stdout.decode()), r.stdout
    assert json.loads(path.read_text()) == [{"a": 1}]
    # Signed while it was valid.
    names = ["a", "signer_certificate", "signer", "signature_date", "signed_attributes"]
    document = {"a": 1, "signature_date": "2020-06-01T00:00:00.000000", "signer": "Expired Signer",
                "signer_certificate": cert.read_text(), "signed_attributes": names}
    document["signature"] = base64.b64encode(openssl_sign(key, canonical_text(document, names), "dev-pw")).decode()
    path.write_text(json.dumps([document]))
    r, doc = signer.run_json("check-json", path)
    assert r.returncode == STATUS_VERIFY_FAILED
    assert "certificate has expired" in doc["result"][0]["msg"]
    r, doc = signer.run_json("check-json", path, "--allow_expired_certificates")
    assert r.returncode == 0, r.stderr
    assert doc["result"][0]["result"] is True


def test_object_and_array_files_in_one_run(signer):
    """An object file's verdict replaces "result"; an array file's verdicts
    are appended to it, made an array when it was an object."""
    first = signer.write("first.json", '[{"a": 1}, {"b": 2}]')
    single = signer.write("single.json", '{"c": 3}')
    last = signer.write("last.json", '[{"d": 4}]')
    r, doc = signer.run_json("sign-json", first, last)
    assert r.returncode == 0, r.stderr
    assert [e["item"] for e in doc["result"]] == [0, 1, 0]

    r, doc = signer.run_json("sign-json", first, single)
    assert r.returncode == 0, r.stderr
    assert list(doc["result"]) == ["msg", "result"] and doc["result"]["result"] is True

    r, doc = signer.run_json("check-json", single, last)
    assert r.returncode == 0, r.stderr
    assert [(e["item"], e["result"]) for e in doc["result"]] == [(0, True)]


@pytest.mark.parametrize("where", ["object", "array element", "nested object"])
def test_a_repeated_member_name_is_refused(signer, where):
    """A reader that keeps the first of two values sees another document
    than the one whose signature verified: such a text is not checked."""
    path = signer.write("payment.json", json.dumps({"to": "account-a", "amount": "10", "note": {"x": "1"}}))
    r = signer.run("sign-json", path)
    assert r.returncode == 0, (r.stdout, r.stderr)
    signed = path.read_text()
    if where == "nested object":
        forged = signed.replace('{"x":"1"}', '{"x":"2","x":"1"}')
    else:
        forged = signed.replace('{"to":', '{"to":"account-b","to":', 1)
    if where == "array element":
        forged = "[" + forged + "]"
    assert forged != signed
    path.write_text(forged)
    r = signer.run("check-json", path)
    out = r.stdout.decode() + r.stderr.decode()
    assert r.returncode == STATUS_VERIFY_FAILED, out
    assert "OK: Signed properly" not in out
    assert 'twice in one object' in out, out


NUMBERS = {"n": 1, "x": 1.5, "big": 18446744073709551616, "huge": 123456789012345678901234567890}


@pytest.mark.parametrize("member, written, passes", [
    (None, None, True),
    ("n", "1.0", False),
    ("n", "1e0", False),
    ("x", "1.50", False),
    ("x", "1.5000000000000001", False),
    ("big", "18446744073709551617", False),
    ("huge", "123456789012345678901234567890", True),
    ("huge", "123456789012345678900000000000", False),
    ("after the document", "\0garbage", False),
], ids=["as signed", "1 as 1.0", "1 as 1e0", "1.5 as 1.50", "1.5 one digit on", "2^64 plus one",
        "huge as given", "huge rounded", "NUL and bytes after"])
def test_a_number_is_checked_as_it_is_written(signer, member, written, passes):
    """A signature covers each number as the signer wrote it: another text,
    even of the same double, is refused; and so are bytes after the
    document, a NUL first. Integers beyond 64 bits are signed with their
    digits, so the same digits check and others do not."""
    path = signer.write("numbers.json", json.dumps(NUMBERS))
    assert signer.run("sign-json", path).returncode == 0
    text = path.read_bytes()
    if member == "after the document":
        text += written.encode()
    elif member is not None:
        text, count = re.subn(rb'"%s":[-+.0-9eE]+' % member.encode(), b'"%s":%s' % (member.encode(), written.encode()),
                              text)
        assert count == 1, text
    path.write_bytes(text)
    r = signer.run("check-json", path)
    out = r.stdout.decode() + r.stderr.decode()
    if passes:
        assert r.returncode == 0 and "OK: Signed properly" in out, out
    else:
        assert r.returncode in (STATUS_VERIFY_FAILED, STATUS_INVALID_JSON), out
        assert "OK: Signed properly" not in out, out


INTEGERS = {"past uint64": 2**64, "below int64": -2**63 - 1, "huge": 2**100, "in a list": [2**70, -(2**65), 7],
            "small": -5, "zero": 0}


def test_integers_come_back_from_dumps_sign_check_loads(installed, pki, tmp_path):
    """What kavojsondumps writes, sign-json signs as written: check-json
    passes it and kavojsonloads gives back the same integers."""
    signer = Signer(installed, pki, tmp_path / "json")
    path = signer.folder / "integers.json"
    dumped = installed.run("run", f"import kavolicences as k; open({str(path)!r}, 'w').write(k.kavojsondumps({INTEGERS!r}))")
    assert dumped.returncode == 0, dumped.stderr
    r = signer.run("sign-json", path)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert b'"past uint64":18446744073709551616' in path.read_bytes()
    r = signer.run("check-json", path)
    assert r.returncode == 0 and "OK: Signed properly" in r.stdout.decode() + r.stderr.decode(), r.stdout
    loaded = installed.run("run", "import json, kavolicences as k; "
                                  f"print(json.dumps(k.kavojsonloads(open({str(path)!r}).read())))")
    assert loaded.returncode == 0, loaded.stderr
    assert {name: value for name, value in json.loads(loaded.stdout).items() if name in INTEGERS} == INTEGERS


def test_scripts_and_commands_sign_and_check_the_same_integers(installed, pki, tmp_path):
    """What sign-json signs, verify_json_data checks, and what
    sign_json_data signs, check-json checks: both tiers keep an integer
    beyond 64 bits as its digits."""
    signer = Signer(installed, pki, tmp_path / "json")
    by_command = signer.write("by-command.json", json.dumps(INTEGERS))
    assert signer.run("sign-json", by_command).returncode == 0
    by_script = signer.folder / "by-script.json"
    script = (f"import json, kavolicences as k; key = open({str(pki.signer_key)!r}).read(); "
              f"cert = open({str(pki.signer_cert)!r}).read(); ca = open({str(pki.ca_cert)!r}).read(); "
              f"open({str(by_script)!r}, 'w').write(k.sign_json_data(k.kavojsondumps({INTEGERS!r}), key, 'dev-pw', cert)); "
              f"print(k.verify_json_data(open({str(by_command)!r}).read(), ca))")
    r = installed.run("run", script)
    assert (r.returncode, r.stdout) == (0, b"True\n"), r.stderr
    assert b'"past uint64":18446744073709551616' in by_script.read_bytes()
    r = signer.run("check-json", by_script)
    assert r.returncode == 0 and "OK: Signed properly" in r.stdout.decode() + r.stderr.decode(), r.stdout


# An element of an array that holds such a number is that element's
# failure, the others signed (test_said_and_done).
@pytest.mark.parametrize("text, where", [
    ('{"n":-0}', "n"),
    ('{"o":{"list":[1,-0]}}', "o.list[1]"),
], ids=["member", "array in a member"])
def test_a_number_signing_would_change_leaves_the_file_unsigned(signer, text, where):
    path = signer.write("minus-zero.json", text)
    r, doc = signer.run_json("sign-json", path)
    assert r.returncode == STATUS_SIGN_FAILED, r.stderr
    message = f"ERROR: {path} is left unsigned: the member {where} holds the number -0, which signing would write as 0"
    assert doc["result"] == {"msg": message, "result": False}
    assert message in r.stderr.decode()
    assert path.read_text() == text


@pytest.mark.parametrize("word, text, message", [
    ("sign-json", "[18446744073709551616]",
     "Item 0: ERROR: Unable to sign the document: a signed document must be a JSON object, not number"),
    ("check-json", '{"a":1,"signed_attributes":["a","signer","signature_date","signed_attributes"],"signer":"Dev Signer",'
                   '"signature_date":123456789012345678901234567890,"signature":"AA=="}',
     'ERROR: "123456789012345678901234567890" is not a valid date and time'),
], ids=["sign-json: an item", "check-json: the signature date"])
def test_an_integer_beyond_64_bits_is_named_as_written(signer, word, text, message):
    """An integer kept as its digits is that number in what a word says of
    it, wherever it stands."""
    path = signer.write("big.json", text)
    r = signer.run(word, path)
    assert r.returncode != 0
    out = r.stdout.decode() + r.stderr.decode()
    assert message in out.splitlines(), out
    assert "bytes" not in out and "binary" not in out, out
