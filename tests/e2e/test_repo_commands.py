"""download-package, show-package, search-package and rsearch: the real
kavo-get against a package repository served by nginx."""

import hashlib
import io
import json
import subprocess
import zipfile

import pytest

from pki_fixtures import pki  # noqa: F401 (fixture)

UUID_20 = "0b7c6f3e-1d2a-4c5b-9e8f-a1b2c3d4e5f6"


def fingerprint(cert):
    out = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-fingerprint", "-sha256"],
                         capture_output=True, check=True).stdout.decode()
    return out.strip().split("=", 1)[1].replace(":", "").lower()


def record(fp, **members):
    members.setdefault("filename", "%s_%s_%s.kavo" % (members["package"], members["version"],
                                                         members.get("architecture", "all")))
    members.setdefault("signature_date", "2024-01-01T00:00:00")
    # The digest lets a file already in the cache be kept without transfer.
    members["md5sum"] = hashlib.md5(("content of " + members["filename"]).encode()).hexdigest()
    members["signer_fingerprint"] = fp
    return "".join("%s: %s\n" % (k, v) for k, v in members.items())


class Repository:
    """An index zip "Packages" (its signer certificate shipped in "ssl/")
    and one small file per entry, served by nginx at /kavo."""

    def __init__(self, nginx, pki, home):
        self.server = nginx()
        self.pki = pki
        fp = fingerprint(pki.signer_cert)
        self.records = [
            record(fp, package="tool", version="1.0", package_uuid="u-10", description="Handy pocket knife"),
            record(fp, package="tool", version="1.5", description="Handy pocket knife",
                   signature_date="2024-03-01T00:00:00"),
            record(fp, package="tool", version="2.0", package_uuid=UUID_20, description="Handy pocket knife"),
            record(fp, package="tool", version="1.7", architecture="x64", package_uuid="u-x64"),
            record(fp, package="tool", version="1.9", architecture="arm64", maturity="BETA", locale="fr",
                   target_os="apt"),
            record(fp, package="tool", version="1.8", target_os="windows", package_uuid="u-win"),
            record(fp, package="kavo-editor", version="3", description="Text editor"),
        ]
        index = io.BytesIO()
        with zipfile.ZipFile(index, "w") as z:
            z.writestr("Packages", "\n".join(self.records))
            z.writestr("ssl/signer.crt", pki.signer_cert.read_text())
        self.server.add_file("kavo/Packages", index.getvalue())
        for text in self.records:
            name = text.split("filename: ", 1)[1].split("\n", 1)[0]
            self.server.add_file("kavo/" + name, "content of " + name)

    def url(self):
        return self.server.url("/kavo")

    def gets(self, suffix):
        return [r for r in self.server.requests() if r["method"] == "GET" and r["uri"].endswith(suffix)]


@pytest.fixture
def repo(nginx, pki, kavo):
    repository = Repository(nginx, pki, kavo.home)
    configure(kavo, repository.url(), pki)
    return repository


def configure(kavo, repo_url, pki, extra=""):
    certs = kavo.base_dir / "certs"
    certs.mkdir(exist_ok=True)
    (certs / "ca.crt").write_text(pki.ca_cert.read_text())
    (kavo.base_dir / "kavo-get.ini").write_text(
        "[global]\nrepo_url=%s\npublic_certs_dir=%s\n%s" % (repo_url, certs, extra))


def run_json(kavo, *args):
    r = kavo.run(*args, "--json")
    try:
        return r, json.loads(r.stdout)
    except ValueError:
        raise AssertionError((r.returncode, r.stdout, r.stderr)) from None


def run_lines(kavo, *args):
    """The message lines (standard output) and the result document (written
    to a file as JSON)."""
    out = kavo.home / "result.json"
    r = kavo.run(*args, "--templatestring={{.}}", "--output=%s" % out)
    try:
        doc = json.loads(out.read_text())
    except (OSError, ValueError):
        raise AssertionError((r.returncode, r.stdout, r.stderr)) from None
    return r, doc, r.stdout.decode().splitlines()


@pytest.mark.parametrize("request_text, version", [
    ("tool", "1.5"),  # the newest signature among every build the request allows
    ("{u-10}", "1.0"),
    (UUID_20, "2.0"),
    ("tool(>=1.0,<1.6)", "1.5"),
    ("tool(>=1.6,<2.0)", "1.7"),  # the second bound counts too
])
def test_download_package(kavo, repo, request_text, version):
    r, doc, lines = run_lines(kavo, "download-package", request_text)
    assert r.returncode == 0, (r.stdout, r.stderr)
    path = doc["result"][request_text]
    assert path.endswith("_%s_%s.kavo" % (version, "x64" if version == "1.7" else "all"))
    with open(path) as f:
        assert f.read().startswith("content of tool_" + version)
    assert lines == ["Downloading " + path.rsplit("/", 1)[1], path]


def test_download_twice_uses_the_cache_and_keeps_each_argument(kavo, repo):
    r, doc = run_json(kavo, "download-package", "tool", "tool(=1.5)")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert list(doc["result"]) == ["tool", "tool(=1.5)"]
    first = len(repo.gets("tool_1.5_all.kavo"))
    assert first == 1
    r, doc = run_json(kavo, "download-package", "tool")
    assert r.returncode == 0
    assert len(repo.gets("tool_1.5_all.kavo")) == first


def test_download_without_match_keeps_earlier_results(kavo, repo):
    r, doc, lines = run_lines(kavo, "download-package", "kavo-editor", "missing-tool")
    assert doc["exit_code"] == 1025
    assert list(doc["result"]) == ["kavo-editor"]
    message = "No package matching missing-tool in repository %s" % repo.url()
    assert lines[-1] == "Error: EKavoException: " + message, lines
    # No transfer of the repository's own folder.
    assert not [g for g in repo.server.requests() if g["uri"] in ("/kavo/", "/kavo")]


def test_download_without_argument(kavo, repo):
    r, doc, lines = run_lines(kavo, "download-package")
    assert doc["exit_code"] == 1005
    assert lines == ["Missing package filenames"]


def test_this_narrows_to_the_host_and_architecture_replaces(kavo, repo):
    family = "apt"  # the test machine is a Debian
    request = "tool(>=1.6,<2.0)"  # 1.7 for x64, 1.8 for windows, 1.9 for arm64 on apt
    r, doc, lines = run_lines(kavo, "download-package", request, "--this", "--maturity=BETA,PROD", "--locale=fr")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert doc["result"][request].endswith("tool_1.9_arm64.kavo")
    uname = [subprocess.run(["uname", option], capture_output=True, check=True).stdout.decode().strip()
             for option in ("-s", "-r", "-v", "-n")]
    assert lines[0] == " ".join(uname) + " "
    r, doc = run_json(kavo, "search-package", "tool", "--this", "--architecture=x64")
    assert r.returncode == 0
    assert doc["request"]["architectures"] == ["x64"]
    assert len(doc["request"]["target_os"]) == 1 and doc["request"]["target_os"][0].startswith(family)
    assert {e["version"] for e in doc["result"]} == {"1.0", "1.5", "2.0", "1.7"}


def test_show_package(kavo, repo, tmp_path):
    source = tmp_path / "src"
    (source / "KAVO").mkdir(parents=True)
    (source / "KAVO" / "control").write_text("package: from-folder\nversion: 1\n")
    package = tmp_path / "pkg.kavo"
    with zipfile.ZipFile(package, "w") as z:
        z.writestr("KAVO/control", "package: from-file\nversion: 2\n")
    upper = tmp_path / "X.KAVO"
    upper.write_bytes(package.read_bytes())
    r, doc = run_json(kavo, "show-package", source, package, upper, "kavo-editor", "missing")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert [e["package"] for e in doc["result"]] == ["from-folder", "from-file", "kavo-editor"]

    r, doc, lines = run_lines(kavo, "show-package")
    assert doc["exit_code"] == 1005
    assert lines == ["Missing package filename or package name"]


def names(doc):
    return ["%s %s%s" % (e["package"], e["version"],
                         "" if "newest" not in e else " >%s %s" % (e["newest_version"], e["newest"]))
            for e in doc["result"]]


@pytest.mark.parametrize("command", ["search-package", "rsearch"])
@pytest.mark.parametrize("args, expected", [
    (["pocket", "knife"], ["tool 1.0", "tool 1.5", "tool 2.0"]),
    (["handy", "knife"], []),
    (["pocket", "--newest"], ["tool 2.0"]),
    (["pocket", "--obsolete"], ["tool 1.5 >2.0 False", "tool 1.0 >2.0 False"]),
    (["kavo-e.itor", "--use_regexp"], ["kavo-editor 3"]),
    (["knife(", "--use_regexp"], []),
])
def test_search(kavo, repo, command, args, expected):
    r, doc = run_json(kavo, command, *args)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert names(doc) == expected
    assert doc["keywords"] == [a for a in args if not a.startswith("--")]
    assert doc["repo"]["repo_url"] == repo.url()
    assert "package" in doc["request"]


def test_search_without_arguments_lists_what_the_filters_allow(kavo, repo):
    r, doc = run_json(kavo, "search-package", "--architecture=x64")
    assert r.returncode == 0
    assert doc["keywords"] == []
    assert sorted(names(doc)) == ["kavo-editor 3", "tool 1.0", "tool 1.5", "tool 1.7", "tool 1.8", "tool 2.0"]


def test_repository_url_from_the_server_url(kavo, repo, pki):
    # No repo_url: the server's "kavo" folder.
    server = repo.server.url("")
    configure(kavo, "", pki, "kavo_server=%s\n" % server)
    r, doc = run_json(kavo, "search-package", "editor")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert doc["repo"]["repo_url"] == repo.url()
    # A server URL whose path is "kavo" gives none.
    configure(kavo, "", pki, "kavo_server=%s\n" % repo.url())
    r, doc, lines = run_lines(kavo, "search-package", "editor")
    assert doc["exit_code"] == 1025
    assert any("No repo_url" in line for line in lines), lines
