#!/usr/bin/env bash
# The peer cache and the key/value service under floods of cheap
# connections, and what honest clients get meanwhile (driver.py beside this
# script makes both). Rows, each with the flood's connections made:
#   - peer cache, 512 connections from 32 addresses (16 each, the
#     per-address cap) each sending the first byte of a TLS handshake,
#     made again as fast as they are closed: GETs of peers with a valid
#     token (64 KiB, 4 at a time, each on a new connection), served and
#     refused, p50 and p99; the same GETs without the flood first;
#   - peer cache, 200 GETs with a valid token of a 3 MB file whose answers
#     are never read (once their sockets are full): an honest GET of that
#     file and an honest TLS handshake, p50 and p99, with and without them;
#   - peer cache memory: idle, at the end of the flood, and 3 s after it;
#   - slow readers: a peer reading the 3 MB file at 250 KB/s, a key/value
#     GET of 32 MiB read at 4 MB/s: whole or cut;
#   - key/value service, FLOOD_KV (4,600) connections from 127.0.0.1 each
#     sending one byte of a request, made again as fast as they are
#     closed: GETs on new connections (8 at a time), served and refused,
#     p50 and p99; the same without the flood;
#   - key/value service, 1,000 connections sending bodies at 64 KiB/s
#     (bench/memcache/driver.py attack) for 8 s, the budget for bodies
#     spent: POSTs of 1 MiB meanwhile, served and refused.
# The load average is printed with the table. Only loopback addresses are
# used; everything started is stopped and the temporary folder removed.
#   bench/service_floods/run.sh
#   DIST=/path/to/dist bench/service_floods/run.sh   another build's
#                                    installation tree (for a before/after)
#   GETS=400 FLOOD_KV=4600 bench/service_floods/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
GETS=${GETS:-200}
FLOOD_KV=${FLOOD_KV:-4600}
DRIVER="/usr/bin/python3 $PWD/bench/service_floods/driver.py"
ATTACK="/usr/bin/python3 $PWD/bench/memcache/driver.py attack"

if [ -z "${DIST:-}" ]; then
  DIST="$BUILD_DIR/dist"
  cmake --build "$BUILD_DIR" --target kavo_dist >/dev/null
fi
DIST=$(cd "$DIST" && pwd)
bench_require /usr/bin/python3 openssl
# The floods need their descriptors, in the services and in the driver.
ulimit -n "$(ulimit -Hn)"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

bench_workdir
mkdir -p "$work/home" "$work/peer/cache/temp"

# --- The peer cache: a run whose Python action prints valid tokens.
head -c 65536 /dev/urandom >"$work/small"
head -c 3000000 /dev/urandom >"$work/big"
small=$(openssl dgst -md5 -r "$work/small" | cut -d' ' -f1)
big=$(openssl dgst -md5 -r "$work/big" | cut -d' ' -f1)
cp "$work/small" "$work/peer/cache/temp/$small"
cp "$work/big" "$work/peer/cache/temp/$big"
peer_port=$(free_port)
ln -s "$DIST/lib" "$work/peer/lib"
printf '[global]\npeercache_enable=1\npeercache_interface_name=127.0.0.2\npeercache_port=%s\npackages_cache_dir=%s\n' \
  "$peer_port" "$work/peer/cache" >"$work/peer/kavo-get.ini"
cat >"$work/peer/tokens.py" <<'PY'
import json, sys, time, kavolicences as k
k.peercache_init('8C3F2B1A-1111-2222-3333-444455556666', sys.argv[1], interface_name='127.0.0.2')
assert k.peercache_start()
print(json.dumps({d: k.localpeercache_args('http://127.0.0.1:9/' + d, d)['direct_bearer'] for d in sys.argv[2:]}),
      flush=True)
time.sleep(3600)
PY
KAVOBASEDIR="$work/peer" HOME="$work/home" "$DIST/kavo-get" "$work/peer/tokens.py" "$work/peer/kavo-get.ini" \
  "$small" "$big" >"$work/peer.out" 2>&1 &
peer_pid=$!
bench_track "$peer_pid"
for _ in $(seq 200); do grep -q '^{' "$work/peer.out" && break; sleep 0.1; done
wait_for_port "$peer_port" 127.0.0.2
bearer() { grep '^{' "$work/peer.out" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
small_bearer=$(bearer "$small")
big_bearer=$(bearer "$big")
rss_mb() { awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }

# flood <port> <sources> <count> <byte> <target>: starts a flood in the
# background, its output in $work/flood.out, and waits until it is up.
flood() {
  $DRIVER flood "$1" "$2" "$3" "$4" 600 "$5" >"$work/flood.out" 2>&1 &
  flood_pid=$!
  bench_track "$flood_pid"
  for _ in $(seq 600); do grep -q ready "$work/flood.out" && break; sleep 0.1; done
  sleep 1
}
# end_flood: stops it; the connections it made in $flood_made. (Not run in
# a command substitution: a subshell cannot wait for the flood, and would
# read its output before it was written.)
end_flood() {
  kill "$flood_pid" 2>/dev/null || true
  wait "$flood_pid" 2>/dev/null || true
  flood_made=$(awk '/^made/ { print $2 }' "$work/flood.out")
}
declare -A row
echo "Peer cache: GETs with a token, alone..." >&2
row[peer_alone]=$($DRIVER peer-gets 127.0.0.2 "$peer_port" 127.0.0.250 "$GETS" 4 "$small_bearer" "$small" 65536)
peer_idle=$(rss_mb "$peer_pid")
echo "Peer cache: the same under 512 one-byte connections from 32 addresses..." >&2
flood "$peer_port" 127.0.1.1-32 512 16 127.0.0.2
row[peer_flood]=$($DRIVER peer-gets 127.0.0.2 "$peer_port" 127.0.0.250 "$GETS" 4 "$small_bearer" "$small" 65536)
peer_flood_rss=$(rss_mb "$peer_pid")
end_flood
row[peer_flood_made]=$flood_made
sleep 3
peer_after=$(rss_mb "$peer_pid")

echo "Peer cache: a 3 MB GET and a TLS handshake, alone..." >&2
row[big_alone]=$($DRIVER peer-gets 127.0.0.2 "$peer_port" 127.0.0.251 10 1 "$big_bearer" "$big" 3000000)
row[hs_alone]=$($DRIVER handshakes 127.0.0.2 "$peer_port" 127.0.0.251 20)
echo "Peer cache: the same beside 200 unread GETs with a token..." >&2
$DRIVER unread 127.0.0.2 "$peer_port" 127.0.2.1-13 200 "$big_bearer" "$big" 30 >"$work/unread.out" 2>&1 &
unread_pid=$!
bench_track "$unread_pid"
for _ in $(seq 600); do grep -q ready "$work/unread.out" && break; sleep 0.1; done
row[big_unread]=$($DRIVER peer-gets 127.0.0.2 "$peer_port" 127.0.0.251 10 1 "$big_bearer" "$big" 3000000)
row[hs_unread]=$($DRIVER handshakes 127.0.0.2 "$peer_port" 127.0.0.251 20)
kill "$unread_pid" 2>/dev/null || true
wait "$unread_pid" 2>/dev/null || true

echo "Slow readers..." >&2
row[slow_peer]=$($DRIVER slow-get 127.0.0.2 "$peer_port" tls "/peercache/$big" "$big_bearer" 250000)

# --- The key/value service.
kv_port=$(free_port)
mkdir -p "$work/kv"
ln -s "$DIST/lib" "$work/kv/lib"
KAVOBASEDIR="$work/kv" HOME="$work/home" "$DIST/kavo-get" --memcache="$kv_port" \
  run "import time; time.sleep(3600)" >"$work/kv.out" 2>&1 &
bench_track $!
wait_for_port "$kv_port"
head -c $((32 << 20)) /dev/urandom >"$work/value32"
curl -sS --data-binary @"$work/value32" "http://127.0.0.1:$kv_port/?key=v32" >/dev/null
row[slow_kv]=$($DRIVER slow-get 127.0.0.1 "$kv_port" plain "/?key=v32" "" 4000000)

echo "Key/value: GETs on new connections, alone..." >&2
row[kv_alone]=$($DRIVER kv-gets "$kv_port" "$GETS" 8 started)
echo "Key/value: the same under $FLOOD_KV one-byte connections..." >&2
flood "$kv_port" 127.0.0.1 "$FLOOD_KV" 47 127.0.0.1
row[kv_flood]=$($DRIVER kv-gets "$kv_port" "$GETS" 8 started)
end_flood
row[kv_flood_made]=$flood_made

echo "Key/value: 1 MiB POSTs while 1,000 paced bodies hold the budget..." >&2
$ATTACK "$kv_port" 1000 8 >/dev/null &
attack_pid=$!
bench_track "$attack_pid"
sleep 5
row[kv_post]=$($DRIVER kv-posts "$kv_port" 20 1048576)
wait "$attack_pid" 2>/dev/null || true
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

field() { awk -v i="$2" '{ print $i }' <<<"$1"; }
line() {  # label result [made]
  printf "| %-62s | %6s | %7s | %8s | %8s | %8s |\n" "$1" "$(field "$2" 1)" "$(field "$2" 2)" "$(field "$2" 3)" \
    "$(field "$2" 4)" "${3:-}"
}
echo
echo "Load average $load_start at the start, $load_end at the end; $DIST."
echo
printf "| %-62s | %6s | %7s | %8s | %8s | %8s |\n" "" served refused "p50 ms" "p99 ms" "flood"
echo "|---|---|---|---|---|---|"
line "peer cache: 64 KiB GETs with a token, alone" "${row[peer_alone]}"
line "  under 512 one-byte connections from 32 addresses" "${row[peer_flood]}" "${row[peer_flood_made]}"
line "peer cache: 3 MB GET, alone" "${row[big_alone]}"
line "  beside 200 unread GETs with a token" "${row[big_unread]}"
line "peer cache: TLS handshake, alone" "${row[hs_alone]}"
line "  beside 200 unread GETs with a token" "${row[hs_unread]}"
line "key/value: GETs on new connections, alone" "${row[kv_alone]}"
line "  under $FLOOD_KV one-byte connections" "${row[kv_flood]}" "${row[kv_flood_made]}"
line "key/value: 1 MiB POSTs beside 1,000 paced bodies" "${row[kv_post]}"
echo
echo "key/value POST statuses: $(cut -d' ' -f5- <<<"${row[kv_post]}")"
echo "peer reading 3 MB at 250 KB/s: ${row[slow_peer]}"
echo "key/value GET of 32 MiB read at 4 MB/s: ${row[slow_kv]}"
echo "peer cache memory (RSS, MB): idle $peer_idle, during the flood $peer_flood_rss, 3 s after it $peer_after"
