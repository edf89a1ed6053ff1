"""The executable's front end: dispatch, outcome codes, result rendering,
configuration and command-line overrides, run on the real binary."""

import json
import os
import re
import subprocess

import pytest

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


def test_unknown_action_is_refused_with_its_outcome(kavo):
    r = kavo.run("--nopython", "nosuchword")
    assert b"Unknown action nosuchword" in r.stdout
    assert r.stderr == b"1018 : ecUnknownAction\n"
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
    assert r.stdout.decode() == f"Unknown action {shown}\n"
    assert r.stderr == b"1018 : ecUnknownAction\n"
    # With JSON output the line goes to standard error, made safe the same.
    r = kavo.run("--nopython", "--json", word)
    assert r.stderr.decode() == f"Unknown action {shown}\n1018 : ecUnknownAction\n"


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
    assert r.stdout == b"\x1b[91mUnknown action ?[32mgreen\x1b[0m\r\n"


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


def test_short_json_option_and_unknown_action_keep_stdout_clean(kavo):
    # With JSON output a refusal goes to standard error: a script parsing
    # standard output never reads a stray line.
    r = kavo.run("-j", "--nopython", "nosuchword")
    assert r.stdout == b""
    assert r.stderr == b"Unknown action nosuchword\n1018 : ecUnknownAction\n"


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


def test_help_prints_the_help_text_and_still_runs_the_action(kavo):
    r = kavo.run("--help", "dnsdebug", "--templatestring=rendered {{exit_code}}")
    assert r.returncode == 0, r.stderr
    text = r.stdout.decode()
    titles = [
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
    positions = [text.index(f"\n{t}\n-") for t in titles]
    assert positions == sorted(positions)
    assert text.endswith("\nrendered 0\n")
    # The short forms too.
    assert "Debug tools" in kavo.run("-h", "dnsdebug").stdout.decode()
    assert "Debug tools" in kavo.run("-?", "dnsdebug").stdout.decode()


def test_version_option_overrides_the_action_word(kavo):
    r = kavo.run("--version", "dnsdebug")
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
    assert r.stderr == b'"abc" is an invalid integer\n1025 : ecUnexpectedError\n'
    assert r.returncode == 1


@pytest.mark.parametrize(
    "args, status",
    [
        (["--nopython"], 250),  # no action word at all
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
