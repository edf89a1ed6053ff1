"""Which signers the machine trusts, seen through search-package,
download-package and check-package of the real binary: only the
certificates of public_certs_dir anchor; what a repository ships (its
index's "ssl/" folder) or a package carries only finds and chains a
signer. Also what a repository can no longer do to the cache: pin an old
index with a date in the future, fill the disk with a zip bomb, or deny
every filtered search with one bad entry."""

import json
import os
import shutil
import time

import pytest

from pki_fixtures import Pki, pki  # noqa: F401 (fixture)
from repo_fixtures import PackageBuilder, declared_size_bomb, fingerprint, index_zip, self_signed

STATUS_ERROR_CHECKING_PACKAGE = 1029 & 0xFF
STATUS_UNEXPECTED_ERROR = 1025 & 0xFF


class Signers:
    """Packages "trust-test" 1.0 built once per session by each signer: a
    leaf of the machine's CA (pki, "Dev Signer"), a second leaf of it, an
    expired leaf of it, a self-signed "rogue signer", and the leaf of a
    foreign CA (also named "Dev Signer")."""

    def __init__(self, folder, pki):
        self.pki = pki
        (folder / "foreign").mkdir()
        self.foreign = Pki(folder / "foreign")
        rogue_cert, _ = self_signed(folder / "rogue", "rogue signer")
        second_cert, _ = pki.leaf("trust-second", "/CN=Second Signer", "codeSigning", "dev-pw")
        expired_cert, _ = pki.expired_leaf("trust-expired", "/CN=Old Signer", "dev-pw")
        builder = PackageBuilder(folder / "builder")
        control = {"package": "trust-test", "version": "1.0", "description": "What the signer signed"}
        self.certs = {"trusted": pki.signer_cert, "second": second_cert, "rogue": rogue_cert,
                      "foreign": self.foreign.signer_cert, "expired": expired_cert}
        self.packages = {}
        for name, cert in self.certs.items():
            signed = dict(control)
            if name == "expired":  # signed while the certificate was valid
                signed["signature_date"] = "2020-06-01T00:00:00"
            self.packages[name] = builder.build(cert, signed, keep_signature_date=name == "expired")


@pytest.fixture(scope="session")
def signers(tmp_path_factory, pki):
    return Signers(tmp_path_factory.mktemp("signers"), pki)


class Machine:
    """kavo-get with public_certs_dir holding the test CA (or nothing) and
    a repository served by nginx at /kavo."""

    def __init__(self, kavo, nginx, pki, anchors=True):
        self.kavo = kavo
        self.anchors = anchors
        self.server = nginx()
        self.certs = kavo.base_dir / "certs"
        self.certs.mkdir()
        if anchors:
            shutil.copy(pki.ca_cert, self.certs / "ca.crt")
        (kavo.base_dir / "kavo-get.ini").write_text(
            "[global]\nrepo_url=%s\npublic_certs_dir=%s\n" % (self.url(), self.certs))
        # Each index gets a date of its own: two published in the same
        # second with the same size would look unchanged to the freshness
        # test.
        self.clock = time.time() - 100000

    def url(self):
        return self.server.url("/kavo")

    def publish(self, entries, ssl=(), mtime=None):
        """`entries`: (package, index record) pairs; each package file is
        served under the file name of its record."""
        path = self.server.add_file("kavo/Packages", index_zip([record for _, record in entries], ssl))
        for package, record in entries:
            name = record.split("\nfilename: ", 1)[1].split("\n", 1)[0]
            self.server.add_file("kavo/" + name, package.path.read_bytes())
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
        return sorted(p.name for p in self.kavo.home.rglob("*.kavo"))

    def content_folder(self):
        found = list(self.kavo.home.rglob(".PackagesContent"))
        assert len(found) == 1, found
        return found[0]

    def gets(self, suffix):
        return [r for r in self.server.requests() if r["method"] == "GET" and r["uri"].endswith(suffix)]


@pytest.mark.parametrize("signer, shipped, anchors, trusted", [
    ("rogue", ["rogue"], True, False),
    ("foreign", ["foreign"], True, False),
    ("foreign", ["foreign", "foreign-ca"], True, False),
    ("trusted", ["trusted"], True, True),
    # The index cannot find the signer without its certificate; the package
    # carries it, so its own check passes.
    ("trusted", [], True, "check only"),
    ("expired", ["expired"], True, False),
    ("trusted", ["trusted"], False, False),
], ids=["self-signed", "foreign-leaf", "foreign-leaf-and-ca", "ca-leaf", "ca-leaf-not-shipped", "expired",
        "no-anchor"])
def test_signers_and_trust(kavo, nginx, pki, signers, signer, shipped, anchors, trusted):
    machine = Machine(kavo, nginx, pki, anchors)
    package = signers.packages[signer]
    certs = {**signers.certs, "foreign-ca": signers.foreign.ca_cert}
    machine.publish([(package, package.record("trust-test_1.0_all.kavo"))], [certs[name] for name in shipped])

    listed = machine.listed("trust-test")
    assert listed == ([("trust-test", "What the signer signed")] if trusted is True else [])

    r = kavo.run("download-package", "trust-test")
    if trusted is True:
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert machine.cached_packages() == ["trust-test_1.0_all.kavo"]
    else:
        assert r.returncode == STATUS_UNEXPECTED_ERROR, (r.stdout, r.stderr)
        assert machine.cached_packages() == []

    r = kavo.run("check-package", package.path)
    assert r.returncode == (0 if trusted else STATUS_ERROR_CHECKING_PACKAGE), (r.stdout, r.stderr)


def test_without_anchor_the_repository_words_say_so_once(kavo, nginx, pki, signers):
    machine = Machine(kavo, nginx, pki, anchors=False)
    package = signers.packages["trusted"]
    machine.publish([(package, package.record("trust-test_1.0_all.kavo"))], [pki.signer_cert])
    message = ("No trusted certificate in public_certs_dir \"%s\": no package of repository %s can be trusted. "
               "Set public_certs_dir to the folder holding the certificates of your trusted signers or their CA."
               % (machine.certs, machine.url()))
    for word in ("search-package", "show-package"):
        r = kavo.run(word, "trust-test", "trust-test")
        # An answer that nothing could be trusted for is no success.
        assert r.returncode == STATUS_ERROR_CHECKING_PACKAGE, (r.stdout, r.stderr)
        assert r.stdout.decode().splitlines().count(message) == 1, r.stdout


def test_download_refuses_what_the_entry_does_not_promise(kavo, nginx, pki, signers):
    """A listed entry whose file is signed by another certificate than the
    entry names (trusted or not), or whose control was changed after it was
    signed: refused, non-zero, nothing left in the cache."""
    machine = Machine(kavo, nginx, pki)
    good = signers.packages["trusted"]
    cases = [
        (signers.packages["second"], "is signed by the certificate %s while its index entry names %s"
         % (fingerprint(signers.certs["second"]), fingerprint(pki.signer_cert))),
        (signers.packages["rogue"], "Signature can not be checked with any of certificates"),
    ]
    for served, reason in cases:
        # The index's MD5 is the served file's: only the signature tells.
        record = good.record("trust-test_1.0_all.kavo").replace(good.md5, served.md5)
        machine.publish([(served, record)], [pki.signer_cert])
        r = kavo.run("download-package", "trust-test")
        out = r.stdout.decode()
        assert r.returncode == STATUS_UNEXPECTED_ERROR, out
        assert "refused and deleted: " in out and reason in out, out
        assert machine.cached_packages() == []

    changed = good.record("trust-test_1.0_all.kavo", description="Now with a free gift")
    machine.publish([(good, changed)], [pki.signer_cert])
    assert machine.listed("trust-test") == [("trust-test", "Now with a free gift")]
    before = len(machine.gets("/trust-test_1.0_all.kavo"))
    r = kavo.run("download-package", "trust-test")
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert "SSL signature verification failed for control trust-test(=1.0)" in r.stdout.decode()
    assert len(machine.gets("/trust-test_1.0_all.kavo")) == before  # nothing fetched
    assert machine.cached_packages() == []


def test_file_repository_checks_the_digest(kavo, pki, signers, tmp_path):
    served = tmp_path / "served" / "kavo"
    served.mkdir(parents=True)
    good = signers.packages["trusted"]
    record = good.record("trust-test_1.0_all.kavo").replace(good.md5, "0" * 32)
    (served / "Packages").write_bytes(index_zip([record], [pki.signer_cert]))
    shutil.copy(good.path, served / "trust-test_1.0_all.kavo")
    certs = kavo.base_dir / "certs"
    certs.mkdir()
    shutil.copy(pki.ca_cert, certs / "ca.crt")
    (kavo.base_dir / "kavo-get.ini").write_text(
        "[global]\nrepo_url=file://%s\npublic_certs_dir=%s\n" % (served, certs))
    r = kavo.run("download-package", "trust-test")
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert "has hash %s, expected %s" % (good.md5, "0" * 32) in r.stdout.decode()
    assert sorted(p.name for p in kavo.home.rglob("trust-test*")) == []


def test_a_date_in_the_future_does_not_pin_the_index(kavo, nginx, pki, signers):
    machine = Machine(kavo, nginx, pki)
    good = signers.packages["trusted"]
    hostile = good.record("trust-test_1.0_all.kavo", description="Call this number")
    machine.publish([(good, hostile)], [pki.signer_cert], mtime=4102444800)  # 2100-01-01
    assert machine.listed() == [("trust-test", "Call this number")]
    honest = good.record("trust-test_1.0_all.kavo")
    machine.publish([(good, honest)], [pki.signer_cert], mtime=time.time() - 3600)
    assert machine.listed() == [("trust-test", "What the signer signed")]
    assert machine.listed() == [("trust-test", "What the signer signed")]


def test_a_zip_bomb_is_refused_and_the_index_stays_usable(kavo, nginx, pki, signers):
    machine = Machine(kavo, nginx, pki)
    good = signers.packages["trusted"]
    machine.publish([(good, good.record("trust-test_1.0_all.kavo"))], [pki.signer_cert], mtime=time.time() - 7200)
    assert machine.listed() == [("trust-test", "What the signer signed")]
    content = machine.content_folder()
    before = {p.relative_to(content): p.read_bytes() for p in content.rglob("*") if p.is_file()}

    bomb = declared_size_bomb([good.record("trust-test_1.0_all.kavo")], 3000 * 1024 * 1024)
    path = machine.server.add_file("kavo/Packages", bomb)
    os.utime(path, (time.time() - 3600, time.time() - 3600))
    r = kavo.run("search-package")
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert "would take more than 1073741824 bytes" in r.stdout.decode(), r.stdout
    assert {p.relative_to(content): p.read_bytes() for p in content.rglob("*") if p.is_file()} == before
    # Nothing of the bomb stays in the cache folder.
    assert sum(p.stat().st_size for p in content.parent.rglob("*") if p.is_file()) < 1024 * 1024

    machine.publish([(good, good.record("trust-test_1.0_all.kavo"))], [pki.signer_cert], mtime=time.time() - 60)
    assert machine.listed() == [("trust-test", "What the signer signed")]


def test_an_entry_that_cannot_be_read_is_left_out(kavo, nginx, pki, signers):
    machine = Machine(kavo, nginx, pki)
    good = signers.packages["trusted"]
    bad = signers.packages["second"].record("second.kavo", target_os="ubuntu(>=20.04")
    machine.publish([(good, good.record("trust-test_1.0_all.kavo")), (signers.packages["second"], bad)],
                    [pki.signer_cert, signers.certs["second"]])
    for args in ([], ["--target_os=debian"], ["--this"]):
        assert machine.listed(*args) == [("trust-test", "What the signer signed")], args
