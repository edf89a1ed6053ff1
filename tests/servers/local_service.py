#!/usr/bin/python3
"""A fake local agent service for the tests. It binds 127.0.0.1 on a port
the system picks, prints the port on the first line of standard output and
serves until killed; with --cert and --key it speaks HTTPS.

Endpoints:
  POST /localtoken   token exchange of the current user (Basic, empty
                     password); body {"secret": ...}
  POST /login        token exchange of a user of --user (Basic user and
                     password; 401 for a wrong one); adds "groups"
  GET  /events.json, /tasks.json
                     long polls: "?max_events_count=1" or
                     "?last_read_event_id=N&timeout=MS"; the next scripted
                     answer, else 408 after the time-out (1 s for the first
                     form)
  anything else      echoes method, path, query, headers and body as JSON

Token exchange answers are encrypted with the request's secret: AES-256-CBC
(16-byte IV first, PKCS#7) with the key PBKDF2-HMAC-SHA-256(secret, "quib",
10000 rounds, 32 bytes). By default "localtoken" answers {"token": Base64}
of "local-<user>" and "login" {"token", "groups"} of "user-<user>".

Control endpoints:
  POST /__test__/script {"path": "localtoken", "responses": [...]}
      answers used once each, in order, before the default (any path but
      the long polls); an answer is
      {"status": n, "body": text} as given, or {"mode": m} with m one of
      "token", "filepath" (the token in a file of --token-dir), "both",
      "notjson", and optionally "token_filepath" (a path sent as it is),
      "plain" (the token text to encrypt), "garbage" (send the Base64 of
      these bytes instead of a token).
  POST /__test__/events {"path": "events.json", "answers": [...]}
      poll answers: {"json": value} or {"status": n}; they wake a pending
      poll.
  GET  /__test__/requests   the requests received, oldest first ("time":
                            time.monotonic() of their arrival)
  GET  /__test__/eventlog   the events of service mode: "id", "event_type"
                            and "time" (time.monotonic() when emitted)
  POST /__test__/reset      forgets requests, scripts and answers, and
                            leaves service mode
  POST /__test__/service {...}
      service mode: the service queues, runs and reports tasks (below);
      the members set how (all optional):
        "answer": "tasks" (default), "notasks" (an enqueue answer without
                  "tasks"), "empty" (an empty body)
        "msg": the enqueue answer's "msg"
        "outcome": "FINISH" (default), "ERROR" or "CANCEL"
        "progress": percentages reported by TASK_PROGRESS (default [50])
        "runstatus": the run status of those events (default "running")
        "status": true for one TASK_STATUS event after them
        "print": the text of a PRINT event before the end
        "step": seconds between two events of a task (default 0.01)
        "duration": seconds a task runs before it ends (default 0)
        "dead": true: after the first enqueue answer the service answers
                nothing more (every connection is closed unread)

Service mode (after /__test__/service, until reset), where no scripted
answer is queued for the path:
  enqueue endpoints (ENQUEUE_PATHS) answer {"msg", "tasks": [task]} and
      queue the task {"id", "description", "summary", "runstatus",
      "progress"}; one worker runs the queued tasks in turn, emitting
      TASK_START, TASK_PROGRESS..., [TASK_STATUS], [PRINT], then
      TASK_FINISH, TASK_ERROR or TASK_CANCEL
  events.json  "?max_events_count=1" answers {"last_event_id": n} at once,
      n being the last event before the first enqueue after the previous
      such poll (a run's enqueues follow its first poll closely); then
      "?last_read_event_id=N&timeout=MS" answers the events after N, or 408
  tasks.json   {"running": task or null, "pending": [...],
      "last_event_id": version of the list}: at once for a first poll or a
      plain query, else once the version passed last_read_event_id (408
      after the time-out)
  cancel_running_task.json, cancel_all_tasks.json: the task (the tasks)
      cancelled, an empty body when none runs
  package_details.json, status.json, packages.json: small answers echoing
      the query; ping: {"version": VERSION}
"""

import argparse
import base64
import json
import os
import secrets
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from loopback_server import serve

OPTIONS = None
LOCK = threading.Condition()
STATE = {"requests": [], "scripts": {}, "answers": {}, "generation": 0}
POLL_PATHS = ("events.json", "tasks.json")

VERSION = "4.2.0-fake"
# Enqueue endpoints and the action named in their tasks' descriptions.
ENQUEUE_PATHS = {
    "update.json": "update", "update_status.json": "update-status", "upgrade.json": "upgrade",
    "download_upgrade.json": "download-upgrade", "register.json": "register", "install.json": "install",
    "remove.json": "remove", "forget.json": "forget", "audit.json": "audit", "download.json": "download",
    "kavoservicerestart.json": "restart", "checkupgrades.json": "checkupgrades", "longtask.json": "longtask",
    "trigger_kavowua_scan": "kavowua-scan", "trigger_kavowua_download": "kavowua-download",
    "trigger_kavowua_install": "kavowua-install",
}


def new_service(config):
    """The state of service mode (under LOCK)."""
    return {"config": config, "log": [], "mark": 0, "pending": [], "running": None, "version": 0,
            "next_id": 1, "dead": False, "cancel": False, "armed": True, "times": []}


def first_events_answer(service):
    """The first poll of a client's events (under LOCK): the last event
    before the first enqueue that followed the previous first poll, so that
    a client polling just before or just after its enqueues sees all of
    their events."""
    service["armed"] = True
    return {"last_event_id": service["mark"]}


def emit(service, event_type, data):
    """Appends an event to the log and wakes the long polls (under LOCK)."""
    service["log"].append({"id": len(service["log"]) + 1, "event_type": event_type, "data": data})
    service["times"].append(time.monotonic())
    LOCK.notify_all()


def tasks_changed(service):
    service["version"] += 1
    LOCK.notify_all()


def task_list(service):
    return {"running": dict(service["running"]) if service["running"] else None,
            "pending": [dict(t) for t in service["pending"]], "last_event_id": service["version"]}


def worker():
    """Runs the queued tasks one after the other, for ever."""
    with LOCK:
        while True:
            service = STATE.get("service")
            if not service or service["dead"] or not service["pending"]:
                LOCK.wait()
                continue
            run_task(service)


def run_task(service):
    """Runs the first pending task (under LOCK; waits release it)."""
    config = service["config"]
    step = config.get("step", 0.01)
    task = service["pending"].pop(0)
    service["running"] = task
    service["cancel"] = False
    task["runstatus"] = "running"
    tasks_changed(service)
    emit(service, "TASK_START", dict(task))

    def wait(seconds):
        """False when the service was reset, died or the task cancelled."""
        end = time.monotonic() + seconds
        while True:
            if STATE.get("service") is not service or service["dead"] or service["cancel"]:
                return False
            left = end - time.monotonic()
            if left <= 0:
                return True
            LOCK.wait(left)

    outcome = config.get("outcome", "FINISH")
    finished = True
    for percent in config.get("progress", [50]):
        if not wait(step):
            finished = False
            break
        task["progress"] = percent
        task["runstatus"] = config.get("runstatus", "running")
        emit(service, "TASK_PROGRESS", dict(task))
    if finished and config.get("status"):
        finished = wait(step)
        if finished:
            emit(service, "TASK_STATUS", dict(task))
    if finished:
        finished = wait(step + config.get("duration", 0))
    if STATE.get("service") is not service or service["dead"]:
        return
    if finished and "print" in config:
        emit(service, "PRINT", config["print"])
    if not finished:
        outcome = "CANCEL"
    task["summary"] = "%s: %s" % (task["description"], outcome.lower())
    task["runstatus"] = outcome.lower()
    if outcome == "FINISH":
        task["progress"] = 100
    service["running"] = None
    emit(service, "TASK_" + outcome, dict(task))
    tasks_changed(service)


def encrypt_token(secret, plain):
    key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=b"quib", iterations=10000).derive(secret.encode())
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain.encode()) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + encryptor.update(data) + encryptor.finalize()


def parse_users(values):
    users = {}
    for value in values or []:
        name, password, groups = (value.split(":", 2) + [""])[:3]
        users[name] = (password, [g for g in groups.split(",") if g])
    return users


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def reply_json(self, status, value):
        self.reply(status, json.dumps(value))

    def basic_credentials(self):
        value = self.headers.get("Authorization", "")
        if not value.startswith("Basic "):
            return None
        user, _, password = base64.b64decode(value[6:]).decode().partition(":")
        return user, password

    def next_script(self, path):
        with LOCK:
            queue = STATE["scripts"].get(path) or []
            return queue.pop(0) if queue else None

    def token_exchange(self, path, body):
        credentials = self.basic_credentials()
        script = self.next_script(path) or {}
        if "status" in script:
            self.reply(script["status"], script.get("body", ""), script.get("content_type", "text/plain"))
            return
        if credentials is None:
            self.reply(401, "no credentials", "text/plain")
            return
        user, password = credentials
        groups = None
        if path == "login":
            known = parse_users(OPTIONS.user).get(user)
            if known is None or known[0] != password:
                self.reply(401, "wrong user or password", "text/plain")
                return
            groups = known[1]
        elif password != "":
            self.reply(401, "localtoken takes no password", "text/plain")
            return
        mode = script.get("mode", "token")
        if mode == "notjson":
            self.reply(200, "this is not JSON", "text/plain")
            return
        secret = json.loads(body or "{}").get("secret", "")
        plain = script.get("plain", ("user-" if path == "login" else "local-") + user)
        encrypted = encrypt_token(secret, plain)
        if "garbage" in script:
            encrypted = script["garbage"].encode()
        answer = {}
        if mode in ("filepath", "both"):
            if "token_filepath" in script:
                answer["token_filepath"] = script["token_filepath"]
            else:
                name = os.path.join(OPTIONS.token_dir, "token-" + secrets.token_hex(8))
                with open(name, "wb") as f:
                    f.write(encrypted)
                answer["token_filepath"] = name
        if mode in ("token", "both"):
            answer["token"] = base64.b64encode(encrypted).decode()
        if groups is not None:
            answer["groups"] = groups
        self.reply_json(200, answer)

    def long_poll(self, path, query):
        if "timeout" in query:
            wait = int(query["timeout"][0]) / 1000.0
        else:
            wait = 1.0
        deadline = time.monotonic() + wait
        with LOCK:
            generation = STATE["generation"]
            while True:
                if STATE["generation"] != generation:
                    answer = None
                    break
                queue = STATE["answers"].get(path) or []
                if queue:
                    answer = queue.pop(0)
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    answer = {"status": 408}
                    break
                LOCK.wait(left)
        if answer is None or "status" in answer:
            status = 408 if answer is None else answer["status"]
            self.reply(status, answer.get("body", "") if answer else "", "text/plain")
        else:
            self.reply_json(200, answer["json"])

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urllib.parse.urlsplit(self.path)
        path = url.path.lstrip("/")
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)

        if path.startswith("__test__/"):
            self.control(path[len("__test__/"):], body)
            return
        with LOCK:
            STATE["requests"].append({
                "method": self.command,
                "path": path,
                "query": url.query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body,
                "time": time.monotonic(),
                "tls": isinstance(self.connection, ssl.SSLSocket),
            })
        with LOCK:
            service = STATE.get("service")
            if service and service["dead"]:
                self.close_connection = True
                return
        if path in ("localtoken", "login") and self.command == "POST":
            self.token_exchange(path, body)
            return
        script = self.next_script(path)
        if script is not None:
            self.reply(script.get("status", 200), script.get("body", ""), script.get("content_type", "text/plain"))
        elif service and self.service_mode(service, path, url.query, query):
            pass
        elif path in POLL_PATHS:
            self.long_poll(path, query)
        else:
            self.reply_json(200, {
                "method": self.command,
                "path": path,
                "query": url.query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body,
            })

    def service_mode(self, service, path, raw_query, query):
        """Answers a request of service mode; False for a path it does not
        know (answered as before)."""
        if path in ENQUEUE_PATHS:
            self.enqueue(service, ENQUEUE_PATHS[path], query)
        elif path == "events.json":
            self.live_poll(service, query, lambda n: [e for e in service["log"] if e["id"] > n],
                           lambda: first_events_answer(service))
        elif path == "tasks.json":
            if "last_read_event_id" not in query:
                with LOCK:
                    self.reply_json(200, task_list(service))
                return True
            self.live_poll(service, query, lambda n: task_list(service) if service["version"] > n else None,
                           lambda: task_list(service))
        elif path in ("cancel_running_task.json", "cancel_all_tasks.json"):
            with LOCK:
                cancelled = []
                if service["running"] and not service["cancel"]:
                    service["cancel"] = True
                    cancelled.append(dict(service["running"]))
                if path == "cancel_all_tasks.json":
                    for task in service["pending"]:
                        task["runstatus"] = "cancel"
                        task["summary"] = "%s: cancel" % task["description"]
                        emit(service, "TASK_CANCEL", dict(task))
                        cancelled.append(dict(task))
                    service["pending"].clear()
                tasks_changed(service)
            if not cancelled:
                self.reply(200, "")
            else:
                self.reply_json(200, cancelled[0] if path == "cancel_running_task.json" else cancelled)
        elif path == "package_details.json":
            self.reply_json(200, {"package": query.get("package", [""])[0], "version": "1.0", "query": raw_query})
        elif path == "status.json":
            self.reply_json(200, [{"package": "p", "version": "1.0", "status": "OK", "query": raw_query}])
        elif path == "packages.json":
            self.reply_json(200, [{"package": "p", "version": "2.0", "query": raw_query}])
        elif path == "ping":
            self.reply_json(200, {"version": VERSION})
        else:
            return False
        return True

    def enqueue(self, service, action, query):
        config = service["config"]
        answer_mode = config.get("answer", "tasks")
        with LOCK:
            if answer_mode == "empty":
                answer = None
            elif answer_mode == "notasks":
                answer = {"msg": config.get("msg", "Nothing to do")}
            else:
                package = ",".join(query.get("package", []))
                task = {"id": service["next_id"], "description": ("%s %s" % (action, package)).strip(),
                        "summary": "", "runstatus": "pending", "progress": 0}
                service["next_id"] += 1
                if service["armed"]:
                    service["mark"] = len(service["log"])
                    service["armed"] = False
                service["pending"].append(task)
                tasks_changed(service)
                answer = {"msg": config.get("msg", "Task %s added to queue" % task["description"]),
                          "tasks": [dict(task)]}
        if answer is None:
            self.reply(200, "")
        else:
            self.reply_json(200, answer)
        if config.get("dead"):
            with LOCK:
                service["dead"] = True
                LOCK.notify_all()

    def live_poll(self, service, query, fresh, first):
        """A long poll of service mode: `first()` for "max_events_count",
        else `fresh(last id)` once it is not empty, 408 after the time-out;
        nothing at all once the service is dead."""
        with LOCK:
            if "last_read_event_id" not in query:
                answer = first()
            else:
                last = int(query["last_read_event_id"][0])
                deadline = time.monotonic() + int(query.get("timeout", ["1000"])[0]) / 1000.0
                while True:
                    if STATE.get("service") is not service or service["dead"]:
                        self.close_connection = True
                        return
                    answer = fresh(last)
                    if answer:
                        break
                    left = deadline - time.monotonic()
                    if left <= 0:
                        answer = None
                        break
                    LOCK.wait(left)
        if answer is None:
            self.reply(408, "", "text/plain")
        else:
            self.reply_json(200, answer)

    def control(self, what, body):
        with LOCK:
            if what == "requests":
                self.reply_json(200, STATE["requests"])
                return
            if what == "eventlog":
                service = STATE.get("service") or {"log": [], "times": []}
                self.reply_json(200, [{"id": e["id"], "event_type": e["event_type"], "time": t}
                                      for e, t in zip(service["log"], service["times"])])
                return
            if what == "reset":
                STATE["requests"].clear()
                STATE["scripts"].clear()
                STATE["answers"].clear()
                STATE["generation"] += 1
                STATE["service"] = None
                LOCK.notify_all()
            elif what == "service":
                STATE["service"] = new_service(json.loads(body or "{}"))
                LOCK.notify_all()
            elif what == "script":
                scripted = json.loads(body)
                STATE["scripts"].setdefault(scripted["path"], []).extend(scripted["responses"])
            elif what == "events":
                scripted = json.loads(body)
                STATE["answers"].setdefault(scripted["path"], []).extend(scripted["answers"])
                LOCK.notify_all()
            else:
                self.reply(404, "unknown control " + what, "text/plain")
                return
        self.reply_json(200, {"ok": True})

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", action="append", help="user:password:group1,group2 accepted by login")
    parser.add_argument("--token-dir", default="/tmp", help="where token files are written")
    OPTIONS = parser.parse_args()
    serve(Handler, OPTIONS.cert, OPTIONS.key,
          before_serving=lambda: threading.Thread(target=worker, daemon=True).start())


if __name__ == "__main__":
    main()
