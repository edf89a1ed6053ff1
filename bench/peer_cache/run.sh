#!/usr/bin/env bash
# A file from a loopback peer through the peer download cache against the
# same file from nginx directly: two base folders on 127.0.0.2 (A) and
# 127.0.0.3 (B) sharing one port. A downloads the file once (filling its
# cache) and keeps its peer cache up with a slow download; B then gets the
# file from A (kavo-get --peercache wget) and, with an empty cache and
# without --peercache, from nginx, the two in interleaved pairs. Wall time
# (median of RUNS) and peak
# resident memory of B's command (/usr/bin/time -v), and the peak resident
# memory of A's serving process over all of B's runs. Everything lives in
# a temporary folder, removed at the end with the processes it started.
#   bench/peer_cache/run.sh                 1 GiB, median of 5 interleaved pairs
#   SIZE_MB=256 RUNS=5 bench/peer_cache/run.sh
#   LIMIT_MB_PER_SEC=30 bench/peer_cache/run.sh   A paces what it serves
#                                           (default 0: no limit)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/bench_lib.sh

SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-5}
LIMIT_MB_PER_SEC=${LIMIT_MB_PER_SEC:-0}
BUILD_DIR=${BUILD_DIR:-build}
KAVO="$PWD/$BUILD_DIR/bin/kavo-get"

cmake --build "$BUILD_DIR" --target kavo-get kavo-http-server >/dev/null
bench_require /usr/bin/time openssl /usr/sbin/nginx

bench_workdir
mkdir -p "$work/root" "$work/out" "$work/tmp"

echo "Generating ${SIZE_MB} MiB of random data"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$work/root/big.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/root/slow.bin"
md5=$(openssl dgst -md5 -r "$work/root/big.bin" | cut -d' ' -f1)

http_port=$(free_port)
peer_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log $work/access.log;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$http_port;
    root $work/root;
    location /slow/ { limit_rate 64k; alias $work/root/; }
  }
}
CONF
/usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" &
bench_track $!
wait_for_port "$http_port"
url="http://127.0.0.1:$http_port/big.bin"

machine() {  # name address enable
  mkdir -p "$work/$1/base/lib" "$work/$1/home"
  printf '[global]\npeercache_enable=%s\npeercache_interface_name=%s\npeercache_port=%s\npackages_cache_dir=%s\npeercache_limit_mb_per_sec=%s\n' \
    "$3" "$2" "$peer_port" "$work/$1/cache" "$LIMIT_MB_PER_SEC" >"$work/$1/base/kavo-get.ini"
}
machine a 127.0.0.2 1
machine b 127.0.0.3 1
# The environment of each machine's commands (an array: /usr/bin/time runs
# it as a command).
A=(env -i PATH=/usr/bin:/bin HOME="$work/a/home" KAVOBASEDIR="$work/a/base" LANG=C.UTF-8)
B=(env -i PATH=/usr/bin:/bin HOME="$work/b/home" KAVOBASEDIR="$work/b/base" LANG=C.UTF-8)

echo "A fills its cache"
"${A[@]}" "$KAVO" --peercache wget "$url" "--hash=$md5" "--filename=$work/out/a.bin" >/dev/null 2>&1
"${A[@]}" "$KAVO" --peercache wget "http://127.0.0.1:$http_port/slow/slow.bin" "--filename=$work/out/slow.bin" \
  >/dev/null 2>&1 &
keeper=$!
bench_track "$keeper"
wait_for_port "$peer_port" 127.0.0.2

# One run of B's command: "<wall seconds> <peak RSS KiB>".
measure_once() {
  rm -rf "$work/b/cache" "$work/out/b.bin"
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" ||
    { cat "$work/stderr.txt" >&2; exit 1; }
  [ "$(openssl dgst -md5 -r "$work/out/b.bin" | cut -d' ' -f1)" = "$md5" ] || { echo "wrong file" >&2; exit 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; w = s}
    /Maximum resident set size/ {r = $2} END {print w, r}' "$work/time.txt"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

peer_times=() direct_times=() peer_rss=0 direct_rss=0 asked=0
for _ in $(seq "$RUNS"); do
  before=$(grep -c "GET /big.bin" "$work/access.log")
  read -r wall kib < <(measure_once "${B[@]}" "$KAVO" --peercache wget "$url" "--hash=$md5" "--filename=$work/out/b.bin")
  asked=$((asked + $(grep -c "GET /big.bin" "$work/access.log") - before))
  peer_times+=("$wall")
  ((kib > peer_rss)) && peer_rss=$kib
  read -r wall kib < <(measure_once "${B[@]}" "$KAVO" wget "$url" "--hash=$md5" "--filename=$work/out/b.bin")
  direct_times+=("$wall")
  ((kib > direct_rss)) && direct_rss=$kib
done
printf '%-40s %8.2f s %8d MiB peak RSS\n' "B from peer A (--peercache)" "$(median "${peer_times[@]}")" $((peer_rss / 1024))
[ "$asked" = 0 ] || echo "note: B asked nginx $asked time(s) instead of the peer"
# env replaced itself with kavo-get: the pid is A's serving process.
a_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$keeper/status" 2>/dev/null || echo 0)
printf '%-40s %8s   %8d MiB peak RSS\n' "A serving B (its whole life)" "" $((a_kib / 1024))
printf '%-40s %8.2f s %8d MiB peak RSS\n' "B from nginx directly" "$(median "${direct_times[@]}")" $((direct_rss / 1024))
