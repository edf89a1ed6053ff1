"""Certificates made with the openssl command for the end-to-end tests: a CA
and leaf certificates it signed, one of them expired. Import the session
fixture `pki` into a test module to use it."""

import datetime
import os
import subprocess
from pathlib import Path

import pytest


def openssl(*args, input=None, cwd=None):
    r = subprocess.run(["openssl", *[str(a) for a in args]], capture_output=True, input=input, timeout=60, cwd=cwd)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout.decode()


class Pki:
    """A CA (its key encrypted with "ca-pw") and two certificates it signed:
    one for code signing (key encrypted with "dev-pw" beside it as a .pem)
    and one for TLS servers only (key unencrypted). `expired_leaf` adds a
    code-signing certificate whose validity ended in 2021."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.ca_key = self.folder / "ca" / "ca.key"
        self.ca_cert = self.folder / "ca" / "ca.crt"
        self.ca_key.parent.mkdir()
        openssl("req", "-x509", "-newkey", "rsa:2048", "-keyout", self.ca_key, "-passout", "pass:ca-pw",
                "-out", self.ca_cert, "-subj", "/CN=Kavo Test CA", "-days", "30",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign,digitalSignature")
        self.signer_cert, self.signer_key = self.leaf("signer", "/CN=Dev Signer/O=Kavo Test", "codeSigning", "dev-pw")
        self.tls_cert, self.tls_key = self.leaf("tls", "/CN=web.test", "serverAuth", None)

    def _request(self, name, subject, usage, password, key_type="rsa:2048", extensions=None):
        folder = self.folder / name
        folder.mkdir()
        key = folder / f"{name}.pem"
        csr = self.folder / f"{name}.csr"
        ext = self.folder / f"{name}.ext"
        if extensions is None:
            extensions = (f"basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                          f"extendedKeyUsage={usage}\n")
        ext.write_text(extensions + f"subjectAltName=DNS:{name}.test\n")
        keyopts = ["-passout", f"pass:{password}"] if password else ["-nodes"]
        openssl("req", "-new", "-newkey", key_type, "-keyout", key, *keyopts, "-out", csr, "-subj", subject)
        return folder, key, csr, ext

    def leaf(self, name, subject, usage, password):
        """Valid from yesterday for 30 days."""
        now = datetime.datetime.now(datetime.timezone.utc)
        return self._issue(name, subject, usage, password, now - datetime.timedelta(days=1),
                           now + datetime.timedelta(days=30))

    def expired_leaf(self, name, subject, password):
        """A code-signing certificate valid from 2020 to 2021."""
        return self._issue(name, subject, "codeSigning", password, datetime.datetime(2020, 1, 1),
                           datetime.datetime(2021, 1, 1))

    def custom_leaf(self, name, password, key_type="rsa:2048", digest="sha256", extensions=None):
        """A leaf valid from yesterday for 30 days with the key ("rsa:<bits>"),
        the digest of the CA's signature and the extension lines given
        (default: a code-signing leaf)."""
        now = datetime.datetime.now(datetime.timezone.utc)
        return self._issue(name, f"/CN={name}", "codeSigning", password, now - datetime.timedelta(days=1),
                           now + datetime.timedelta(days=30), key_type, digest, extensions)

    def intermediate_leaf(self, name, password, ca_usage=None):
        """A code-signing leaf issued by an intermediate CA of the CA, whose
        extended key usage is `ca_usage` (None: the extension is left
        out). The leaf's certificate file holds the leaf, then the
        intermediate, as a signer's chain file does."""
        now = datetime.datetime.now(datetime.timezone.utc)
        lines = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign,digitalSignature\n"
        if ca_usage:
            lines += f"extendedKeyUsage={ca_usage}\n"
        ca_cert, ca_key = self._issue(name + "-issuer", f"/CN={name} CA", None, "ca-pw", now - datetime.timedelta(days=1),
                                      now + datetime.timedelta(days=30), extensions=lines)
        cert, key = self._issue(name, f"/CN={name}", "codeSigning", password, now - datetime.timedelta(days=1),
                                now + datetime.timedelta(days=30), issuer=(ca_cert, ca_key))
        cert.write_text(cert.read_text() + ca_cert.read_text())
        return cert, key

    def _issue(self, name, subject, usage, password, not_before, not_after, key_type="rsa:2048", digest="sha256",
               extensions=None, issuer=None):
        """`issuer`: the certificate and key (encrypted with "ca-pw") that
        sign, the CA's by default."""
        issuer_cert, issuer_key = issuer or (self.ca_cert, self.ca_key)
        # openssl ca takes explicit dates, openssl x509 does not.
        folder, key, csr, ext = self._request(name, subject, usage, password, key_type, extensions)
        work = self.folder / f"{name}-ca"
        work.mkdir()
        (work / "index.txt").write_text("")
        (work / "serial").write_text(os.urandom(16).hex() + "\n")
        config = work / "ca.cnf"
        config.write_text("[ca]\ndefault_ca = ca_default\n[ca_default]\ndatabase = index.txt\n"
                          "new_certs_dir = .\nserial = serial\ndefault_md = sha256\npolicy = any\n"
                          "unique_subject = no\n[any]\ncommonName = supplied\norganizationName = optional\n")
        cert = folder / f"{name}.crt"
        openssl("ca", "-batch", "-config", config, "-cert", issuer_cert, "-keyfile", issuer_key, "-passin",
                "pass:ca-pw", "-in", csr, "-out", cert, "-md", digest,
                "-startdate", not_before.strftime("%Y%m%d%H%M%SZ"),
                "-enddate", not_after.strftime("%Y%m%d%H%M%SZ"), "-extfile", ext, "-notext", cwd=work)
        return cert, key


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))
