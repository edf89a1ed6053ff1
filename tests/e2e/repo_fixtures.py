"""Signed packages and repository indexes for the end-to-end tests: real
packages built and signed by kavo-get (build-package) with certificates
made by openssl, and index zips ("Packages" and "ssl/") made from their
control data, as a repository publishes them."""

import base64
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path

from conftest import KavoRunner
from pki_fixtures import openssl

STATUS_ERROR_CHECKING_PACKAGE = 1029 & 0xFF


def fingerprint(cert):
    """The SHA-256 fingerprint of a PEM certificate file, lower-case hex."""
    out = openssl("x509", "-in", cert, "-noout", "-fingerprint", "-sha256")
    return out.strip().split("=", 1)[1].replace(":", "").lower()


def self_signed(folder, common_name, password="dev-pw"):
    """A self-signed code-signing certificate and its key beside it (the key
    of a personal certificate is looked for in a ".pem" file of the same
    name)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "signer.crt", folder / "signer.pem"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-keyout", key, "-passout", f"pass:{password}", "-out", cert,
            "-subj", f"/CN={common_name}", "-days", "30", "-addext", "extendedKeyUsage=codeSigning",
            "-addext", "keyUsage=critical,digitalSignature")
    return cert, key


class BuiltPackage:
    def __init__(self, path, signer_cert):
        self.path = Path(path)
        self.signer_cert = Path(signer_cert)
        self.md5 = hashlib.md5(self.path.read_bytes()).hexdigest()
        with zipfile.ZipFile(self.path) as z:
            self.control_text = z.read("KAVO/control").decode()
        self.control = {}
        for line in self.control_text.splitlines():
            if ":" in line and not line.startswith(" "):
                key, value = line.split(":", 1)
                self.control[key.strip()] = value.strip()

    def record(self, filename=None, **changes):
        """The package's index record: its control text (members changed or
        added after signing as given) and the index members."""
        text = self.control_text
        for key, value in changes.items():
            lines = [line for line in text.splitlines() if not line.startswith(key.ljust(18) + ":")]
            lines.append("%s: %s" % (key, value))
            text = "\n".join(lines) + "\n"
        name = filename or self.path.name
        return text.rstrip("\n") + "\nfilename: %s\nsize: %d\nmd5sum: %s\n" % (
            name, self.path.stat().st_size, self.md5)


class PackageBuilder:
    """Builds small packages (a control and one data file) with the real
    kavo-get, in a base folder of its own, signed by the certificate given
    (its key beside it, encrypted with `password`)."""

    def __init__(self, folder):
        self.folder = Path(folder)
        (self.folder / "base" / "lib").mkdir(parents=True)
        (self.folder / "home").mkdir()
        self.runner = KavoRunner(self.folder / "base", self.folder / "home")
        self.count = 0

    def build(self, cert, control, password="dev-pw", keep_signature_date=False, extra_files=None):
        """`keep_signature_date`: the control's "signature_date" stays the
        signature's date. `extra_files`: more members, name -> bytes."""
        self.count += 1
        sources = self.folder / "src" / str(self.count)
        (sources / "KAVO").mkdir(parents=True)
        fields = {"architecture": "all", "section": "base", **control}
        (sources / "KAVO" / "control").write_text("".join("%s: %s\n" % kv for kv in fields.items()))
        (sources / "data.txt").write_text("payload of %s %s\n" % (fields["package"], fields["version"]))
        for name, content in (extra_files or {}).items():
            (sources / name).write_bytes(content)
        target = self.folder / "out" / str(self.count)
        target.mkdir(parents=True)
        (self.folder / "base" / "kavo-get.ini").write_text(
            "[global]\npersonal_certificate_path=%s\n" % cert)
        r = self.runner.run("build-package", sources, "--target_dir=%s" % target,
                            "--private_key_password=%s" % password, "--not-interactive",
                            *(["--keep-signature-date"] if keep_signature_date else []))
        assert r.returncode == 0, (r.stdout, r.stderr)
        built = list(target.glob("*.kavo"))
        assert len(built) == 1, built
        return BuiltPackage(built[0], cert)


CACHE_NAME = re.compile(r"^(.+)\.[0-9a-f]{32}\.kavo$")


def index_file_name(path):
    """The index file name a package file of the cache was fetched under:
    the cache names it "<name without .kavo>.<32 hex digits of the entry's
    identity>.kavo"; any other name as it is."""
    name = Path(path).name
    match = CACHE_NAME.match(name)
    return match.group(1) + ".kavo" if match else name


def rewritten(package, change):
    """The package file's bytes with its members passed through
    change(name, data) -> [(name, data), ...]."""
    out = io.BytesIO()
    with zipfile.ZipFile(package.path) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            for name, data in change(info.filename, source.read(info)):
                target.writestr(name, data)
    return out.getvalue()


def with_script(package, key, password="dev-pw", script=b"print('setting up')\n"):
    """The package file's bytes with a setup.py added, its manifest listing
    it and signed again with `key` (openssl, the control keeps its
    signature): the package a signer makes whom build-package would not
    let sign scripts."""
    with zipfile.ZipFile(package.path) as z:
        members = {info.filename: z.read(info) for info in z.infolist()}
    manifest = json.loads(members.pop("KAVO/manifest.sha256"))
    members.pop("KAVO/signature.sha256")
    members["setup.py"] = script
    manifest = sorted(manifest + [["setup.py", hashlib.sha256(script).hexdigest()]])
    text = json.dumps(manifest, separators=(",", ":")).encode()
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key), "-passin", f"pass:{password}"],
                               input=text, capture_output=True, check=True).stdout
    members["KAVO/manifest.sha256"] = text
    members["KAVO/signature.sha256"] = base64.b64encode(signature)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return out.getvalue()


def control_fields(text):
    """The attributes of a control text as a package of kavo-get holds them:
    each value trimmed, "size" and "installed_size" integers where they are
    (else the package's empty default)."""
    fields = {}
    for line in text.splitlines():
        assert not line.startswith((" ", "\t")), "no continuation lines here: %r" % line
        key, value = line.split(":", 1)
        fields[key.strip()] = value.strip()
    for key in ("size", "installed_size"):
        if fields.get(key, "").lstrip("-").isdigit():
            fields[key] = int(fields[key])
    return fields


def canonical_text(fields, names):
    """The text a control signature signs: the listed members (null when
    absent, "signature" left out), sorted by name, as compact JSON."""
    listed = {name: fields.get(name) for name in names if name != "signature"}
    return json.dumps(dict(sorted(listed.items(), key=lambda kv: kv[0].encode())), separators=(",", ":")).encode()


def openssl_sign(key, data, password):
    return subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key), "-passin", f"pass:{password}"],
                          input=data, capture_output=True, check=True).stdout


def openssl_verifies(cert, data, signature):
    """Whether `signature` of `data` verifies with the key of `cert`."""
    with tempfile.TemporaryDirectory() as work:
        pub, sig = Path(work) / "key.pub", Path(work) / "data.sig"
        pub.write_text(openssl("x509", "-in", cert, "-noout", "-pubkey"))
        sig.write_bytes(signature)
        return subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(pub), "-signature", str(sig)],
                              input=data, capture_output=True).returncode == 0


def common_name(cert):
    subject = openssl("x509", "-in", cert, "-noout", "-subject", "-nameopt", "sep_multiline,utf8")
    return next(line.split("=", 1)[1] for line in subject.splitlines() if line.strip().startswith("CN="))


def resigned(package, chain, key, password="dev-pw", signature_date=None, extra_files=None):
    """The package file's bytes signed again, by openssl alone, with `key`
    and the certificates of `chain` (its leaf first): the control's signer,
    signer_fingerprint (and signature_date when given) and its signature,
    KAVO/certificate.crt, and the manifest, listing the members of
    `extra_files` (name -> bytes) too. What someone whom kavo-get refuses to
    sign for can still make by hand. The control's canonical text is proved
    against the signature it had before it is changed."""
    with zipfile.ZipFile(package.path) as z:
        members = {info.filename: z.read(info) for info in z.infolist()}
    text = members["KAVO/control"].decode()
    fields = control_fields(text)
    names = fields["signed_attributes"].split(",")
    assert openssl_verifies(package.signer_cert, canonical_text(fields, names), base64.b64decode(fields["signature"])), \
        "the control's canonical text is not the text its signature signs"

    changes = {"signer": common_name(chain), "signer_fingerprint": fingerprint(chain)}
    if signature_date:
        changes["signature_date"] = signature_date
    fields.update(changes)
    changes["signature"] = base64.b64encode(openssl_sign(key, canonical_text(fields, names), password)).decode()
    lines = []
    for line in text.splitlines():
        key_part = line.split(":", 1)[0]
        if key_part.strip() in changes:
            line = "%s: %s" % (key_part, changes[key_part.strip()])
        lines.append(line)
    members["KAVO/control"] = ("\n".join(lines) + ("\n" if text.endswith("\n") else "")).encode()
    members["KAVO/certificate.crt"] = Path(chain).read_bytes()

    manifest = [entry for entry in json.loads(members["KAVO/manifest.sha256"])
                if entry[0] not in ("KAVO/control", "KAVO/certificate.crt")]
    extra_files = extra_files or {}
    for name, data in list(extra_files.items()) + [("KAVO/control", members["KAVO/control"]),
                                                   ("KAVO/certificate.crt", members["KAVO/certificate.crt"])]:
        manifest.append([name, hashlib.sha256(data).hexdigest()])
    members.update(extra_files)
    members["KAVO/manifest.sha256"] = json.dumps(sorted(manifest), separators=(",", ":")).encode()
    members["KAVO/signature.sha256"] = base64.b64encode(openssl_sign(key, members["KAVO/manifest.sha256"], password))
    # The signature members last, as kavo-get writes them.
    order = [n for n in members if n not in ("KAVO/manifest.sha256", "KAVO/signature.sha256")]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name in order + ["KAVO/manifest.sha256", "KAVO/signature.sha256"]:
            z.writestr(name, members[name])
    return out.getvalue()


def index_zip(records, certificates=()):
    """The bytes of an index zip: the records in "Packages", each
    certificate file under "ssl/"."""
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Packages", "\n".join(r.rstrip("\n") + "\n" for r in records))
        for i, cert in enumerate(certificates):
            z.writestr("ssl/%d-%s" % (i, Path(cert).name), Path(cert).read_text())
    return data.getvalue()


def declared_size_bomb(records, size):
    """An index zip whose "Packages" says it holds `size` bytes (the sizes
    of both its headers patched): what a zip bomb declares."""
    data = bytearray(index_zip(records))
    local = data.index(b"PK\x03\x04")
    data[local + 22:local + 26] = size.to_bytes(4, "little")
    central = data.index(b"PK\x01\x02")
    data[central + 24:central + 28] = size.to_bytes(4, "little")
    return bytes(data)


def use_repository(kavo, repo_url, ca_cert=None):
    """kavo-get's configuration naming the repository at `repo_url` and a
    public_certs_dir holding `ca_cert` (nothing when None); that folder."""
    certs = kavo.base_dir / "certs"
    certs.mkdir()
    if ca_cert is not None:
        shutil.copy(ca_cert, certs / "ca.crt")
    (kavo.base_dir / "kavo-get.ini").write_text(
        "[global]\nrepo_url=%s\npublic_certs_dir=%s\n" % (repo_url, certs))
    return certs


class Machine:
    """kavo-get with public_certs_dir holding the test CA (or nothing) and
    a repository served by nginx at /kavo."""

    def __init__(self, kavo, nginx, pki, anchors=True, **server_options):
        self.kavo = kavo
        self.anchors = anchors
        self.server = nginx(**server_options)
        self.certs = use_repository(kavo, self.url(), pki.ca_cert if anchors else None)
        # Each index gets a date of its own: two published in the same
        # second with the same size would look unchanged to the freshness
        # test.
        self.clock = time.time() - 100000

    def url(self):
        return self.server.url("/kavo")

    def publish(self, entries, ssl=(), mtime=None):
        """`entries`: (package, index record) pairs; each package file is
        served under the file name of its record."""
        files = {}
        for package, record in entries:
            files[record.split("\nfilename: ", 1)[1].split("\n", 1)[0]] = package.path.read_bytes()
        self.publish_files([record for _, record in entries], files, ssl, mtime)

    def publish_files(self, records, files, ssl=(), mtime=None):
        """The index of `records`, and `files` (file name -> bytes) served
        beside it."""
        path = self.server.add_file("kavo/Packages", index_zip(records, ssl))
        for name, data in files.items():
            self.server.add_file("kavo/" + name, data)
        if mtime is None:
            self.clock += 10
            mtime = self.clock
        os.utime(path, (mtime, mtime))

    def run_json(self, *args):
        r = self.kavo.run(*args, "--json")
        return r, json.loads(r.stdout)

    def listed(self, *args):
        r, doc = self.run_json("search-package", *args)
        # Without an anchor nothing can be trusted: said, and a failure.
        assert r.returncode == (0 if self.anchors else STATUS_ERROR_CHECKING_PACKAGE), (r.stdout, r.stderr)
        return [(e["package"], e.get("description", "")) for e in doc["result"]]

    def cached_packages(self):
        """The package files of the cache, each by the index file name it
        was fetched under (see index_file_name)."""
        return sorted(index_file_name(p) for p in self.kavo.home.rglob("*.kavo"))

    def cache_files(self):
        """The files of the cache folder besides the index's own."""
        found = []
        for path in self.kavo.home.rglob("*"):
            if not path.is_file() or path.name in ("Packages", ".Packages.server-date") or \
                    path.name.startswith(".PackagesContent"):
                continue
            if any(part.startswith(".PackagesContent") for part in path.parts):
                continue
            found.append(path.name)
        return sorted(found)

    def content_folder(self):
        found = list(self.kavo.home.rglob(".PackagesContent"))
        assert len(found) == 1, found
        return found[0]

    def gets(self, suffix):
        return [r for r in self.server.requests() if r["method"] == "GET" and r["uri"].endswith(suffix)]
