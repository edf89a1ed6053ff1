"""Host commands: list-hosts, trigger-action and fesk-send-status, the real
kavo-get against the fake central server."""

import json
import shutil

import pytest

from conftest import free_port
from pki_fixtures import pki  # noqa: F401

FILTER = ("uuid,computer_fqdn,description,manufacturer,computer_name,productname,main_ip,connected_ips,"
          "mac_addresses,connected_users,serialnr,platform,os_name:%s")


def configure(kavo, url):
    (kavo.base_dir / "kavo-get.ini").write_text("[global]\nkavo_server=%s\n" % url)


def sent_to(server, path):
    return [r for r in server.requests() if r["path"] == path]


# --- list-hosts --------------------------------------------------------------

@pytest.mark.parametrize("args, query", [
    ([], {"order_by": "last_seen_on", "order_direction": 1}),
    (["--order_by=computer_name"], {"order_by": "computer_name", "order_direction": 0}),
    # The first non-empty argument is the search text...
    (["", "pc1"], {"order_by": "last_seen_on", "order_direction": 1, "filter": FILTER % "pc1"}),
    (["-q", "pc2"], {"order_by": "last_seen_on", "order_direction": 1, "filter": FILTER % "pc2"}),
    # ...unless hosts are chosen by uuid.
    (["pc1", "--uuid=U1"], {"order_by": "last_seen_on", "order_direction": 1, "uuid": "U1"}),
    (["--columns=uuid,os_name"], {"order_by": "last_seen_on", "order_direction": 1, "no_default_columns": 1,
                                  "columns": "uuid,os_name"}),
    (["--reachable", "--has_errors", "--need_upgrade", "--limit=5", "--query_id=3"],
     {"reachable": 1, "has_errors": 1, "need_upgrade": 1, "order_by": "last_seen_on", "order_direction": 1,
      "limit": 5, "query_id": 3}),
    (["--order_by=-" + "x" * 300], {"order_by": "x" * 255, "order_direction": 1}),
])
def test_list_hosts_query(kavo, fake_server, args, query):
    configure(kavo, fake_server.url())
    r = kavo.run("list-hosts", "--json", *args)
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    (request,) = sent_to(fake_server, "/api/v3/hosts")
    assert request["method"] == "POST"
    assert ["Content-Type", "application/json"] in request["headers"]
    assert json.loads(request["body"]) == query
    assert doc["action"] == "api/v3/hosts"
    assert doc["args"] == query
    # The members of server-request.
    assert doc["http_status"] == 200
    assert doc["content_length"] > 0 and "Content-Type: " in doc["headers"] and doc["last_modified"] == ""
    assert [host["computer_fqdn"] for host in doc["result"]["result"]] == (
        [] if "uuid" in query else ["pc1.kavo.test", "pc2.kavo.test"])


def test_list_hosts_error_status_is_in_the_document_only(kavo, fake_server):
    configure(kavo, fake_server.url())
    fake_server.script("/api/v3/hosts", {"status": 403, "body": {"success": False, "msg": "Forbidden"}})
    r = kavo.run("list-hosts", "--json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert (doc["http_status"], doc["result"]["msg"]) == (403, "Forbidden")


def test_list_hosts_bad_limit(kavo, fake_server):
    configure(kavo, fake_server.url())
    r = kavo.run("list-hosts", "--limit=ten")
    assert "EConvertError" in r.stdout.decode()
    assert r.stderr.decode().splitlines()[-1] == "1025 : ecUnexpectedError"
    assert sent_to(fake_server, "/api/v3/hosts") == []


# --- fesk-send-status --------------------------------------------------------

def test_fesk_send_status(kavo, fake_server, tmp_path):
    configure(kavo, fake_server.url())
    token = tmp_path / "token"
    token.write_text("tok-123\n")
    r = kavo.run("fesk-send-status", "deployed", "aa:bb:cc:00:11:22", "--fesk-token=%s" % token)
    assert r.returncode == 0, r.stdout + r.stderr
    (request,) = sent_to(fake_server, "/api/v3/set_host_fesk_status")
    assert request["method"] == "POST"
    assert ["Content-Type", "application/json"] in request["headers"]
    # A MAC address given is sent as it is.
    assert json.loads(request["body"]) == {"mac_address": "aa:bb:cc:00:11:22", "host_status": "deployed",
                                           "token_status": "tok-123\n"}


def test_fesk_send_status_takes_this_hosts_mac(kavo, fake_server):
    configure(kavo, fake_server.url())
    r = kavo.run("fesk-send-status", "deployed", "--fesk-token=/no/such/file")
    assert r.returncode == 0, r.stdout + r.stderr
    sent = sent_to(fake_server, "/api/v3/set_host_fesk_status")
    if not sent:
        # A machine without a network interface that has a hardware address.
        assert "Error: Couldn't get Mac Address of Host" in r.stderr.decode()
        return
    status = json.loads(sent[0]["body"])
    assert status["mac_address"] == status["mac_address"].upper() and len(status["mac_address"]) == 17
    assert status["token_status"] == ""


def test_fesk_send_status_empty_message_sends_nothing(kavo, fake_server):
    configure(kavo, fake_server.url())
    r = kavo.run("fesk-send-status", "")
    assert r.returncode == 0
    assert sent_to(fake_server, "/api/v3/set_host_fesk_status") == []


@pytest.mark.parametrize("json_output", [False, True])
def test_fesk_send_status_unreachable_server(kavo, json_output):
    configure(kavo, "http://127.0.0.1:%d" % free_port())
    r = kavo.run("fesk-send-status", "deployed", "AA:BB:CC:00:11:22", *(["--json"] if json_output else []))
    assert r.returncode == 0, r.stdout + r.stderr
    if json_output:
        # Standard output is the document alone; the line goes to standard error.
        assert json.loads(r.stdout)["exit_code"] == 0
        assert "Unable to send status (error: " in r.stderr.decode()
    else:
        assert "Unable to send status (error: " in r.stdout.decode()


def test_fesk_send_status_refused_is_said(kavo, fake_server):
    configure(kavo, fake_server.url())
    fake_server.script("/api/v3/set_host_fesk_status", {"status": 500, "body": "broken"})
    r = kavo.run("fesk-send-status", "deployed", "AA:BB:CC:00:11:22")
    assert r.returncode == 0
    assert "Unable to send status (error: Server Error Internal Server Error (500): broken" in r.stdout.decode()


def test_fesk_send_status_usage(kavo):
    r = kavo.run("fesk-send-status")
    assert r.stdout.decode().rstrip("\n").splitlines() == ["Usage: fesk-send-status <message> --fesk-token=<token_path>"]
    assert r.stderr.decode().splitlines()[-1] == "1024 : ecBadCommandLine"


# --- trigger-action ----------------------------------------------------------

ACTIONS = [
    "trigger_host_update", "trigger_host_upgrade", "trigger_install_packages", "trigger_remove_packages",
    "trigger_forget_packages", "trigger_cancel_all_tasks", "trigger_host_update_server_status",
    "trigger_host_register", "trigger_kavoservicerestart", "trigger_host_audit", "trigger_audit_packages",
    "trigger_cleanmgr", "start_kavoexit", "show_message", "trigger_gpupdate", "trigger_kavowua_scan",
    "trigger_kavowua_download", "trigger_kavowua_install", "trigger_kavowua_uninstall", "trigger_host_reboot",
    "trigger_host_shutdown", "trigger_session_setup",
]
PC1 = "0F4A2B6C-1111-4D2E-9A00-000000000001"
LOGIN = ["--kavo_server_user=admin", "--kavo_server_password=secret", "--private_key_password=dev-pw",
         "--not-interactive"]


@pytest.fixture
def operator(kavo, fake_server, pki, tmp_path):
    """kavo-get of an administrator with a personal code-signing
    certificate, its CA alone in public_certs_dir."""
    certs = tmp_path / "certs"
    certs.mkdir()
    shutil.copy(pki.ca_cert, certs / "ca.crt")
    (kavo.base_dir / "kavo-get.ini").write_text(
        f"[global]\nkavo_server={fake_server.url()}\npersonal_certificate_path={pki.signer_cert}\n"
        f"public_certs_dir={certs}\n")
    return kavo


def sent_actions(server):
    """The actions of the last trigger request (the first one may have been
    refused for want of a login)."""
    return json.loads(sent_to(server, "/api/v3/trigger_host_action")[-1]["body"])


@pytest.mark.parametrize("args, status, stderr", [
    (["help"], 0, ""),
    # Nothing was triggered: the list is what to choose from.
    ([], 1, "Error: Missing action argument.\n\n1024 : ecBadCommandLine\n"),
])
def test_trigger_action_help(kavo, args, status, stderr):
    r = kavo.run("trigger-action", *args)
    assert r.returncode == status
    assert r.stdout.decode().rstrip("\n").split("\r\n") == ACTIONS
    assert r.stderr.decode() == stderr
    r = kavo.run("trigger-action", "--json", *args)
    assert json.loads(r.stdout)["result"] == ACTIONS


def test_trigger_action_is_compared_exactly(operator, fake_server):
    r = operator.run("trigger-action", "Trigger_Host_Update")
    assert "Bad action argument. Must be one of " + " ".join(ACTIONS) in r.stdout.decode()
    assert r.stderr.decode().splitlines()[-1] == "1025 : ecUnexpectedError"
    assert fake_server.requests() == []


def test_trigger_action_signs_one_action_per_host(operator, fake_server, tmp_path):
    r = operator.run("trigger-action", "trigger_host_update", f"--uuid={PC1}", *LOGIN)
    assert r.returncode == 0, r.stdout + r.stderr
    (query,) = [json.loads(q["body"]) for q in sent_to(fake_server, "/api/v3/hosts")]
    assert query == {"order_by": "last_seen_on", "order_direction": 1, "uuid": PC1, "no_default_columns": 1,
                     "columns": "uuid,computer_fqdn,reachable"}
    assert r.stdout.decode().splitlines()[:4] == [
        "------------------------------------", "Trigger action trigger_host_update  with args {}",
        "------------------------------------", f" [OK] pc1.kavo.test ({PC1})"]
    assert "Triggered 1 actions" in r.stdout.decode()
    (action,) = sent_actions(fake_server)
    assert (action["action"], action["uuid"], action["force"], action["notify_server"]) == (
        "trigger_host_update", PC1, False, True)
    # The signed actions verify against the test CA.
    signed = tmp_path / "actions.json"
    signed.write_text(json.dumps([action]))
    r = operator.run("check-json", signed, "--json")
    assert r.returncode == 0, r.stdout
    assert [item["result"] for item in json.loads(r.stdout)["result"]] == [True]


@pytest.mark.parametrize("args, expected", [
    # name=value arguments arrive as texts, a name alone as an empty text.
    (["packages=tis-a,tis-b", "count=3", "flag"], {"packages": "tis-a,tis-b", "count": "3", "flag": ""}),
    # One Python literal is an object.
    (["{'packages': ['tis-a'], 'count': 3}"], {"packages": ["tis-a"], "count": 3}),
    (['{"message": "hello"}'], {"message": "hello"}),
])
def test_trigger_action_arguments(operator, fake_server, args, expected):
    r = operator.run("trigger-action", "show_message", *args, *LOGIN, "--json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["args"] == expected and doc["action"] == "show_message"
    assert doc["hosts"] == [PC1, "0F4A2B6C-2222-4D2E-9A00-000000000002"]
    actions = sent_actions(fake_server)
    assert [a["uuid"] for a in actions] == doc["hosts"]
    for action in actions:
        assert {k: action[k] for k in expected} == expected


@pytest.mark.parametrize("answer, message", [
    ({"status": 200, "body": {"success": False, "msg": "Host is offline"}}, "Host is offline"),
    ({"status": 500, "body": "boom", "headers": {"Content-Type": "text/plain"}}, "Error triggering update"),
])
def test_trigger_action_refused_ends_with_server_error(operator, fake_server, answer, message):
    fake_server.script("/api/v3/trigger_host_action", answer)
    r = operator.run("trigger-action", "trigger_host_audit", f"--uuid={PC1}", *LOGIN)
    assert message in r.stdout.decode()
    assert r.stderr.decode().splitlines()[-1] == "1010 : ecServerError"


def test_trigger_action_refused_host_query_raises_its_body(operator, fake_server):
    fake_server.script("/api/v3/hosts", {"status": 403, "body": "Access to hosts refused",
                                         "headers": {"Content-Type": "text/plain"}})
    r = operator.run("trigger-action", "trigger_host_audit", *LOGIN)
    assert "Access to hosts refused" in r.stdout.decode()
    assert r.stderr.decode().splitlines()[-1] == "1025 : ecUnexpectedError"
    assert sent_to(fake_server, "/api/v3/trigger_host_action") == []


def test_trigger_action_without_selected_hosts_does_nothing(operator, fake_server):
    r = operator.run("trigger-action", "trigger_host_update", "--uuid=NO-SUCH-HOST", *LOGIN, "--json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["hosts"] == []
    assert sent_to(fake_server, "/api/v3/trigger_host_action") == []
