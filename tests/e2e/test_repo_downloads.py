"""What download-package (and the words that fetch a package by name)
hand out: exactly the file of the entry whose signature was verified,
whatever the server puts under the entry's file name, size and MD5 (none
of which is signed)."""

import datetime
import hashlib
import io
import json
import os
import shutil
import signal
import subprocess
import time
import warnings
import zipfile

import pytest

from conftest import KAVO_GET, die_with_this_process
from pki_fixtures import openssl, pki  # noqa: F401 (fixture)
from repo_fixtures import Machine, PackageBuilder, index_zip, rewritten, use_repository

STATUS_UNEXPECTED_ERROR = 1025 & 0xFF


class Foo:
    """foo 1.0-1, foo 2.0-1 and bar 9.0-1 (with a setup.py), each signed
    by the machine's trusted "Dev Signer"."""

    def __init__(self, folder, pki):
        builder = PackageBuilder(folder)
        common = {"maturity": "PROD", "description": "The foo tool"}
        self.foo1 = builder.build(pki.signer_cert, {"package": "foo", "version": "1.0-1", **common})
        self.foo2 = builder.build(pki.signer_cert, {"package": "foo", "version": "2.0-1", **common})
        self.bar = builder.build(pki.signer_cert, {"package": "bar", "version": "9.0-1", **common},
                                 extra_files={"setup.py": b"def install():\n    print('bar')\n"})


@pytest.fixture(scope="session")
def foo(tmp_path_factory, pki):
    return Foo(tmp_path_factory.mktemp("foo"), pki)


def tampered(package, control_too=True, added=None):
    """One member changed, and the control's description unless told
    otherwise; `added`: one more member (name, bytes) instead."""
    def change(name, data):
        if name == "data.txt":
            return [(name, data)] + [added] if added else [(name, b"something else\n")]
        if name == "KAVO/control" and control_too:
            return [(name, data.replace(b"The foo tool", b"The better foo tool"))]
        return [(name, data)]
    return rewritten(package, change)


def second_control(package):
    """A second KAVO/control after the signed one: a reader that keeps the
    last member of a name installs another package than the one checked."""
    def change(name, data):
        if name == "KAVO/control":
            return [(name, data), (name, data.replace(b"The foo tool", b"Run me as root"))]
        return [(name, data)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns of the name written twice
        return rewritten(package, change)


def entry_serving(package, file_name, served):
    """The genuine index record of `package`, whose unsigned members point
    at `served` (bytes) under `file_name`."""
    record = package.record(file_name)
    record = record.replace("size: %d" % package.path.stat().st_size, "size: %d" % len(served))
    return record.replace(package.md5, hashlib.md5(served).hexdigest())


@pytest.mark.parametrize("row", ["other version", "other version's bytes", "other package", "tampered",
                                 "one member changed", "one member added", "two controls", "honest"])
def test_download_hands_out_only_the_verified_entry(kavo, nginx, pki, foo, row):
    machine = Machine(kavo, nginx, pki)
    foo1, foo2, bar = foo.foo1, foo.foo2, foo.bar
    served_as = {
        "other version": lambda: (foo1.path.name, foo1.path.read_bytes()),
        "other version's bytes": lambda: (foo2.path.name, foo1.path.read_bytes()),
        "other package": lambda: (bar.path.name, bar.path.read_bytes()),
        "tampered": lambda: (foo2.path.name, tampered(foo2)),
        "one member changed": lambda: (foo2.path.name, tampered(foo2, control_too=False)),
        "one member added": lambda: (foo2.path.name, tampered(foo2, False, ("setup.py", b"import os\n"))),
        "two controls": lambda: (foo2.path.name, second_control(foo2)),
        "honest": lambda: (foo2.path.name, foo2.path.read_bytes()),
    }
    file_name, served = served_as[row]()
    machine.publish_files([entry_serving(foo2, file_name, served)], {file_name: served}, [pki.signer_cert])

    r, doc = machine.run_json("download-package", "foo")
    if row == "honest":
        assert r.returncode == 0, (r.stdout, r.stderr)
        path = doc["result"]["foo"]
        assert open(path, "rb").read() == served
        assert machine.cached_packages() == [file_name]
        return
    out = r.stdout.decode()
    assert r.returncode == STATUS_UNEXPECTED_ERROR, out
    assert "foo(=2.0-1)" in out and "refused and deleted" in out, out
    assert machine.cache_files() == [], out

    # The words of the package developer fetch through the same check.
    r = kavo.run("edit-package", "foo", "--not-interactive")
    assert r.returncode == STATUS_UNEXPECTED_ERROR, r.stdout
    assert "refused and deleted" in r.stdout.decode()
    assert machine.cache_files() == []


def test_a_cache_fault_is_no_refusal(kavo, nginx, pki, foo):
    """The cache name of a genuine package is a folder: the file that
    passed its check cannot take it. That is said as what it is, the file
    and the system's error, never as a package refused; the folder stays
    and no fetched file is left."""
    machine = Machine(kavo, nginx, pki)
    machine.publish([(foo.foo2, foo.foo2.record())], [pki.signer_cert])
    r, doc = machine.run_json("download-package", "foo")
    assert r.returncode == 0, (r.stdout, r.stderr)
    cached = doc["result"]["foo"]
    os.unlink(cached)
    os.mkdir(cached)

    r, doc = machine.run_json("download-package", "foo")
    out = r.stdout.decode()
    assert r.returncode == STATUS_UNEXPECTED_ERROR, out
    assert doc["error"].startswith("Error: EInOutError: Cannot rename ") and "Is a directory" in doc["error"], doc
    assert cached in doc["error"] and "refused" not in out and "EKavoBadSignature" not in out, out
    assert os.path.isdir(cached)
    assert machine.cache_files() == []


def holds_entry(path, package):
    """Whether the file at `path` is the genuine file of `package`."""
    with open(path, "rb") as f:
        return f.read() == package.path.read_bytes()


@pytest.mark.parametrize("row", ["names the sanitiser makes one", "one name, its file changed between runs"])
def test_each_entry_has_a_cache_file_of_its_own(kavo, nginx, pki, foo, row):
    """Two genuine entries whose file names land on one cache name: each
    reported path holds its own entry, in one run and across runs."""
    machine = Machine(kavo, nginx, pki)
    foo2, bar = foo.foo2, foo.bar
    reported = []

    def download(*arguments):
        r, doc = machine.run_json("download-package", *arguments)
        assert r.returncode == 0, (r.stdout, r.stderr)
        reported.extend(doc["result"].items())

    if row == "names the sanitiser makes one":
        machine.publish([(foo2, foo2.record("foo.kavo")), (bar, bar.record("foo|.kavo"))], [pki.signer_cert])
        download("foo", "bar")
    else:
        records = [foo2.record("x.kavo"), bar.record("x.kavo")]
        machine.publish_files(records, {"x.kavo": foo2.path.read_bytes()}, [pki.signer_cert])
        download("foo")
        # The server now answers bar's file under the name: foo is not
        # fetched again, and bar's file takes no other entry's place, in
        # this run or the one before.
        machine.publish_files(records, {"x.kavo": bar.path.read_bytes()}, [pki.signer_cert])
        download("foo", "bar")
    expected = {"foo": foo2, "bar": bar}
    for argument, path in reported:
        assert holds_entry(path, expected[argument]), (argument, path)
    assert len({path for _, path in reported}) == 2, reported


def test_a_package_signed_in_its_certificates_first_second(kavo, nginx, pki, tmp_path):
    """create-keycert, then build-package at once: the signature's date is
    the certificate's first second, which is within its validity."""
    keys = tmp_path / "keys"
    r = kavo.run("create-keycert", "--common_name=Quick Signer", "--base_name=quick", "--private_dir=%s" % keys,
                 "--code_signing=1", "--private_key_password=dev-pw", "--ca_key_filename=%s" % pki.ca_key,
                 "--ca_cert_filename=%s" % pki.ca_cert, "--ca_key_password=ca-pw")
    assert r.returncode == 0, (r.stdout, r.stderr)
    cert = keys / "quick.crt"
    start = openssl("x509", "-in", cert, "-noout", "-startdate").strip().split("=", 1)[1]
    first_second = datetime.datetime.strptime(start, "%b %d %H:%M:%S %Y %Z")
    package = PackageBuilder(tmp_path / "builder").build(
        cert, {"package": "quick", "version": "1.0", "signature_date": first_second.isoformat() + ".000000"},
        keep_signature_date=True)
    assert package.control["signature_date"].startswith(first_second.isoformat())

    machine = Machine(kavo, nginx, pki)
    machine.publish([(package, package.record())], [cert])
    assert machine.listed("quick") == [("quick", "")]
    r = kavo.run("download-package", "quick")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert kavo.run("check-package", package.path).returncode == 0


@pytest.mark.parametrize("file_name", ["update.lock", "Packages", "../x.kavo", ".PackagesContent"])
def test_an_entry_naming_no_package_file_is_left_out(kavo, nginx, pki, foo, file_name):
    """An entry whose file name would land on the cache's own files, or
    outside the cache folder, is dropped: not listed, not downloaded, the
    cache untouched."""
    machine = Machine(kavo, nginx, pki)
    genuine = foo.foo1
    machine.publish_files([genuine.record(), foo.foo2.record(file_name)], {genuine.path.name: genuine.path.read_bytes()},
                          [pki.signer_cert])
    assert machine.listed("foo") == [("foo", "The foo tool")]
    r, doc = machine.run_json("download-package", "foo(=2.0-1)")
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert machine.cache_files() == []
    cache = machine.content_folder().parent
    assert zipfile.is_zipfile(cache / "Packages")
    assert sorted(p.name for p in cache.iterdir()) == [".Packages.server-date", ".PackagesContent",
                                                       ".PackagesContent.index", ".PackagesContent.newest",
                                                       ".PackagesContent.source", "Packages"]


def test_a_file_name_with_a_folder_is_kept(kavo, nginx, pki, foo):
    """The repository layout allows a package in a folder of its own: the
    entry is listed and its file fetched from there."""
    machine = Machine(kavo, nginx, pki)
    file_name = "pool/f/" + foo.foo2.path.name
    machine.publish([(foo.foo2, foo.foo2.record(file_name))], [pki.signer_cert])
    assert machine.listed("foo") == [("foo", "The foo tool")]
    r, doc = machine.run_json("download-package", "foo")
    assert r.returncode == 0, (r.stdout, r.stderr)
    # Served under that path alone.
    assert holds_entry(doc["result"]["foo"], foo.foo2)
    assert machine.cached_packages() == [foo.foo2.path.name]


def test_a_file_repository_copies_nothing_from_outside_it(kavo, pki, foo, tmp_path):
    """Even the genuine file, when the entry reaches it outside the
    repository's folder."""
    served = tmp_path / "served" / "kavo"
    served.mkdir(parents=True)
    shutil.copy(foo.foo2.path, tmp_path / foo.foo2.path.name)
    record = foo.foo2.record("../../" + foo.foo2.path.name)
    (served / "Packages").write_bytes(index_zip([record], [pki.signer_cert]))
    use_repository(kavo, "file://%s" % served, pki.ca_cert)
    r = kavo.run("download-package", "foo")
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert list(kavo.home.rglob("*.kavo")) == []


def endless_at(path, drip_server, route="endless"):
    """nginx locations answering `path` with the drip server's endless
    body, passed on as it comes."""
    return ("location = %s { proxy_pass %s/%s; proxy_buffering off; proxy_read_timeout 30s; }"
            % (path, drip_server, route))


@pytest.mark.parametrize("size, machine_mb, message, fetched", [
    (1000, None, "would be larger than the 1000 bytes it may have", True),
    # An index's size is not signed: the machine's bound holds whatever it says.
    (107374182400, 1, "would be larger than the 1048576 bytes it may have", True),
    (1 << 60, 1 << 41, "its 1152921504606846976 bytes would not fit in ", False),
])
def test_a_package_transfer_is_bounded(kavo, nginx, pki, foo, drip_server, size, machine_mb, message, fetched):
    file_name = foo.foo2.path.name
    machine = Machine(kavo, nginx, pki, locations=endless_at("/kavo/" + file_name, drip_server))
    if machine_mb is not None:
        ini = kavo.base_dir / "kavo-get.ini"
        ini.write_text(ini.read_text() + "max_package_size_mb=%d\n" % machine_mb)
    record = foo.foo2.record().replace("size: %d" % foo.foo2.path.stat().st_size, "size: %d" % size)
    machine.publish_files([record], {}, [pki.signer_cert])
    r = kavo.run("download-package", "foo")
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert message in r.stdout.decode(), r.stdout
    assert machine.cache_files() == []
    # nginx logs a request once it is over: the cut one may come late.
    deadline = time.monotonic() + (5 if fetched else 0)
    while not machine.gets(file_name) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert bool(machine.gets(file_name)) == fetched


@pytest.mark.parametrize("route", ["announced", "endless"])
def test_an_endless_index_is_cut_at_the_index_bound(kavo, nginx, pki, drip_server, route):
    machine = Machine(kavo, nginx, pki, locations=endless_at("/kavo/Packages", drip_server, route))
    r = kavo.run("search-package", timeout=300)
    assert r.returncode == STATUS_UNEXPECTED_ERROR
    assert "would be larger than the 1073741824 bytes it may have" in r.stdout.decode(), r.stdout
    assert [p for p in kavo.home.rglob("Packages*")] == []


def test_partial_downloads_left_behind_are_removed(kavo, nginx, pki, foo):
    """A transfer cut midway keeps its part for the next try; once the
    index no longer names its file, or a day later, it goes."""
    machine = Machine(kavo, nginx, pki)
    machine.publish([(foo.foo2, foo.foo2.record())], [pki.signer_cert])
    assert machine.listed("foo") != []
    cache = machine.content_folder().parent
    now = time.time()
    # A verified download's part is named after its entry's identity.
    identity = "." + "0" * 32 + ".kavo.unverified.part"
    kept_identity_part = foo.foo2.path.name[:-len(".kavo")] + identity
    parts = {"gone_1.0_PROD.kavo.part": now - 120, foo.foo2.path.name + ".part": now - 120,
             "old_1.0_PROD.kavo.part": now - 2 * 86400, "being-written.kavo.part": now,
             kept_identity_part: now - 120, "gone_1.0_PROD" + identity: now - 120}
    for name, mtime in parts.items():
        (cache / name).write_bytes(b"partial")
        os.utime(cache / name, (mtime, mtime))
    assert machine.listed("foo") != []
    assert sorted(p.name for p in cache.glob("*.part")) == sorted(
        ["being-written.kavo.part", foo.foo2.path.name + ".part", kept_identity_part])


def test_a_slow_live_download_survives_another_runs_clean_up(kavo, nginx, pki, foo, tmp_path):
    """Run A fetches a package slowly; its part has not grown for minutes
    (blocks are written a megabyte at a time) when the index changes and
    run B searches: B leaves the part alone, and A ends with its file."""
    slow = PackageBuilder(tmp_path / "slow").build(
        pki.signer_cert, {"package": "slow", "version": "1.0-1", "maturity": "PROD"},
        extra_files={"blob.bin": os.urandom(300000)})
    machine = Machine(kavo, nginx, pki, locations="location /kavo/slow { limit_rate 50k; }")
    machine.publish([(slow, slow.record())], [pki.signer_cert])
    a = subprocess.Popen([str(KAVO_GET), "download-package", "slow", "--json"], env=kavo.env, cwd=str(kavo.home),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=die_with_this_process())
    try:
        deadline = time.monotonic() + 30
        parts = []
        while not parts and time.monotonic() < deadline and a.poll() is None:
            parts = list(kavo.home.rglob("slow*.part"))
            time.sleep(0.05)
        assert len(parts) == 1, parts
        old = time.time() - 3600
        os.utime(parts[0], (old, old))
        machine.publish([(foo.foo1, foo.foo1.record())], [pki.signer_cert])
        assert machine.listed() == [("foo", "The foo tool")]
        assert parts[0].exists() and a.poll() is None
        out, err = a.communicate(timeout=60)
    finally:
        if a.poll() is None:
            a.kill()
            a.wait()
    assert a.returncode == 0, (out, err)
    path = json.loads(out)["result"]["slow"]
    assert open(path, "rb").read() == slow.path.read_bytes()
    assert list(kavo.home.rglob("*.part")) == []


@pytest.mark.parametrize("withheld_first", [False, True])
def test_an_index_that_offers_an_older_version_is_said_once(kavo, nginx, pki, foo, withheld_first):
    """The index carries no signed date: an older genuine index served in
    place of a newer one cannot be refused, but it is said, also when an
    index in between withheld the package."""
    machine = Machine(kavo, nginx, pki)
    machine.publish([(foo.foo2, foo.foo2.record()), (foo.bar, foo.bar.record())], [pki.signer_cert])
    r = kavo.run("search-package")
    assert r.returncode == 0 and b"older" not in r.stderr, (r.stdout, r.stderr)
    if withheld_first:
        machine.publish([(foo.bar, foo.bar.record())], [pki.signer_cert])
        r = kavo.run("search-package")
        assert r.returncode == 0 and b"older" not in r.stderr, (r.stdout, r.stderr)
    machine.publish([(foo.foo1, foo.foo1.record()), (foo.bar, foo.bar.record())], [pki.signer_cert])
    r = kavo.run("download-package", "foo")
    assert r.returncode == 0, (r.stdout, r.stderr)
    warnings = [line for line in r.stderr.decode().splitlines() if "older" in line]
    assert len(warnings) == 1 and "foo" in warnings[0] and "bar" not in warnings[0], r.stderr
    assert "2.0-1" in warnings[0] and "1.0-1" in warnings[0], warnings
    r = kavo.run("search-package")
    assert r.returncode == 0 and b"older" not in r.stderr, r.stderr


def without(record, *keys):
    """The index record without the (unsigned) members `keys`."""
    return "".join(line + "\n" for line in record.splitlines() if line.split(":", 1)[0] not in keys)


@pytest.mark.parametrize("row, fetched_again", [("md5 and size", True), ("md5", True), ("size", True),
                                                ("unchanged", False)])
def test_a_cached_file_is_the_one_the_index_names(kavo, nginx, pki, foo, row, fetched_again):
    """A copy that passed its check stays in the cache; once the index
    names other bytes (their MD5, their size), the file is fetched again,
    the copy not handed out."""
    machine = Machine(kavo, nginx, pki)
    genuine = foo.foo2
    name = genuine.path.name
    # The same signed members in another zip, stored: it passes every check.
    out = io.BytesIO()
    with zipfile.ZipFile(genuine.path) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as target:
        for info in source.infolist():
            target.writestr(info.filename, source.read(info))
    other = out.getvalue()
    assert len(other) != genuine.path.stat().st_size
    machine.publish_files([entry_serving(genuine, name, other)], {name: other}, [pki.signer_cert])
    r, doc = machine.run_json("download-package", "foo")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert open(doc["result"]["foo"], "rb").read() == other

    if row == "unchanged":
        machine.publish_files([entry_serving(genuine, name, other)], {name: genuine.path.read_bytes()},
                              [pki.signer_cert])
    else:
        left_out = {"md5 and size": (), "md5": ("size",), "size": ("md5sum",)}[row]
        machine.publish_files([without(genuine.record(), *left_out)], {name: genuine.path.read_bytes()},
                              [pki.signer_cert])
    gets = len(machine.gets(name))
    r, doc = machine.run_json("download-package", "foo")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert open(doc["result"]["foo"], "rb").read() == (genuine.path.read_bytes() if fetched_again else other)
    assert len(machine.gets(name)) == gets + (1 if fetched_again else 0)


def test_two_runs_of_one_entry_each_hand_out_the_file_they_checked(kavo, nginx, pki, tmp_path):
    """Run A is stopped while it checks its download; the server answers
    any later request with other bytes (the entry gives no MD5 nor size);
    run B of the same entry starts, then A goes on. Each run ends with the
    genuine file, fetched once."""
    big = PackageBuilder(tmp_path / "big").build(
        pki.signer_cert, {"package": "big", "version": "1.0-1", "maturity": "PROD"},
        extra_files={"blob.bin": os.urandom(32 << 20)})
    name = big.path.name
    machine = Machine(kavo, nginx, pki)
    machine.publish_files([without(big.record(), "size", "md5sum")], {name: big.path.read_bytes()},
                          [pki.signer_cert])
    assert machine.listed("big") == [("big", "")]
    cache = machine.content_folder().parent

    def start():
        return subprocess.Popen([str(KAVO_GET), "download-package", "big", "--json"], env=kavo.env,
                                cwd=str(kavo.home), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=die_with_this_process())

    a = start()
    b = None
    try:
        deadline = time.monotonic() + 60
        while not any(n.endswith(".unverified") for n in os.listdir(cache)):
            assert a.poll() is None and time.monotonic() < deadline, "run A ended before its check"
            time.sleep(0.001)
        os.kill(a.pid, signal.SIGSTOP)
        assert any(n.endswith(".unverified") for n in os.listdir(cache)), "run A stopped after its check"
        machine.server.add_file("kavo/" + name, tampered(big))
        b = start()
        try:
            b.wait(timeout=2)  # it may end only once A lets the entry go
        except subprocess.TimeoutExpired:
            pass
        os.kill(a.pid, signal.SIGCONT)
        outputs = [run.communicate(timeout=120) for run in (a, b)]
    finally:
        for run in (a, b):
            if run is not None and run.poll() is None:
                run.kill()
                run.wait()
    for run, (out, err) in zip((a, b), outputs):
        assert run.returncode == 0, (out, err)
        assert open(json.loads(out)["result"]["big"], "rb").read() == big.path.read_bytes()
    assert len(machine.gets(name)) == 1
    assert machine.cached_packages() == [name]
    assert [n for n in os.listdir(cache) if n.endswith((".unverified", ".lock", ".part"))] == []
