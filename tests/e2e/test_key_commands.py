"""The key and certificate commands on the real binary: create-keycert,
show-cert and check-valid-codesigning-cert. A CA, a code-signing and a
TLS-only certificate are made with the openssl command, which also reads
back everything the tool writes."""

import datetime
import json
import os
import pty
import re
import subprocess
import zipfile
from pathlib import Path

import pytest

from conftest import KAVO_GET, die_with_this_process
from pki_fixtures import openssl, pki  # noqa: F401

# Process status of an outcome code: its low 8 bits (1024 gives 1).
STATUS_UNEXPECTED_ERROR = 1025 & 0xFF
STATUS_UNABLE_TO_COPY_CERTIFICATE = 1002 & 0xFF
STATUS_PERSONAL_CERTIFICATE_CHECK_ERROR = 1017 & 0xFF


def run_json(kavo, *args, **kw):
    r = kavo.run("--json", *args, **kw)
    return r, json.loads(r.stdout)


def set_personal_certificate(kavo, path):
    (kavo.base_dir / "kavo-get.ini").write_text(f"[global]\npersonal_certificate_path={path}\n")


def cert_text(path):
    return openssl("x509", "-in", path, "-noout", "-text")


def pem_blocks(path):
    return re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", Path(path).read_text(), re.S)


def openssl_description(path, index=0):
    """What openssl says of the certificate number `index` of a PEM file, in
    the forms the tool writes."""
    pem = (pem_blocks(path)[index] + "\n").encode()

    def field(*args):
        return openssl("x509", "-noout", *args, input=pem).strip().split("=", 1)[1]

    serial = field("-serial").lower()
    serial = "0" * (len(serial) % 2) + serial
    return {
        "subject_dn": field("-subject", "-nameopt", "RFC2253"),
        "issuer_dn": field("-issuer", "-nameopt", "RFC2253"),
        "fingerprint": field("-fingerprint", "-sha256").replace(":", "").lower(),
        "fingerprint_sha1": field("-fingerprint", "-sha1").replace(":", "").lower(),
        "serial_number": ":".join(serial[i:i + 2] for i in range(0, len(serial), 2)),
    }


# --- create-keycert ----------------------------------------------------------------


def test_new_key_and_certificate_with_a_generated_password(kavo):
    r = kavo.run("create-keycert", "--common_name=dev", "--not-interactive")
    assert r.returncode == 0, (r.stdout, r.stderr)
    folder = kavo.home / "private"
    key, crt = folder / "dev.pem", folder / "dev.crt"
    out = r.stdout.decode()
    assert f"Private Key Filename: {key}" in out
    assert f"Certificate Filename: {crt}" in out
    password = re.search(r"^New private key password: (.*)$", out, re.M).group(1)
    assert len(password) == 12
    # Information on standard error, unless quiet.
    assert f"BaseDir: {folder}" in r.stderr.decode()
    # The configuration this run read (its CA settings), not the console's.
    assert f"Using config file {kavo.base_dir / 'kavo-get.ini'}" in r.stderr.decode().splitlines()

    assert (key.stat().st_mode & 0o777) == 0o600
    assert "ENCRYPTED PRIVATE KEY" in key.read_text()
    text = cert_text(crt)
    assert "Subject: CN = dev" in text and "Issuer: CN = dev" in text
    assert "Code Signing" in text and "TLS Web Client Authentication" in text
    assert "TLS Web Server Authentication" not in text and "CA:TRUE" not in text
    assert "Public-Key: (2048 bit)" in text
    not_before = openssl("x509", "-in", crt, "-noout", "-startdate", "-enddate")
    years = [int(y) for y in re.findall(r"(\d{4}) GMT", not_before)]
    assert years[1] - years[0] in (9, 10)  # 3650 days
    modulus = openssl("rsa", "-in", key, "-passin", f"pass:{password}", "-noout", "-modulus")
    assert modulus == openssl("x509", "-in", crt, "-noout", "-modulus")
    assert not (folder / "dev.p12").exists()


def test_json_result_and_a_second_run(kavo):
    r, doc = run_json(kavo, "create-keycert", "--common_name=dev", "--not-interactive")
    assert r.returncode == 0, r.stderr
    result = doc["result"]
    folder = kavo.home / "private"
    assert list(result)[:3] == ["private_key_path", "certificate_path", "cn"]
    assert list(result)[-1] == "key_password"
    assert result["private_key_path"] == str(folder / "dev.pem")
    assert result["certificate_path"] == str(folder / "dev.crt")
    assert result["cn"] == "dev" and result["is_self_signed"] and result["is_code_signing"]
    assert {k: result[k] for k in openssl_description(folder / "dev.crt")} == openssl_description(folder / "dev.crt")
    first = result["fingerprint"]

    # The same again is refused and changes nothing.
    r = kavo.run("create-keycert", "--common_name=dev", "--not-interactive")
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert f"Error: EKavoException: Certificate {folder / 'dev.crt'} already exists" in r.stdout.decode()
    assert openssl_description(folder / "dev.crt")["fingerprint"] == first
    (folder / "dev.crt").unlink()
    r = kavo.run("create-keycert", "--common_name=dev", "--not-interactive")
    assert f"Error: EKavoException: Key {folder / 'dev.pem'} already exists" in r.stdout.decode()
    assert not (folder / "dev.crt").exists()

    # -f replaces both, the new key with a new password.
    r, doc = run_json(kavo, "create-keycert", "--common_name=dev", "--not-interactive", "-f")
    assert r.returncode == 0, r.stderr
    result = doc["result"]
    assert result["fingerprint"] != first
    assert openssl_description(folder / "dev.crt")["fingerprint"] == result["fingerprint"]
    assert "ENCRYPTED PRIVATE KEY" in (folder / "dev.pem").read_text()
    modulus = openssl("rsa", "-in", folder / "dev.pem", "-passin", f"pass:{result['key_password']}",
                      "-noout", "-modulus")
    assert modulus == openssl("x509", "-in", folder / "dev.crt", "-noout", "-modulus")


@pytest.mark.parametrize("options,present,absent,bits", [
    # Usages are on for the exact value "1" only.
    (["--code_signing=yes"], ["TLS Web Client Authentication"], ["Code Signing"], 2048),
    (["--CodeSigning=1", "--client_auth=0", "--server_auth=1"], ["Code Signing", "TLS Web Server Authentication"],
     ["TLS Web Client Authentication"], 2048),
    (["--ca=1"], ["CA:TRUE", "CRL Sign"], [], 2048),
    # A size the key generation does not take leaves its default.
    (["--key_size=1024"], [], [], 2048),
    (["--key_size=3072"], [], [], 3072),
    (["--country=FR", "--organization=Kavo Test", "--org_unit=Dev", "--locality=Nantes", "--email=dev@example.org",
      "--subjects=DNS:dev.example"],
     ["C = FR", "L = Nantes", "O = Kavo Test", "OU = Dev", "emailAddress = dev@example.org", "DNS:dev.example"], [],
     2048),
])
def test_options_shape_the_certificate(kavo, options, present, absent, bits):
    r = kavo.run("create-keycert", "--common_name=dev", "--not-interactive", "--base_dir=out", *options)
    assert r.returncode == 0, (r.stdout, r.stderr)
    text = cert_text(kavo.home / "out" / "dev.crt")
    for item in present:
        assert item in text, item
    for item in absent:
        assert item not in text, item
    assert f"Public-Key: ({bits} bit)" in text


def test_pkcs12_export_and_a_given_password(kavo):
    # The password from a file's first line; the names other than the
    # common name.
    (kavo.home / "pw.txt").write_text("from-file\nnot this\n")
    r = kavo.run("create-keycert", "--CommonName64=" + "RGV2IFNpZ25lcg==", "--base_name=signer",
                 "--export_pkcs12=1", "--private_dir=keys", "-w", "pw.txt", "--not-interactive")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "New private key password" not in r.stdout.decode()
    folder = kavo.home / "keys"
    p12 = folder / "signer.p12"
    assert (p12.stat().st_mode & 0o777) == 0o600
    dump = openssl("pkcs12", "-in", p12, "-passin", "pass:from-file", "-nodes")
    assert "friendlyName: Dev Signer" in dump and "BEGIN PRIVATE KEY" in dump
    assert "subject=CN = Dev Signer" in dump
    openssl("rsa", "-in", folder / "signer.pem", "-passin", "pass:from-file", "-noout", "-check")


def test_no_password_asked_for_writes_the_key_in_clear(kavo):
    r, doc = run_json(kavo, "create-keycert", "--common_name=dev", "--no_private_key_password")
    assert r.returncode == 0, r.stderr
    assert "key_password" not in doc["result"]
    key = Path(doc["result"]["private_key_path"])
    assert "BEGIN PRIVATE KEY" in key.read_text()
    assert (key.stat().st_mode & 0o777) == 0o600


def test_signed_by_a_ca(kavo, pki):
    r = kavo.run("create-keycert", "--common_name=dev", "--not-interactive", f"--ca_cert_filename={pki.ca_cert}",
                 f"--ca_key_filename={pki.ca_key}", "--ca_key_password=ca-pw")
    assert r.returncode == 0, (r.stdout, r.stderr)
    out = r.stdout.decode()
    assert f"CA Key filename: {pki.ca_key}" in out and f"Signed by: {pki.ca_cert}" in out
    crt = kavo.home / "private" / "dev.crt"
    assert openssl("verify", "-CAfile", pki.ca_cert, crt).strip() == f"{crt}: OK"
    blocks = pem_blocks(crt)
    assert len(blocks) == 2 and blocks[1] == pem_blocks(pki.ca_cert)[0]
    assert "Issuer: CN = Kavo Test CA" in cert_text(crt)


def test_ca_from_the_settings_with_a_typed_password_and_json(kavo, pki):
    (kavo.base_dir / "kavo-get.ini").write_text(
        f"[global]\ndefault_ca_key_path={pki.ca_key}\ndefault_ca_cert_path={pki.ca_cert}\n")
    # Common name, key password and CA key password typed: prompts and
    # information on standard error, standard output one document.
    r, doc = run_json(kavo, "create-keycert", input=b"dev\nkey-pw\nca-pw\n")
    assert r.returncode == 0, r.stderr
    err = r.stderr.decode()
    key = kavo.home / "private" / "dev.pem"
    assert "Common name of certificate to create: " in err
    assert f"Private key Password for {key} : ******" in err
    assert f"CA key Password for {pki.ca_key} : *****" in err
    assert f"CA Key filename: {pki.ca_key}" in err and f"Signed by: {pki.ca_cert}" in err
    assert doc["result"]["issuer_cn"] == "Kavo Test CA" and "key_password" not in doc["result"]
    assert "output" not in doc
    openssl("rsa", "-in", key, "-passin", "pass:key-pw", "-noout", "-check")


def run_typing_on_terminal(kavo, typed, *args):
    """Runs kavo-get with standard input and output on a terminal where
    `typed` was typed; standard error on a pipe."""
    main, secondary = pty.openpty()
    try:
        os.write(main, typed)
        r = subprocess.run([str(KAVO_GET), *[str(a) for a in args]], env=kavo.env, stdin=secondary,
                           stdout=secondary, stderr=subprocess.PIPE, cwd=kavo.home, timeout=60,
                           preexec_fn=die_with_this_process())
    finally:
        os.close(secondary)
        os.close(main)
    return r


def test_a_new_key_password_typed_on_a_terminal_is_asked_twice(kavo, tmp_path):
    folder = tmp_path / "keys"
    args = ["create-keycert", "--common_name=dev", f"--private_dir={folder}"]
    r = run_typing_on_terminal(kavo, b"key-pw-1\nkey-pw-2\n", *args)
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    err = r.stderr.decode()
    assert f"Private key Password for {folder / 'dev.pem'} again : " in err
    assert not list(folder.iterdir())
    r = run_typing_on_terminal(kavo, b"key-pw-1\nkey-pw-1\n", *args)
    assert r.returncode == 0, r.stderr
    openssl("rsa", "-in", folder / "dev.pem", "-passin", "pass:key-pw-1", "-noout", "-check")


@pytest.mark.parametrize("options,message", [
    (["--ca_key_filename={ca_key}", "--ca_cert_filename={home}/missing.crt"],
     "Error: EKavoException: CA Certificate {home}/missing.crt does not exist"),
    # A key that does not open is no missing key.
    (["--ca_key_filename={ca_key}", "--ca_cert_filename={ca_cert}", "--ca_key_password=wrong"],
     "Error: Exception: Unable to read the CA private key {ca_key}: wrong password (--ca_key_password) or no "
     "RSA private key"),
    (["--ca_key_filename={signer_key}", "--ca_cert_filename={ca_cert}", "--ca_key_password=dev-pw"],
     "Error: Exception: The CA private key {signer_key} is not the key of the CA certificate {ca_cert}"),
    (["--ca_cert_filename={ca_cert}"], "Error: Exception: Missing CA private key for certificate {ca_cert}"),
    # A certificate that is no CA does not sign.
    (["--ca_key_filename={signer_key}", "--ca_cert_filename={signer_cert}", "--ca_key_password=dev-pw"],
     "Error: Exception: The certificate {signer_cert} is not flagged for Certificate Authority usage."),
    (["--validity_days=ten"], 'Error: EConvertError: "ten" is an invalid integer'),
    (["--base_name=../escape"], "Error: EKavoException: Invalid file name for the certificate: ../escape"),
])
def test_refusals_write_nothing(kavo, pki, options, message):
    values = {"ca_key": pki.ca_key, "ca_cert": pki.ca_cert, "signer_key": pki.signer_key,
              "signer_cert": pki.signer_cert, "home": kavo.home}
    r = kavo.run("create-keycert", "--common_name=dev", "--not-interactive",
                 *[o.format(**values) for o in options])
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert message.format(**values) in r.stdout.decode()
    assert not list((kavo.home / "private").glob("*"))
    assert not (kavo.home / "escape.crt").exists()


@pytest.mark.parametrize("stdin_input,options", [(b"", []), (b"\n", []), (b"typed\n", ["--not-interactive"])])
def test_no_common_name(kavo, stdin_input, options):
    r = kavo.run("create-keycert", *options, input=stdin_input)
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert "Error: EKavoException: No common name for certificate" in r.stdout.decode()
    # With not-interactive nothing is asked.
    assert ("Common name of certificate to create: " in r.stderr.decode()) == (not options)


def test_enrolled_in_public_certs_dir_never_over_an_existing_file(kavo):
    ssl = kavo.base_dir / "ssl"
    r = kavo.run("create-keycert", "--common_name=dev", "--not-interactive", "--enroll_newcert")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert f"Enrolled in: {ssl / 'dev.crt'}" in r.stdout.decode()
    crt = kavo.home / "private" / "dev.crt"
    assert (ssl / "dev.crt").read_bytes() == crt.read_bytes()

    trusted = (ssl / "dev.crt").read_bytes()
    r = kavo.run("create-keycert", "--common_name=dev", "--not-interactive", "-f", "--EnrollNewCert",
                 "--set_as_default_personal_cert")
    assert r.returncode == STATUS_UNABLE_TO_COPY_CERTIFICATE
    assert f"ERROR: Unable to copy certificate to {ssl / 'dev.crt'}" in r.stdout.decode()
    assert "1002 : ecUnableToCopyCertificate" in r.stderr.decode()
    assert (ssl / "dev.crt").read_bytes() == trusted != crt.read_bytes()
    assert sorted(p.name for p in ssl.iterdir()) == ["dev.crt"]
    # The command ended there: the configuration was not written.
    assert not (kavo.home / ".config" / "kavoconsole").exists()


def test_set_as_default_personal_certificate_then_check_it(kavo):
    r = kavo.run("create-keycert", "--common_name=dev", "--base_dir=keys", "--private_key_password=pw",
                 "--set_as_default_personal_cert")
    assert r.returncode == 0, (r.stdout, r.stderr)
    config = kavo.home / ".config" / "kavoconsole" / "kavoconsole.ini"
    assert f"Personal Certificate config filename: {config}" in r.stdout.decode()
    crt = kavo.home / "keys" / "dev.crt"
    assert f"personal_certificate_path={crt}" in config.read_text().splitlines()

    r = kavo.run("check-valid-codesigning-cert", "--config", "--private_key_password=pw")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert f"OK cert is codeSigning and found a matching private key path: {kavo.home / 'keys' / 'dev.pem'}" \
        in r.stdout.decode()


# --- show-cert ---------------------------------------------------------------------


def test_show_cert_of_a_chain_and_a_package(kavo, pki, tmp_path):
    chain = tmp_path / "chain.crt"
    chain.write_text(pki.signer_cert.read_text() + pki.ca_cert.read_text())
    package = tmp_path / "tool_1.0-1.kavo"
    with zipfile.ZipFile(package, "w") as z:
        z.writestr("KAVO/control", "package           : tool\nversion           : 1.0-1\n")
        z.writestr("KAVO/certificate.crt", pki.tls_cert.read_text())
    r, doc = run_json(kavo, "show-cert", chain, package)
    assert r.returncode == 0, r.stderr
    objects = doc["result"]
    assert [o["filename"] for o in objects] == [str(chain), str(chain), str(package)]
    assert [o["cn"] for o in objects] == ["Dev Signer", "Kavo Test CA", "web.test"]
    assert list(objects[0]) == ["filename", "certificate_path", "cn", "issuer_cn", "subject_dn", "issuer_dn",
                                "fingerprint", "fingerprint_sha1", "not_before", "not_after", "is_self_signed",
                                "is_ca", "is_code_signing", "is_client_auth", "is_server_auth", "serial_number",
                                "subject_hash", "issuer_subject_hash", "altnames"]
    for index, obj in enumerate(objects[:2]):
        assert {k: obj[k] for k in ("subject_dn", "issuer_dn", "fingerprint", "fingerprint_sha1", "serial_number")} \
            == openssl_description(chain, index)
    assert objects[0]["subject_dn"] == "O=Kavo Test,CN=Dev Signer"
    assert (objects[0]["is_code_signing"], objects[0]["is_self_signed"], objects[0]["is_ca"]) == (True, False, False)
    assert (objects[1]["is_self_signed"], objects[1]["is_ca"]) == (True, True)
    assert objects[1]["subject_hash"] == objects[0]["issuer_subject_hash"] == objects[1]["issuer_subject_hash"]
    assert objects[2]["is_server_auth"] and objects[2]["altnames"] == ["DNS:tls.test"]
    for member, option in (("not_before", "-startdate"), ("not_after", "-enddate")):
        # "notAfter=May  1 10:20:30 2025 GMT"
        text = openssl("x509", "-in", pki.signer_cert, "-noout", option).strip().split("=", 1)[1]
        date = datetime.datetime.strptime(" ".join(text.split()), "%b %d %H:%M:%S %Y GMT")
        assert objects[0][member] == date.isoformat()


def test_show_cert_by_mask(kavo, pki, tmp_path):
    for cert in (pki.signer_cert, pki.tls_cert):
        (tmp_path / cert.name).write_bytes(cert.read_bytes())
    r, doc = run_json(kavo, "show-cert", str(tmp_path / "*.crt"))
    assert r.returncode == 0
    assert sorted(o["cn"] for o in doc["result"]) == ["Dev Signer", "web.test"]


def test_show_cert_without_argument(kavo):
    r = kavo.run("show-cert")
    assert r.returncode == 1
    assert "Usage: kavo-get show-cert <path to filename.crt> or <path to kavo package.kavo>" in r.stdout.decode()
    assert "1024 : ecBadCommandLine" in r.stderr.decode()


def test_show_cert_of_an_unreadable_file(kavo, pki, tmp_path):
    r = kavo.run("show-cert", pki.ca_cert, tmp_path / "missing.crt", pki.tls_cert)
    assert r.returncode == STATUS_PERSONAL_CERTIFICATE_CHECK_ERROR
    line = next(l for l in r.stdout.decode().splitlines() if l.startswith("ERROR loading certs: "))
    assert str(tmp_path / "missing.crt") in line
    assert "1017 : ecPersonalCertificateCheckError" in r.stderr.decode()
    # The first error ends the command.
    r, doc = run_json(kavo, "show-cert", pki.ca_cert, tmp_path / "missing.crt", pki.tls_cert)
    assert [o["cn"] for o in doc["result"]] == ["Kavo Test CA"]


# --- check-valid-codesigning-cert -------------------------------------------------------


@pytest.mark.parametrize("which,password,status,message", [
    ("signer", "dev-pw", 0, "OK cert is codeSigning and found a matching private key path: {key}"),
    ("signer", "wrong", STATUS_PERSONAL_CERTIFICATE_CHECK_ERROR,
     "ERROR CheckPersonalCertificateIsCodeSigning: ERROR No matching private key found with supplied password "
     "for : {cert}"),
    ("tls", "", STATUS_PERSONAL_CERTIFICATE_CHECK_ERROR,
     "ERROR CheckPersonalCertificateIsCodeSigning: ERROR Personal Certificate is not a code signing certificate: "
     "{cert}"),
])
def test_check_valid_codesigning_cert(kavo, pki, which, password, status, message):
    cert, key = (pki.signer_cert, pki.signer_key) if which == "signer" else (pki.tls_cert, pki.tls_key)
    set_personal_certificate(kavo, cert)
    r = kavo.run("check-valid-codesigning-cert", f"--private_key_password={password}", "--not-interactive")
    assert r.returncode == status, (r.stdout, r.stderr)
    assert message.format(key=key, cert=cert) in r.stdout.decode().splitlines()
    # "result" describes the certificate whatever the verdict.
    r, doc = run_json(kavo, "check-valid-codesigning-cert", f"--private_key_password={password}", "--not-interactive")
    assert r.returncode == status
    assert doc["result"]["certificate_path"] == str(cert)
    assert doc["result"]["fingerprint"] == openssl_description(cert)["fingerprint"]


def test_check_valid_codesigning_cert_asks_for_the_password(kavo, pki):
    set_personal_certificate(kavo, pki.signer_cert)
    r = kavo.run("check-valid-codesigning-cert", input=b"dev-pw\n")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert f"Private key Password for {pki.signer_cert} : ******" in r.stderr.decode()
    # Standard input closed: the prompt ends with an error instead of waiting.
    r = kavo.run("check-valid-codesigning-cert", input=b"")
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert f"No answer on standard input for: Private key Password for {pki.signer_cert}" in r.stdout.decode()


def test_check_without_personal_certificate(kavo):
    r, doc = run_json(kavo, "check-valid-codesigning-cert")
    assert r.returncode == STATUS_PERSONAL_CERTIFICATE_CHECK_ERROR
    assert doc["result"] == {}
    assert "Private key Password" not in r.stderr.decode()
