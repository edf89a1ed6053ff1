#!/usr/bin/env bash
# Service mode against the fake local agent service (tests/servers/
# local_service.py, HTTPS on a free loopback port):
#   - hyperfine: "kavo-get -S install p" on tasks that finish at once, with a
#     login for the token, RUNS times;
#   - start to enqueue without login or waiting (a given token,
#     --waitevents=0) against a bare curl of the same endpoint;
#   - the wall time of the first split into start-up, token exchange, the
#     service's work and the time from TASK_FINISH to exit (the poll
#     threads' pause of 200 ms after an answer, before their next long poll,
#     sets its floor);
#   - the CPU time of kavo-get while it waits IDLE_SECONDS for a long task.
# Everything lives in a temporary folder, removed at the end together with
# the service it started.
#   bench/service_mode/run.sh
#   RUNS=10 IDLE_SECONDS=20 bench/service_mode/run.sh
#   KAVO=/elsewhere/kavo-get bench/service_mode/run.sh   # another build, as it is
set -euo pipefail
cd "$(dirname "$0")/../.."

RUNS=${RUNS:-20}
IDLE_SECONDS=${IDLE_SECONDS:-60}
BUILD_DIR=${BUILD_DIR:-build}
HERE="$PWD/bench/service_mode"

if [ -z "${KAVO:-}" ]; then
  KAVO="$PWD/$BUILD_DIR/bin/kavo-get"
  cmake --build "$BUILD_DIR" --target kavo-get >/dev/null
fi
for tool in hyperfine curl openssl /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (see build.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/base/lib" "$work/base/public" "$work/home" "$work/tokens"

# A self-signed certificate for 127.0.0.1: the service's pinned one.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/srv.key" \
  -out "$work/srv.crt" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
cp "$work/srv.crt" "$work/base/public/localservice.crt"

/usr/bin/python3 tests/servers/local_service.py --cert "$work/srv.crt" --key "$work/srv.key" \
  --user u:p:users --token-dir "$work/tokens" >"$work/port" 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -1 "$work/port")
url="https://127.0.0.1:$port"
printf '[global]\nkavoservice_port=%s\ndisable_tls=0\n' "$port" >"$work/base/kavo-get.ini"
curl -sk -X POST --data '{"step": 0}' "$url/__test__/service" >/dev/null

export KAVOBASEDIR="$work/base" HOME="$work/home" LANG=C.UTF-8
env_json=$(/usr/bin/python3 -c 'import json, os; print(json.dumps({k: os.environ[k] for k in
  ("PATH", "HOME", "LANG", "KAVOBASEDIR", "USER") if k in os.environ}))')

echo "== kavo-get -S install p (login, enqueue, wait for the end), $RUNS runs"
hyperfine -N --style basic --runs "$RUNS" \
  "$KAVO -S install p --kavoservice_user=u --kavoservice_password=p"

echo
echo "== start to enqueue: kavo-get with a given token and no waiting vs curl of the same request"
hyperfine -N --style basic --warmup 3 --runs "$RUNS" \
  "$KAVO -S install p --kavoservice-token=tok --waitevents=0" \
  "curl -s --cacert $work/srv.crt -H 'Authorization: Bearer tok' $url/install.json?notify_user=1&package=p"

echo
/usr/bin/python3 "$HERE/measure.py" split "$KAVO" "$url" "$env_json" "$RUNS"
echo
/usr/bin/python3 "$HERE/measure.py" idle "$KAVO" "$url" "$env_json" "$IDLE_SECONDS"
