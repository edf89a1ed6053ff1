#!/usr/bin/env bash
# The key/value cache service (`kavo-get --memcache=<port>`) under load and
# abuse, side by side with nginx serving a 100-byte file and with the former
# cpp-httplib engine, all driven by the same tools (ab from apache2-utils,
# and driver.py beside this script for what ab cannot do). Scenarios run
# interleaved, one server after the other:
#   - the worst delay of a GET while 64 kept-alive connections sit idle and
#     64 requests are half-sent;
#   - CLIENTS kept-alive clients making REQUESTS small GETs, then POSTs:
#     failures, 99th percentile, throughput and its ratio to nginx's;
#   - 2,000 open connections: what they add to the server's memory;
#   - a chunked 256 MiB POST: the answer and the server's peak memory.
# The former engine is the module source of the last revision that used
# cpp-httplib, compiled here against today's header (the bench only: the
# product has one engine). Set OLD=0 to leave it out. Only 127.0.0.1 is
# used; everything started is stopped and the temporary folder removed.
#   bench/memcache/run.sh
#   CLIENTS=64 REQUESTS=50000 bench/memcache/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
CLIENTS=${CLIENTS:-128}
REQUESTS=${REQUESTS:-20000}
OLD=${OLD:-1}
DIST="$BUILD_DIR/dist"
DRIVER="/usr/bin/python3 $PWD/bench/memcache/driver.py"

cmake --build "$BUILD_DIR" --target kavo_dist >/dev/null
bench_require ab /usr/sbin/nginx /usr/bin/python3 g++ pkg-config timeout
# 2,000 connections need as many descriptors in the servers and the driver.
ulimit -n "$(ulimit -Hn)"

bench_workdir
mkdir -p "$work/home" "$work/root" "$work/tmp"
head -c 100 /dev/urandom >"$work/root/v"
head -c 100 /dev/urandom >"$work/value"
# nginx's workers run as an unprivileged user: they must read the file.
chmod a+rx "$work" "$work/root"
chmod a+r "$work/root/v"

# An installation tree per engine; the former engine's module replaces the
# new one in its copy.
servers=(nginx new)
mkdir -p "$work/new"
cp -a "$DIST/." "$work/new/"
if [ "$OLD" = 1 ]; then
  old_rev=$(git log -1 --format=%H -S'#include <httplib.h>' -- src/platform/http_server_module.cpp || true)
  if [ -n "$old_rev" ] && pkg-config --exists cpp-httplib; then
    mkdir -p "$work/old"
    cp -a "$DIST/." "$work/old/"
    # Today's handler may take the request's body: the old module passed a
    # temporary.
    git show "$old_rev^:src/platform/http_server_module.cpp" |
      sed 's/handler_(RequestOf(request), answer);/{ HttpServerRequest r = RequestOf(request); handler_(r, answer); }/' \
        >"$work/old_module.cpp"
    # shellcheck disable=SC2046
    g++ -std=c++20 -O2 -shared -fPIC -fvisibility=hidden -Isrc "$work/old_module.cpp" src/platform/ascii.cpp \
      $(pkg-config --cflags --libs cpp-httplib) -lssl -lcrypto -o "$work/old/kavo-http-server.so"
    servers+=(old)
  else
    echo "The former engine is left out (no revision with it, or libcpp-httplib-dev missing)" >&2
  fi
fi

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
  port[$name]=$(free_port)
  KAVOBASEDIR="$work/$name" HOME="$work/home" "$work/$name/kavo-get" --memcache="${port[$name]}" \
    run "import time; time.sleep(3600)" >"$work/$name.log" 2>&1 &
  pid[$name]=$!
  bench_track "${pid[$name]}"
  wait_for_port "${port[$name]}"
  curl -sS --data-binary @"$work/value" "http://127.0.0.1:${port[$name]}/?key=v" >/dev/null
}
for s in "${servers[@]:1}"; do start_service "$s"; done

get_path() { [ "$1" = nginx ] && echo /v || echo "/?key=v"; }
post_path() { [ "$1" = nginx ] && echo /post || echo "/?key=p"; }

# Resident memory (kB) of a server: all of nginx's processes together.
rss_kb() {
  local p total=0 field=${2:-VmRSS}
  for p in "${pid[$1]}" $(pgrep -P "${pid[$1]}" || true); do
    total=$((total + $(awk -v f="$field:" '$1 == f {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

declare -A result
# ab with CLIENTS kept-alive connections: "failed p99_ms requests_per_s".
load() {  # name kind
  local name=$1 kind=$2 out="$work/ab.out" args=()
  local url="http://127.0.0.1:${port[$name]}"
  if [ "$kind" = POST ]; then
    args=(-p "$work/value" -T application/octet-stream)
    url+=$(post_path "$name")
  else
    url+=$(get_path "$name")
  fi
  if ! timeout 300 ab -q -k -r -s 60 -c "$CLIENTS" -n "$REQUESTS" "${args[@]}" "$url" >"$out" 2>&1; then
    echo "unfinished - -"
    return
  fi
  awk '
    /^Complete requests:/ { done = $3 }
    /^Failed requests:/ { failed = $3 }
    /^Non-2xx responses:/ { non2xx = $3 }
    /^Requests per second:/ { rps = $4 }
    /^ +99%/ { p99 = $2 }
    END { printf "%d %s %.0f\n", failed + non2xx + ('"$REQUESTS"' - done), p99, rps }' "$out"
}

echo "Delay of a GET with 64 idle and 64 half-sent connections..." >&2
for s in "${servers[@]}"; do result[delay,$s]=$($DRIVER delay "${port[$s]}" "$(get_path "$s")" 64 64); done
for kind in GET POST; do
  echo "$CLIENTS clients x $REQUESTS ${kind}s..." >&2
  for s in "${servers[@]}"; do result[$kind,$s]=$(load "$s" "$kind"); done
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
echo "Chunked 256 MiB POST..." >&2
for s in "${servers[@]}"; do
  status=$($DRIVER chunked "${port[$s]}" "$(post_path "$s")" 256)
  result[chunked,$s]="$status $(awk -v k="$(rss_kb "$s" VmHWM)" 'BEGIN { printf "%.0f", k / 1024 }')"
done

field() { awk -v i="$2" '{ print $i }' <<<"$1"; }
ratio() {
  awk -v a="$(field "$1" 3)" -v b="$(field "$2" 3)" 'BEGIN { if (a > 0 && b > 0) printf "%.2f\n", a / b; else print "-" }'
}
row() {
  local label=$1 s
  shift
  printf "| %-46s |" "$label"
  for s in "$@"; do printf " %14s |" "$s"; done
  echo
}
echo
row "engine" "${servers[@]}"
row "---" $(for s in "${servers[@]}"; do echo ---; done)
row "GET delay, 64 idle + 64 half-sent (ms, worst)" $(for s in "${servers[@]}"; do echo "${result[delay,$s]}"; done)
for kind in GET POST; do
  row "$kind x$REQUESTS, $CLIENTS clients: failed" $(for s in "${servers[@]}"; do field "${result[$kind,$s]}" 1; done)
  row "$kind: p99 (ms)" $(for s in "${servers[@]}"; do field "${result[$kind,$s]}" 2; done)
  row "$kind: requests/s" $(for s in "${servers[@]}"; do field "${result[$kind,$s]}" 3; done)
  row "$kind: throughput / nginx's" $(for s in "${servers[@]}"; do ratio "${result[$kind,$s]}" "${result[$kind,nginx]}"; done)
done
row "2,000 open connections: memory added (MB)" $(for s in "${servers[@]}"; do echo "${result[hold,$s]}"; done)
row "chunked 256 MiB POST: status" $(for s in "${servers[@]}"; do field "${result[chunked,$s]}" 1; done)
row "chunked 256 MiB POST: peak RSS (MB)" $(for s in "${servers[@]}"; do field "${result[chunked,$s]}" 2; done)
