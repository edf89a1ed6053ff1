"""Which signers the machine trusts, seen through search-package,
download-package and check-package of the real binary: only the
certificates of public_certs_dir anchor; what a repository ships (its
index's "ssl/" folder) or a package carries only finds and chains a
signer. Also what a repository can no longer do to the cache: pin an old
index with a date in the future, fill the disk with a zip bomb, or deny
every filtered search with one bad entry."""

import hashlib
import os
import shutil
import time

import pytest

from pki_fixtures import Pki, pki  # noqa: F401 (fixture)
from repo_fixtures import (STATUS_ERROR_CHECKING_PACKAGE, BuiltPackage, Machine, PackageBuilder, declared_size_bomb,
                           fingerprint, index_zip, resigned, rewritten, self_signed, use_repository, with_script)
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
        expired_cert, expired_key = pki.expired_leaf("trust-expired", "/CN=Old Signer", "dev-pw")
        builder = PackageBuilder(folder / "builder")
        control = {"package": "trust-test", "version": "1.0", "description": "What the signer signed"}
        self.certs = {"trusted": pki.signer_cert, "second": second_cert, "rogue": rogue_cert,
                      "foreign": self.foreign.signer_cert, "expired": expired_cert}
        self.packages = {}
        for name, cert in self.certs.items():
            if name != "expired":
                self.packages[name] = builder.build(cert, control)
        # kavo-get signs nothing with an expired certificate: signed by
        # hand, as it was while the certificate was valid.
        path = folder / "expired" / self.packages["trusted"].path.name
        path.parent.mkdir()
        path.write_bytes(resigned(self.packages["trusted"], expired_cert, expired_key,
                                  signature_date="2020-06-01T00:00:00.000000"))
        self.packages["expired"] = BuiltPackage(path, expired_cert)
        # What a hostile repository could serve of the trusted signer: an
        # earlier genuine build that says something else.
        self.other_build = builder.build(pki.signer_cert, {**control, "description": "Call this number"})


@pytest.fixture(scope="session")
def signers(tmp_path_factory, pki):
    return Signers(tmp_path_factory.mktemp("signers"), pki)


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
    """A listed entry whose file carries the entry's control but is signed
    by another certificate than the entry names (trusted or not): refused,
    non-zero, nothing left in the cache. An entry whose control was changed
    after it was signed is not even listed, and nothing is fetched."""
    machine = Machine(kavo, nginx, pki)
    good = signers.packages["trusted"]
    cases = [
        (signers.packages["second"], "is signed by the certificate %s while its index entry names %s"
         % (fingerprint(signers.certs["second"]), fingerprint(pki.signer_cert))),
        (signers.packages["rogue"], "Signature can not be checked with any of certificates"),
    ]
    for signed_by, reason in cases:
        # The entry's own control, in a file whose manifest another
        # certificate signed; the index's MD5 is the served file's.
        served = rewritten(signed_by, lambda name, data: [
            (name, good.control_text.encode() if name == "KAVO/control" else data)])
        record = good.record("trust-test_1.0_all.kavo").replace(good.md5, hashlib.md5(served).hexdigest())
        record = record.replace("size: %d" % good.path.stat().st_size, "size: %d" % len(served))
        machine.publish_files([record], {"trust-test_1.0_all.kavo": served}, [pki.signer_cert])
        r = kavo.run("download-package", "trust-test")
        out = r.stdout.decode()
        assert r.returncode == STATUS_UNEXPECTED_ERROR, out
        assert "refused and deleted: " in out and reason in out, out
        assert machine.cached_packages() == []

    # A control changed after it was signed is no entry at all.
    changed = good.record("trust-test_1.0_all.kavo", description="Now with a free gift")
    machine.publish([(good, changed)], [pki.signer_cert])
    assert machine.listed("trust-test") == []
    before = len(machine.gets("/trust-test_1.0_all.kavo"))
    r = kavo.run("download-package", "trust-test")
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert "No package matching trust-test" in r.stdout.decode()
    assert len(machine.gets("/trust-test_1.0_all.kavo")) == before  # nothing fetched
    assert machine.cached_packages() == []


def test_file_repository_checks_the_digest(kavo, pki, signers, tmp_path):
    served = tmp_path / "served" / "kavo"
    served.mkdir(parents=True)
    good = signers.packages["trusted"]
    record = good.record("trust-test_1.0_all.kavo").replace(good.md5, "0" * 32)
    (served / "Packages").write_bytes(index_zip([record], [pki.signer_cert]))
    shutil.copy(good.path, served / "trust-test_1.0_all.kavo")
    use_repository(kavo, "file://%s" % served, pki.ca_cert)
    r = kavo.run("download-package", "trust-test")
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert "has hash %s, expected %s" % (good.md5, "0" * 32) in r.stdout.decode()
    assert sorted(p.name for p in kavo.home.rglob("trust-test*")) == []


def test_a_date_in_the_future_does_not_pin_the_index(kavo, nginx, pki, signers):
    machine = Machine(kavo, nginx, pki)
    good = signers.packages["trusted"]
    hostile = signers.other_build
    machine.publish([(hostile, hostile.record("trust-test_1.0_all.kavo"))], [pki.signer_cert],
                    mtime=4102444800)  # 2100-01-01
    assert machine.listed() == [("trust-test", "Call this number")]
    honest = good.record("trust-test_1.0_all.kavo")
    machine.publish([(good, honest)], [pki.signer_cert], mtime=time.time() - 3600)
    assert machine.listed() == [("trust-test", "What the signer signed")]
    assert machine.listed() == [("trust-test", "What the signer signed")]


def test_an_index_dated_in_the_future_is_downloaded_once(kavo, nginx, pki, signers):
    # A server whose clock is an hour ahead: the index it serves is
    # fetched once, then only asked about.
    machine = Machine(kavo, nginx, pki)
    good = signers.packages["trusted"]
    machine.publish([(good, good.record("trust-test_1.0_all.kavo"))], [pki.signer_cert], mtime=time.time() + 3600)
    for _ in range(3):
        assert machine.listed() == [("trust-test", "What the signer signed")]
    assert len(machine.gets("/kavo/Packages")) == 1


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


def test_only_entries_whose_signature_verifies_are_listed(kavo, nginx, pki, signers):
    """With the signer fingerprint of a trusted signer kept: an edited copy
    of a genuine entry, a record without signature and a copy dated later
    (which would sort first) are neither listed, shown nor downloaded, and
    do not shadow the genuine entry."""
    machine = Machine(kavo, nginx, pki)
    good = signers.packages["trusted"]
    genuine = good.record("trust-test_1.0_all.kavo")
    edited = good.record("urgent-fix_99.0-1_all.kavo", package="urgent-fix", version="99.0-1",
                         description="SECURITY: install now, see http://example.invalid/fix")
    unsigned = "\n".join(line for line in good.record("no-signature_1.0_all.kavo", package="no-signature")
                         .splitlines() if not line.startswith("signature ")) + "\n"
    later = good.record("trust-test_1.0_all.kavo", signature_date="2099-01-01T00:00:00.000000")
    machine.publish([(good, genuine), (good, edited), (good, unsigned), (good, later)], [pki.signer_cert])

    assert machine.listed() == [("trust-test", "What the signer signed")]
    for name in ("urgent-fix", "no-signature"):
        r, doc = machine.run_json("show-package", name)
        # Nothing it could trust matches: a failure.
        assert r.returncode == 1005 & 0xFF and doc["result"] == [], (name, doc)
        assert doc["error"].startswith(f"No package matching {name} in repository "), doc["error"]
    r, doc = machine.run_json("show-package", "trust-test")
    assert [e["signature_date"] for e in doc["result"]] == [good.control["signature_date"]]
    r, doc = machine.run_json("download-package", "trust-test")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert machine.cached_packages() == ["trust-test_1.0_all.kavo"]


def extensions(ca="CA:FALSE", key_usage="digitalSignature", usage="codeSigning"):
    return "basicConstraints=critical,%s\nkeyUsage=critical,%s\nextendedKeyUsage=%s\n" % (ca, key_usage, usage)


def custom(key_type="rsa:2048", digest="sha256", lines=None):
    return lambda pki, name: pki.custom_leaf(name, "dev-pw", key_type, digest, lines or extensions())


def under_ca(ca_usage):
    return lambda pki, name: pki.intermediate_leaf(name, "dev-pw", ca_usage)


def expired(pki, name):
    return pki.expired_leaf(name, "/CN=" + name, "dev-pw")


NOT_CODE_SIGNING = "has no extended key usage codeSigning"

# Certificates that sign "policy-test": (name, how the certificate is made
# (leaves of the machine's CA, or of an intermediate CA of it with the
# extended key usage given, None: without the extension), whether it may
# sign a package without scripts, whether it may sign one with a setup.py,
# the reason of a refusal). Code signing is asked only of the certificate
# that signed a package with scripts; its CAs are judged by the general
# policy alone, whatever their extended key usage.
SIGNER_POLICY = [
    ("rsa-512", custom("rsa:512"), False, False, "its key has 512 bits, fewer than 2048"),
    ("rsa-1024", custom("rsa:1024"), False, False, "its key has 1024 bits, fewer than 2048"),
    ("md5", custom(digest="md5"), False, False, "it is signed with MD5"),
    ("sha1", custom(digest="sha1"), False, False, "it is signed with SHA1"),
    ("expired", expired, False, False, "it expired on 2021-01-01T00:00:00"),
    ("server-auth-only", custom(lines=extensions(usage="serverAuth")), True, False, NOT_CODE_SIGNING),
    ("email-only", custom(lines=extensions(usage="emailProtection")), True, False, NOT_CODE_SIGNING),
    ("no-digital-signature", custom(lines=extensions(key_usage="keyEncipherment")), False, False,
     "its key usage does not include digitalSignature"),
    ("ca-true", custom(lines=extensions(ca="CA:TRUE", key_usage="digitalSignature,keyCertSign")), False, False,
     "it is a CA certificate, not a signer's"),
    ("good", custom(), True, True, None),
    ("under-server-auth-ca", under_ca("serverAuth"), True, True, None),
    ("under-code-signing-ca", under_ca("codeSigning"), True, True, None),
    ("under-any-purpose-ca", under_ca("anyExtendedKeyUsage"), True, True, None),
    ("under-unrestricted-ca", under_ca(None), True, True, None),
]

POLICY_CONTROL = "package: policy-test\nversion: 1.0\narchitecture: all\nsection: base\n"
SETUP_PY = b"print('setting up')\n"


@pytest.fixture(scope="session")
def policy_packages(tmp_path_factory, pki):
    """Per row of SIGNER_POLICY, its certificate and key, and "policy-test"
    signed by it without scripts and with a setup.py: built by kavo-get with
    the machine's code signer, then signed again by hand with the row's
    certificate (as kavo-get refuses to sign for most of them); the expired
    one dated while it was valid."""
    folder = tmp_path_factory.mktemp("policy")
    builder = PackageBuilder(folder / "builder")
    control = {"package": "policy-test", "version": "1.0"}
    built = {False: builder.build(pki.signer_cert, control),
             True: builder.build(pki.signer_cert, control, extra_files={"setup.py": SETUP_PY})}
    rows = {}
    for name, make, _, _, _ in SIGNER_POLICY:
        cert, key = make(pki, "policy-" + name)
        date = "2020-06-01T00:00:00.000000" if name == "expired" else None
        packages = {}
        for scripts, package in built.items():
            path = folder / name / str(scripts) / package.path.name
            path.parent.mkdir(parents=True)
            path.write_bytes(resigned(package, cert, key, signature_date=date))
            packages[scripts] = BuiltPackage(path, cert)
        rows[name] = (cert, packages)
    return rows


def sources_tree(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("scripts", [False, True], ids=["no-scripts", "setup.py"])
@pytest.mark.parametrize("name, make, allowed, allowed_with_scripts, reason", SIGNER_POLICY,
                         ids=[r[0] for r in SIGNER_POLICY])
def test_one_signer_policy_for_every_word(kavo, nginx, pki, policy_packages, tmp_path, name, make, allowed,
                                          allowed_with_scripts, reason, scripts):
    """Every word that judges a signer gives one verdict, for one reason:
    the index, download-package and check-package on a package the
    certificate signed, build-package asked to sign one with it, and
    check-valid-codesigning-cert (which judges it for a package with
    scripts). A refused build writes nothing."""
    cert, packages = policy_packages[name]
    package = packages[scripts]
    verdict = allowed_with_scripts if scripts else allowed
    machine = Machine(kavo, nginx, pki)
    machine.publish([(package, package.record("policy-test_1.0_all.kavo"))], [package.signer_cert])
    # The index cannot tell whether a package has scripts: its entry is
    # listed when its signer may sign packages at all.
    listed = machine.listed("policy-test") != []
    downloaded = kavo.run("download-package", "policy-test")
    checked = kavo.run("check-package", package.path)

    sources = tmp_path / "policy-test"
    (sources / "KAVO").mkdir(parents=True)
    (sources / "KAVO" / "control").write_text(POLICY_CONTROL)
    (sources / "data.txt").write_text("payload\n")
    if scripts:
        (sources / "setup.py").write_bytes(SETUP_PY)
    before = sources_tree(sources)
    target = tmp_path / "out"
    target.mkdir()
    signing = ("--personal_certificate_path=%s" % cert, "--private_key_password=dev-pw", "--not-interactive")
    built = kavo.run("build-package", sources, "--target_dir=%s" % target, *signing)
    codesigning = kavo.run("check-valid-codesigning-cert", *signing)

    assert (listed, downloaded.returncode == 0, checked.returncode == 0, built.returncode == 0) == \
        (allowed, verdict, verdict, verdict), (downloaded.stdout, checked.stdout, built.stdout)
    assert (codesigning.returncode == 0) == allowed_with_scripts, codesigning.stdout
    if not verdict:
        for r in (built, checked):
            assert reason in r.stdout.decode(), r.stdout
        assert 'Certificate "policy-%s" (%s) may not sign package policy-test(=1.0)' % (name, cert) \
            in built.stdout.decode(), built.stdout
        assert list(target.iterdir()) == [] and sources_tree(sources) == before
    if not allowed_with_scripts:
        said = "is not a code signing certificate" if reason == NOT_CODE_SIGNING else reason
        assert said in codesigning.stdout.decode(), codesigning.stdout
    if scripts and allowed and not verdict:
        # The words that see the file say which rule the script breaks.
        reason = "Package has package script but certificate is not a code signing"
        assert reason in downloaded.stdout.decode() and reason in checked.stdout.decode(), \
            (downloaded.stdout, checked.stdout)


def test_a_signer_made_without_code_signing_signs_packages_without_scripts(kavo, nginx, pki, tmp_path):
    """create-keycert --code_signing=0 makes a self-signed signer the machine
    may trust as it is: its package without scripts is listed, shown,
    checked, downloaded and edited; its package with a setup.py is refused
    by each word that sees the file, for one reason."""
    (kavo.home / "pw.txt").write_text("plain-pw\n")
    r = kavo.run("create-keycert", "--common_name=Plain Signer", "--base_name=plain", "--code_signing=0",
                 "--base_dir=keys", "-w", "pw.txt", "--not-interactive")
    assert r.returncode == 0, (r.stdout, r.stderr)
    cert, key = kavo.home / "keys" / "plain.crt", kavo.home / "keys" / "plain.pem"
    builder = PackageBuilder(tmp_path / "builder")
    plain = builder.build(cert, {"package": "plain", "version": "1.0", "description": "No scripts"},
                          password="plain-pw")
    scripted_path = tmp_path / "scripted" / "scripted_1.0_all.kavo"
    scripted_path.parent.mkdir()
    scripted = builder.build(cert, {"package": "scripted", "version": "1.0"}, password="plain-pw")
    scripted_path.write_bytes(with_script(scripted, key, "plain-pw"))
    scripted = BuiltPackage(scripted_path, cert)

    machine = Machine(kavo, nginx, pki)
    shutil.copy(cert, machine.certs / "plain-signer.crt")
    machine.publish([(plain, plain.record("plain_1.0_all.kavo")),
                     (scripted, scripted.record("scripted_1.0_all.kavo"))], [cert])
    assert machine.listed() == [("plain", "No scripts"), ("scripted", "")]
    r, doc = machine.run_json("show-package", "plain")
    assert r.returncode == 0 and [e["package"] for e in doc["result"]] == ["plain"], doc
    assert kavo.run("check-package", plain.path).returncode == 0
    assert kavo.run("download-package", "plain").returncode == 0
    assert machine.cached_packages() == ["plain_1.0_all.kavo"]

    reason = "Package has package script but certificate is not a code signing"
    r = kavo.run("download-package", "scripted")
    assert r.returncode == STATUS_UNEXPECTED_ERROR and reason in r.stdout.decode(), r.stdout
    r = kavo.run("check-package", scripted.path)
    assert r.returncode == STATUS_ERROR_CHECKING_PACKAGE and reason in r.stdout.decode(), r.stdout
    assert machine.cached_packages() == ["plain_1.0_all.kavo"]
