"""kavolicences' cryptography and signing in the real process, checked with
independent tools: python3-cryptography for AES, openssl for signatures,
RSA-OAEP and fingerprints, sha256sum and openssl for signed packages."""

import base64
import hashlib
import json
import subprocess
import zipfile

import pytest
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from python_fixtures import installed  # noqa: F401


def openssl(*args, **kwargs):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, **kwargs).stdout


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """A CA and a code-signing leaf it issued, made by openssl."""
    d = tmp_path_factory.mktemp("pki")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "ca.key", "-out", d / "ca.pem",
            "-days", "30", "-subj", "/CN=E2E CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign,digitalSignature")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "leaf.key", "-out", d / "leaf.csr",
            "-subj", "/CN=E2E Signer")
    (d / "ext.cnf").write_text(
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment,dataEncipherment\n"
        "extendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    openssl("x509", "-req", "-in", d / "leaf.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key", "-CAcreateserial",
            "-out", d / "leaf.pem", "-days", "30", "-extfile", d / "ext.cnf")
    openssl("pkcs8", "-topk8", "-in", d / "leaf.key", "-out", d / "leaf-enc.key", "-v2", "aes-256-cbc",
            "-passout", "pass:secret")
    openssl("x509", "-in", d / "leaf.pem", "-pubkey", "-noout", "-out", d / "pub.pem")
    return d


def run_checks(installed, script, *args):
    """Runs `script` as a .py action; returns what it printed as JSON.
    Standard error may show progress (signing a package does)."""
    path = installed.write("checks.py", "import json, sys, kavolicences as k\n" + script)
    result = installed.run(str(path), *args)
    assert result.returncode == 0 and b"Traceback" not in result.stderr, result.stderr.decode()
    return json.loads(result.stdout)


def reference_pkcs7(data, key, salt, rounds, iv):
    derived = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=rounds).derive(key)
    padder = padding.PKCS7(128).padder()
    encryptor = Cipher(algorithms.AES(derived), modes.CBC(iv)).encryptor()
    return encryptor.update(padder.update(data) + padder.finalize()) + encryptor.finalize()


def test_aes_pkcs7_agrees_with_python_cryptography(installed):
    iv = bytes(range(16))
    cases = [(b"", b"key", b"quib", 10000), (b"hello world", b"k" * 40, b"salt", 1),
             (bytes(range(256)) * 3, b"secret", b"quib", 2), (b"x" * 16, b"", b"s", 5)]
    made = run_checks(installed, "cases = json.loads(sys.argv[1])\n"
                      "iv = bytes(range(16))\n"
                      "print(json.dumps([k.encrypt_aes_pkcs7(bytes.fromhex(d), bytes.fromhex(key), iv,\n"
                      "    bytes.fromhex(salt).decode(), rounds).hex() for d, key, salt, rounds in cases]))\n",
                      json.dumps([[d.hex(), key.hex(), salt.hex(), rounds] for d, key, salt, rounds in cases]))
    assert made == [reference_pkcs7(d, key, salt, rounds, iv).hex() for d, key, salt, rounds in cases]

    # What cryptography makes with the vector in front opens here.
    sealed = iv + reference_pkcs7(b"from elsewhere", b"k", b"quib", 10000, iv)
    opened = run_checks(installed, "print(json.dumps(k.decrypt_aes_pkcs7(bytes.fromhex(sys.argv[1]), b'k')"
                        ".decode()))\n", sealed.hex())
    assert opened == "from elsewhere"


def test_aes_cts_matches_rfc_3962(installed):
    # RFC 3962, appendix B: AES-128, zero vector.
    text = b"I would like the General Gau's Chicken, please, and wonton soup."
    expected = {
        17: "c6353568f2bf8cb4d8a580362da7ff7f97",
        31: "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5",
        32: "39312523a78662d5be7fcbcc98ebf5a897687268d6ecccc0c07b25e25ecfe584",
        47: "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e39312523a78662d5be7fcbcc98ebf5",
        48: "97687268d6ecccc0c07b25e25ecfe5849dad8bbb96c4cdc03bc103e1a194bbd839312523a78662d5be7fcbcc98ebf5a8",
        64: "97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a84807efe836ee89a526730dbc2f7bc840"
            "9dad8bbb96c4cdc03bc103e1a194bbd8",
    }
    made = run_checks(installed, "text = sys.argv[1].encode()\n"
                      "print(json.dumps({n: k.encrypt_aes_cbc(text[:n], b'chicken teriyaki', bytes(16)).hex()\n"
                      "    for n in (17, 31, 32, 47, 48, 64)}))\n", text.decode())
    assert {int(n): v for n, v in made.items()} == expected


def test_rsa_functions_agree_with_openssl(installed, pki, tmp_path):
    data = tmp_path / "data.bin"
    data.write_bytes(b"signed by kavo-get\x00\xff")
    oaep = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", pki / "pub.pem", "-pkeyopt", "rsa_padding_mode:oaep",
                   "-in", data)
    made = run_checks(
        installed,
        "pki, data, oaep = sys.argv[1], open(sys.argv[2], 'rb').read(), bytes.fromhex(sys.argv[3])\n"
        "key, enc_key = open(pki + '/leaf.key', 'rb').read(), open(pki + '/leaf-enc.key', 'rb').read()\n"
        "cert = open(pki + '/leaf.pem', 'rb').read()\n"
        "sealed = k.rsa_encrypt(data, cert)\n"
        "print(json.dumps({'signature': k.rsa_sign(enc_key, b'secret', data).decode(),\n"
        "    'plain_key_signature': k.rsa_sign(key, b'', data).decode(),\n"
        "    'oaep': k.rsa_decrypt(oaep, key).hex(),\n"
        "    'envelope': k.rsa_decrypt(sealed, enc_key, 'secret').hex(),\n"
        "    'sha1': k.x509_fingerprint(cert), 'sha256': k.x509_fingerprint(cert, 'sha256')}))\n",
        pki, data, oaep.hex())
    signature = tmp_path / "sig.bin"
    signature.write_bytes(base64.b64decode(made["signature"]))
    assert b"Verified OK" in openssl("dgst", "-sha256", "-verify", pki / "pub.pem", "-signature", signature, data)
    assert made["plain_key_signature"] == made["signature"]  # PKCS#1 v1.5 is deterministic
    assert bytes.fromhex(made["oaep"]) == data.read_bytes()
    assert bytes.fromhex(made["envelope"]) == data.read_bytes()
    for algorithm in ("sha1", "sha256"):
        line = openssl("x509", "-in", pki / "leaf.pem", "-noout", "-fingerprint", "-" + algorithm).decode()
        assert made[algorithm] == line.strip().split("=", 1)[1].replace(":", "").lower()


def test_sign_package_verifies_with_independent_tools(installed, pki, tmp_path):
    package = tmp_path / "tool_1.0_all.kavo"
    control = "package           : tool\nversion           : 1.0\narchitecture      : all\nsection           : base"
    with zipfile.ZipFile(package, "w") as z:
        z.writestr("KAVO/control", control)
        z.writestr("data/a.txt", "alpha")
        z.writestr("data/skip.log", "log")
        z.writestr("setup.py", "def install():\n    pass\n")
    made = run_checks(installed, "pki = sys.argv[2]\n"
                      "print(json.dumps(k.sign_package(sys.argv[1], pki + '/leaf.pem', pki + '/leaf-enc.key', "
                      "'secret', excludes=['*.log'])))\n", package, pki)
    out = tmp_path / "out"
    with zipfile.ZipFile(package) as z:
        assert "data/skip.log" not in z.namelist()
        z.extractall(out)
    manifest = json.loads((out / "KAVO/manifest.sha256").read_text())
    checked = 0
    for path, digest in manifest:
        if (out / path).is_file():
            listed = subprocess.run(["sha256sum", out / path], check=True, capture_output=True).stdout
            assert listed.split()[0].decode() == digest, path
            checked += 1
    assert checked >= 4 and "data/a.txt" in dict(manifest)
    signature = tmp_path / "sig.bin"
    signature.write_bytes(base64.b64decode((out / "KAVO/signature.sha256").read_text()))
    assert base64.b64decode(made) == signature.read_bytes()
    assert b"Verified OK" in openssl("dgst", "-sha256", "-verify", pki / "pub.pem", "-signature", signature,
                                     out / "KAVO/manifest.sha256")
    control_text = (out / "KAVO/control").read_text()
    assert "signer            : E2E Signer" in control_text


def test_signed_json_round_trip_and_identifiers(installed, pki):
    made = run_checks(
        installed,
        "pki = sys.argv[1]\n"
        "key, cert, ca = (open(pki + f, 'rb').read() for f in ('/leaf.key', '/leaf.pem', '/ca.pem'))\n"
        "signed = k.sign_json_data('{\"a\": 1}', key, cert_pem=cert)\n"
        "ok = k.verify_json_data(signed, ca)\n"
        "try:\n"
        "    k.verify_json_data(signed.replace('\"a\":1', '\"a\":2'), ca)\n"
        "    refused = ''\n"
        "except Exception as e:\n"
        "    refused = str(e)\n"
        "ids = [k.make_monotonic_id() for _ in range(3)]\n"
        "print(json.dumps({'signed': json.loads(signed), 'ok': ok, 'refused': refused, 'ids': ids,\n"
        "    'stats': k.get_monotonic_stats(), 'ident': k.random_ident(12), 'password': k.random_password(8)}))\n",
        pki)
    assert made["ok"] is True
    assert made["refused"].startswith("Error in verify_json_data: ")
    assert made["signed"]["a"] == 1 and made["signed"]["signer"] == "E2E Signer"
    assert made["ids"] == sorted(made["ids"]) and len(set(made["ids"])) == 3
    assert all((i >> 15) & 0xFFFF == 100 for i in made["ids"])
    assert made["stats"]["ComputedCount"] == 3 and made["stats"]["Identifier"] == 100
    assert len(made["ident"]) == 12 and len(made["password"]) == 8


def test_verify_json_data_checks_numbers_as_written(installed, pki):
    """The same rows as check-json's: a number written otherwise than it was
    signed, or bytes after the document, are refused."""
    made = run_checks(
        installed,
        "import re\n"
        "pki = sys.argv[1]\n"
        "key, cert, ca = (open(pki + f, 'rb').read() for f in ('/leaf.key', '/leaf.pem', '/ca.pem'))\n"
        "signed = k.sign_json_data('{\"n\": 1, \"x\": 1.5, \"big\": 18446744073709551616}', key, cert_pem=cert)\n"
        "forged = {'as signed': signed,\n"
        "          '1 as 1.0': signed.replace('\"n\":1,', '\"n\":1.0,'),\n"
        "          '1 as 1e0': signed.replace('\"n\":1,', '\"n\":1e0,'),\n"
        "          '1.5 as 1.50': signed.replace('\"x\":1.5,', '\"x\":1.50,'),\n"
        "          '2^64 plus one': re.sub('\"big\":[^,]+', '\"big\":18446744073709551617', signed),\n"
        "          'NUL and bytes after': signed + '\\0garbage'}\n"
        "def verdict(text):\n"
        "    try:\n"
        "        return k.verify_json_data(text, ca)\n"
        "    except Exception as e:\n"
        "        return 'refused: ' + str(e)\n"
        "print(json.dumps({name: [text != signed or name == 'as signed', verdict(text)]\n"
        "                  for name, text in forged.items()}))\n",
        pki)
    assert made.pop("as signed") == [True, True]
    for name, (changed, verdict) in made.items():
        assert changed, name
        assert isinstance(verdict, str) and verdict.startswith("refused: "), (name, verdict)
