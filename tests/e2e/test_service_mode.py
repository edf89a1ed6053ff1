"""Service mode: the real kavo-get queues tasks on the fake local agent
service, follows their events and task list to their end, asks the service
and cancels tasks."""

import json
import urllib.parse

import pytest

from conftest import free_port

TASK_ERROR = 1016 & 255          # ecLocalAgentTaskError
AUTH_FAILED = 1022 & 255         # ecLocalAuthFailed
UNEXPECTED = 1025 & 255          # ecUnexpectedError (the outer handler)
UNREACHABLE = 1027 & 255         # ecLocalServiceUnreachable
UNKNOWN_ACTION = 1018 & 255      # ecUnknownAction

TOKEN = "--kavoservice-token=tok"


@pytest.fixture
def service(kavo, local_service):
    """The fake service in service mode, with kavo's base folder pointing at
    it; `service.mode(**config)` changes how it answers."""
    local_service.install_certificate(kavo)
    (kavo.base_dir / "kavo-get.ini").write_text("[global]\n" + local_service.settings())
    local_service.service_mode()
    local_service.mode = local_service.service_mode
    return local_service


def sent(service, path):
    """The queries of the requests of `path`, in order."""
    return [r["query"] for r in service.requests() if r["path"] == path]


def bearer(request):
    return [v for k, v in request["headers"] if k.lower() == "authorization"]


def test_install_sends_one_request_per_package_and_follows_the_tasks(kavo, service):
    r = kavo.run("-S", "install", "a", "b", "c", TOKEN,
                 "--templatestring=[{{#tasks}}{{description}}={{runstatus}};{{/tasks}}]")
    out = r.stdout.decode()
    assert r.returncode == 0, (out, r.stderr)
    assert sent(service, "install.json") == ["notify_user=1&package=a", "notify_user=1&package=b",
                                             "notify_user=1&package=c"]
    for package in "abc":
        assert "Task install %s added to queue" % package in out
        assert "install %s: finish" % package in out  # the FINISH summary of each task
    # The queued tasks, merged with what the events said of them.
    assert out.endswith("[install a=finish;install b=finish;install c=finish;]\n")
    assert all(bearer(q) == ["Bearer tok"] for q in service.requests() if q["path"] != "localtoken")


def test_common_parameters_keep_their_order_and_every_value_is_encoded(kavo, service):
    r = kavo.run("-S", "install", "x&force=1", TOKEN, "--waitevents=0", "--notify_user=0", "--notify_server",
                 "--update=1", "-f", "--priority=high prio", "--always_append", "--always_replace",
                 "--only_priorities=a,b", "--only_if_not_process_running=p&q")
    assert r.returncode == 0, r.stderr
    common = "notify_user=0&notify_server=0&update=1&force=1&priority=high%20prio&always_append=1&always_replace=1"
    # --update also queues an update before the word's own request.
    assert sent(service, "update.json") == [common]
    (query,) = sent(service, "install.json")
    assert query == common + "&only_priorities=a%2Cb&only_if_not_process_running=p%26q&package=x%26force%3D1"
    assert urllib.parse.parse_qs(query)["package"] == ["x&force=1"]
    assert urllib.parse.parse_qs(query)["force"] == ["1"]  # the -f of the command line only


def test_dates_are_sent_as_utc(kavo, service):
    r = kavo.run("-S", "install", "a", TOKEN, "--waitevents=0", "--start_not_before=2024-05-01 10:00:00",
                 "--start_not_after=2024-12-01 10:00:00",
                 env={"TZ": "Europe/Paris"})
    assert r.returncode == 0, r.stderr
    (query,) = sent(service, "install.json")
    assert "start_not_before=2024-05-01T08%3A00%3A00&start_not_after=2024-12-01T09%3A00%3A00" in query


def test_each_word_reaches_its_endpoint(kavo, service):
    cases = [
        (["update"], "update.json", "notify_user=1"),
        (["update-status"], "update_status.json", "notify_user=1"),
        (["upgrade", "--only_priorities=1"], "upgrade.json", "notify_user=1&only_priorities=1"),
        (["download-upgrade", "--only_priorities=1"], "download_upgrade.json", "notify_user=1&only_priorities=1"),
        (["register"], "register.json", "notify_user=1"),
        (["audit", "a", "b c"], "audit.json", "notify_user=1&package=a%2Cb%20c"),
        (["download", "a"], "download.json", "notify_user=1&package=a"),
        (["restart-kavoservice"], "kavoservicerestart.json", ""),
        (["remove", "a"], "remove.json", "notify_user=1&package=a"),
        (["forget", "a"], "forget.json", "notify_user=1&package=a"),
        (["checkupgrades"], "checkupgrades.json", "notify_user=1"),
        (["longtask"], "longtask.json", "notify_user=1"),
        (["kavowua-scan"], "trigger_kavowua_scan", "notify_user=1"),
        (["kavowua-download", "--uuids=u1,u2"], "trigger_kavowua_download", "notify_user=1&uuids=u1%2Cu2"),
        (["kavowua-install", "--uuids=u1"], "trigger_kavowua_install", "notify_user=1&uuids=u1"),
    ]
    for args, path, query in cases:
        service.reset()
        service.mode()
        r = kavo.run("-S", *args, TOKEN, "--waitevents=0")
        assert r.returncode == 0, (args, r.stderr)
        assert [(q["path"], q["query"]) for q in service.requests()] == [(path, query)], args


@pytest.mark.parametrize("args", [
    ["-S", "install"],              # no package: nothing to send
    ["-S", "-D", "install", "a"],   # direct: not the service (no Python tier here: refused)
    ["-S", "-m", "install", "a"],   # -m takes "install" as its value; "a" is refused
])
def test_nothing_reaches_the_service(kavo, service, args):
    r = kavo.run(*args, TOKEN)
    assert sent(service, "install.json") == []
    if args == ["-S", "install"]:
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode == UNKNOWN_ACTION, r.stderr


@pytest.mark.parametrize("mode, args, status, stdout_lines, stderr_text", [
    # A task that fails.
    ({"outcome": "ERROR"}, [], TASK_ERROR, ["install a: error"], "1016 : ecLocalAgentTaskError"),
    # A cancelled one.
    ({"outcome": "CANCEL"}, [], TASK_ERROR, ["install a: cancel"], "1016 : ecLocalAgentTaskError"),
    # No task in the answer: nothing to wait for.
    ({"answer": "notasks", "msg": "done"}, [], TASK_ERROR, ["done", "Unexpected response: No task enqueud."],
     "1016 : ecLocalAgentTaskError"),
    # An empty answer: an error, after the document.
    ({"answer": "empty"}, [], UNEXPECTED, [], "ERROR: No result from kavoservice"),
])
def test_task_outcomes(kavo, service, tmp_path, mode, args, status, stdout_lines, stderr_text):
    service.mode(**mode)
    result = tmp_path / "result.json"
    r = kavo.run("-S", "install", "a", TOKEN, "--output=%s" % result, *args)
    assert r.returncode == status, (r.stdout, r.stderr)
    assert stderr_text in r.stderr.decode()
    assert r.stderr.decode().splitlines()[0] == str(result)  # the document's file, always named
    # Rendered in every case; without a template the file gets the lines
    # the console would have shown.
    out = result.read_text()
    for line in stdout_lines:
        assert line + "\n" in out, out


def test_dead_service_ends_the_wait(kavo, service):
    """The service dies after the enqueue: the error notifications of the
    poll threads do not count as news, so waiting ends after waitevents
    seconds instead of never, and not as a success."""
    service.mode(dead=True)
    r = kavo.run("-S", "install", "a", TOKEN, "--waitevents=4", "--json", timeout=60)
    assert r.returncode == TASK_ERROR, r.stderr
    assert json.loads(r.stdout)["exit_code"] == 1016
    assert b"Cancelled Timeout waiting for events" in r.stderr  # off standard output with --json


# (how the service answers, lines it makes kavo-get print): texts of the
# service keep their line breaks (CR LF as LF) and tabs; other control
# characters are shown as "?".
SERVICE_TEXTS = [
    ({"msg": "Queued:\r\n\tinstall a\r\n"}, ["Queued:", "\tinstall a"]),
    ({"print": "step one\r\nstep two"}, ["step one", "step two"]),
    ({"msg": "beep\x07 and \x1b[2Jclear"}, ["beep? and ?[2Jclear"]),
]


@pytest.mark.parametrize("mode, lines", SERVICE_TEXTS)
def test_service_texts_keep_their_line_breaks(kavo, service, mode, lines):
    service.mode(**mode)
    r = kavo.run("-S", "install", "a", TOKEN)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert "\x1b" not in out
    # What a terminal shows of each line: progress lines are overwritten.
    shown = [line.rsplit("\r", 1)[-1] for line in out.split("\n")]
    at = shown.index(lines[0])
    assert shown[at:at + len(lines)] == lines, shown


def test_json_document_of_a_failed_request_gives_the_runs_outcome_and_reason(kavo):
    # No service listens: the request fails, the run ends with the outer
    # handler's outcome, and the document says the same.
    (kavo.base_dir / "kavo-get.ini").write_text("[global]\nkavoservice_port=%d\ndisable_tls=1\n" % free_port())
    r = kavo.run("--json", "tasks", TOKEN)
    assert r.returncode == UNEXPECTED, r.stderr
    doc = json.loads(r.stdout)
    assert doc["exit_code"] == 1025
    assert doc["error"].startswith("Error: ")
    assert doc["error"].split(": ", 2)[2] in r.stderr.decode()
    assert r.stderr.decode().endswith("1025 : ecUnexpectedError\n")


def test_update_first_then_the_word(kavo, service):
    r = kavo.run("-S", "install", "a", "-u", TOKEN)
    assert r.returncode == 0, r.stderr
    assert [q["path"] for q in service.requests() if q["path"].endswith(".json") and "tasks" not in q["path"]
            and "events" not in q["path"]] == ["update.json", "install.json"]
    assert b"update: finish" in r.stdout and b"install a: finish" in r.stdout


def test_json_output_is_one_document_with_tasks_first(kavo, service):
    service.mode(print="hello from the service", status=True)
    r = kavo.run("--json", "-S", "install", "a", TOKEN)
    assert r.returncode == 0, r.stderr
    document = json.loads(r.stdout)
    assert list(document)[:2] == ["tasks", "output_format"]
    assert document["output_format"] == "json"
    assert document["tasks"][0]["description"] == "install a"
    assert document["exit_code"] == 0


def test_authentication(kavo, service):
    # The service user's login gives the token.
    r = kavo.run("-S", "install", "a", "--kavoservice_user=u", "--kavoservice_password=p", "--waitevents=0")
    assert r.returncode == 0, r.stderr
    (install,) = [q for q in service.requests() if q["path"] == "install.json"]
    assert bearer(install) == ["Bearer user-u"]

    # A login reply that is not JSON: no token, nothing sent, nothing rendered.
    service.reset()
    service.mode()
    service.script("login", {"mode": "notjson"})
    r = kavo.run("-S", "install", "a", "--kavoservice_user=u", "--kavoservice_password=p")
    assert r.returncode == AUTH_FAILED, (r.stdout, r.stderr)
    assert b"Unable to authenticate on local service" in r.stderr
    assert r.stdout == b""
    assert sent(service, "install.json") == []

    # A refused login is an error of the run: its message, nothing rendered.
    r = kavo.run("-S", "install", "a", "--kavoservice_user=u", "--kavoservice_password=wrong")
    assert r.returncode == UNEXPECTED, (r.stdout, r.stderr)
    assert b"401" in r.stderr and b"1025 : ecUnexpectedError" in r.stderr
    assert r.stdout == b""


def test_update_takes_the_local_token(kavo, service):
    r = kavo.run("-S", "update", "--waitevents=0", env={"USER": "jdoe", "LOGNAME": "jdoe"})
    assert r.returncode == 0, r.stderr
    (update,) = [q for q in service.requests() if q["path"] == "update.json"]
    assert bearer(update)[0].startswith("Bearer local-")
    assert "login" not in [q["path"] for q in service.requests()]


def test_ping(kavo, service):
    r = kavo.run("ping", "--json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["result"] == "4.2.0-fake"
    r = kavo.run("ping")
    assert b"KAVOService version: 4.2.0-fake" in r.stdout
    assert [q["path"] for q in service.requests()] == ["ping", "ping"]  # no token asked


def test_ping_a_service_that_is_down(kavo):
    (kavo.base_dir / "kavo-get.ini").write_text("[global]\nkavoservice_port=%d\ndisable_tls=1\n" % free_port())
    r = kavo.run("ping", "--trycount=3", "--retrydelay=1")
    assert r.returncode == UNREACHABLE, (r.stdout, r.stderr)
    lines = r.stdout.decode().splitlines()
    assert [line for line in lines if line.startswith("Trying")] == ["Trying 1/3", "Trying 2/3", "Trying 3/3"]
    assert len([line for line in lines if line.startswith("Ping Error: ")]) == 3
    assert b"1027 : ecLocalServiceUnreachable" in r.stderr


def test_queries(kavo, service):
    cases = [
        (["list", "a", "b"], "status.json", ["notify_user=1&q=a%20b"]),
        (["show", "a", "b"], "package_details.json", ["notify_user=1&package=a", "notify_user=1&package=b"]),
        (["search", "a", "b"], "packages.json", ["notify_user=1&q=a%2Cb&latest=0"]),
        (["search", "a", "--newest"], "packages.json", ["notify_user=1&q=a&latest=1"]),
        (["tasks"], "tasks.json", ["notify_user=1"]),
    ]
    for args, path, queries in cases:
        service.reset()
        service.mode()
        service_words = ["-S"] if args[0] != "tasks" else []
        r = kavo.run(*service_words, *args, TOKEN, "--json")
        assert r.returncode == 0, (args, r.stderr)
        assert sent(service, path) == queries, args
        result = json.loads(r.stdout)["result"]
        if args[0] == "show":
            assert [p["package"] for p in result] == ["a", "b"]
        elif args[0] == "tasks":
            assert result["running"] is None and result["pending"] == []
        else:
            assert result[0]["query"] == queries[0]


def test_cancel_and_cancel_all(kavo, service, tmp_path):
    document = tmp_path / "result.json"

    def run(*args):
        r = kavo.run(*args, TOKEN, "--output=%s" % document)
        assert r.returncode == 0, r.stderr
        return r.stdout.decode().splitlines(), json.loads(document.read_text())

    lines, doc = run("cancel")
    assert lines == ["No running tasks"] and doc["result"] is None

    service.mode(duration=60)
    assert kavo.run("-S", "install", "a", "b", "c", TOKEN, "--waitevents=0").returncode == 0
    lines, doc = run("cancel")
    assert lines == ["Cancelled install a"] and doc["result"]["description"] == "install a"
    lines, doc = run("cancel-all")
    assert lines == ["Cancelled install b", "Cancelled install c"]
    assert [t["description"] for t in doc["result"]] == ["install b", "install c"]
    assert "output" not in doc  # those lines are not message lines


def test_progress_line_is_written_in_place(kavo, service):
    service.mode(progress=[5, 50], runstatus="ok")
    r = kavo.run_on_terminal("-S", "install", "a-package-with-a-long-name", TOKEN)
    assert r.returncode == 0, r.stderr
    screen = terminal_lines(r.stdout.decode())
    assert "ok : 50% completed" in screen
    assert "install a-package-with-a-long-name: finish" in screen


def terminal_lines(text):
    """The lines a terminal shows for `text`: "\\r" returns to the start of
    the line, later characters overwrite earlier ones; trailing blanks
    dropped."""
    lines = []
    line, column = [], 0
    for char in text:
        if char == "\r":
            column = 0
        elif char == "\n":
            lines.append("".join(line).rstrip())
            line, column = [], 0
        else:
            if column < len(line):
                line[column] = char
            else:
                line.append(char)
            column += 1
    lines.append("".join(line).rstrip())
    return lines


def test_runs_end_promptly_while_both_threads_poll(kavo, service):
    """The poll threads are stopped at the end of the run, wherever they
    are: a long poll pending, or an answer waiting to be handed over. The
    tasks end at once: the first task list may then come after their end
    and must still end the wait, and their end events, often handed over
    after that list, are still printed."""
    service.mode(step=0)
    for round in range(5):
        r = kavo.run("-S", "install", "p%d" % round, TOKEN, timeout=30)
        assert r.returncode == 0, (round, r.stderr)
        assert b"install p%d: finish" % round in r.stdout, (round, r.stdout)
