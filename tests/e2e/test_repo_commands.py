"""download-package, show-package, search-package and rsearch: the real
kavo-get against a package repository served by nginx."""

import datetime
import json
import re
import subprocess
import zipfile

import pytest

from pki_fixtures import pki  # noqa: F401 (fixture)
from repo_fixtures import PackageBuilder, index_file_name, index_zip


def signed_on(hours_ago):
    """A signature date inside the signer certificate's validity."""
    when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=hours_ago)
    return when.strftime("%Y-%m-%dT%H:%M:%S")


# (index file name, control members): tool 1.5 is signed last.
TOOLS = [
    ("tool_1.0_all.kavo", {"package": "tool", "version": "1.0", "description": "Handy pocket knife"}),
    ("tool_1.5_all.kavo", {"package": "tool", "version": "1.5", "description": "Handy pocket knife",
                           "signature_date": signed_on(2)}),
    ("tool_2.0_all.kavo", {"package": "tool", "version": "2.0", "description": "Handy pocket knife"}),
    ("tool_1.7_x64.kavo", {"package": "tool", "version": "1.7", "architecture": "x64"}),
    ("tool_1.9_arm64.kavo", {"package": "tool", "version": "1.9", "architecture": "arm64", "maturity": "BETA",
                             "locale": "fr", "target_os": "apt"}),
    ("tool_1.8_all.kavo", {"package": "tool", "version": "1.8", "target_os": "windows"}),
    ("kavo-editor_3_all.kavo", {"package": "kavo-editor", "version": "3", "description": "Text editor"}),
]


@pytest.fixture(scope="session")
def tool_packages(tmp_path_factory, pki):
    """The packages of TOOLS, built once, signed by the Kavo Test CA's
    "Dev Signer"."""
    builder = PackageBuilder(tmp_path_factory.mktemp("tools"))
    built = {}
    same_date = signed_on(3)  # the others share one date: their order decides
    for name, control in TOOLS:
        control = {"signature_date": same_date, **control}
        built[name] = builder.build(pki.signer_cert, control, keep_signature_date=True)
    return built


class Repository:
    """An index zip "Packages" (its signer certificate shipped in "ssl/")
    and the signed package of each entry, served by nginx at /kavo."""

    def __init__(self, nginx, packages, pki, added=None):
        """`added`: index file name -> members added to its record after
        signing (they are not signed)."""
        self.server = nginx()
        self.packages = packages
        records = [package.record(name, **(added or {}).get(name, {})) for name, package in packages.items()]
        self.server.add_file("kavo/Packages", index_zip(records, [pki.signer_cert]))
        for name, package in packages.items():
            self.server.add_file("kavo/" + name, package.path.read_bytes())

    def uuid(self, name):
        return self.packages[name].control["package_uuid"]

    def url(self):
        return self.server.url("/kavo")

    def gets(self, suffix):
        return [r for r in self.server.requests() if r["method"] == "GET" and r["uri"].endswith(suffix)]


@pytest.fixture
def repo(nginx, pki, kavo, tool_packages):
    repository = Repository(nginx, tool_packages, pki)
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
    ("{uuid}", "1.0"),
    ("uuid", "2.0"),
    ("tool(>=1.0,<1.6)", "1.5"),
    ("tool(>=1.6,<2.0)", "1.7"),  # the second bound counts too
])
def test_download_package(kavo, repo, request_text, version):
    name = "tool_%s_%s.kavo" % (version, "x64" if version == "1.7" else "all")
    request_text = request_text.replace("uuid", repo.uuid(name))
    r, doc, lines = run_lines(kavo, "download-package", request_text)
    assert r.returncode == 0, (r.stdout, r.stderr)
    path = doc["result"][request_text]
    assert index_file_name(path) == name, path
    with open(path, "rb") as f:
        assert f.read() == repo.packages[name].path.read_bytes()
    assert lines == ["Downloading " + name, path]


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
    assert index_file_name(doc["result"][request]) == "tool_1.9_arm64.kavo"
    uname = [subprocess.run(["uname", option], capture_output=True, check=True).stdout.decode().strip()
             for option in ("-s", "-r", "-v", "-n")]
    # The host it narrows to, on standard error: standard output is the result's.
    assert r.stderr.decode().splitlines()[0] == " ".join(uname) + " "
    assert " ".join(uname) + " " not in lines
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
    r, doc = run_json(kavo, "show-package", source, package, "kavo-editor")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert [e["package"] for e in doc["result"]] == ["from-folder", "from-file", "kavo-editor"]
    # A request nothing matches fails the run; the others are still shown.
    # A ".KAVO" file is no package file: it is a request too.
    for unmatched in ("missing", str(upper)):
        r, doc = run_json(kavo, "show-package", unmatched, "kavo-editor")
        assert r.returncode == 1005 & 0xFF, (r.stdout, r.stderr)
        assert [e["package"] for e in doc["result"]] == ["kavo-editor"]
        assert doc["error"] == f"No package matching {unmatched} in repository {repo.url()}"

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


@pytest.mark.parametrize("option, versions, request_member, items", [
    # An empty list item asks for the builds without a value.
    ("--locale=", ["1.0", "1.5", "1.7", "1.8", "2.0"], "locales", [""]),
    ("--maturity=", ["1.0", "1.5", "1.7", "1.8", "2.0"], "maturities", [""]),
    ("--architecture=,arm64", ["1.0", "1.5", "1.8", "1.9", "2.0"], "architectures", ["", "arm64"]),
])
def test_empty_list_items_are_kept(kavo, repo, option, versions, request_member, items):
    r, doc = run_json(kavo, "search-package", "tool", option)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert doc["request"][request_member] == items
    assert sorted(e["version"] for e in doc["result"]) == versions


def test_search_without_arguments_lists_what_the_filters_allow(kavo, repo):
    r, doc = run_json(kavo, "search-package", "--architecture=x64")
    assert r.returncode == 0
    assert doc["keywords"] == []
    assert sorted(names(doc)) == ["kavo-editor 3", "tool 1.0", "tool 1.5", "tool 1.7", "tool 1.8", "tool 2.0"]


def test_repository_url_from_the_server_url(kavo, repo, pki, test_ca):
    # No repo_url: the server's "kavo" folder. That repository is on the
    # server's host, which asks for a login first, unless a client
    # certificate is given with an empty login_method (nginx stands in for
    # the server here and knows no login).
    cert, key = test_ca.issue("admin")
    server = repo.server.url("")
    configure(kavo, "", pki, "kavo_server=%s\nclient_certificate=%s\nclient_private_key=%s\n" % (server, cert, key))
    r, doc = run_json(kavo, "search-package", "editor", "--login_method=")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert doc["repo"]["repo_url"] == repo.url()
    # A server URL whose path is "kavo" gives none.
    configure(kavo, "", pki, "kavo_server=%s\n" % repo.url())
    r, doc, lines = run_lines(kavo, "search-package", "editor")
    assert doc["exit_code"] == 1025
    # What to set, as for a package request.
    ini = kavo.base_dir / "kavo-get.ini"
    assert any(f"set repo_url in the section [global] of {ini}, or give --repo_url=<url>" in line
               for line in lines), lines


@pytest.mark.parametrize("server_host, extra_ini, extra_args, logs_in", [
    # The repository on the server's host: the login comes first.
    ("127.0.0.1", "", [], True),
    # Another host name for the same machine is another host.
    ("localhost", "", [], False),
    # A client certificate with an empty login_method, or none at all: no
    # login.
    ("127.0.0.1", "client_certificate=%(cert)s\nclient_private_key=%(key)s\n", ["--login_method="], False),
    ("127.0.0.1", "client_certificate=%(cert)s\nclient_private_key=%(key)s\n", [], False),
    # A login method asked for: the login comes first.
    ("127.0.0.1", "client_certificate=%(cert)s\nclient_private_key=%(key)s\n", ["--login_method=password"], True),
], ids=["same-host", "localhost", "certificate-empty-method", "certificate", "certificate-and-method"])
def test_login_before_repository_access(kavo, repo, pki, fake_server, test_ca, server_host, extra_ini, extra_args,
                                        logs_in):
    cert, key = test_ca.issue("admin")
    server = fake_server.url().replace("127.0.0.1", server_host)
    configure(kavo, repo.url(), pki, "kavo_server=%s\n" % server + extra_ini % {"cert": cert, "key": key})
    r, doc = run_json(kavo, "search-package", "editor", "--kavo_server_user=admin", "--kavo_server_password=secret",
                      *extra_args)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert [entry["package"] for entry in doc["result"]] == ["kavo-editor"]
    login_paths = [q["path"] for q in fake_server.requests() if q["path"].endswith("/api/v3/login")]
    assert login_paths == (["/api/v3/login"] if logs_in else [])
    if logs_in:
        assert b"Authenticated as admin using method Password" in r.stderr


def binary_indexes(kavo):
    return list(kavo.home.glob("**/cache/*/.PackagesContent.index"))


@pytest.mark.parametrize("args", [
    ["pocket", "knife"],
    ["tool", "--newest"],
    ["tool", "--obsolete"],
    ["kavo-e.itor", "--use_regexp"],
    ["--architecture=x64"],
])
def test_search_parsed_and_mapped_alike(kavo, repo, args):
    """A run parses the index (here its binary form cannot be written: a
    folder is in the way), a run writes the binary form and maps it, a run
    maps it: the same entries, in the same order, with the same members; a
    template of the user's sees them too."""
    def search():
        r, doc = run_json(kavo, "search-package", *args)
        assert r.returncode == 0, (r.stdout, r.stderr)
        doc.pop("date")
        return doc

    search()
    (index,) = binary_indexes(kavo)
    index.unlink()
    index.mkdir()
    parsed = search()
    index.rmdir()
    written = search()
    assert index.is_file()
    mapped = search()
    assert parsed == written == mapped
    assert parsed["result"], parsed
    r, doc, lines = run_lines(kavo, "search-package", *args)
    assert doc["result"] == parsed["result"]


# Members the index adds beside the signed ones: texts JSON must escape,
# text beyond ASCII, a template's own braces, and the members a search
# writes itself when asked for the newest versions.
ADDED_MEMBERS = {
    "tool_1.0_all.kavo": {"x_note": 'say "hi" \\ back\ttab <b>&amp; {{x}} caf\u00e9 \u65e5\u672c \U0001f600'},
    "tool_1.5_all.kavo": {"newest": "from the index", "newest_version": "9"},
    "kavo-editor_3_all.kavo": {"x_empty": "", "x_control": "bell\x07 escape\x1b del\x7f"},
}
DATE = re.compile(rb'"date":"[^"]*"')


@pytest.fixture
def odd_repo(nginx, pki, kavo, tool_packages):
    repository = Repository(nginx, tool_packages, pki, ADDED_MEMBERS)
    configure(kavo, repository.url(), pki)
    return repository


@pytest.mark.parametrize("args", [
    ["pocket", "knife"],
    ["tool"],
    ["tool", "--newest"],
    ["tool", "--obsolete"],
    ["kavo-e.itor|knife", "--use_regexp"],
    ["--architecture=x64"],
    ["zzz-none"],
])
@pytest.mark.parametrize("form", ["json", "txt", "file"])
def test_search_output_is_the_text_of_its_document(kavo, odd_repo, args, form):
    """The found entries as the result document renders them, byte for
    byte: the same document through the template "{{.}}" is the
    reference, whatever the form (--json, no format, an output file)."""
    def output(*extra):
        if form == "file":
            out = kavo.home / "out.txt"
            r = kavo.run("search-package", *args, "--json", "--output=%s" % out, *extra)
            text = out.read_bytes()
            out.unlink()
        else:
            r = kavo.run("search-package", *args, *(["--json"] if form == "json" else []), *extra)
            text = r.stdout
        assert r.returncode == 0, (r.stdout, r.stderr)
        return text

    written = output()
    assert DATE.sub(b"", written) == DATE.sub(b"", output("--templatestring={{.}}"))
    found = json.loads(written)["result"]
    if args[0] == "tool" and len(args) == 1:
        # The index's own members as they are, but for the members the
        # search writes itself.
        by_version = {e["version"]: e for e in found}
        assert by_version["1.0"]["x_note"] == ADDED_MEMBERS["tool_1.0_all.kavo"]["x_note"]
        assert "newest" not in by_version["1.5"] and "newest_version" not in by_version["1.5"]
    if "--obsolete" in args:
        assert [(e["version"], e["newest_version"], e["newest"]) for e in found] == [
            ("1.5", "2.0", False), ("1.0", "2.0", False)]


def test_search_templates_see_every_found_entry(kavo, odd_repo, tmp_path):
    template = "{{#result}}{{package}} {{version}} {{x_note}}|{{/result}}"
    r, doc = run_json(kavo, "search-package", "tool")
    expected = "".join("%s %s %s|" % (e["package"], e["version"], e.get("x_note", "")) for e in doc["result"])
    file = tmp_path / "search.mustache"
    file.write_text(template)
    for options in (["--templatestring=" + template], ["--json", "--template=%s" % file]):
        r = kavo.run("search-package", "tool", *options)
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert r.stdout.decode() == expected + "\n", options


def test_show_and_download_from_the_mapped_form(kavo, repo):
    r, shown = run_json(kavo, "show-package", "tool(=1.5)")
    assert r.returncode == 0, (r.stdout, r.stderr)
    (index,) = binary_indexes(kavo)
    r, again = run_json(kavo, "show-package", "tool(=1.5)")
    assert again["result"] == shown["result"]
    assert shown["result"][0]["version"] == "1.5"
    r, doc = run_json(kavo, "download-package", "tool(=1.5)")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert index_file_name(doc["result"]["tool(=1.5)"]) == "tool_1.5_all.kavo"
    # Damaged, it is built again, never read.
    data = bytearray(index.read_bytes())
    data[len(data) // 2] ^= 0xFF
    index.write_bytes(bytes(data))
    r, after = run_json(kavo, "show-package", "tool(=1.5)")
    assert after["result"] == shown["result"]
    assert index.read_bytes() != bytes(data)


def content_text(kavo):
    (text,) = kavo.home.glob("**/cache/*/.PackagesContent/Packages")
    return text


@pytest.mark.parametrize("damage", ["cut", "emptied", "missing", "zeroed", "zip cut too"])
def test_a_damaged_index_text_is_unzipped_again(kavo, repo, damage):
    """What a crash before the index text reached the disk can leave, the
    binary index gone too: the text is unzipped again (its zip fetched
    again when damaged as well), never listed as an empty repository."""
    r, before = run_json(kavo, "search-package")
    assert r.returncode == 0 and before["result"], (r.stdout, r.stderr)
    for index in binary_indexes(kavo):
        index.unlink()
    text = content_text(kavo)
    size = text.stat().st_size
    if damage == "missing":
        text.unlink()
    elif damage == "zeroed":
        text.write_bytes(bytes(size))
    else:
        with open(text, "r+b") as f:
            f.truncate(0 if damage == "emptied" else size // 2)
    if damage == "zip cut too":
        (zip_file,) = kavo.home.glob("**/cache/*/Packages")
        with open(zip_file, "r+b") as f:
            f.truncate(zip_file.stat().st_size // 2)
    gets = len(repo.gets("/kavo/Packages"))
    r, after = run_json(kavo, "search-package")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert after["result"] == before["result"]
    assert len(repo.gets("/kavo/Packages")) == gets + (damage == "zip cut too")


@pytest.mark.parametrize("damage", ["emptied", "missing", "zeroed"])
def test_damaged_index_certificates_are_unzipped_again(kavo, repo, damage):
    """The certificates unzipped beside the text find and chain the
    signers of its entries: one a crash emptied or lost, the binary index
    gone too, is unzipped again, never read as a repository whose entries
    no signer signed (listed empty, and built so into the binary index)."""
    r, before = run_json(kavo, "search-package")
    assert r.returncode == 0 and before["result"], (r.stdout, r.stderr)
    for index in binary_indexes(kavo):
        index.unlink()
    certificates = sorted((content_text(kavo).parent / "ssl").iterdir())
    assert certificates
    for certificate in certificates:
        if damage == "missing":
            certificate.unlink()
        else:
            certificate.write_bytes(b"" if damage == "emptied" else bytes(certificate.stat().st_size))
    gets = len(repo.gets("/kavo/Packages"))
    for _ in range(2):
        r, after = run_json(kavo, "search-package")
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert after["result"] == before["result"]
    assert len(repo.gets("/kavo/Packages")) == gets


def test_unzip_folders_of_interrupted_updates_are_removed(kavo, repo):
    r, _ = run_json(kavo, "search-package")
    assert r.returncode == 0, (r.stdout, r.stderr)
    cache = content_text(kavo).parent.parent
    left = cache / "1F2E3D.tmp"
    (left / "ssl").mkdir(parents=True)
    (left / "Packages").write_text("package: half\n")
    look_alike = cache / "notes.tmp"
    look_alike.mkdir()
    # A run killed before it recorded what it unzipped: the next unzips.
    (cache / ".PackagesContent.source").unlink()
    r, _ = run_json(kavo, "search-package")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert not left.exists() and look_alike.is_dir()
