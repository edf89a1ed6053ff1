#!/usr/bin/python3
"""Service mode against the fake local agent service (run by run.sh).

  measure.py split KAVO SERVICE_URL ENV_JSON RUNS
      runs "kavo-get -S install p" RUNS times (tasks that finish at once)
      and prints the median of each part of its wall time, taken from the
      service's arrival times of "login" and "install.json", the time of
      its TASK_FINISH event and the process's end
  measure.py idle KAVO SERVICE_URL ENV_JSON SECONDS
      runs "kavo-get -S install p" on a task that lasts SECONDS and prints
      the CPU time (user + system) the process used meanwhile
"""

import ctypes
import json
import os
import signal
import ssl
import statistics
import subprocess
import sys
import time
import urllib.request

_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def control(url, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url + path, data=data, method="POST" if data is not None else "GET")
    with urllib.request.urlopen(request, context=ssl._create_unverified_context(), timeout=10) as answer:
        return json.loads(answer.read())


def run_kavo(kavo, env, *args):
    """Runs kavo-get; (start, end, rusage) with monotonic times."""
    start = time.monotonic()
    process = subprocess.Popen([kavo, "-S", "install", "p", "--kavoservice_user=u", "--kavoservice_password=p",
                                *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               preexec_fn=die_with_parent)
    _, status, usage = os.wait4(process.pid, 0)
    end = time.monotonic()
    stderr = process.stderr.read()
    process.stderr.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit("kavo-get ended with %d: %s" % (process.returncode, stderr.decode(errors="replace")))
    return start, end, usage


def split(kavo, url, env, runs):
    parts = {"start to login request": [], "token exchange (login to enqueue request)": [],
             "enqueue to TASK_FINISH (the service's own work)": [], "TASK_FINISH to exit": [], "total": []}
    for _ in range(runs):
        control(url, "/__test__/reset", {})
        control(url, "/__test__/service", {"step": 0})
        start, end, _ = run_kavo(kavo, env)
        requests = control(url, "/__test__/requests")
        login = next(r["time"] for r in requests if r["path"] == "login")
        enqueue = next(r["time"] for r in requests if r["path"] == "install.json")
        finish = next(e["time"] for e in control(url, "/__test__/eventlog") if e["event_type"] == "TASK_FINISH")
        parts["start to login request"].append(login - start)
        parts["token exchange (login to enqueue request)"].append(enqueue - login)
        parts["enqueue to TASK_FINISH (the service's own work)"].append(finish - enqueue)
        parts["TASK_FINISH to exit"].append(end - finish)
        parts["total"].append(end - start)
    print("kavo-get -S install p, %d runs, median (min - max) in ms:" % runs)
    for name, values in parts.items():
        print("  %-48s %8.1f  (%.1f - %.1f)" % (name, statistics.median(values) * 1000, min(values) * 1000,
                                               max(values) * 1000))


def idle(kavo, url, env, seconds):
    control(url, "/__test__/reset", {})
    control(url, "/__test__/service", {"step": 0, "duration": seconds})
    start, end, usage = run_kavo(kavo, env)
    cpu = usage.ru_utime + usage.ru_stime
    wall = end - start
    print("kavo-get waiting %.1f s for a long task: CPU %.3f s (user %.3f, system %.3f) = %.3f%% of one core"
          % (wall, cpu, usage.ru_utime, usage.ru_stime, 100.0 * cpu / wall))


def main():
    what, kavo, url, env_json, amount = sys.argv[1:6]
    env = json.loads(env_json)
    if what == "split":
        split(kavo, url, env, int(amount))
    else:
        idle(kavo, url, env, float(amount))


if __name__ == "__main__":
    main()
