"""The README's signing identity, end to end on the real binary: a CA made
with create-keycert --CA=1 --code_signing=0 (whose extended key usage is
client authentication), a leaf it issues with the default options (code
signing), the CA trusted. A package with a setup.py that leaf signs is
built, checked, listed from an index, shown and downloaded; every word
that judges its signer gives one verdict. A leaf of the same CA made for
TLS only still cannot ship a script, and the refusal names it and the
usage it lacks."""

import pytest

from pki_fixtures import openssl, pki  # noqa: F401 (fixture)
from repo_fixtures import STATUS_ERROR_CHECKING_PACKAGE, BuiltPackage, Machine, PackageBuilder, with_script

STATUS_UNEXPECTED_ERROR = 1025 & 0xFF
STATUS_PERSONAL_CERTIFICATE_CHECK_ERROR = 1017 & 0xFF
NOT_CODE_SIGNING = "Package has package script but certificate is not a code signing"


def create_keycert(kavo, *options):
    r = kavo.run("create-keycert", "--not-interactive", *options)
    assert r.returncode == 0, (r.stdout, r.stderr)


@pytest.fixture
def acme(kavo):
    """The README's identity in ~/pki, and a TLS-only leaf of the same CA."""
    pki_dir = kavo.home / "pki"
    create_keycert(kavo, "--common_name=Acme CA", "--CA=1", "--code_signing=0", "--base_name=acme-ca",
                   f"--private_dir={pki_dir}", "--private_key_password=ca-pw")
    ca = [f"--ca_key_filename={pki_dir / 'acme-ca.pem'}", f"--ca_cert_filename={pki_dir / 'acme-ca.crt'}",
          "--ca_key_password=ca-pw"]
    create_keycert(kavo, "--common_name=Acme Dev", "--base_name=dev", f"--private_dir={pki_dir}", *ca,
                   "--set_as_default_personal_cert", "--private_key_password=dev-pw")
    create_keycert(kavo, "--common_name=Acme Web", "--base_name=web", f"--private_dir={pki_dir}", *ca,
                   "--code_signing=0", "--client_auth=0", "--server_auth=1", "--subjects=web.test",
                   "--private_key_password=web-pw")
    # What the README's CA carries: client authentication, no code signing.
    text = openssl("x509", "-in", pki_dir / "acme-ca.crt", "-noout", "-text")
    assert "TLS Web Client Authentication" in text and "Code Signing" not in text, text
    return pki_dir


def test_the_readme_signing_identity_ships_scripts(kavo, nginx, pki, acme, tmp_path):
    machine = Machine(kavo, nginx, pki)
    (machine.certs / "acme-ca.crt").write_bytes((acme / "acme-ca.crt").read_bytes())

    # A package folder with a setup.py, built as the README says.
    sources = tmp_path / "zuv-tool"
    (sources / "KAVO").mkdir(parents=True)
    (sources / "KAVO" / "control").write_text(
        "package: zuv-tool\nversion: 1.2-1\narchitecture: all\nsection: base\nmaturity: PROD\n"
        "description: A tool\n")
    (sources / "setup.py").write_text("def install():\n    print('installing')\n")
    out = tmp_path / "out"
    out.mkdir()
    r = kavo.run("--config", "build-package", sources, f"--target_dir={out}", "--private_key_password=dev-pw",
                 "--not-interactive")
    assert r.returncode == 0, (r.stdout, r.stderr)
    built = BuiltPackage(next(out.glob("*.kavo")), acme / "dev.crt")

    r = kavo.run("check-package", built.path)
    assert r.returncode == 0, (r.stdout, r.stderr)
    machine.publish([(built, built.record())], [acme / "dev.crt"])
    assert machine.listed("zuv-tool") == [("zuv-tool", "A tool")]
    r, doc = machine.run_json("show-package", "zuv-tool")
    assert r.returncode == 0 and [e["version"] for e in doc["result"]] == ["1.2-1"], doc
    r = kavo.run("download-package", "zuv-tool")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert machine.cached_packages() == [built.path.name]
    r = kavo.run("check-valid-codesigning-cert", "--config", "--private_key_password=dev-pw")
    assert r.returncode == 0 and "OK cert is codeSigning" in r.stdout.decode(), (r.stdout, r.stderr)


def test_a_tls_only_leaf_of_that_ca_still_cannot_ship_scripts(kavo, nginx, pki, acme, tmp_path):
    """build-package refuses it a setup.py; one added and signed by hand is
    refused by every word that sees the file, naming the certificate and
    the usage it lacks, and check-valid-codesigning-cert says the same."""
    machine = Machine(kavo, nginx, pki)
    (machine.certs / "acme-ca.crt").write_bytes((acme / "acme-ca.crt").read_bytes())
    cert, key = acme / "web.crt", acme / "web.pem"
    plain = PackageBuilder(tmp_path / "builder").build(cert, {"package": "web-tool", "version": "1.0"},
                                                       password="web-pw")
    scripted_path = tmp_path / "scripted" / plain.path.name
    scripted_path.parent.mkdir()
    scripted_path.write_bytes(with_script(plain, key, "web-pw"))
    scripted = BuiltPackage(scripted_path, cert)
    fingerprint = openssl("x509", "-in", cert, "-noout", "-fingerprint", "-sha256").split("=", 1)[1]
    reason = '%s: the certificate "Acme Web" (sha256 %s) has no extended key usage codeSigning' % (
        NOT_CODE_SIGNING, fingerprint.strip().replace(":", "").lower())

    r = kavo.run("check-package", scripted.path)
    assert r.returncode == STATUS_ERROR_CHECKING_PACKAGE and reason in r.stdout.decode(), r.stdout
    machine.publish([(scripted, scripted.record())], [cert])
    r = kavo.run("download-package", "web-tool")
    assert r.returncode == STATUS_UNEXPECTED_ERROR and reason in r.stdout.decode(), r.stdout
    assert machine.cached_packages() == []
    r = kavo.run("check-valid-codesigning-cert", f"--personal_certificate_path={cert}",
                 "--private_key_password=web-pw")
    assert r.returncode == STATUS_PERSONAL_CERTIFICATE_CHECK_ERROR, (r.stdout, r.stderr)
    assert "is not a code signing certificate" in r.stdout.decode(), r.stdout
    # Without the script the same leaf signs within the general policy.
    assert kavo.run("check-package", plain.path).returncode == 0
