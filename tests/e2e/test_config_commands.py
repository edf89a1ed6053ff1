"""Agent configuration commands: configurations installed from a URL, a file
or Base64 text once their SHA-256 matched, removed, listed from the
central server, and this console's configuration as JSON. The real
kavo-get against nginx (the configuration files) and the fake central
server."""

import base64
import hashlib
import json

import pytest

SITE = {"global": {"repo_url": "https://repo.kavo.test/kavo", "kavo_server": "https://srv.kavo.test"}}
SITE_TEXT = json.dumps(SITE)
SITE_HASH = hashlib.sha256(SITE_TEXT.encode()).hexdigest()

# Whatever nginx says on a 503: its hash is not the configuration's.
LOCATIONS = """
    location = /conf/denied.json { default_type application/json; return 403 '{"msg": "no access to this"}'; }
    location = /conf/gone.json { return 404; }
    location ^~ /down/ { return 503; }
"""


@pytest.fixture
def agent(kavo):
    """An agent installation: its configuration file, conf.d and ssl."""
    (kavo.base_dir / "kavo-get.ini").write_text("[global]\nrepo_url=https://old.kavo.test/kavo\n")
    (kavo.base_dir / "conf.d").mkdir()
    (kavo.base_dir / "ssl").mkdir()
    return kavo


@pytest.fixture
def web(nginx):
    server = nginx(locations=LOCATIONS)
    server.add_file(f"conf/site_{SITE_HASH}.json", SITE_TEXT)
    server.add_file("conf/site.json", SITE_TEXT)
    server.add_file(f"conf/site_{SITE_HASH.upper()}.json", SITE_TEXT)
    return server


def lines(r):
    """The message lines (the rendering adds an empty line after them)."""
    return r.stdout.decode().rstrip("\n").splitlines()


def ini_text(agent):
    return (agent.base_dir / "kavo-get.ini").read_text()


def test_add_config_from_url_installs_into_conf_d(agent, web):
    r = agent.run("add-config-from-url", web.url(f"/conf/site_{SITE_HASH}.json"), "--json-config-name=site",
                  "--json-config-priority=20")
    assert r.returncode == 0, r.stdout + r.stderr
    stored = agent.base_dir / "conf.d" / "site.json"
    assert lines(r) == [f"New config installed as {stored}"]
    doc = json.loads(stored.read_text())
    assert doc["global"] == SITE["global"] and doc["priority"] == 20
    # The agent's own file is not touched by a dynamic configuration.
    assert "old.kavo.test" in ini_text(agent)


def test_add_config_from_url_without_a_name_is_default(agent, web):
    r = agent.run("add-config-from-url", web.url("/conf/site.json"), SITE_HASH)
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads((agent.base_dir / "conf.d" / "default.json").read_text())["priority"] == 0


@pytest.mark.parametrize("path, digest, code, text", [
    # No digest anywhere.
    ("/conf/site.json", None, "1008 : ecMissingJsonHash",
     "Missing sha256 hex hash to check Json Config file. Put it either or command line or in setup filename"),
    # Upper-case digits never match, in the name or on the command line.
    (f"/conf/site_{SITE_HASH.upper()}.json", None, "1009 : ecCheckJsonHashFailed",
     f"Bad hash for Config file. Expected hash is {SITE_HASH.upper()}. Actual onfig hash is {SITE_HASH}"),
    ("/conf/site.json", SITE_HASH.upper(), "1009 : ecCheckJsonHashFailed",
     f"Bad hash for Config file. Expected hash is {SITE_HASH.upper()}. Actual onfig hash is {SITE_HASH}"),
    # The error page of a 503 is no configuration data: the download failed.
    (f"/down/site_{SITE_HASH}.json", None, "1028 : ecErrorDownloadingFile",
     "ERROR: 503 Service Temporarily Unavailable 503 Service Temporarily Unavailable nginx"),
])
def test_add_config_from_url_refused(agent, web, path, digest, code, text):
    args = [web.url(path)] + ([digest] if digest else [])
    r = agent.run("add-config-from-url", *args)
    assert lines(r)[0].startswith(text), r.stdout
    assert r.stderr.decode().splitlines()[-1] == code
    assert list((agent.base_dir / "conf.d").iterdir()) == []


@pytest.mark.parametrize("path, message", [
    ("/conf/denied.json", "ERROR: no access to this"),
    # An error page on one line.
    ("/conf/gone.json", "ERROR: 404 Not Found 404 Not Found nginx"),
    ("/down/site.json", "ERROR: 503 Service Temporarily Unavailable 503 Service Temporarily Unavailable nginx"),
])
@pytest.mark.parametrize("word", ["set-config-from-url", "reset-config-from-url", "add-config-from-url"])
def test_a_download_error_is_a_failure_that_says_why(agent, web, word, path, message):
    before = ini_text(agent)
    r = agent.run(word, web.url(path), SITE_HASH)
    assert r.returncode == 1028 & 0xFF, r.stdout + r.stderr
    assert lines(r)[0].startswith(message), r.stdout
    assert r.stderr.decode().splitlines() == ["1028 : ecErrorDownloadingFile"]
    assert ini_text(agent) == before and list((agent.base_dir / "conf.d").iterdir()) == []


def test_set_config_from_url_merges_then_needs_no_change(agent, web):
    url = web.url(f"/conf/site_{SITE_HASH}.json")
    ini = agent.base_dir / "kavo-get.ini"
    r = agent.run("set-config-from-url", url)
    assert r.returncode == 0, r.stdout + r.stderr
    assert lines(r) == [f"Initial config installed to {ini}"]
    assert "repo_url=https://repo.kavo.test/kavo" in ini_text(agent)
    assert "kavo_server=https://srv.kavo.test" in ini_text(agent)
    r = agent.run("set-config-from-url", url)
    assert lines(r) == [f"No changes needed for {ini}"]


@pytest.mark.parametrize("word, path, digest, status, text", [
    ("set-config-from-url", "/conf/site.json", None, 11, "Missing sha256 hex hash"),
    ("reset-config-from-url", "/conf/site.json", "00" * 32, 12,
     f"Bad hash for Config file. Expected hash is {'00' * 32}. Actual config hash is {SITE_HASH}"),
])
def test_url_forms_set_their_status_directly(agent, web, word, path, digest, status, text):
    before = ini_text(agent)
    r = agent.run(word, web.url(path), *([digest] if digest else []))
    assert r.returncode == status
    assert lines(r)[0].startswith(text)
    # A status of its own: no outcome line.
    assert r.stderr == b""
    assert ini_text(agent) == before


@pytest.mark.parametrize("digest, status, code", [
    (SITE_HASH, 0, None),
    ("ff" * 32, 241, "1009 : ecCheckJsonHashFailed"),
    (None, 240, "1008 : ecMissingJsonHash"),
])
def test_set_config_from_file(agent, tmp_path, digest, status, code):
    source = tmp_path / "site.json"
    source.write_text(SITE_TEXT)
    r = agent.run("set-config-from-file", source, *([digest] if digest else []))
    assert r.returncode == status, r.stdout + r.stderr
    if code:
        assert r.stderr.decode().splitlines()[-1] == code
        assert "repo.kavo.test" not in ini_text(agent)
    else:
        assert "repo.kavo.test" in ini_text(agent)


def test_set_config_from_file_takes_the_digest_of_its_name(agent, tmp_path):
    source = tmp_path / f"site_{SITE_HASH}.json"
    source.write_text(SITE_TEXT)
    r = agent.run("set-config-from-file", source)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "repo.kavo.test" in ini_text(agent)


def test_base64_forms(agent):
    data = base64.b64encode(SITE_TEXT.encode()).decode()
    # No file name to take a digest from: without one it never matches.
    r = agent.run("set-config-from-base64", data)
    assert r.returncode == 12
    assert lines(r) == [f"Bad hash for Config data. Expected hash is . Actual config hash is {SITE_HASH}"]
    r = agent.run("set-config-from-base64", data, SITE_HASH)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "repo.kavo.test" in ini_text(agent)


def test_reset_removes_earlier_configurations(agent, web, tmp_path):
    (agent.base_dir / "kavo-get.ini").write_text("[global]\nrepo_url=https://old.kavo.test/kavo\nkeep=1\n[other]\nx=1\n")
    assert agent.run("add-config-from-url", web.url(f"/conf/site_{SITE_HASH}.json"),
                     "--json-config-name=early").returncode == 0
    (agent.base_dir / "ssl" / "old-ca.crt").write_text("old")
    source = tmp_path / f"site_{SITE_HASH}.json"
    source.write_text(SITE_TEXT)
    r = agent.run("reset-config-from-file", source)
    assert r.returncode == 0, r.stdout + r.stderr
    assert list((agent.base_dir / "conf.d").iterdir()) == []
    assert list((agent.base_dir / "ssl").iterdir()) == []
    ini = ini_text(agent)
    # The sections of the data start afresh; the others stay.
    assert "keep=1" not in ini and "repo.kavo.test" in ini and "[other]" in ini


def test_data_that_is_no_object_is_not_reported_installed(agent, tmp_path):
    source = tmp_path / "list.json"
    source.write_text("[1, 2]")
    before = ini_text(agent)
    r = agent.run("set-config-from-file", source, hashlib.sha256(b"[1, 2]").hexdigest())
    assert r.stderr.decode().splitlines()[-1] == "1025 : ecUnexpectedError"
    assert "is not a JSON object" in r.stdout.decode()
    assert "installed" not in r.stdout.decode()
    assert ini_text(agent) == before


URL_USAGE = [
    "Usage: reset-config-from-url <url> [<sha256 of config data>]: removes all previous config/certificates and "
    "dynamic config and apply json to kavo-get.ini",
    "       set-config-from-url <url> [<sha256 of config data>]: overwrite kavo-get.ini with json config, keep "
    "dynamic configs",
]
FILE_USAGE = [
    "Usage: reset-config-from-file <Json Filename> [<sha256 of config data>] : removes all previous "
    "config/certificates and dynamic config and apply json to kavo-get.ini",
    "       set-config-from-file <Json Filename> [<sha256 of config data>] : overwrite kavo-get.ini with json config, "
    "keep dynamic configs",
]
BASE64_USAGE = [
    "Usage: reset-config-from-base64 <Base64 data> [<sha256 of config data>]: removes all previous "
    "config/certificates and dynamic config and apply json to kavo-get.ini" + " " * 73 +
    "cleanup kavo-get ini sections which are present in json top keys.",
    "       set-config-from-base64 <Base64 data> [<sha256 of config data>]: overwrite kavo-get.ini with json config, "
    "keep dynamic configs",
]


@pytest.mark.parametrize("args, expected", [
    (["add-config-from-url"], ["Usage: add-config-from-url <url>"]),
    (["set-config-from-url"], URL_USAGE),
    (["reset-config-from-url", "a", "b", "c"], URL_USAGE),
    (["set-config-from-file"], FILE_USAGE),
    (["reset-config-from-file", "a", "b", "c"], FILE_USAGE),
    (["set-config-from-base64"], BASE64_USAGE),
    (["reset-config-from-base64", "a", "b", "c"], BASE64_USAGE),
])
def test_usage_lines(agent, args, expected):
    r = agent.run(*args)
    assert lines(r) == expected
    assert r.stderr.decode().splitlines()[-1] == "1024 : ecBadCommandLine"
    assert r.returncode == 1


def test_bad_priority_is_a_conversion_error(agent, web):
    r = agent.run("add-config-from-url", web.url("/conf/site.json"), "--json-config-priority=high")
    assert "EConvertError" in r.stdout.decode()
    assert r.stderr.decode().splitlines()[-1] == "1025 : ecUnexpectedError"


def test_remove_config(agent, web):
    assert agent.run("add-config-from-url", web.url(f"/conf/site_{SITE_HASH}.json"),
                     "--json-config-name=site").returncode == 0
    # Unknown names are no error and say nothing: no message line.
    r = agent.run("remove-config", "nothere", "site", "--json")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "output" not in json.loads(r.stdout) and r.stderr == b""
    assert list((agent.base_dir / "conf.d").iterdir()) == []
    # A name that is no plain file name touches nothing.
    r = agent.run("remove-config", "../kavo-get")
    assert "EArgumentException" in r.stdout.decode()
    assert (agent.base_dir / "kavo-get.ini").exists()


# --- get-json-config ---------------------------------------------------------

def console_config(agent, text):
    folder = agent.home / ".config" / "kavoconsole"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "kavoconsole.ini").write_text(text)


def test_get_json_config_builds_the_console_configuration(agent, test_ca):
    certs = agent.base_dir / "ssl"
    (certs / "team.crt").write_text("junk before\n" + test_ca.pem + "junk after\n")
    (certs / "ignored.pem").write_text(test_ca.pem)
    console_config(agent, "[global]\nrepo_url=https://r.kavo.test/kavo\nkavo_server=https://s.kavo.test\n"
                          f"verify_cert={test_ca.cert}\nuse_kerberos=1\npeercache_enable=0\nmaturities=PROD,BETA\n")
    r = agent.run("get-json-config", "-c", "kavoconsole", "--json-config-name=site", "--KavoServiceAdminFilter=true")
    assert r.returncode == 0, r.stdout + r.stderr
    (line,) = lines(r)
    config = json.loads(line)
    assert (config["name"], config["priority"]) == ("site", 0)
    content = json.loads(config["content"])
    ca_name = test_ca.cert.stem
    assert content["global"] == {
        "repo_url": "https://r.kavo.test/kavo", "kavo_server": "https://s.kavo.test", "verify_cert": ca_name,
        "use_kerberos": True, "maturities": "PROD,BETA", "kavoservice_admin_filter": True}
    assert content["server_certificates"] == {ca_name: test_ca.pem}
    assert content["certificates"] == {"team": test_ca.pem}


@pytest.mark.parametrize("verify_cert, expected", [
    ("1", "1"), ("", "1"), ("0", "0"), ("/no/such.crt", "0"),
    # Without the key the console verifies: so does the agent it configures.
    (None, "1"),
])
def test_get_json_config_verify_cert(agent, verify_cert, expected):
    console_config(agent, "[global]\n" + ("" if verify_cert is None else f"verify_cert={verify_cert}\n"))
    r = agent.run("get-json-config", "-c", "kavoconsole", "--json")
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    content = json.loads(doc["result"]["content"])
    assert content["global"]["verify_cert"] == expected
    assert "server_certificates" not in content
    # The name follows the console configuration's.
    assert doc["result"]["name"] == "kavoconsole"


def test_get_json_config_json_output_only_renders(agent):
    console_config(agent, "[global]\nkavo_server=https://s.kavo.test\n")
    r = agent.run("get-json-config", "-c", "kavoconsole", "--json")
    doc = json.loads(r.stdout)
    assert "output" not in doc
    assert json.loads(doc["result"]["content"])["global"]["kavo_server"] == "https://s.kavo.test"


def test_get_json_config_bad_admin_filter(agent):
    r = agent.run("get-json-config", "--KavoServiceAdminFilter=perhaps")
    assert "EConvertError" in r.stdout.decode()
    assert r.stderr.decode().splitlines()[-1] == "1025 : ecUnexpectedError"


# --- list-available-config ---------------------------------------------------

LOGIN = ["--kavo_server_user=admin", "--kavo_server_password=secret", "--not-interactive"]


def test_list_available_config(agent, fake_server):
    (agent.base_dir / "kavo-get.ini").write_text(f"[global]\nkavo_server={fake_server.url()}\n")
    r = agent.run("list-available-config", *LOGIN)
    assert r.returncode == 0, r.stdout + r.stderr
    repo = fake_server.url("/kavo")
    assert lines(r) == [
        "", f"site : kavo-get reset-config-from-url {repo}/conf.d/site_{'ab' * 32}.json",
        "     Server: https://srv.kavo.test", "     Repo:   https://srv.kavo.test/kavo",
        "", f"raw : kavo-get reset-config-from-url {repo}/conf.d/raw.json",
    ]
    r = agent.run("list-available-config", "--json", *LOGIN)
    doc = json.loads(r.stdout)
    assert [c["name"] for c in doc["result"]] == ["site", "raw"]
    assert doc["kavoserver"]["kavo_server"] == fake_server.url()
    assert doc["mainrepo"]["repo_url"] == repo


def test_list_available_config_refused(agent, fake_server):
    (agent.base_dir / "kavo-get.ini").write_text(f"[global]\nkavo_server={fake_server.url()}\n")
    fake_server.script("/api/v3/list_configurations", {"status": 200, "body": {"success": False, "msg": "No rights"}})
    r = agent.run("list-available-config", *LOGIN)
    assert lines(r) == ["ERROR: No rights"]
    assert r.stderr.decode().splitlines()[-1] == "1010 : ecServerError"
