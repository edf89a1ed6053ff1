"""What download-package (and the words that fetch a package by name)
hand out: exactly the file of the entry whose signature was verified,
whatever the server puts under the entry's file name, size and MD5 (none
of which is signed)."""

import hashlib
import warnings

import pytest

from pki_fixtures import pki  # noqa: F401 (fixture)
from repo_fixtures import Machine, PackageBuilder, rewritten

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
