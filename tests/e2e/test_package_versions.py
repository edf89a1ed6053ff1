"""Versions of the packages users build, through the repository words of
the real binary: every entry a trusted signer signed is listed, whatever
its version text; "(=v)" selects the entry written v; the newest of a
package is the same whatever the order of the index's records."""

import pytest

from pki_fixtures import pki  # noqa: F401 (fixture)
from repo_fixtures import Machine, PackageBuilder


@pytest.fixture(scope="session")
def builds(tmp_path_factory, pki):
    """p 1.0-rc1 and p 1.0-1, built and signed by build-package. The
    version comparison calls them equal (a packaging part that is no
    number equals every other): "(=1.0-rc1)" accepts both."""
    builder = PackageBuilder(tmp_path_factory.mktemp("versions"))
    return {version: builder.build(pki.signer_cert, {"package": "p", "version": version, "description": version})
            for version in ("1.0-rc1", "1.0-1")}


@pytest.mark.parametrize("order", [("1.0-rc1", "1.0-1"), ("1.0-1", "1.0-rc1")], ids=["rc-first", "rc-last"])
def test_a_release_candidate_beside_a_release(kavo, nginx, pki, builds, order):
    machine = Machine(kavo, nginx, pki)
    assert kavo.run("check-package", builds["1.0-rc1"].path).returncode == 0
    machine.publish([(builds[v], builds[v].record()) for v in order], [pki.signer_cert])

    r, doc = machine.run_json("search-package", "p")
    assert r.returncode == 0 and sorted(e["version"] for e in doc["result"]) == ["1.0-1", "1.0-rc1"], doc
    # One newest whatever the records' order: a packaging part that is no
    # number ranks as none.
    r, doc = machine.run_json("search-package", "p", "--newest")
    assert [e["version"] for e in doc["result"]] == ["1.0-1"], doc

    for version in ("1.0-rc1", "1.0-1"):
        request = "p(=%s)" % version
        r, doc = machine.run_json("show-package", request)
        assert r.returncode == 0 and [e["version"] for e in doc["result"]] == [version], (request, doc)
        r, doc = machine.run_json("download-package", request)
        assert r.returncode == 0, (request, r.stdout, r.stderr)
        with open(doc["result"][request], "rb") as f:
            assert f.read() == builds[version].path.read_bytes(), (request, doc)
