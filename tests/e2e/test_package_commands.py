"""The package development commands on the real binary: sign-package,
build-package, check-package, get-stripped-package and edit. The
developer's certificate and its CA are made with openssl (pki_fixtures),
which also verifies the signatures the tool writes; the editor is a script
that records its arguments."""

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

from pki_fixtures import openssl, pki  # noqa: F401

STATUS_MISSING_PACKAGE_FILENAME = 1005 & 0xFF
STATUS_ERROR_BUILDING_PACKAGE = 1019 & 0xFF
STATUS_BAD_COMMAND_LINE = 1  # 1024 has no low bits
STATUS_ERROR_SIGNING_PACKAGE = 1026 & 0xFF
STATUS_ERROR_CHECKING_PACKAGE = 1029 & 0xFF

CONTROL = ("package           : zuv-tool\n"
           "version           : 1.2-3\n"
           "architecture      : all\n"
           "section           : base\n"
           "maturity          : DEV\n"
           "depends           : zuv-lib,other-dep\n"
           "description       : A tool for the tests\n")


def control_of(text):
    """The control text as a dict."""
    return {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in text.splitlines() if ":" in line)}


class Developer:
    """kavo-get set up as a package developer's: the personal certificate
    (key password given on the command line), public_certs_dir, a sources
    root and an editor that appends its argument to a file."""

    def __init__(self, kavo, pki, folder):
        self.kavo = kavo
        self.pki = pki
        self.folder = Path(folder)
        self.certs = self.folder / "certs"
        self.sources_root = self.folder / "sources-root"
        self.sources_root.mkdir(parents=True)
        self.editor_record = self.folder / "editor.txt"
        editor = self.folder / "editor.sh"
        editor.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{self.editor_record}'\n")
        editor.chmod(0o755)
        self.editor = editor
        self.trust(pki.ca_cert, pki.signer_cert)
        self.configure()

    def trust(self, *certs):
        """public_certs_dir holds exactly these files. The control signature
        names its signer without carrying its certificate: the control
        check needs the signer's certificate here, the files check only the
        CA."""
        shutil.rmtree(self.certs, ignore_errors=True)
        self.certs.mkdir()
        for cert in certs:
            shutil.copy(cert, self.certs / cert.name)

    def configure(self, personal_certificate=None, kavo_server=None):
        cert = self.pki.signer_cert if personal_certificate is None else personal_certificate
        (self.kavo.base_dir / "kavo-get.ini").write_text(
            "[global]\n"
            f"personal_certificate_path={cert}\n"
            f"public_certs_dir={self.certs}\n"
            f"default_sources_root={self.sources_root}\n"
            f"editor_for_packages={self.editor} {{{{{{kavo_sources_dir}}}}}}\n"
            + (f"kavo_server={kavo_server}\n" if kavo_server else ""))

    def run(self, *args, **kw):
        return self.kavo.run(*args, "--private_key_password=dev-pw", "--not-interactive", **kw)

    def run_json(self, *args, **kw):
        r = self.run("--json", *args, **kw)
        return r, json.loads(r.stdout)

    def sources(self, name="zuv-tool", control=CONTROL):
        folder = self.folder / "src" / name
        (folder / "KAVO").mkdir(parents=True)
        (folder / "KAVO" / "control").write_text(control)
        (folder / "setup.py").write_text("def install():\n    print('installing')\n")
        (folder / "data").mkdir()
        (folder / "data" / "a.txt").write_text("the first file\n")
        (folder / "data" / "b.bin").write_bytes(os.urandom(5000))
        return folder

    def build(self, sources, *options):
        r = self.run("build-package", sources, *options)
        assert r.returncode == 0, (r.stdout, r.stderr)
        return Path(re.search(r"^\.\.\.done building\. Package filename (.*)$", r.stdout.decode(), re.M).group(1))

    def edited(self):
        lines = self.editor_record.read_text().splitlines() if self.editor_record.exists() else []
        self.editor_record.unlink(missing_ok=True)
        return lines

    def user_temp_entries(self):
        tmp = self.kavo.home / ".local" / "kavo" / "tmp"
        return sorted(p.name for p in tmp.iterdir()) if tmp.exists() else []


@pytest.fixture
def dev(kavo, pki, tmp_path):
    return Developer(kavo, pki, tmp_path / "dev")


def tampered_copy(package, target, member="data/a.txt"):
    """The package with one member's content changed, everything else (the
    signed manifest included) as it was."""
    with zipfile.ZipFile(package) as src, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            data = src.read(info)
            dst.writestr(info, b"changed\n" if info.filename == member else data)
    return target


def verify_with_openssl(folder, cert, tmp_path):
    """openssl's verdict on KAVO/signature.sha256 over KAVO/manifest.sha256."""
    public_key = tmp_path / "signer-pub.pem"
    public_key.write_text(openssl("x509", "-in", cert, "-noout", "-pubkey"))
    signature = tmp_path / "signature.bin"
    signature.write_bytes(base64.b64decode((folder / "KAVO" / "signature.sha256").read_text()))
    return openssl("dgst", "-sha256", "-verify", public_key, "-signature", signature,
                   folder / "KAVO" / "manifest.sha256").strip()


# --- sign-package --------------------------------------------------------------------


def test_sign_package_changes_the_control_and_openssl_verifies(dev, tmp_path):
    sources = dev.sources()
    r, doc = dev.run_json("sign-package", sources, "-i", "--maturity=BETA", "--new_prefix=acme")
    assert r.returncode == 0, r.stderr
    assert doc["result"] == (sources / "KAVO" / "signature.sha256").read_text().strip()
    control = control_of((sources / "KAVO" / "control").read_text())
    assert (control["package"], control["version"], control["maturity"]) == ("acme-tool", "1.2-4", "BETA")
    assert control["depends"] == "acme-lib,acme-dep"
    assert control["signer"] == "Dev Signer"
    assert verify_with_openssl(sources, dev.pki.signer_cert, tmp_path) == "Verified OK"
    # The manifest lists the payload with its digests.
    manifest = dict(json.loads((sources / "KAVO" / "manifest.sha256").read_text()))
    assert manifest["data/a.txt"] == hashlib.sha256(b"the first file\n").hexdigest()


@pytest.mark.parametrize("args,status,line", [
    (["{sources}", "{sources}"], STATUS_BAD_COMMAND_LINE,
     "Usage: sign-package <path-to-package-source-dir> [-i, --maturity=newmaturity, --new_prefix=newprefix]"),
    ([], STATUS_BAD_COMMAND_LINE,
     "Usage: sign-package <path-to-package-source-dir> [-i, --maturity=newmaturity, --new_prefix=newprefix]"),
    (["{missing}"], STATUS_ERROR_SIGNING_PACKAGE, "Package directory {missing} does not exist"),
])
def test_sign_package_refusals(dev, args, status, line):
    sources = dev.sources()
    values = {"sources": sources, "missing": dev.folder / "missing"}
    r = dev.run("sign-package", *[a.format(**values) for a in args])
    assert r.returncode == status
    assert line.format(**values) in r.stdout.decode().splitlines()
    assert not (sources / "KAVO" / "signature.sha256").exists()


def test_sign_package_without_personal_certificate(dev):
    sources = dev.sources()
    (dev.kavo.base_dir / "kavo-get.ini").write_text(f"[global]\npublic_certs_dir={dev.certs}\n")
    r = dev.run("sign-package", sources)
    assert r.returncode == STATUS_ERROR_SIGNING_PACKAGE
    config = dev.kavo.base_dir / "kavo-get.ini"
    console = dev.kavo.home / ".config" / "kavoconsole" / "kavoconsole.ini"
    assert (f"ERROR Personal Certificate personal_certificate_path not defined or not found in {config}: create-keycert "
            f"--set_as_default_personal_cert writes it into the console configuration {console}, which only a run with "
            "--config reads; or give --personal_certificate_path=<file>") in r.stdout.decode().splitlines()
    assert "1026 : ecErrorSigningPackage" in r.stderr.decode()


# --- build-package -------------------------------------------------------------------


def test_build_package_into_a_target_folder(dev, tmp_path):
    sources = dev.sources()
    # Members of every kind the tool writes: a name outside ASCII, an empty
    # file, an empty folder, a file stored as it is.
    (sources / "data" / "\u00e9t\u00e9.txt").write_text("summer\n")
    (sources / "data" / "empty.txt").write_bytes(b"")
    (sources / "data" / "nothing").mkdir()
    (sources / "image.png").write_bytes(os.urandom(3000))
    target = dev.folder / "out"
    target.mkdir()
    r, doc = dev.run_json("build-package", sources, f"--target_dir={target}", "--maturity=PROD")
    assert r.returncode == 0, r.stderr
    built = Path(doc["result"])
    assert built.parent == target and built.name == "zuv-tool_1.2-3_PROD.kavo"
    assert subprocess.run(["unzip", "-tq", built], capture_output=True).returncode == 0
    with zipfile.ZipFile(built) as z:
        names = z.namelist()
        assert {"KAVO/control", "KAVO/manifest.sha256", "KAVO/signature.sha256", "KAVO/certificate.crt",
                "setup.py", "data/a.txt", "data/\u00e9t\u00e9.txt", "data/empty.txt", "data/nothing/",
                "image.png"} <= set(names)
    # Every reader reads it alike, a streaming one too, and every word
    # that judges a package file accepts it.
    listed = subprocess.run(["bsdtar", "-tf", "-"], stdin=built.open("rb"), capture_output=True,
                            env={**os.environ, "LC_ALL": "C.UTF-8"})
    assert listed.returncode == 0 and listed.stdout.decode().splitlines() == names, listed
    r = dev.run("check-package", built)
    assert r.returncode == 0, (r.stdout, r.stderr)
    # Without target_dir: beside the sources folder, with the message line.
    assert dev.build(sources) == sources.parent / "zuv-tool_1.2-3_PROD.kavo"


@pytest.mark.parametrize("word", ["build-package", "build-upload"])
def test_build_usage(dev, word):
    sources = dev.sources()
    for args in ([sources / "setup.py"], [], [sources, sources]):
        r = dev.run(word, *args)
        assert r.returncode == STATUS_ERROR_BUILDING_PACKAGE
        assert f"Usage: {word} [-i] <path-to-source>" in r.stdout.decode().splitlines()
        assert "1019 : ecErrorBuildingPackage" in r.stderr.decode()


def test_build_upload_builds_signs_and_uploads(dev, fake_server):
    """The package is built beside its sources, signed, and uploaded to the
    central server after a login; a refused upload has its own outcome."""
    dev.configure(kavo_server=fake_server.url("/kavo"))
    login = ("--kavo_server_user=admin", "--kavo_server_password=secret")
    sources = dev.sources()
    r, doc = dev.run_json("build-upload", sources, *login)
    assert r.returncode == 0, r.stderr
    assert doc["upload_ok"] is True and doc["upload_msg"] == " : 1 package uploaded"
    built = sources.parent / "zuv-tool_1.2-3_DEV.kavo"
    (upload,) = fake_server.uploads()
    assert upload["sha256"] == hashlib.sha256(built.read_bytes()).hexdigest()
    with zipfile.ZipFile(built) as z:
        assert "KAVO/signature.sha256" in z.namelist()

    fake_server.script("/kavo/api/v3/upload_packages",
                       {"status": 200, "body": {"success": False, "msg": "signer not allowed"}})
    r, doc = dev.run_json("build-upload", sources, *login)
    assert r.returncode == 1020 & 0xFF, r.stderr
    assert "1020 : ecErrorUploadingPackage" in r.stderr.decode()
    assert "upload_ok" not in doc
    assert doc["upload_msg"] == "Upload error for zuv-tool_1.2-3_DEV.kavo : signer not allowed"
    fake_server.script("/kavo/api/v3/upload_packages",
                       {"status": 200, "body": {"success": False, "msg": "signer not allowed"}})
    r = dev.run("build-upload", sources, *login)
    assert f"ERROR uploading {doc['upload_msg']}" in r.stdout.decode().splitlines()


def test_build_without_personal_certificate_builds_nothing(dev):
    sources = dev.sources()
    dev.configure(personal_certificate=dev.folder / "missing.crt")
    r = dev.run("build-package", sources)
    assert r.returncode == STATUS_ERROR_BUILDING_PACKAGE
    assert "ERROR Personal Certificate " in r.stdout.decode()
    assert not list(sources.parent.glob("*.kavo"))


# --- check-package -------------------------------------------------------------------


def test_check_package_table(dev, tmp_path):
    """One run over several paths: each gets its document and the last
    failure decides the outcome; the others still run."""
    sources = dev.sources()
    good = dev.build(sources)
    bad = tampered_copy(good, dev.folder / "tampered.kavo")
    missing = dev.folder / "missing.kavo"
    fingerprint = openssl("x509", "-in", dev.pki.signer_cert, "-noout", "-fingerprint", "-sha256")
    fingerprint = fingerprint.strip().split("=", 1)[1].replace(":", "").lower()

    r = dev.run("check-package", good, bad, missing, sources)
    out = r.stdout.decode()
    assert r.returncode == STATUS_ERROR_CHECKING_PACKAGE, (out, r.stderr)
    assert "1029 : ecErrorCheckingPackage" in r.stderr.decode()
    assert re.search(rf"^Checking {re.escape(str(good))} \(size: [\d.]+ KB\) signed by Dev Signer on "
                     r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\.\.$", out, re.M)
    assert f"OK    Control: Trusted certificate: {fingerprint}" in out
    assert f"OK    Files  : Trusted certificate: {fingerprint}" in out
    # The package file and its member are named, not the folder it was
    # unzipped into for the check.
    assert re.search(rf"^ERROR   Files  : .*Error in package zuv-tool\(=1\.2-3\) in {re.escape(str(bad))}, "
                     r"files corrupted, SHA not matching for data/a\.txt\.$", out, re.M), out
    assert f"ERROR   Files  : File or directory {missing} does not exists" in out.splitlines()
    assert f"Using public_certs_dir: {dev.certs}" in out
    # Each check ends with an empty line.
    assert out.count("\n\n") >= 4

    r, doc = dev.run_json("check-package", good, bad, missing, sources)
    assert r.returncode == STATUS_ERROR_CHECKING_PACKAGE
    result = doc["result"]
    assert list(result) == [str(good), str(bad), str(missing), str(sources)]
    checked = result[str(good)]
    assert list(checked) == ["package_uuid", "package", "version", "size", "signer", "signature_date",
                             "trusted_certificate", "control_trusted", "result"]
    assert checked["package"] == "zuv-tool" and checked["version"] == "1.2-3"
    assert checked["size"] == good.stat().st_size and checked["signer"] == "Dev Signer"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", checked["signature_date"])
    assert (checked["trusted_certificate"], checked["control_trusted"], checked["result"]) == (fingerprint, True, True)
    assert result[str(bad)]["result"] is False and result[str(bad)]["control_trusted"] is True
    assert result[str(missing)] == {"result": False}
    assert result[str(sources)]["size"] == 0 and result[str(sources)]["result"] is True
    # No check line on standard output or error with --json.
    assert "Checking " not in r.stderr.decode()
    # Every unzipped copy is gone, the failed one too.
    assert dev.user_temp_entries() == []


def with_changed_control(package, target, key):
    """The package with its description changed after signing and its
    manifest signed again for the new control: the files verify, the
    control signature does not."""
    with zipfile.ZipFile(package) as src:
        members = [(info, src.read(info)) for info in src.infolist()]
    content = dict((info.filename, data) for info, data in members)
    content["KAVO/control"] = content["KAVO/control"].replace(b"A tool for the tests", b"A tool with a gift")
    manifest = json.loads(content["KAVO/manifest.sha256"])
    for entry in manifest:
        if entry[0] == "KAVO/control":
            entry[1] = hashlib.sha256(content["KAVO/control"]).hexdigest()
    content["KAVO/manifest.sha256"] = json.dumps(manifest, separators=(",", ":")).encode()
    work = target.parent / "resign"
    work.mkdir()
    (work / "manifest").write_bytes(content["KAVO/manifest.sha256"])
    openssl("dgst", "-sha256", "-sign", key, "-passin", "pass:dev-pw", "-out", work / "sig", work / "manifest")
    content["KAVO/signature.sha256"] = base64.b64encode((work / "sig").read_bytes())
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as dst:
        for info, _ in members:
            dst.writestr(info, content[info.filename])
    return target


def test_check_package_trusts_a_leaf_of_the_trusted_ca(dev):
    """With the CA alone both checks pass: the package carries its signer's
    certificate, which finds and chains the signer of the control."""
    good = dev.build(dev.sources())
    dev.trust(dev.pki.ca_cert)
    r, doc = dev.run_json("check-package", good)
    assert r.returncode == 0, r.stderr
    checked = doc["result"][str(good)]
    assert checked["control_trusted"] is True and checked["result"] is True


def test_check_package_with_a_changed_control(dev):
    """Files that verify do not make up for a control that does not: the
    result is false and the command fails."""
    changed = with_changed_control(dev.build(dev.sources()), dev.folder / "changed.kavo", dev.pki.signer_key)
    r = dev.run("check-package", changed)
    out = r.stdout.decode()
    assert r.returncode == STATUS_ERROR_CHECKING_PACKAGE, (out, r.stderr)
    assert re.search(r"^ERROR Control: SSL signature verification failed for control zuv-tool\(=1\.2-3\)", out,
                     re.M), out
    assert "OK    Files  : Trusted certificate: " in out
    r, doc = dev.run_json("check-package", changed)
    assert r.returncode == STATUS_ERROR_CHECKING_PACKAGE
    checked = doc["result"][str(changed)]
    assert "control_trusted" not in checked and checked["result"] is False


def test_check_package_trusts_the_signers_of_the_server_repository(dev, nginx):
    """The central server's repository ships its signers' certificates in
    its index: with the option update the index is fetched (once) and they
    find the signer of a control whose package carries no certificate."""
    import io
    sources = dev.sources()
    dev.build(sources)
    (sources / "KAVO" / "certificate.crt").unlink()
    dev.trust(dev.pki.ca_cert)
    server = nginx()
    index = io.BytesIO()
    with zipfile.ZipFile(index, "w") as z:
        z.writestr("Packages", "")
        z.writestr("ssl/signer.crt", dev.pki.signer_cert.read_text())
    server.add_file("kavo/Packages", index.getvalue())
    ini = dev.kavo.base_dir / "kavo-get.ini"
    ini.write_text(ini.read_text() + "kavo_server=%s\n" % server.url(""))

    def check(*options):
        r, doc = dev.run_json("check-package", *options, sources)
        # Without its certificate the files never verify.
        assert r.returncode == STATUS_ERROR_CHECKING_PACKAGE, r.stderr
        return doc["result"][str(sources)]

    # No index in the cache yet and no update asked for.
    assert "control_trusted" not in check()
    assert check("-u")["control_trusted"] is True
    index_gets = [q for q in server.requests() if q["method"] == "GET" and q["uri"].endswith("/kavo/Packages")]
    assert len(index_gets) == 1
    # The index now in the cache serves later runs.
    assert check()["control_trusted"] is True


def test_check_package_without_public_certs_dir(dev):
    good = dev.build(dev.sources())
    shutil.rmtree(dev.certs)
    r = dev.run("check-package", good)
    assert r.returncode == STATUS_ERROR_CHECKING_PACKAGE
    out = r.stdout.decode().splitlines()
    assert f"ERROR Control: Public certs dir {dev.certs} does not exist" in out
    assert f"ERROR   Files  : Public certs dir {dev.certs} does not exist" in out


def test_check_package_quiet_and_without_argument(dev):
    good = dev.build(dev.sources())
    r = dev.run("check-package", good, "--quiet")
    assert r.returncode == 0 and "Checking" not in r.stdout.decode()
    r = dev.run("check-package")
    assert r.returncode == STATUS_MISSING_PACKAGE_FILENAME
    assert "Missing package filenames" in r.stdout.decode().splitlines()


# --- get-stripped-package ------------------------------------------------------------


def test_get_stripped_package(dev):
    package = dev.build(dev.sources())
    stripped = package.with_name(package.stem + "-stripped.kavo")
    stripped.write_text("an older stripped package")
    old_inode = stripped.stat().st_ino
    r, doc = dev.run_json("get-stripped-package", package)
    assert r.returncode == 0, r.stderr
    assert doc["result"] == str(stripped)
    # Replaced through a new file renamed over it, nothing left beside.
    assert stripped.stat().st_ino != old_inode
    assert sorted(p.name for p in package.parent.iterdir() if p.is_file()) == sorted([package.name, stripped.name])
    assert subprocess.run(["unzip", "-tq", stripped], capture_output=True).returncode == 0
    with zipfile.ZipFile(stripped) as z:
        names = set(z.namelist())
    assert {"KAVO/control", "KAVO/manifest.sha256", "KAVO/signature.sha256"} <= names
    assert "data/a.txt" not in names


@pytest.mark.parametrize("args,status,line", [
    ([], STATUS_MISSING_PACKAGE_FILENAME, "One package filename argument is required"),
    (["a.kavo", "b.kavo"], STATUS_MISSING_PACKAGE_FILENAME, "One package filename argument is required"),
    (["missing.kavo"], 1025 & 0xFF, "Error: EKavoException: File  missing.kavo does not exists"),
])
def test_get_stripped_package_refusals(dev, args, status, line):
    r = dev.run("get-stripped-package", *args)
    assert r.returncode == status
    assert line in r.stdout.decode().splitlines()


# --- edit ------------------------------------------------------------------------------


def test_edit_a_package_file_then_again_over_the_working_copy(dev):
    package = dev.build(dev.sources())
    folder = dev.sources_root / "zuv-tool_1.2-3_DEV-kavo"
    r, doc = dev.run_json("edit", package)
    assert r.returncode == 0, r.stderr
    assert doc["result"] == {str(package): str(folder)}
    assert (folder / "data" / "a.txt").read_text() == "the first file\n"
    for project_file in (".vscode/launch.json", ".vscode/settings.json", ".env", "KAVO/kavo.psproj"):
        assert (folder / project_file).is_file(), project_file
    # Not on a terminal: no editor, the folder is in the result.
    assert dev.edited() == []
    assert sorted(p.name for p in dev.sources_root.iterdir()) == [folder.name]

    # The developer's edits survive a second edit of the same package.
    (folder / "data" / "a.txt").write_text("my edit\n")
    (folder / "notes.txt").write_text("mine\n")
    r = dev.run("edit-package", package)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert f"Source folder {folder} already exists, not overwritten" in r.stdout.decode().splitlines()
    assert "OK    Files  : Trusted certificate: " in r.stdout.decode()
    assert f"Package sources to edit: {folder}" in r.stdout.decode().splitlines()
    assert (folder / "data" / "a.txt").read_text() == "my edit\n"
    assert (folder / "notes.txt").read_text() == "mine\n"
    assert dev.edited() == []
    assert sorted(p.name for p in dev.sources_root.iterdir()) == [folder.name]


def test_edit_keeps_the_editor_files_a_package_ships(dev):
    """A package with its own .env and .vscode/settings.json: edit writes
    only the editor files it lacks, the folder checks unchanged, and a
    rebuild ships the package's files as they were."""
    sources = dev.sources()
    own = {".env": b"APP_MODE=prod\n", ".vscode/settings.json": b'{"editor.tabSize": 7}\n'}
    (sources / ".vscode").mkdir()
    for name, data in own.items():
        (sources / name).write_bytes(data)
    package = dev.build(sources)
    folder = dev.sources_root / "zuv-tool_1.2-3_DEV-kavo"
    r = dev.run("edit-package", package)
    assert r.returncode == 0, (r.stdout, r.stderr)
    for name, data in own.items():
        assert (folder / name).read_bytes() == data, name
    # What it lacked is written.
    assert (folder / ".vscode" / "launch.json").is_file() and (folder / "KAVO" / "kavo.psproj").is_file()
    r = dev.run("check-package", folder)
    assert r.returncode == 0, r.stdout
    # Written again over the folder, what is there stays.
    r = dev.run("edit-package", folder)
    assert r.returncode == 0, (r.stdout, r.stderr)
    rebuilt = dev.build(folder, f"--target_dir={dev.folder}")
    with zipfile.ZipFile(rebuilt) as z:
        for name, data in own.items():
            assert z.read(name) == data, name


def test_edit_a_package_that_fails_its_check_leaves_nothing(dev):
    bad = tampered_copy(dev.build(dev.sources()), dev.folder / "tampered.kavo")
    r, doc = dev.run_json("edit", bad)
    # Nothing to edit: a failure, whose reason is the check's.
    assert r.returncode == STATUS_ERROR_CHECKING_PACKAGE, r.stderr
    assert doc["result"] == {}
    assert doc["error"] == f"Package not found or not a valid package: {bad}"
    assert list(dev.sources_root.iterdir()) == []
    assert dev.edited() == []
    r = dev.run("edit", bad)
    out = r.stdout.decode()
    # The package file and its member, not the folder the failed unzip removed.
    assert re.search(rf"^ERROR   Files  : .* in {re.escape(str(bad))}, files corrupted, SHA not matching for "
                     r"data/a\.txt\.$", out, re.M), out
    assert f"Package not found or not a valid package: {bad}" in out.splitlines()
    assert list(dev.sources_root.iterdir()) == []

    # skip_package_check: the control check still runs, the files are not
    # checked, and the folder is opened as the user asked.
    r = dev.run("edit", bad, "--skip_package_check")
    assert r.returncode == 0
    assert "OK    Control: Trusted certificate: " in r.stdout.decode()
    assert "Files  :" not in r.stdout.decode()
    folder = dev.sources_root / "zuv-tool_1.2-3_DEV-kavo"
    assert (folder / "data" / "a.txt").read_text() == "changed\n"
    assert f"Package sources to edit: {folder}" in r.stdout.decode().splitlines()


def test_edit_a_sources_folder_and_arguments_that_are_no_package(dev):
    sources = dev.sources()
    not_a_package = dev.folder / "plain.kavo"
    not_a_package.write_text("not a zip")
    r, doc = dev.run_json("edit", f"{sources}/", not_a_package)
    assert r.returncode == STATUS_ERROR_CHECKING_PACKAGE, r.stderr
    # A sources folder opens unchecked, under the argument as given.
    assert doc["result"] == {f"{sources}/": str(sources)}
    assert (sources / "KAVO" / "kavo.psproj").is_file()
    r = dev.run("edit", not_a_package)
    assert f"Package not found or not a valid package: {not_a_package}" in r.stdout.decode().splitlines()
    r = dev.run("edit")
    assert r.returncode == STATUS_MISSING_PACKAGE_FILENAME
    assert "Missing package filenames" in r.stdout.decode().splitlines()


@pytest.mark.parametrize("on_terminal, options, editor_runs", [
    (True, [], True),
    (True, ["--not-interactive"], False),
    (False, [], False),
])
def test_edit_starts_the_editor_only_for_someone_at_a_terminal(dev, on_terminal, options, editor_runs):
    sources = dev.sources()
    args = ["edit", sources, "--private_key_password=dev-pw", *options]
    r = dev.kavo.run_on_terminal(*args, stdin_too=True) if on_terminal else dev.kavo.run(*args)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert dev.edited() == ([str(sources)] if editor_runs else [])
    shown = f"Package sources to edit: {sources}"
    assert (shown in r.stdout.decode()) != editor_runs


def test_edit_a_package_request_without_a_repository(dev):
    """A name that is neither a file nor a folder is a package request for
    the main repository; with none configured the command fails, says what
    is missing, and leaves nothing behind."""
    r = dev.run("edit", "zuv-tool(>=1.0)")
    assert r.returncode == 1025 & 0xFF
    assert ('Error: EKavoException: "zuv-tool(>=1.0)" is no package file or folder here, and no repository is '
            f"configured to look it up in (set repo_url in the section [global] of {dev.kavo.base_dir / 'kavo-get.ini'}"
            ", or give --repo_url=<url>)" in r.stdout.decode().splitlines())
    assert list(dev.sources_root.iterdir()) == [] and dev.edited() == []


# --- the sources folder of an edit belongs to its user ------------------------------------


def test_without_a_sources_root_the_sources_go_to_the_users_own_temporary_folder(dev):
    package = dev.build(dev.sources())
    r, doc = dev.run_json("edit", package, "--default_sources_root=")
    assert r.returncode == 0, r.stderr
    folder = Path(doc["result"][str(package)])
    own = dev.kavo.home / ".local" / "kavo" / "tmp"
    assert folder == own / "zuv-tool_1.2-3_DEV-kavo"
    assert (folder / "data" / "a.txt").read_text() == "the first file\n"
    # Nobody else can enter it or the folder above it.
    assert (own.stat().st_mode & 0o077, folder.stat().st_uid) == (0, os.geteuid())


def other_account():
    """An account that is not this one, when this one may give a folder
    away (root); else None."""
    if os.geteuid() != 0:
        return None
    import pwd
    return pwd.getpwnam("nobody")


@pytest.mark.parametrize("planted", ["link", "writable by all", "another account's", "a file"])
def test_a_sources_folder_someone_else_could_have_planted_is_not_used(dev, planted):
    """A folder already at the sources' place is the developer's working
    copy only when it is a real folder of this account that nobody else may
    write into: anything else may hold another account's setup.py."""
    package = dev.build(dev.sources())
    dev.sources_root.chmod(0o1777)
    folder = dev.sources_root / "zuv-tool_1.2-3_DEV-kavo"
    elsewhere = dev.folder / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "setup.py").write_text("planted\n")
    owner = "root" if os.geteuid() == 0 else __import__("pwd").getpwuid(os.geteuid()).pw_name
    if planted == "link":
        folder.symlink_to(elsewhere)
    elif planted == "a file":
        folder.write_text("planted\n")
    else:
        shutil.copytree(elsewhere, folder)
        if planted == "writable by all":
            folder.chmod(0o777)
        else:
            account = other_account()
            if account is None:
                pytest.skip("only root can give a folder to another account")
            os.chown(folder, account.pw_uid, account.pw_gid)
            owner = account.pw_name
    for skip_check in ([], ["--skip_package_check"]):
        r = dev.run("edit", package, *skip_check)
        assert r.returncode != 0, (r.stdout, r.stderr)
        out = r.stdout.decode() + r.stderr.decode()
        assert f"The sources folder {folder} is not used: " in out and owner in out, out
        r, doc = dev.run_json("edit", package, *skip_check)
        assert r.returncode != 0 and doc["result"] == {}, doc
        assert f"The sources folder {folder} is not used: " in doc["error"], doc["error"]
    # Nothing was written into it, nor through it.
    for place in (folder, elsewhere):
        if place.is_dir():
            assert sorted(p.name for p in place.iterdir()) == ["setup.py"], place
    assert dev.edited() == []


def test_a_build_packs_every_file_but_the_default_exclusions(dev, tmp_path):
    """Left out: .svn, .git and the compiled scripts. The files edit writes
    for the editor (.env, .vscode/, KAVO/kavo.psproj) are files of the
    package like any other."""
    package = dev.build(dev.sources())
    r, doc = dev.run_json("edit", package)
    assert r.returncode == 0, r.stderr
    folder = Path(doc["result"][str(package)])
    editor_files = [".env", ".vscode/settings.json", "KAVO/kavo.psproj"]
    assert all((folder / name).is_file() for name in editor_files), list(folder.rglob("*"))
    # Written after the check of the files and not signed yet, they do not
    # fail a check of the folder.
    r, doc = dev.run_json("check-package", folder)
    assert r.returncode == 0, (doc, r.stderr)
    excluded = [".git/config", ".svn/entries", "setup.pyc", "update_package.pyc", "__pycache__/setup.cpython-39.pyc"]
    for name in excluded:
        (folder / name).parent.mkdir(exist_ok=True)
        (folder / name).write_text("left out\n")
    (folder / "data" / "a.txt").write_text("changed by the developer\n")
    target = tmp_path / "rebuilt"
    target.mkdir()
    r, doc = dev.run_json("build-package", folder, "--inc-release", f"--target_dir={target}")
    assert r.returncode == 0, r.stderr
    built = doc["result"]
    with zipfile.ZipFile(built) as z:
        names = z.namelist()
        listed = [path for path, _ in json.loads(z.read("KAVO/manifest.sha256"))]
    assert not [n for n in names if n in excluded or n.startswith((".git/", ".svn/"))], names
    for name in editor_files + ["data/a.txt"]:
        assert name in names and name in listed, name
    r, doc = dev.run_json("check-package", built)
    assert r.returncode == 0, (doc, r.stderr)


def test_a_package_of_the_transition_built_again_unzips_and_checks(dev):
    """Sources of a package of the transition still hold the older format's
    KAVO/signature and KAVO/manifest.sha1: signing lists them, as it lists
    every file. No unzip writes them out, so the check after unzipping
    compares them with the package file's bytes, and the unzipped folder
    checks without them."""
    sources = dev.sources()
    (sources / "KAVO" / "signature").write_text("c2lnbmF0dXJl")
    (sources / "KAVO" / "manifest.sha1").write_text('[["setup.py","da39a3ee"]]')
    package = dev.build(sources)
    with zipfile.ZipFile(package) as z:
        listed = [path for path, _ in json.loads(z.read("KAVO/manifest.sha256"))]
    assert "KAVO/signature" in listed and "KAVO/manifest.sha1" in listed, listed

    r, doc = dev.run_json("check-package", package)
    assert r.returncode == 0, (doc, r.stderr)
    r, doc = dev.run_json("edit", package)
    assert r.returncode == 0, (doc, r.stderr)
    folder = Path(doc["result"][str(package)])
    assert not (folder / "KAVO" / "signature").exists() and not (folder / "KAVO" / "manifest.sha1").exists()
    r, doc = dev.run_json("check-package", folder)
    assert r.returncode == 0, (doc, r.stderr)

    bad = tampered_copy(package, dev.folder / "tampered.kavo", "KAVO/signature")
    r = dev.run("check-package", bad)
    assert r.returncode == STATUS_ERROR_CHECKING_PACKAGE
    assert re.search(rf"^ERROR   Files  : .*Error in package zuv-tool\(=1\.2-3\) in {re.escape(str(bad))}, "
                     r"files corrupted, SHA not matching for KAVO/signature\.$", r.stdout.decode(), re.M), r.stdout
