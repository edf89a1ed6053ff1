"""build-kavoagent on the real binary against the fake central server: the
configuration saved, the installer hash list checked against the built-in
test CA, the installer downloaded, checked and stuffed with the
configuration, the kavoupgrade package built, signed, and uploaded or
copied into a local repository."""

import hashlib
import io
import json
import re
import shutil
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import SOURCE_DIR
from pe_fixtures import SETUP_VERSION, TEST_CA, pe_files  # noqa: F401
from pki_fixtures import pki  # noqa: F401
from python_fixtures import installed  # noqa: F401

sys.path.insert(0, str(SOURCE_DIR / "tests" / "fixtures" / "pe"))
import make_pe  # noqa: E402

LOGIN = ("--kavo_server_user=admin", "--kavo_server_password=secret", "--not-interactive",
         "--private_key_password=dev-pw")
VERSION = ".".join(str(p) for p in SETUP_VERSION)
STATUS_UNEXPECTED_ERROR = 1025 & 0xFF
STATUS_UNABLE_TO_COPY_AGENT = 1003 & 0xFF
TEMPLATE_CONTROL = ("package           : template-kavoupgrade\n"
                    "version           : 0-0\n"
                    "architecture      : all\n"
                    "section           : base\n"
                    "maturity          : DEV\n"
                    "description       : The agent installer of the organisation\n")


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def fingerprint(cert):
    import subprocess
    out = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-fingerprint", "-sha256"],
                         capture_output=True, check=True).stdout.decode()
    return out.strip().split("=", 1)[1].replace(":", "").lower()


class AgentBuilder:
    """kavo-get set up as an administrator's console: the fake central
    server (which also serves the server's repository at /kavo), the
    developer's personal certificate, the installation's kavoupgrade
    template, and the server's signed installer and deployment tool."""

    def __init__(self, kavo, pki, fake_server, pe_files, folder):
        self.kavo = kavo
        self.pki = pki
        self.server = fake_server
        self.folder = Path(folder)
        self.folder.mkdir(parents=True)
        self.certs = self.folder / "certs"
        self.certs.mkdir()
        for cert in (pki.ca_cert, pki.signer_cert):
            shutil.copy(cert, self.certs / cert.name)
        self.local_repo = kavo.base_dir / "kavoserver" / "repository" / "kavo"
        template = kavo.base_dir / "templates" / "kavoupgrade"
        (template / "KAVO").mkdir(parents=True)
        (template / "KAVO" / "control").write_text(TEMPLATE_CONTROL)
        (template / "setup.py").write_text("def install():\n    print('installing the agent')\n")
        self.setup = pe_files.signed.read_bytes()
        self.deploy = self.setup
        self.serve_executables()
        self.serve_repository([])
        self.sign_hash_list()

    def configure(self, personal_certificate=None):
        (self.kavo.base_dir / "kavo-get.ini").write_text(
            "[global]\n"
            f"kavo_server={self.server.url('')}\n"
            f"personal_certificate_path={personal_certificate or self.pki.signer_cert}\n"
            f"public_certs_dir={self.certs}\n"
            "default_package_prefix=test\n")

    def serve_executables(self):
        self.server.serve_file("/kavo/kavoagent/kavosetup.exe", self.setup)
        self.server.serve_file("/kavo/kavoagent/kavodeploy.exe", self.deploy)

    def serve_repository(self, versions):
        """The server's repository: test-kavoupgrade packages of `versions`."""
        fp = fingerprint(self.pki.signer_cert)
        records = []
        for version in versions:
            records.append("".join("%s: %s\n" % item for item in {
                "package": "test-kavoupgrade", "version": version, "architecture": "all",
                "filename": "test-kavoupgrade_%s_all.kavo" % version, "signature_date": "2024-01-01T00:00:00",
                "md5sum": "0" * 32, "signer_fingerprint": fp}.items()))
        index = io.BytesIO()
        with zipfile.ZipFile(index, "w") as z:
            z.writestr("Packages", "\n".join(records))
            z.writestr("ssl/signer.crt", self.pki.signer_cert.read_text())
        self.server.serve_file("/kavo/Packages", index.getvalue())

    def serve(self, ca="codesign"):
        """The server's files and hash list anew (a scripted answer stays
        until the server is reset)."""
        self.server.reset()
        self.serve_executables()
        self.serve_repository([])
        self.sign_hash_list(ca)

    def sign_hash_list(self, ca="codesign"):
        """The server's hash list, signed with sign-json by the code-signing
        certificate `ca` of the build's test CA folder."""
        hashes = {"fesk64.exe": "a" * 64, "kavodeploy.exe": hashlib.sha256(self.deploy).hexdigest(),
                  "fesk32.exe": "b" * 64, "kavosetup.exe": hashlib.sha256(self.setup).hexdigest()}
        path = self.folder / "hashes.json"
        path.write_text(json.dumps(hashes))
        # The key is looked for in a ".pem" file beside the certificate.
        signer = self.folder / ca
        signer.mkdir(exist_ok=True)
        shutil.copy(TEST_CA / f"{ca}.pem", signer / "signer.crt")
        shutil.copy(TEST_CA / f"{ca}.key", signer / "signer.pem")
        self.configure(personal_certificate=signer / "signer.crt")
        r = self.kavo.run("sign-json", path, "--not-interactive")
        assert r.returncode == 0, (r.stdout, r.stderr)
        self.server.script("/api/v3/get_hash_json_content",
                           {"status": 200, "sticky": True,
                            "body": {"success": True, "msg": "", "result": json.loads(path.read_text())}})
        self.configure()

    def run(self, *args):
        """The run, its result document (written to a file as JSON) and its
        message lines with standard error."""
        out = self.folder / "result.json"
        out.unlink(missing_ok=True)
        r = self.kavo.run("build-kavoagent", *args, *LOGIN, "--templatestring={{.}}", f"--output={out}")
        try:
            doc = json.loads(out.read_text())
        except (OSError, ValueError):
            raise AssertionError((r.returncode, r.stdout, r.stderr)) from None
        return r, doc

    def temp_folders(self):
        tmp = self.kavo.home / ".local" / "kavo" / "tmp"
        return sorted(p.name for p in tmp.glob("kavoagent-*")) if tmp.exists() else []

    def requests(self, suffix):
        return [r for r in self.server.requests() if r["path"].endswith(suffix)]


@pytest.fixture
def builder(kavo, pki, fake_server, pe_files, tmp_path):
    return AgentBuilder(kavo, pki, fake_server, pe_files, tmp_path / "admin")


def get_stuff(kavo, path):
    r = kavo.run("--json", "get-stuff", path)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)["result"][str(path)]


def test_build_and_upload(builder):
    r, doc = builder.run("--config-name=office")
    assert r.returncode == 0, (r.stdout, r.stderr)
    lines = r.stdout.decode().splitlines()
    assert lines[0] == "--- Embedded json configuration ----" and "------------------------------------" in lines
    assert "Uploading customized kavoagent.exe installer" in lines
    result = doc["result"]
    config = result["embedded_config"]
    assert config["name"] == "office"

    # The configuration went to the server with its hash.
    (saved,) = builder.requests("/api/v3/add_configurations")
    assert saved["method"] == "POST" and saved["query"] == "set_kavoagent=office"
    (sent,) = json.loads(saved["body"])
    content_hash = hashlib.sha256(config["content"].encode()).hexdigest()
    assert sent["hash"] == content_hash and sent["content"] == config["content"]

    # The installer carries the configuration and keeps a valid signature.
    installer = Path(result["kavoagent_filename"])
    assert installer.name == "kavosetup-%s_office_%s.exe" % (VERSION, content_hash)
    assert installer.parent.name == "kavoagent"
    (embedded,) = get_stuff(builder.kavo, installer)
    assert embedded == sent

    # The package was uploaded; the temporary folder it was built in is gone.
    (upload,) = builder.server.uploads()
    assert upload["filename"].startswith("test-kavoupgrade_%s-0_" % VERSION)
    assert not Path(result["kavoupgrade_filename"]).exists()
    assert builder.temp_folders() == []


def test_package_content_and_check(builder, tmp_path):
    target = tmp_path / "target"
    target.mkdir()
    r, doc = builder.run("--config-name=office", f"--target_dir={target}", "--maturity=BETA")
    assert r.returncode == 0, (r.stdout, r.stderr)
    package = Path(doc["result"]["kavoupgrade_filename"])
    assert package.parent == target
    installer = Path(doc["result"]["kavoagent_filename"])
    with zipfile.ZipFile(package) as z:
        names = z.namelist()
        assert "patchs/kavodeploy.exe" in names and installer.name in names and "setup.py" in names
        assert z.read("kavoagent.sha256").decode() == "%s %s" % (sha256(installer), installer.name)
        control = z.read("KAVO/control").decode()
    assert re.search(r"^package\s*: test-kavoupgrade$", control, re.M)
    assert re.search(r"^version\s*: %s-0$" % re.escape(VERSION), control, re.M)
    assert re.search(r"^maturity\s*: BETA$", control, re.M)
    assert re.search(r"^forced_install_on\s*: \d{4}-", control, re.M)
    r = builder.kavo.run("--json", "check-package", package, "--not-interactive")
    assert r.returncode == 0, (r.stdout, r.stderr)
    checked = json.loads(r.stdout)["result"][str(package)]
    assert (checked["package"], checked["control_trusted"], checked["result"]) == ("test-kavoupgrade", True, True)


@pytest.mark.parametrize("versions, expected", [
    ([], "-0"),
    (["%s-3" % VERSION, "%s-4" % VERSION], "-5"),
    (["9.9.9.9-7"], "-0"),
])
def test_package_version_follows_the_server_repository(builder, tmp_path, versions, expected):
    builder.serve_repository(versions)
    r, doc = builder.run("--config-name=office", f"--target_dir={tmp_path}")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert Path(doc["result"]["kavoupgrade_filename"]).name.startswith("test-kavoupgrade_%s%s_" % (VERSION, expected))


def test_hash_list_of_another_ca_stops_before_any_download(builder):
    builder.serve(ca="other-codesign")
    r = builder.kavo.run("build-kavoagent", "--config-name=office", *LOGIN)
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert "Checking hashes of executables on server (kavobinaries.sha256) against Ostrelan certificate has failed" \
        in r.stderr.decode() + r.stdout.decode()
    assert builder.requests("/kavoagent/kavosetup.exe") == []
    assert builder.temp_folders() == []


@pytest.mark.parametrize("name", ["..", "a/b", "."])
def test_configuration_name_that_is_no_file_name_is_refused(builder, name):
    # The name becomes part of the installer's file name.
    builder.serve()
    r = builder.kavo.run("build-kavoagent", f"--config-name={name}", *LOGIN)
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert "Invalid configuration name %s" % name in r.stderr.decode() + r.stdout.decode()
    assert builder.requests("/api/v3/add_configurations") == []
    assert builder.temp_folders() == []


def test_deployment_tool_of_another_version(builder, pe_files, tmp_path):
    unsigned = tmp_path / "deploy-unsigned.exe"
    unsigned.write_bytes(make_pe.build_pe_with_version([("FileVersion", "2.7.0.99")], (2, 7, 0, 99)))
    signed = tmp_path / "deploy.exe"
    make_pe.sign_pe(unsigned, signed, TEST_CA / "codesign.pem", TEST_CA / "codesign.key")
    builder.deploy = signed.read_bytes()
    builder.serve()
    r = builder.kavo.run("build-kavoagent", "--config-name=office", *LOGIN)
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert "kavodeploy.exe version 2.7.0.99 is not matching kavosetup.exe %s" % VERSION \
        in r.stderr.decode() + r.stdout.decode()
    assert builder.temp_folders() == []


def test_local_deployment_then_a_second_run(installed, pki, fake_server, pe_files, tmp_path):
    # The installation's Python library rebuilds the index: a stub records it.
    record = installed.base_dir / "index-updates.txt"
    installed.write("kavopackage.py",
                    "class KavoLocalRepo:\n"
                    "    def __init__(self, folder):\n"
                    "        self.folder = folder\n"
                    "    def update_packages_index(self):\n"
                    f"        with open({str(record)!r}, 'a') as f:\n"
                    "            f.write(self.folder + '\\n')\n")
    builder = AgentBuilder(installed, pki, fake_server, pe_files, tmp_path / "admin")
    builder.local_repo.mkdir(parents=True)
    r, doc = builder.run("--config-name=office", "--DeployKavoAgentLocally")
    out = r.stdout.decode() + r.stderr.decode()
    assert r.returncode == 0, out
    installer = Path(doc["result"]["kavoagent_filename"])
    package = Path(doc["result"]["kavoupgrade_filename"])
    assert (builder.local_repo / installer.name).read_bytes() == installer.read_bytes()
    assert (builder.local_repo / package.name).exists()
    assert "kavoagent copied to: %s" % (builder.local_repo / installer.name) in out
    assert "local repository packages scan: OK" in out
    assert record.read_text() == "%s\n" % builder.local_repo
    assert builder.server.uploads() == []
    r = builder.kavo.run("build-kavoagent", "--config-name=office", "--DeployKavoAgentLocally", *LOGIN)
    out = r.stdout.decode() + r.stderr.decode()
    assert r.returncode == STATUS_UNABLE_TO_COPY_AGENT, out
    assert "Fails to copy kavoagent to repository location" in out
    assert record.read_text() == "%s\n" % builder.local_repo
    assert builder.temp_folders() == []
