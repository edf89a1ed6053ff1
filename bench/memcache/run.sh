#!/usr/bin/env bash
# The key/value cache service (`kavo-get --memcache=<port>`) under load and
# abuse, side by side with nginx serving the same sizes from files, driven
# by the same tools (wrk, and driver.py beside this script for what wrk
# cannot do). Each load row runs ROUNDS interleaved pairs, DURATION seconds
# each, every round starting with the other server of the pair, and gives
# the medians:
#   - the worst delay of a GET while 64 kept-alive connections sit idle and
#     64 requests are half-sent;
#   - 100-byte and 64 KiB GETs and POSTs at 16 and 128 kept-alive clients:
#     failures, 99th percentile, throughput and its ratio to nginx's (nginx
#     drops a POST's body and answers "OK p"), and the server's CPU time per
#     request (on a machine busy with other work, throughput follows the
#     share of the processors a server is given as much as what it does);
#   - the same 100-byte GET and POST on a second service holding 100,000
#     entries of 16-byte keys, against the first (nearly empty) one;
#   - 2,000 open connections: what they add to the server's memory;
#   - a chunked 256 MiB POST: the answer and the server's peak memory;
#   - memory: idle, with 4 chunked values of 33 MiB stored, after they are
#     deleted, and at the end of the whole run;
#   - memory given back: a service of its own, idle, then after CHURN
#     seconds of 16 clients storing, reading and deleting values of 100 B
#     to 4 MiB on 2,000 keys, and 10 s after every key was deleted (the
#     goal: within 64 MB of idle);
#   - after an attack: a service of its own, idle, then 1,000 connections
#     sending bodies of 64 MiB at the pace the server asks for and more
#     (driver.py attack) for ATTACK seconds, its peak, and its memory 10 s
#     after they all closed, over idle (the goal: within 64 MB).
# The machine's load average is printed with the table. Only 127.0.0.1 is
# used; everything started is stopped and the temporary folder removed.
#   bench/memcache/run.sh
#   ROUNDS=5 DURATION=10 CHURN=300 bench/memcache/run.sh
#   DIST=/path/to/dist bench/memcache/run.sh    another build's installation
#                                               tree (an earlier commit's,
#                                               for a before and after)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
CHURN=${CHURN:-120}
ATTACK=${ATTACK:-10}
DRIVER="/usr/bin/python3 $PWD/bench/memcache/driver.py"

if [ -z "${DIST:-}" ]; then
  DIST="$BUILD_DIR/dist"
  cmake --build "$BUILD_DIR" --target kavo_dist >/dev/null
fi
bench_require wrk /usr/sbin/nginx /usr/bin/python3 curl timeout
# 2,000 connections need as many descriptors in the servers and the driver.
ulimit -n "$(ulimit -Hn)"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

bench_workdir
mkdir -p "$work/home" "$work/root" "$work/tmp"
head -c 100 /dev/urandom >"$work/root/v"
head -c 65536 /dev/urandom >"$work/root/big"
cp "$work/root/v" "$work/value"
cp "$work/root/big" "$work/big"
# nginx's workers run as an unprivileged user: they must read the files.
chmod a+rx "$work" "$work/root"
chmod a+r "$work/root/v" "$work/root/big"
for size in value big; do
  cat >"$work/post-$size.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/octet-stream"
local f = io.open("$work/$size", "rb")
wrk.body = f:read("*a")
f:close()
LUA
done

declare -A port pid
port[nginx]=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes auto;
worker_rlimit_nofile 20000;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  default_type application/octet-stream;
  keepalive_requests 1000;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:${port[nginx]} backlog=10000;
    root $work/root;
    location = /post { return 200 "OK p"; }
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" 2>>"$work/error.log" &
pid[nginx]=$!
bench_track "${pid[nginx]}"
wait_for_port "${port[nginx]}"

start_service() {  # name: a kavo-get run hosting the service for an hour at most
  local name=$1
  mkdir -p "$work/$name"
  cp -a "$DIST/." "$work/$name/"
  port[$name]=$(free_port)
  KAVOBASEDIR="$work/$name" HOME="$work/home" "$work/$name/kavo-get" --memcache="${port[$name]}" \
    run "import time; time.sleep(3600)" >"$work/$name.log" 2>&1 &
  pid[$name]=$!
  bench_track "${pid[$name]}"
  wait_for_port "${port[$name]}"
  curl -sS --data-binary @"$work/value" "http://127.0.0.1:${port[$name]}/?key=v" >/dev/null
  curl -sS --data-binary @"$work/big" "http://127.0.0.1:${port[$name]}/?key=big" >/dev/null
}
start_service new
start_service filled
$DRIVER fill "${port[filled]}" 100000 >/dev/null
servers=(nginx new)

path_of() {  # server kind size
  if [ "$1" = nginx ]; then
    if [ "$2" = POST ]; then echo /post; elif [ "$3" = big ]; then echo /big; else echo /v; fi
  else
    if [ "$2" = POST ]; then echo "/?key=p"; elif [ "$3" = big ]; then echo "/?key=big"; else echo "/?key=v"; fi
  fi
}

# Resident memory (kB) of a server: all of nginx's processes together.
rss_kb() {
  local p total=0 field=${2:-VmRSS}
  for p in "${pid[$1]}" $(pgrep -P "${pid[$1]}" || true); do
    total=$((total + $(awk -v f="$field:" '$1 == f {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
mb() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

# CPU time (ns) a server's threads have had so far: all of nginx's processes
# together.
cpu_ns() {
  local p
  for p in "${pid[$1]}" $(pgrep -P "${pid[$1]}" || true); do cat "/proc/$p/task/"*/schedstat 2>/dev/null || true; done |
    awk '{ t += $1 } END { printf "%.0f\n", t }'
}

# wrk with `clients` kept-alive connections for DURATION seconds:
# "failed p99_ms requests_per_s cpu_us_per_request".
load() {  # name kind size clients
  local name=$1 kind=$2 size=$3 clients=$4 out="$work/wrk.out" args=() cpu_before
  cpu_before=$(cpu_ns "$name")
  [ "$kind" = POST ] && args=(-s "$work/post-$([ "$size" = big ] && echo big || echo value).lua")
  local url="http://127.0.0.1:${port[$name]}$(path_of "$name" "$kind" "$size")"
  if ! timeout $((DURATION + 60)) wrk -t 4 -c "$clients" -d "${DURATION}s" --timeout 10s --latency "${args[@]}" \
    "$url" >"$out" 2>&1; then
    echo "unfinished - - -"
    return
  fi
  awk -v cpu="$(($(cpu_ns "$name") - cpu_before))" '
    function ms(t) {
      if (t ~ /us$/) return t / 1000
      if (t ~ /ms$/) return t + 0
      if (t ~ /m$/) return t * 60000
      return t * 1000
    }
    /Socket errors:/ { gsub(",", ""); failed += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { failed += $5 }
    / 99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    / requests in / { n = $1 }
    END { printf "%d %.1f %.0f %.1f\n", failed, p99, rps, (n > 0 ? cpu / n / 1000 : 0) }' "$out"
}

# The two servers of a pair in the order of round `round`: each round starts
# with the other, so a machine load that rises or falls during a row
# favours neither.
in_turn() {  # round first second
  if (($1 % 2)); then echo "$2 $3"; else echo "$3 $2"; fi
}

# The median of each field over the rounds' results (one line each).
median() {
  awk '{ for (i = 1; i <= NF; i++) v[i, NR] = $i; n = NR; f = NF }
    END {
      for (i = 1; i <= f; i++) {
        for (a = 1; a <= n; a++) for (b = a + 1; b <= n; b++)
          if (v[i, b] + 0 < v[i, a] + 0) { t = v[i, a]; v[i, a] = v[i, b]; v[i, b] = t }
        printf "%s%s", v[i, int((n + 1) / 2)], (i < f ? " " : "\n")
      }
    }'
}

declare -A result
idle_kb=$(rss_kb new)
echo "Delay of a GET with 64 idle and 64 half-sent connections..." >&2
for s in "${servers[@]}"; do result[delay,$s]=$($DRIVER delay "${port[$s]}" "$(path_of "$s" GET v)" 64 64); done

rows=("GET v 16" "POST v 16" "GET v 128" "POST v 128" "GET big 16" "GET big 128" "POST big 16" "POST big 128")
for row in "${rows[@]}"; do
  read -r kind size clients <<<"$row"
  echo "$kind $size, $clients clients, $ROUNDS rounds..." >&2
  declare -A runs=()
  for round in $(seq "$ROUNDS"); do
    for s in $(in_turn "$round" "${servers[@]}"); do runs[$s]+="$(load "$s" "$kind" "$size" "$clients")"$'\n'; done
  done
  for s in "${servers[@]}"; do result[$row,$s]=$(printf '%s' "${runs[$s]}" | median); done
done
for kind in GET POST; do
  echo "$kind v, 128 clients, 100,000 entries against the near-empty store, $ROUNDS rounds..." >&2
  declare -A runs=()
  for round in $(seq "$ROUNDS"); do
    for s in $(in_turn "$round" new filled); do runs[$s]+="$(load "$s" "$kind" v 128)"$'\n'; done
  done
  for s in new filled; do result[store$kind,$s]=$(printf '%s' "${runs[$s]}" | median); done
done

echo "2,000 open connections..." >&2
for s in "${servers[@]}"; do
  before=$(rss_kb "$s")
  $DRIVER hold "${port[$s]}" 2000 60 >"$work/hold.out" 2>&1 &
  holder=$!
  for _ in $(seq 600); do grep -q ready "$work/hold.out" && break; sleep 0.1; done
  sleep 1
  after=$(rss_kb "$s")
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  result[hold,$s]=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 1024 }')
done

echo "4 chunked values of 33 MiB, stored and deleted..." >&2
for i in 1 2 3 4; do $DRIVER chunked "${port[new]}" "/?key=c$i" 33 >/dev/null; done
stored_kb=$(rss_kb new)
for i in 1 2 3 4; do curl -sS -X DELETE "http://127.0.0.1:${port[new]}/?key=c$i" >/dev/null; done
sleep 1
deleted_kb=$(rss_kb new)

echo "Chunked 256 MiB POST..." >&2
for s in "${servers[@]}"; do
  status=$($DRIVER chunked "${port[$s]}" "$(path_of "$s" POST v)" 256)
  result[chunked,$s]="$status $(mb "$(rss_kb "$s" VmHWM)")"
done
sleep 1
end_kb=$(rss_kb new)

echo "Churn of $CHURN s on a service of its own, then every key deleted..." >&2
start_service churn
churn_idle_kb=$(rss_kb churn)
$DRIVER churn "${port[churn]}" "$CHURN" 16 2000 >/dev/null
churn_end_kb=$(rss_kb churn)
for key in v big started; do curl -sS -X DELETE "http://127.0.0.1:${port[churn]}/?key=$key" >/dev/null; done
churn_count=$(curl -sS "http://127.0.0.1:${port[churn]}/?key=_%23WMC_COUNT_")
sleep 10
churn_after_kb=$(rss_kb churn)

echo "1,000 paced connections for $ATTACK s on a service of its own, then closed..." >&2
start_service attack
attack_idle_kb=$(rss_kb attack)
$DRIVER attack "${port[attack]}" 1000 "$ATTACK" >/dev/null
attack_peak_kb=$(rss_kb attack VmHWM)
sleep 10
attack_after_kb=$(rss_kb attack)
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

field() { awk -v i="$2" '{ print $i }' <<<"$1"; }
ratio() {
  awk -v a="$(field "$1" 3)" -v b="$(field "$2" 3)" 'BEGIN { if (a > 0 && b > 0) printf "%.2f\n", a / b; else print "-" }'
}
row() {
  local label=$1 s
  shift
  printf "| %-52s |" "$label"
  for s in "$@"; do printf " %14s |" "$s"; done
  echo
}
label() {  # kind size clients
  local what="100 B"
  [ "$2" = big ] && what="64 KiB"
  echo "$1 $what, $3 clients"
}
echo
echo "Load average $load_start at the start, $load_end at the end; $ROUNDS rounds of ${DURATION} s, medians."
echo
row "" "${servers[@]}"
row "---" $(for s in "${servers[@]}"; do echo ---; done)
row "GET delay, 64 idle + 64 half-sent (ms, worst)" $(for s in "${servers[@]}"; do echo "${result[delay,$s]}"; done)
for r in "${rows[@]}"; do
  read -r kind size clients <<<"$r"
  l=$(label "$kind" "$size" "$clients")
  row "$l: failed" $(for s in "${servers[@]}"; do field "${result[$r,$s]}" 1; done)
  row "$l: p99 (ms)" $(for s in "${servers[@]}"; do field "${result[$r,$s]}" 2; done)
  row "$l: requests/s" $(for s in "${servers[@]}"; do field "${result[$r,$s]}" 3; done)
  row "$l: throughput / nginx's" $(for s in "${servers[@]}"; do ratio "${result[$r,$s]}" "${result[$r,nginx]}"; done)
  row "$l: server CPU per request (us)" $(for s in "${servers[@]}"; do field "${result[$r,$s]}" 4; done)
done
row "2,000 open connections: memory added (MB)" $(for s in "${servers[@]}"; do echo "${result[hold,$s]}"; done)
row "chunked 256 MiB POST: status" $(for s in "${servers[@]}"; do field "${result[chunked,$s]}" 1; done)
row "chunked 256 MiB POST: peak RSS (MB)" $(for s in "${servers[@]}"; do field "${result[chunked,$s]}" 2; done)
echo
row "" "near-empty store" "100,000 entries"
row "---" --- ---
for kind in GET POST; do
  row "$kind 100 B, 128 clients: failed" "$(field "${result[store$kind,new]}" 1)" "$(field "${result[store$kind,filled]}" 1)"
  row "$kind 100 B, 128 clients: p99 (ms)" "$(field "${result[store$kind,new]}" 2)" "$(field "${result[store$kind,filled]}" 2)"
  row "$kind 100 B, 128 clients: requests/s" "$(field "${result[store$kind,new]}" 3)" "$(field "${result[store$kind,filled]}" 3)"
  row "$kind: throughput / the near-empty store's" 1.00 "$(ratio "${result[store$kind,filled]}" "${result[store$kind,new]}")"
done
echo
row "service memory (RSS, MB)" "" ""
row "---" --- ---
row "idle, before the load" "$(mb "$idle_kb")" ""
row "4 chunked values of 33 MiB stored" "$(mb "$stored_kb")" ""
row "after deleting them" "$(mb "$deleted_kb")" ""
row "at the end of the run" "$(mb "$end_kb")" ""
row "churn service: idle" "$(mb "$churn_idle_kb")" ""
row "churn service: after $CHURN s of churn" "$(mb "$churn_end_kb")" ""
row "churn service: 10 s after the store emptied ($churn_count keys)" "$(mb "$churn_after_kb")" ""
row "churn service: that, over idle" "$(mb $((churn_after_kb - churn_idle_kb)))" ""
row "attack service: idle" "$(mb "$attack_idle_kb")" ""
row "attack service: peak during $ATTACK s of 1,000 paced bodies" "$(mb "$attack_peak_kb")" ""
row "after an attack: RSS over idle 10 s after 1,000 paced connections close" \
  "$(mb $((attack_after_kb - attack_idle_kb)))" ""
