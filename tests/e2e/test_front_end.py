"""The executable's front end: dispatch, outcome codes, result rendering,
configuration and command-line overrides, run on the real binary."""

import hashlib
import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import KAVO_GET
from pki_fixtures import pki  # noqa: F401
from python_fixtures import installed  # noqa: F401

STANDARD_MEMBERS = [
    "output_format",
    "config_filename",
    "exit_code",
    "loglevel",
    "computer_fqdn",
    "date",
    "localuser",
    "usernameanddomain",
    "localusergroups",
]


SEE_HELP = 'Run "kavo-get help" for the actions and options of this program.'
HELP_TITLES = [
    "Default output options",
    "Utilities",
    "Agent configuration using Json",
    "Server actions",
    "Repository actions",
    "Package development",
    "Debug tools",
    "Kavoservice actions",
    "Path locations overrides",
    "Environment variables",
]
SCRIPT = "import sys\nprint('script ran', sys.argv[1:])\n"


def is_whole_help(text):
    positions = [text.find(f"\n{t}\n-") for t in HELP_TITLES]
    return -1 not in positions and positions == sorted(positions)


@pytest.fixture(params=["no python", "python without script", "python with script"])
def installation(request):
    """The three installations a word may meet: no Python library at all,
    the Python tier without the installation's kavo-get.py, and both."""
    if request.param == "no python":
        return request.param, request.getfixturevalue("kavo")
    installed = request.getfixturevalue("installed")
    if request.param == "python with script":
        installed.write("kavo-get.py", SCRIPT)
    return request.param, installed


@pytest.mark.parametrize("args", [[], ["help"], ["--help"], ["-h"], ["-?"], ["help", "--json"]])
def test_help_forms(installation, args):
    kind, runner = installation
    r = runner.run(*args)
    out = r.stdout.decode()
    assert r.returncode == 0, r.stderr
    if kind == "python with script" and args[:1] in ([], ["help"]):
        # The script reads the words it is given, help included.
        assert out.startswith("script ran") and not is_whole_help(out)
        return
    # An option asking for help runs nothing, not even the script.
    assert "script ran" not in out
    if args == ["help", "--json"]:
        assert is_whole_help(json.loads(out)["result"])
        return
    assert is_whole_help(out), out
    assert r.stderr == b""


@pytest.mark.parametrize("word", ["nosuchword", "instal"])
def test_unknown_word_without_script_points_at_help(installation, word):
    kind, runner = installation
    r = runner.run(word, "arg")
    if kind == "python with script":
        assert r.stdout.decode().startswith("script ran"), r.stderr
        return
    assert r.stdout.decode() == f"Unknown action {word}\n{SEE_HELP}\n"
    assert r.stderr == b"1018 : ecUnknownAction\n"
    assert r.returncode == 1018 & 0xFF


@pytest.mark.parametrize("word", ["run", "shell", "myscript.py"])
def test_a_python_word_without_python_says_what_is_missing(kavo, word):
    r = kavo.run(word, "print(1)")
    assert r.stdout.decode() == (f"Unknown action {word}\nThis installation has no embedded Python (no Python "
                                 f"library in {kavo.base_dir / 'lib'}): only the program's own actions run here."
                                 f"\n{SEE_HELP}\n")
    assert r.returncode == 1018 & 0xFF


def test_refused_words_keep_their_outcome(kavo):
    # Routed away from Python by an option, the word is still refused.
    for args in (["--nopython", "nosuchword"], ["-S", "nosuchword"]):
        r = kavo.run(*args)
        assert r.stdout.decode() == f"Unknown action nosuchword\n{SEE_HELP}\n"
        assert r.returncode == 250


# (word as given, as echoed): control characters from outside never reach
# the terminal; each is shown as "?" (a C1 control, two bytes in UTF-8, as
# one "?"), printable text of any script stays.
ECHOED_WORDS = [
    ("\x1b[31mred\x1b[0m", "?[31mred?[0m"),
    ("\x1b]0;title\x07", "?]0;title?"),
    ("\x1b[2J\x1b[H", "?[2J?[H"),
    ("fake\rOK", "fake?OK"),
    ("two\nlines", "two?lines"),
    ("bell\x07del\x7f", "bell?del?"),
    ("tab\there", "tab?here"),
    ("csi\u009b31m", "csi?31m"),
    ("c1\u0085\u0080\u009f", "c1???"),
    ("caf\u00e9 \u00a0\u20ac", "caf\u00e9 \u00a0\u20ac"),
]


@pytest.mark.parametrize("word, shown", ECHOED_WORDS)
def test_unknown_action_shows_control_characters_as_question_marks(kavo, word, shown):
    r = kavo.run("--nopython", word)
    assert r.stdout.decode() == f"Unknown action {shown}\n{SEE_HELP}\n"
    assert r.stderr == b"1018 : ecUnknownAction\n"
    # With JSON output the line goes to standard error, made safe the same.
    r = kavo.run("--nopython", "--json", word)
    assert r.stderr.decode() == f"Unknown action {shown}\n{SEE_HELP}\n1018 : ecUnknownAction\n"


@pytest.mark.parametrize("word, shown", ECHOED_WORDS[:4])
def test_file_names_in_console_lines_show_control_characters_as_question_marks(kavo, word, shown):
    # A file name from the command line (the output file reported on
    # standard error) and one from the configuration (in a message line).
    folder = kavo.home / word.replace("\n", "_")
    folder.mkdir()
    r = kavo.run("dnsdebug", f"--output={folder / 'result.txt'}", "--templatestring=x")
    assert r.returncode == 0, r.stderr
    assert r.stderr.decode() == f"{kavo.home / shown / 'result.txt'}\n"

    (kavo.base_dir / "kavo-get.ini").write_text(f"[global]\ndbpath={folder / 'agent.sqlite'}\n")
    r = kavo.run("set-param", "name", "value")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().splitlines()[0] == f"Database file {kavo.home / shown / 'agent.sqlite'} created"
    assert "\x1b" not in r.stdout.decode() and "\r" not in r.stdout.decode()


def test_colours_of_our_own_lines_reach_a_terminal(kavo):
    # On a terminal the refusal keeps its colour; only the word's escape
    # sequence is neutralised.
    r = kavo.run_on_terminal("--nopython", "\x1b[32mgreen")
    assert r.returncode == 250
    assert r.stdout == f"\x1b[91mUnknown action ?[32mgreen\x1b[0m\r\n{SEE_HELP}\r\n".encode()


def test_json_output_is_the_document_alone(kavo):
    r = kavo.run("--json", "dnsdebug")
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    doc = json.loads(r.stdout)
    assert list(doc) == STANDARD_MEMBERS
    assert doc["exit_code"] == 0
    assert doc["output_format"] == "json"
    assert doc["config_filename"] == str(kavo.base_dir / "kavo-get.ini")
    assert doc["localusergroups"] == []
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", doc["date"])
    assert doc["usernameanddomain"].startswith(kavo.env["USER"])


def test_short_json_option_and_unknown_action_keep_stdout_to_the_document(kavo):
    # With JSON output a refusal goes to standard error: a script parsing
    # standard output reads a document, never a stray line.
    r = kavo.run("-j", "--nopython", "nosuchword")
    assert json.loads(r.stdout)["error"] == "Unknown action nosuchword"
    assert r.stderr == f"Unknown action nosuchword\n{SEE_HELP}\n1018 : ecUnknownAction\n".encode()


# (arguments, outcome, the reason "error" holds: the start of the line the
# run printed). Failures through an outcome code after a message line, an
# error line in red, and an error raised out of the command.
JSON_FAILURES = [
    (["get-param", "nothing-here"], 1001, "Unknown parameter"),
    (["get-param"], 1001, "Usage: get-param <param-name>"),
    (["show-cert", "{home}/no-such.crt"], 1017, "ERROR loading certs: "),
    (["dumpdb"], 1025, "Error: EKavoDBFileMissing: Database file {base}/private/db/kavodb.sqlite does not exist"),
]


@pytest.mark.parametrize("args, code, reason", JSON_FAILURES)
def test_json_failure_carries_its_reason_and_the_runs_outcome(kavo, args, code, reason):
    args = [a.format(home=kavo.home, base=kavo.base_dir) for a in args]
    reason = reason.format(home=kavo.home, base=kavo.base_dir)
    r = kavo.run("--json", *args)
    doc = json.loads(r.stdout)
    assert doc["exit_code"] == code
    assert r.returncode == code & 255
    assert doc["error"].startswith(reason), doc
    assert "output" not in doc
    # The message lines went to standard error, the outcome line last.
    err = r.stderr.decode()
    assert reason in err
    assert err.splitlines()[-1].startswith(f"{code} : ")
    # The member is there for failures only; --quiet keeps standard error
    # to the outcome line.
    r = kavo.run("--json", "--quiet", *args)
    assert json.loads(r.stdout)["error"] == doc["error"]
    assert r.stderr.decode().splitlines() == [err.splitlines()[-1]]


def test_template_of_the_installation_renders_txt_output(kavo):
    templates = kavo.base_dir / "templates"
    templates.mkdir()
    (templates / "dnsdebug.txt").write_text("format={{output_format}} exit={{exit_code}} user={{localuser}}.")
    r = kavo.run("dnsdebug")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"format=txt exit=0 user=.\n"


# (command line, the help's entry that must be shown): an action's own help
# lines, whatever else the line asks for.
WORD_HELP = [
    (["build-package", "{src}", "--help", "--inc-release"], "  build-package <sources folder> : "),
    (["-h", "check-file-hash", "x_0123456789abcdef0123456789abcdef.txt"], "  check-file-hash <file> : "),
    (["help", "edit-package"], "  edit <package>, edit-package <package> : "),
    (["help", "download-upgrade"], "  download-upgrade -S : "),
]


@pytest.mark.parametrize("args, entry", WORD_HELP)
def test_help_of_one_word_and_nothing_else(kavo, tmp_path, args, entry):
    src = tmp_path / "src"
    (src / "KAVO").mkdir(parents=True)
    control = "package: zuv-tool\nversion: 1.0-1\narchitecture: all\n"
    (src / "KAVO" / "control").write_text(control)
    r = kavo.run(*[a.format(src=src) for a in args])
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert out.startswith(entry), out
    assert out.endswith(f"\n{SEE_HELP}\n") and not is_whole_help(out)
    assert r.stderr == b""
    # Nothing ran: the sources are untouched, no package was built.
    assert (src / "KAVO" / "control").read_text() == control
    assert sorted(p.name for p in src.rglob("*")) == ["KAVO", "control"]


@pytest.mark.parametrize("args", [["help", "nosuchword"], ["nosuchword", "--help"], ["help", "nosuchword", "--json"]])
def test_help_of_an_unknown_word_says_it_is_unknown(kavo, args):
    r = kavo.run(*args)
    assert r.returncode == 1018 & 0xFF
    if "--json" in args:
        assert json.loads(r.stdout)["error"] == "Unknown action nosuchword"
    else:
        assert r.stdout.decode() == f"Unknown action nosuchword\n{SEE_HELP}\n"


def help_words(kavo):
    """Every word the whole help has an entry for, with its entry's first
    line."""
    words = {}
    for line in kavo.run("help").stdout.decode().splitlines():
        if re.match(r"  [^ -]", line):
            for form in line[2:].split(" : ")[0].split(", "):
                words.setdefault(form.split(" ")[0].replace("<script>.py", "my.py"), line)
    return words


def test_every_word_of_the_help_shows_its_entry_and_runs_nothing(kavo):
    words = help_words(kavo)
    assert {"set-param", "lds", "self", "rsearch", "run", "shell", "my.py", "cancel-all", "install"} <= set(words)
    for word, first_line in words.items():
        for flag in ("--help", "-h"):
            # After a script the options are the script's: the program's
            # own come before it.
            r = kavo.run(*((flag, word) if word.endswith(".py") else (word, flag)))
            out = r.stdout.decode()
            assert r.returncode == 0 and r.stderr == b"", (word, r.stderr)
            assert first_line in out.splitlines() and out.endswith(f"\n{SEE_HELP}\n"), (word, out)
            assert not is_whole_help(out)


def test_help_runs_nothing_of_any_tier(installed, local_service):
    """Each command line does something that shows (a file written, a
    request to the local service, the database made): with --help or -h
    anywhere, it shows the help and nothing happened."""
    marker = installed.home / "marker"
    write_marker = f"open({str(marker)!r}, 'w').write('ran')"
    script = installed.write("writer.py", write_marker + "\n")
    local_service.install_certificate(installed)
    installed.write("kavo-get.ini", "[global]\n" + local_service.settings())
    local_service.service_mode()
    database = installed.base_dir / "private" / "db" / "kavodb.sqlite"

    def happened():
        requests = [r for r in local_service.requests() if r["path"] == "install.json"]
        return marker.exists() or database.exists() or bool(requests)

    lines = [["run", write_marker], [script, "an-argument"], ["-S", "install", "zuv-tool", "--kavoservice-token=tok",
             "--waitevents=0"], ["set-param", "name", "value"]]
    for line in lines:
        for flag in ("--help", "-h"):
            # After a script, an option is the script's: the program's own
            # come before it.
            r = installed.run(*([flag, *line] if line[0] == script else [*line, flag]))
            assert r.returncode == 0, (line, r.stderr)
            assert r.stdout.decode().endswith(f"\n{SEE_HELP}\n"), (line, r.stdout)
            assert not happened(), line
        r = installed.run(*line)
        assert r.returncode == 0, (line, r.stdout, r.stderr)
        assert happened(), line
        marker.unlink(missing_ok=True)
        database.unlink(missing_ok=True)
        local_service.reset()
        local_service.service_mode()
    # The console would wait for its user: the help comes at once.
    r = installed.run("shell", "-h", timeout=20)
    assert r.returncode == 0 and r.stdout.decode().startswith("  shell "), r.stdout


@pytest.mark.parametrize("option", ["--help", "-h", "-?", "--version", "-v", "-V", "-i"])
def test_the_options_after_a_script_are_the_scripts(installed, option):
    script = installed.write("tool.py", "import sys\nprint(sys.argv[1:])\n")
    r = installed.run(script, option, "x", input=b"")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == f"['{option}', 'x']\n"
    # Before the script, they are the program's: the help, the versions,
    # the console after the script.
    r = installed.run(option, script, input=b"")
    assert r.returncode == 0, r.stderr
    if option == "-i":
        assert ">>> " in r.stdout.decode(), r.stdout
    else:
        assert "['" not in r.stdout.decode()


# The options that set a setting for one run, whatever the action.
SETTING_OVERRIDES = [
    "kavoservice_port", "kavoservice_timeout", "kavoservice_poll_timeout", "kavoservice_keep_alive_ms",
    "http_keep_alive_ms", "repo_url", "server_url", "verify_cert", "service_auth_type", "http_proxy",
    "use_http_proxy_for_repo", "use_http_proxy_for_server", "use_kerberos", "locales", "maturities",
    "default_package_prefix", "default_sources_root", "editor_for_packages", "personal_certificate_path",
    "default_ca_key_path", "default_ca_cert_path", "client_certificate", "client_private_key", "public_certs_dir",
    "public_dir", "private_dir", "packages_cache_dir", "default_maturity",
]


def test_the_help_lists_the_setting_overrides_in_one_section(kavo):
    out = kavo.run("help").stdout.decode()
    section = out.split("\nSetting overrides (every action)\n", 1)[1].split("\n\n", 1)[0]
    named = re.findall(r"^  --(\w+)=", section, re.M)
    assert sorted(named) == sorted(SETTING_OVERRIDES)


@pytest.mark.parametrize("word", ["show-package", "download-package", "edit", "edit-package"])
def test_the_help_of_a_word_taking_a_package_request_says_how_to_write_one(kavo, word):
    out = kavo.run("help", word).stdout.decode()
    assert "zuv-tool(=1.2-1)" in out and "zuv-tool(>=1.2-2)" in out, out


def test_help_of_a_build_names_what_a_build_without_a_terminal_needs(kavo):
    out = kavo.run("help", "build-package").stdout.decode()
    for option in ("--private_key_password=", "--personal_certificate_path=", "--not-interactive"):
        assert f"      {option}" in out or f", {option}" in out, out
    out = kavo.run("help", "search").stdout.decode()
    assert "installation's script kavo-get.py" in out.splitlines()[0]


@pytest.mark.parametrize("option", ["--version", "-v", "-V"])
def test_version_option_overrides_the_action_word(kavo, option):
    r = kavo.run(option, "dnsdebug")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert re.fullmatch(r"kavo-get: \d+(\.\d+){2,3}", lines[0]), lines
    assert lines[1] == "build_version: 2.7.0.18709-e414e9a3"
    assert re.fullmatch(r"openssl: OpenSSL 3\S* .* \(\)", lines[2]), lines

    doc = json.loads(kavo.run("--json", "version").stdout)
    assert doc["result"]["build_version"] == "2.7.0.18709-e414e9a3"
    assert os.path.isfile(doc["result"]["openssl-crypto"]["path"])
    assert os.path.isfile(doc["result"]["openssl-ssl"]["path"])
    assert "libpython" not in doc["result"]


def test_a_lone_executable_is_its_own_base_folder(kavo, tmp_path):
    """A copy of the executable without an installation's "lib" folder
    keeps its databases beside it, as the README says."""
    folder = tmp_path / "tools"
    folder.mkdir()
    lone = folder / "kavo-get"
    shutil.copy(KAVO_GET, lone)
    for line in (["set-param", "color", "blue"], ["--json", "get-param", "color"]):
        r = kavo.run(*line, binary=lone, env={"KAVOBASEDIR": None})
        assert r.returncode == 0, (line, r.stdout, r.stderr)
    assert json.loads(r.stdout)["result"] == "blue"
    assert (folder / "private" / "db" / "kavodb.sqlite").is_file()


def test_console_configuration_moves_the_base_folder(kavo, tmp_path):
    other_base = tmp_path / "other-base"
    (other_base / "templates").mkdir(parents=True)
    (other_base / "templates" / "dnsdebug.txt").write_text("from the other base, config {{config_filename}}")
    console = tmp_path / "console.ini"
    console.write_text(f"[global]\nkavo_base_dir={other_base}\n")

    r = kavo.run("-c", console, "dnsdebug")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == f"from the other base, config {console}\n"

    # A bare name is the file of that name in ~/.config/kavoconsole.
    named = kavo.home / ".config" / "kavoconsole" / "dev.ini"
    named.parent.mkdir(parents=True)
    named.write_text(console.read_text())
    r = kavo.run("dnsdebug", "--config=dev")
    assert r.stdout.decode() == f"from the other base, config {named}\n"


def test_setting_overrides_are_read_from_the_command_line(kavo):
    # Good values pass; a value that is no integer ends the run before any
    # command runs.
    r = kavo.run("--kavoservice_port=9000", "--use_kerberos=Maybe", "--locales=fr,,en", "--json", "dnsdebug")
    assert r.returncode == 0, r.stderr
    r = kavo.run("--kavoservice_port=abc", "--templatestring=ran", "dnsdebug")
    assert r.stdout == b""
    assert r.stderr == b'Option --kavoservice_port: "abc" is an invalid integer\n1025 : ecUnexpectedError\n'
    assert r.returncode == 1


@pytest.mark.parametrize(
    "args, status",
    [
        (["--kavoservice_timeout=ten", "dnsdebug"], 1),
        (["-S", "--nopython", "dnsdebug2"], 250),
    ],
)
def test_bad_command_line_exits_non_zero(kavo, args, status):
    r = kavo.run(*args)
    assert r.returncode == status, (r.stdout, r.stderr)


def test_output_file_reports_its_path_on_stderr(kavo):
    target = kavo.home / "result.txt"
    r = kavo.run("dnsdebug", f"--output={target}", "--templatestring=code {{exit_code}}")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    assert r.stderr.decode() == f"{target}\n"
    assert target.read_text() == "code 0"


def test_interpreter_name_without_python_library_never_ends_with_status_zero(kavo, tmp_path, kavo_binary):
    python3 = tmp_path / "python3"
    python3.symlink_to(kavo_binary)
    r = kavo.run("-c", "print(1)", binary=python3)
    assert r.returncode != 0
    # Reported on standard error, as an interpreter reports its errors.
    assert b"Unable to find Python DLL" in r.stderr
    assert r.stdout == b""


@pytest.mark.parametrize("args", [["dnsdebug"], ["--help", "dnsdebug"]])
def test_failing_standard_output_never_ends_with_status_zero(kavo, kavo_binary, args):
    # The help text is written before the configuration is loaded, the
    # document after the command: either failure is reported as a failure.
    env = dict(kavo.env)
    with open("/dev/full", "w") as full:
        r = subprocess.run([str(kavo_binary), *args], env=env, stdout=full, stderr=subprocess.PIPE, cwd=kavo.home)
    assert r.returncode != 0
    if args == ["dnsdebug"]:
        assert b"Unable to write to standard output: No space left on device" in r.stderr


# --- options a command does not read ---------------------------------------------

CONTROL = "package: zuv-tool\nversion: 1.0-1\narchitecture: all\nsection: base\nmaturity: DEV\n"


@pytest.fixture
def signing(kavo, pki, tmp_path):
    """A base folder that signs with the test signer, and a sources folder."""
    (kavo.base_dir / "kavo-get.ini").write_text(f"[global]\npersonal_certificate_path={pki.signer_cert}\n")
    src = tmp_path / "src"
    (src / "KAVO").mkdir(parents=True)
    (src / "KAVO" / "control").write_text(CONTROL)
    (src / "data.txt").write_text("payload\n")
    hashed = tmp_path / ("file_" + hashlib.md5(b"x").hexdigest() + ".txt")
    hashed.write_bytes(b"x")
    return {"src": src, "tmp": tmp_path, "file": hashed}


def ignored_lines(r):
    return [line for line in r.stderr.decode().splitlines() if line.startswith("Warning: option ")]


SIGN = ["--private_key_password=dev-pw"]

# (command line, the option under test): every option the help names for
# these words is read by them.
OPTIONS_READ = [
    (["check-file-hash", "{file}"], "--hashtype=sha256"),
    (["sign-package", "{src}", *SIGN], "--inc-release"),
    (["sign-package", "{src}", *SIGN], "-i"),
    (["sign-package", "{src}", *SIGN], "--keep_signature_date"),
    (["sign-package", "{src}", *SIGN], "--new_prefix=acme"),
    (["sign-package", "{src}", *SIGN], "--maturity=BETA"),
    (["build-package", "{src}", *SIGN], "--inc-release"),
    (["build-package", "{src}", *SIGN], "--keep_signature_date"),
    (["build-package", "{src}", *SIGN], "--target_dir={tmp}"),
    (["build-package", "{src}", *SIGN], "--maturity=BETA"),
    (["edit", "{src}"], "--skip_package_check"),
    (["edit", "{src}"], "--not-interactive"),
    (["sysinfo"], "--template={file}"),
    (["sysinfo"], "--templatestring=x"),
    (["dnsdebug"], "--txt"),
    (["dnsdebug"], "--quiet"),
    (["dnsdebug"], "--output={tmp}/out.txt"),
    (["dnsdebug"], "--json"),
    (["create-keycert", "--common_name=dev", "--private_dir={tmp}", "--no_private_key_password"], "--key_size=3072"),
    (["create-keycert", "--common_name=dev", "--private_dir={tmp}", "--no_private_key_password"], "--validity_days=5"),
    (["create-keycert", "--common_name=dev", "--private_dir={tmp}", "--no_private_key_password"], "--base_name=me"),
    (["create-keycert", "--common_name=dev", "--private_dir={tmp}", "--no_private_key_password"], "--subjects=a.test"),
    (["create-keycert", "--common_name=dev", "--private_dir={tmp}", "--no_private_key_password"], "--country=FR"),
    (["create-keycert", "--common_name=dev", "--private_dir={tmp}", "--no_private_key_password"], "--email=a@b.test"),
    (["create-keycert", "--common_name=dev", "--private_dir={tmp}", "--no_private_key_password"],
     "--export_pkcs12=1"),
    (["create-keycert", "--common_name=dev", "--private_dir={tmp}", "--no_private_key_password"],
     "--set_as_default_personal_cert"),
    (["create-keycert", "--common_name=dev", "--private_dir={tmp}"], "--private_key_password=pw"),
    # Read by the build once it gets there: said to be read also by a run
    # that ends before.
    (["build-package", "{tmp}/missing"], "--no_private_key_password"),
    (["build-package", "{tmp}/missing"], "--NoPrivateKeyPassword"),
    (["build-package", "{tmp}/missing"], "--private_key_password_64=cHc="),
    (["sign-package", "{tmp}/missing"], "--no_private_key_password"),
]


@pytest.mark.parametrize("args, option", OPTIONS_READ)
def test_options_the_help_names_are_read(kavo, signing, args, option):
    line = [a.format(**signing) for a in [*args, option]]
    r = kavo.run(*line)
    assert "Error:" not in r.stdout.decode() + r.stderr.decode(), (r.stdout, r.stderr)
    assert ignored_lines(r) == []


def test_an_option_nothing_reads_is_reported_once_and_changes_nothing(kavo, signing):
    src = signing["src"]
    r = kavo.run("build-package", src, *SIGN, "--inc_build", "--target_dir=%s" % signing["tmp"], "--inc_build=1")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert ignored_lines(r) == ["Warning: option --inc_build is not read by build-package: it was ignored"]
    # The release was not incremented.
    assert re.search(r"^version\s*: 1\.0-1$", (src / "KAVO" / "control").read_text(), re.M)
    # After the rendering, before the outcome line; the document is intact.
    r = kavo.run("--json", "dnsdebug", "-x", "--hash=md5")
    assert json.loads(r.stdout)["exit_code"] == 0
    assert ignored_lines(r) == ["Warning: option -x is not read by dnsdebug: it was ignored",
                                "Warning: option --hash is not read by dnsdebug: it was ignored"]


def test_setting_overrides_and_routing_options_are_never_reported(kavo):
    r = kavo.run("dnsdebug", "--use_kerberos=1", "--repo_url=https://repo.test", "--locales=fr", "--nopython",
                 "--kavobasedir=%s" % kavo.base_dir, "-l", "warning", "--not-interactive")
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""


def test_a_failing_command_blames_only_options_its_word_does_not_read(kavo, signing):
    # The key does not open: the build ends before it comes to the target
    # folder, which build-package reads all the same.
    r = kavo.run("build-package", signing["src"], "--private_key_password=wrong", "--not-interactive",
                 "--target_dir=%s" % signing["tmp"], "--unread")
    assert r.returncode == 1019 & 0xFF, (r.stdout, r.stderr)
    assert ignored_lines(r) == ["Warning: option --unread is not read by build-package: it was ignored"]
