"""What the README and the help say is what the program does: one row per
situation, each checking the program's behaviour against the text that
describes it, and that the program says one thing for one situation,
naming the setting to set or the option to give."""

import hashlib
import json
import os
import re
import subprocess

import pytest

from conftest import SOURCE_DIR, NginxServer, accepts_connections, free_port
from pki_fixtures import pki  # noqa: F401
from python_fixtures import DIST
from repo_fixtures import PackageBuilder, index_zip
from test_package_commands import Developer

README = (SOURCE_DIR / "README.md").read_text()
STATUS_UNKNOWN_ACTION = 1018 & 0xFF
STATUS_MISSING_JSON_HASH = 1008 & 0xFF


def help_of(kavo, word=None):
    """The help of `word`, or the whole help."""
    return kavo.run("help", *([word] if word else [])).stdout.decode()


def output(r):
    return r.stdout.decode() + r.stderr.decode()


def console_configuration_stays_under_home(dev, tmp_path):
    kavo = dev.kavo
    console = kavo.home / ".config" / "kavoconsole" / "kavoconsole.ini"
    console.parent.mkdir(parents=True)
    console.write_text("[global]\n")
    xdg = tmp_path / "xdg"
    r = kavo.run("--json", "--config", "dnsdebug", env={"XDG_CONFIG_HOME": str(xdg)})
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["config_filename"] == str(console)
    assert "(always under `$HOME/.config`: `$XDG_CONFIG_HOME` moves the download\n  cache, not this file)" in README
    assert "~/.config/kavoconsole/<name>.ini" in help_of(kavo)


def edit_puts_sources_in_kavodev_by_default(dev, tmp_path):
    package = dev.build(dev.sources())
    ini = dev.kavo.base_dir / "kavo-get.ini"
    ini.write_text(re.sub(r"^default_sources_root=.*\n", "", ini.read_text(), flags=re.M))
    r, doc = dev.run_json("edit", package)
    assert r.returncode == 0, r.stderr
    assert doc["result"][str(package)] == str(dev.kavo.home / "kavodev" / "zuv-tool_1.2-3_DEV-kavo")
    assert "into default_sources_root (~/kavodev by default)" in help_of(dev.kavo, "edit")
    assert "editing into `default_sources_root` (by default `~/kavodev`" in README


def a_folder_without_control_at_the_sources_place_is_named(dev, tmp_path):
    package = dev.build(dev.sources())
    folder = dev.sources_root / "zuv-tool_1.2-3_DEV-kavo"
    folder.mkdir()
    r = dev.run("edit", package)
    out = output(r)
    assert r.returncode != 0, out
    assert (f"The sources folder {folder} is not used: it holds no KAVO/control, so no package's sources. Remove it, "
            "or set default_sources_root to a folder of your own") in out
    assert "Package not found or not a valid package" not in out
    assert list(folder.iterdir()) == [] and dev.edited() == []


def packages_cache_dir_is_reported_as_not_read(dev, tmp_path):
    for word in ("download-package", "dnsdebug"):
        r = dev.run(word, "--packages_cache_dir=/elsewhere")
        assert f"Warning: option --packages_cache_dir is not read by {word}: it was ignored" in r.stderr.decode()
    assert "--packages_cache_dir=<folder> : accepted and not read" in help_of(dev.kavo)


def install_without_service_says_what_it_needs(dev, tmp_path):
    r = dev.kavo.run("install", "zuv-tool")
    assert r.returncode == STATUS_UNKNOWN_ACTION
    assert (f"install needs --service (-S), which sends it to the local agent service, or the installation's script "
            f"{dev.kavo.base_dir / 'kavo-get.py'}") in output(r)
    assert "Unknown action" not in output(r)
    assert "install -S <package,package>" in help_of(dev.kavo, "install")


def the_configuration_digest_is_required_as_the_help_says(dev, tmp_path):
    data = b'{"global": {"repo_url": "https://repo.example/kavo"}}'
    digest = hashlib.sha256(data).hexdigest()
    unnamed = tmp_path / "site.json"
    named = tmp_path / f"site_{digest}.json"
    for path in (unnamed, named):
        path.write_bytes(data)
    r = dev.kavo.run("set-config-from-file", unnamed)
    assert r.returncode == STATUS_MISSING_JSON_HASH, output(r)
    assert ("Missing sha256 hex hash to check Json Config file. Put it either or command line or in setup filename"
            in output(r))
    for args in ([unnamed, digest], [named]):
        r = dev.kavo.run("set-config-from-file", *args)
        assert r.returncode == 0, output(r)
    for word in ("set-config-from-file", "add-config-from-url"):
        assert "SHA-256" in help_of(dev.kavo, word) and "required" in help_of(dev.kavo, word), word


def a_missing_personal_certificate_given_by_option_is_the_options(dev, tmp_path):
    missing = tmp_path / "nowhere.crt"
    sources = dev.sources()
    json_file = tmp_path / "doc.json"
    json_file.write_text('{"a": "b"}')
    for args in (["build-package", sources], ["sign-json", json_file]):
        r = dev.run(*args, f"--personal_certificate_path={missing}")
        assert r.returncode != 0
        assert (f"ERROR Personal Certificate {missing} given by --personal_certificate_path not found: give an existing "
                "certificate file") in output(r), args
        assert "not defined or not found in" not in output(r)
    assert json_file.read_text() == '{"a": "b"}'


NO_SERVER = "kavo_server is not defined in your {} ini file"


def no_central_server_has_one_text(dev, tmp_path):
    ini = dev.kavo.base_dir / "kavo-get.ini"
    for args in (["server-login"], ["server-request", "api/v3/hosts"], ["list-hosts"], ["server-wget", "x.kavo"],
                 ["list-available-config"], ["upload-package", dev.build(dev.sources())]):
        r = dev.run(*args)
        out = output(r)
        assert r.returncode != 0, (args, out)
        assert NO_SERVER.format(ini) in out, (args, out)
        for other in ("Invalid Kavoserver URL", "Failed login", "No central server"):
            assert other not in out, (args, out)


ROWS = {
    "XDG_CONFIG_HOME and the console configuration": console_configuration_stays_under_home,
    "edit's default sources folder": edit_puts_sources_in_kavodev_by_default,
    "a folder without KAVO/control at the sources place": a_folder_without_control_at_the_sources_place_is_named,
    "--packages_cache_dir": packages_cache_dir_is_reported_as_not_read,
    "install without -S": install_without_service_says_what_it_needs,
    "the digest of a configuration": the_configuration_digest_is_required_as_the_help_says,
    "--personal_certificate_path naming no file": a_missing_personal_certificate_given_by_option_is_the_options,
    "no central server configured": no_central_server_has_one_text,
}


# --- the services of a run, messages that say the way out, signed JSON per element ---------------

STATUS_SIGN_JSON_FAILED = 1032 & 0xFF
SERVICE_HELP = {
    "--memcache=<port>": "while the action runs: it stops when the run ends",
    "--memcache_tls=1": "TLS",
    "--memcache_max_mb=<MiB>": "most memory",
    "--peercache": "while the action runs, when peercache_enable is on",
    "--direct, -D": "with --service, keep the action here",
    "--nopython": "never run the embedded Python",
}


def the_services_of_a_run_are_in_the_help_and_live_while_it_runs(dev, tmp_path):
    text = help_of(dev.kavo)
    for option, says in SERVICE_HELP.items():
        line = next((line for line in text.splitlines() if line.startswith(f"  {option} : ")), "")
        assert says in line, (option, line)
    port = free_port()
    r = dev.kavo.run(f"--memcache={port}")
    out = output(r)
    assert r.returncode == STATUS_UNKNOWN_ACTION, out
    assert f"KavoMemcache server started on port {port}" in out
    assert (f"No action given: the key/value cache service (--memcache={port}) serves only while an action runs, "
            f"and it stopped as this run ended: give the action it is for (kavo-get --memcache={port} <action>)"
            in out)
    assert "Usage:" not in out and not accepts_connections(port)
    assert "The service lives while the run's action runs and stops with it" in README


def the_peer_cache_with_the_built_in_secret_warns_on_standard_error(dev, tmp_path):
    ini = dev.kavo.base_dir / "kavo-get.ini"
    settings = ini.read_text() + f"peercache_enable=1\npeercache_interface_name=127.0.0.2\npeercache_port={free_port()}\n"
    warning = "Warning: The peer cache runs with the built-in default secret: any installation can fetch"
    for secret, warned in (("", True), ("peercache_secret=a secret of this site\n", False)):
        ini.write_text(settings + secret)
        r = dev.kavo.run("--peercache", "dnsdebug")
        assert r.returncode == 0, output(r)
        assert (warning in r.stderr.decode()) == warned, output(r)
    assert "on standard error (`Warning: The peer\ncache runs with the built-in default secret" in README


def dict_keys_none_true_false_are_written_as_the_readme_says(dev, tmp_path):
    python3 = DIST / "bin" / "python3"
    r = subprocess.run([str(python3), "-c", "import kavolicences; print(kavolicences.kavojsondumps({None: 1, True: 2, "
                        "False: 3}))"], capture_output=True, cwd=str(tmp_path), timeout=60,
                       env={k: v for k, v in dev.kavo.env.items() if k != "KAVOBASEDIR"})
    assert r.returncode == 0, output(r)
    assert json.loads(r.stdout) == {"None": 1, "True": 2, "False": 3}
    assert '`None`, `True`, `False` as `"None"`, `"True"`, `"False"`' in README


def a_url_that_is_no_central_server_is_named(dev, tmp_path):
    web = NginxServer(tmp_path / "web")
    try:
        url = web.url("").rstrip("/")
        dev.configure(kavo_server=url)
        r = dev.kavo.run("list-available-config", "--not-interactive")
        out = output(r)
        assert r.returncode != 0, out
        assert f"{url} is not a central server" in out, out
        assert "Authentication on server failed" not in out
    finally:
        web.stop()


def a_certificate_set_as_default_is_read_with_config(dev, tmp_path):
    console = dev.kavo.home / ".config" / "kavoconsole" / "kavoconsole.ini"
    console.parent.mkdir(parents=True)
    console.write_text(f"[global]\npersonal_certificate_path={dev.pki.signer_cert}\n")
    ini = dev.kavo.base_dir / "kavo-get.ini"
    ini.write_text(re.sub(r"^personal_certificate_path=.*\n", "", ini.read_text(), flags=re.M))
    sources = dev.sources()
    r = dev.run("build-package", sources)
    assert r.returncode != 0
    assert (f"ERROR Personal Certificate personal_certificate_path not defined or not found in {ini}: create-keycert "
            f"--set_as_default_personal_cert writes it into the console configuration {console}, which only a run "
            "with --config reads") in output(r)
    r = dev.run("--config", "build-package", sources)
    assert r.returncode == 0, output(r)


def a_password_nobody_can_type_names_the_options(dev, tmp_path):
    r = dev.kavo.run("build-package", dev.sources())
    out = output(r)
    assert r.returncode != 0, out
    assert (f"No answer on standard input for: Private key Password for {dev.pki.signer_cert}: without a terminal "
            "give --private_key_password=<password> (or -w <file holding it>), or --not-interactive") in out
    ca = tmp_path / "ca"
    r = dev.kavo.run("create-keycert", "--common_name=Leaf", f"--private_dir={ca}", "--base_name=leaf",
                     "--no_private_key_password", f"--ca_key_filename={dev.pki.ca_key}",
                     f"--ca_cert_filename={dev.pki.ca_cert}")
    assert r.returncode != 0
    assert ("CA key Password for " + str(dev.pki.ca_key) + ": without a terminal give --ca_key_password=<password>, "
            "or --not-interactive") in output(r)


def a_script_refused_for_want_of_code_signing_names_the_certificate(dev, tmp_path):
    dev.configure(personal_certificate=dev.pki.tls_cert)
    r = dev.run("build-package", dev.sources())
    out = output(r)
    assert r.returncode != 0, out
    assert "web.test" in out and "codeSigning" in out, out


def sign_json_signs_every_element_it_can(dev, tmp_path):
    doc = tmp_path / "items.json"
    doc.write_text('[{"a":1},{"b":{"c":-0}},{"d":2}]')
    r, result = dev.run_json("sign-json", doc)
    assert r.returncode == STATUS_SIGN_JSON_FAILED, output(r)
    assert [(v["item"], v["result"]) for v in result["result"]] == [(0, True), (1, False), (2, True)]
    assert result["result"][1] == {"item": 1, "msg": "", "result": False}
    assert ("Item 1: ERROR: the member [1].b.c holds the number -0, which signing would write as 0: the element is "
            "left unsigned") in r.stderr.decode() + r.stdout.decode()
    signed = json.loads(doc.read_text())
    assert "signature" in signed[0] and "signature" in signed[2]
    assert doc.read_text().count('{"b":{"c":-0}}') == 1
    # Nothing signed: the file stays as it was written, byte for byte.
    doc.write_text('[ {"c": -0} ]')
    r, result = dev.run_json("sign-json", doc)
    assert r.returncode == STATUS_SIGN_JSON_FAILED, output(r)
    assert result["result"] == [{"item": 0, "msg": "", "result": False}]
    assert doc.read_text() == '[ {"c": -0} ]'


def the_same_version_written_otherwise_is_no_older_index(dev, tmp_path):
    repo = tmp_path / "repo"
    repo.mkdir()
    builder = PackageBuilder(tmp_path / "builder")
    ini = dev.kavo.base_dir / "kavo-get.ini"
    ini.write_text(ini.read_text() + f"repo_url=file://{repo}\n")
    for version, at in (("1.2.0-1", 1700000000), ("1.2-1", 1700000100), ("1.1-1", 1700000200)):
        package = builder.build(dev.pki.signer_cert, {"package": "zuv-p", "version": version})
        (repo / "Packages").write_bytes(index_zip([package.record()]))
        os.utime(repo / "Packages", (at, at))
        r = dev.kavo.run("search-package", "zuv-p")
        assert r.returncode == 0, output(r)
        # Only a version older than one offered before is said.
        said = f"offers zuv-p only up to version {version}, an earlier index offered 1.2" in r.stderr.decode()
        assert said == (version == "1.1-1"), output(r)


ROWS.update({
    "--memcache and the other services of a run": the_services_of_a_run_are_in_the_help_and_live_while_it_runs,
    "the peer cache's built-in secret": the_peer_cache_with_the_built_in_secret_warns_on_standard_error,
    "dict keys None, True and False": dict_keys_none_true_false_are_written_as_the_readme_says,
    "a URL that is no central server": a_url_that_is_no_central_server_is_named,
    "the certificate set as default": a_certificate_set_as_default_is_read_with_config,
    "a password prompt without a terminal": a_password_nobody_can_type_names_the_options,
    "a script and a certificate without code signing": a_script_refused_for_want_of_code_signing_names_the_certificate,
    "sign-json of an array with -0": sign_json_signs_every_element_it_can,
    "1.2.0-1 then 1.2-1": the_same_version_written_otherwise_is_no_older_index,
})


@pytest.mark.parametrize("row", sorted(ROWS))
def test_said_and_done(kavo, pki, tmp_path, row):
    ROWS[row](Developer(kavo, pki, tmp_path / "dev"), tmp_path)
