"""server-login, the login before server-request, the re-login on a 401 and
testperf: the real kavo-get against the fake central server."""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import KAVO_GET, die_with_this_process


def configure(kavo, url, extra=""):
    (kavo.base_dir / "kavo-get.ini").write_text("[global]\nkavo_server=%s\n%s" % (url, extra))


def logins(fake_server):
    return [r for r in fake_server.requests() if r["path"].endswith("/api/v3/login")]


# What a login sends besides its own request: the plain fake signs no
# certificate, so the tool asks for a temporary one apart.
LOGIN_PATHS = ("/api/v3/login", "/api/v3/get_temp_client_cert")


def login_body(request):
    """The login request's body, its certificate signing request checked and
    replaced by "csr"."""
    body = json.loads(request["body"])
    assert body.pop("client_csr").startswith("-----BEGIN CERTIFICATE REQUEST-----")
    return body


def test_password_login_prints_the_set_lines(kavo, fake_server):
    url = fake_server.url("/kavo")
    configure(kavo, url)
    r = kavo.run("server-login", "--kavo_server_user=admin", "--kavo_server_password=secret", input=b"")
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert "SET KAVOBASEDIR=%s" % kavo.base_dir in out
    assert "SET KAVOSERVER_URL=%s" % url in out
    assert "SET KAVOSERVER_USER=admin" in out
    assert "SET KAVOSERVER_TOKEN=tok-admin-" in out
    assert b"Authenticated as admin using method Password" in r.stderr
    (login,) = logins(fake_server)
    assert list(json.loads(login["body"])) == ["user", "get_token", "client_csr", "password"]
    assert login_body(login) == {"user": "admin", "get_token": True, "password": "secret"}


def test_json_output_is_one_document_with_the_token(kavo, fake_server):
    configure(kavo, fake_server.url())
    r = kavo.run("server-login", "--json", "--kavo_server_user=admin", "--kavo_server_password=secret", input=b"")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    result = doc["result"]
    assert result["token"].startswith("tok-admin-")
    assert result["auth_result"]["user"] == "admin"
    assert result["user_acls"] == {"admin": True}
    assert "client_certificate" in result and "client_private_key" in result


@pytest.mark.parametrize("args, env, prompted", [
    # A code in braces at the end of the password: sent apart, no prompt.
    (["--with-otp", "--kavo_server_password=secret{123456}"], {}, False),
    # A refusal naming TOTP asks for the code once.
    (["--kavo_server_password=secret"], {}, True),
])
def test_one_time_code(kavo, fake_server, args, env, prompted):
    configure(kavo, fake_server.url())
    r = kavo.run("server-login", "--kavo_server_user=otpuser", *args, env=env, input=b"123456\n")
    assert r.returncode == 0, r.stderr
    assert (b"TOTP code: " in r.stderr) == prompted
    body = login_body(logins(fake_server)[-1])
    assert (body["otp_code"], body["password"]) == ("123456", "secret")


def test_a_second_totp_refusal_fails_the_login(kavo, fake_server):
    configure(kavo, fake_server.url())
    r = kavo.run("server-login", "--kavo_server_user=otpuser", "--kavo_server_password=secret", input=b"000000\n")
    assert r.returncode != 0
    assert r.stderr.count(b"TOTP code: ") == 1
    out = r.stdout.decode() + r.stderr.decode()
    assert "Unable to login with provided credentials: " in out and "Invalid TOTP code" in out
    assert "Failed login" in out


@pytest.mark.parametrize("same_url", [True, False])
def test_token_from_the_environment_only_for_the_same_url(kavo, fake_server, same_url):
    url = fake_server.url()
    configure(kavo, url)
    r = kavo.run("server-login", "--kavo_server_user=admin", "--kavo_server_password=secret", input=b"")
    token = [line for line in r.stdout.decode().splitlines() if line.startswith("SET KAVOSERVER_TOKEN=")][0]
    token = token.split("=", 1)[1]
    env = {"KAVOSERVER_URL": url if same_url else url + "/", "KAVOSERVER_TOKEN": token}
    r = kavo.run("server-login", "--login_method=token", "--kavo_server_user=admin", env=env, input=b"")
    sent = [h for h in logins(fake_server)[-1]["headers"] if h[0] == "Authorization"]
    if same_url:
        assert r.returncode == 0, r.stderr
        assert sent == [["Authorization", "Bearer " + token]]
        assert b"using method Token" in r.stderr
    else:
        assert r.returncode != 0
        assert sent == []


def test_relogin_on_a_401_of_server_request(kavo, fake_server):
    configure(kavo, fake_server.url())
    r = kavo.run("server-request", "--json", "api/v3/protected", "--kavo_server_user=admin",
                 "--kavo_server_password=secret", input=b"")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["http_status"] == 200
    assert doc["result"]["result"] == {"user": "admin"}
    assert len(logins(fake_server)) == 1


def test_login_method_logs_in_before_server_request(kavo, fake_server):
    configure(kavo, fake_server.url())
    r = kavo.run("server-request", "--json", "api/v3/protected", "--login_method=password",
                 "--kavo_server_user=admin", "--kavo_server_password=secret", input=b"")
    assert r.returncode == 0, r.stderr
    paths = [req["path"] for req in fake_server.requests() if req["path"] != "/api/v3/get_temp_client_cert"]
    assert paths == ["/api/v3/login", "/api/v3/protected"]


@pytest.mark.parametrize("extra", [[], ["--not-interactive"]])
def test_no_password_and_no_input_never_hangs(kavo, fake_server, extra):
    configure(kavo, fake_server.url())
    r = kavo.run("server-login", "--kavo_server_user=admin", *extra, input=b"", timeout=30)
    assert r.returncode != 0
    assert b"Failed login" in r.stdout + r.stderr
    if extra:
        assert b"Password" not in r.stderr


def test_testperf_sends_seven_requests_a_pass(kavo, fake_server):
    configure(kavo, fake_server.url())
    paths = ["/api/v3/get_ad_ou_split", "/api/v3/hosts", "/api/v3/reported_managed_hosts_count",
             "/api/v3/get_ad_groups", "/kavo/Packages"]
    for path in paths:
        fake_server.script(path, {"status": 200, "body": {"success": True, "result": [1, 2], "request_time": 0.5},
                                  "sticky": True})
    r = kavo.run("testperf", "--json", "--loop_count=3", "--kavo_server_user=admin",
                 "--kavo_server_password=secret", input=b"")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    requests = [req for req in fake_server.requests() if req["path"] not in LOGIN_PATHS]
    assert len(requests) == 21
    assert doc["time"] <= doc["total_time"]
    # "time" adds up the action times the message lines show (the document
    # written to a file, the lines on standard output).
    fake_server.reset()
    for path in paths:
        fake_server.script(path, {"status": 200, "body": {"success": True, "result": [1, 2], "request_time": 0.5},
                                  "sticky": True})
    result_file = kavo.home / "testperf.json"
    r = kavo.run("testperf", "--loop_count=3", "--templatestring={{.}}", "--output=%s" % result_file,
                 "--kavo_server_user=admin", "--kavo_server_password=secret", input=b"")
    assert r.returncode == 0, r.stderr
    doc = json.loads(result_file.read_text())
    action_times = [int(line.split("Action time: ")[1].split(" ms")[0])
                    for line in r.stdout.decode().splitlines() if "Action time: " in line]
    assert len(action_times) == 21
    assert doc["time"] == sum(action_times)
    # Without --json the lines show each action.
    r = kavo.run("testperf", "--loop_count=0", "--kavo_server_user=admin", "--kavo_server_password=secret",
                 input=b"")
    out = r.stdout.decode()
    assert out.count("Action time: ") == 7
    assert "success,result,request_time" in out and "Result len: 2" in out and "Request time: 0.5 s" in out
    assert "Time: " in out


def test_temporary_certificate_survives_and_serves_a_later_request(kavo, test_ca, tmp_path):
    from conftest import CentralServer
    server = CentralServer(tmp_path / "tls-server", ca=test_ca, client_cert=True, signing_ca=test_ca)
    try:
        configure(kavo, server.url(), "verify_cert=%s\n" % test_ca.cert)
        r = kavo.run("server-login", "--json", "--kavo_server_user=admin", "--kavo_server_password=secret",
                     input=b"")
        assert r.returncode == 0, r.stderr
        result = json.loads(r.stdout)["result"]
        cert, key = result["client_certificate"], result["client_private_key"]
        assert cert and key and result["client_private_key_password"]
        (login,) = [req for req in server.requests() if req["path"] == "/api/v3/login"]
        assert list(json.loads(login["body"])) == ["user", "get_token", "client_csr", "password"]
        # Both files outlive the run; the key is private.
        from pathlib import Path
        assert Path(cert).exists() and Path(key).exists()
        assert Path(key).stat().st_mode & 0o077 == 0
        server.reset()
        r = kavo.run("server-request", "--json", "api/x", "--client_certificate=%s" % cert,
                     "--client_private_key=%s" % key,
                     "--private_key_password=%s" % result["client_private_key_password"], input=b"")
        assert r.returncode == 0, r.stderr
        (request,) = server.requests()
        assert "commonName=admin" in request["client_subject"]
        Path(cert).unlink()
        Path(key).unlink()
    finally:
        server.stop()


def run_on_pty(kavo, args, answers, timeout=30):
    """kavo-get with standard input and error on a pseudo-terminal: each
    (prompt, bytes) of `answers` is typed once the prompt shows (hidden input
    once the terminal left line mode). Returns (exit code, standard output
    and error as one text)."""
    import os
    import pty
    import select
    import subprocess
    import termios
    import time
    from conftest import KAVO_GET, die_with_this_process

    main, secondary = pty.openpty()
    child = subprocess.Popen([str(KAVO_GET), *args], env=kavo.env, stdin=secondary, stdout=subprocess.PIPE,
                             stderr=secondary, cwd=str(kavo.home), preexec_fn=die_with_this_process())
    os.close(secondary)
    seen = b""
    deadline = time.monotonic() + timeout
    try:
        for prompt, typed in answers:
            while prompt not in seen:
                assert time.monotonic() < deadline, seen
                if select.select([main], [], [], 0.2)[0]:
                    seen += os.read(main, 4096)
            if b"Password" in prompt:
                # Hidden input reads raw bytes: wait for the raw mode.
                while termios.tcgetattr(main)[3] & termios.ICANON:
                    assert time.monotonic() < deadline
                    time.sleep(0.01)
            os.write(main, typed)
        out = child.stdout.read()
        child.wait(timeout=max(1, deadline - time.monotonic()))
        while True:
            try:
                chunk = os.read(main, 4096) if select.select([main], [], [], 0.2)[0] else b""
            except OSError:
                chunk = b""
            if not chunk:
                break
            seen += chunk
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        os.close(main)
    return child.returncode, (out + seen).decode(errors="replace")


def test_prompts_on_a_terminal(kavo, fake_server):
    configure(kavo, fake_server.url())
    # The password asked hidden, then the one-time code the server wants.
    code, err = run_on_pty(kavo, ["server-login", "--kavo_server_user=otpuser"],
                           [(b"Kavoserver Password for otpuser: ", b"secret\r"), (b"TOTP code: ", b"123456\n")])
    assert code == 0, err
    assert "******" in err and "secret" not in err
    assert "Authenticated as otpuser using method Password" in err
    # Ctrl+C at the password prompt ends the run.
    code, err = run_on_pty(kavo, ["server-login", "--kavo_server_user=otpuser"],
                           [(b"Kavoserver Password for otpuser: ", b"se\x03")])
    assert code != 0
    assert "Ctrl+C" in err


def test_a_401_of_the_login_itself_is_answered_with_basic(kavo, fake_server):
    import base64
    configure(kavo, fake_server.url())
    fake_server.script("/api/v3/login", {"status": 401, "headers": {"WWW-Authenticate": 'Basic realm="kavo"'},
                                         "body": {"success": False}})
    r = kavo.run("server-login", "--kavo_server_user=admin", "--kavo_server_password=secret", input=b"")
    assert r.returncode == 0, r.stderr
    assert b'Basic realm="kavo"' in r.stderr
    first, second = logins(fake_server)
    assert not [h for h in first["headers"] if h[0] == "Authorization"]
    assert ["Authorization", "Basic " + base64.b64encode(b"admin:secret").decode()] in second["headers"]


def test_automatic_login_with_a_ticket_runs_session_kerberos(kavo, fake_server, kerberos_realm):
    """A user with "@" equal to the system user at the machine's DNS domain,
    no password and a ticket: the automatic choice logs in with the ticket.
    The run gets a host name with a domain of its own (a UTS namespace), so
    the system user "jdoe" at "kavo.test" matches the realm's user."""
    import subprocess
    from conftest import KAVO_GET, die_with_this_process
    probe = subprocess.run(["unshare", "-u", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no UTS namespace here: %s" % probe.stderr.decode().strip())
    configure(kavo, fake_server.url())
    kerberos_realm.kinit()
    env = kerberos_realm.environment(base=kavo.env)
    env.update(LOGNAME="jdoe", USER="jdoe")
    r = subprocess.run(["unshare", "-u", "sh", "-c", 'hostname vm.kavo.test && exec "$@"', "sh", str(KAVO_GET),
                        "server-login", "--kavo_server_user=jdoe@KAVO.TEST"],
                       env=env, input=b"", capture_output=True, timeout=60, cwd=str(kavo.home),
                       preexec_fn=die_with_this_process())
    assert r.returncode == 0, r.stderr
    assert b"Authenticated as jdoe@KAVO.TEST using method SessionKerberos" in r.stderr
    first, second = logins(fake_server)[:2]
    # Refused with a Negotiate challenge, then sent again with the ticket;
    # never a password.
    assert not [h for h in first["headers"] if h[0] == "Authorization"]
    assert [h for h in second["headers"] if h[0] == "Authorization" and h[1].startswith("Negotiate ")]
    assert "password" not in json.loads(second["body"])


def temp_client_files(kavo):
    """The temporary client certificates, keys and owner markers in the
    user's temporary folder."""
    return sorted(p.name for p in (kavo.home / ".local" / "kavo" / "tmp").glob("tc-*"))


def test_sigterm_during_a_login_leaves_no_key(kavo, fake_server):
    configure(kavo, fake_server.url())
    fake_server.script("/api/v3/login", {"status": 200, "body": {"success": True}, "delay": 30})
    env = dict(kavo.env)
    process = subprocess.Popen([str(KAVO_GET), "server-login", "--kavo_server_user=admin",
                                "--kavo_server_password=secret"], env=env, cwd=str(kavo.home),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=die_with_this_process())
    try:
        deadline = time.monotonic() + 20
        while not any(name.endswith(".pem") for name in temp_client_files(kavo)):
            assert process.poll() is None and time.monotonic() < deadline, "no key written"
            time.sleep(0.05)
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=10) == -signal.SIGTERM
    finally:
        process.kill()
        process.wait()
    assert temp_client_files(kavo) == []


def test_a_key_of_a_process_that_has_ended_is_swept(kavo, fake_server):
    folder = kavo.home / ".local" / "kavo" / "tmp"
    folder.mkdir(parents=True)
    ended = subprocess.Popen(["/bin/true"])
    ended.wait()
    for base, pid in (("tc-" + "0" * 32, ended.pid), ("tc-" + "a" * 32, os.getpid())):
        (folder / (base + ".pem")).write_text("key")
        (folder / (base + ".crt")).write_text("certificate")
        (folder / (base + ".pid")).write_text(str(pid))
    # A key being written when its writer was killed: the temporary stays
    # after the marker went with the termination's clean-up.
    (folder / ("tc-" + "b" * 32 + f".pem.tmp{ended.pid}_0")).write_text("key")
    (folder / ("tc-" + "0" * 32 + f".crt.tmp{ended.pid}_1")).write_text("certificate")
    live_temporary = "tc-" + "c" * 32 + f".pem.tmp{os.getpid()}_0"
    (folder / live_temporary).write_text("key")
    configure(kavo, fake_server.url())
    r = kavo.run("server-login", "--kavo_server_user=admin", "--kavo_server_password=secret", input=b"")
    assert r.returncode == 0, r.stderr
    # The files of the running process stay; this run's own went at exit.
    assert temp_client_files(kavo) == ["tc-" + "a" * 32 + ext for ext in (".crt", ".pem", ".pid")] + [live_temporary]
