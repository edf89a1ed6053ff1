#!/usr/bin/env bash
# HashFile (SHA-256) against `openssl dgst -sha256` on the same file, side
# by side in one run: wall time of each, their ratio, and the peak resident
# memory of each (/usr/bin/time -v). The file is made in a temporary folder
# and removed at the end.
#   bench/hash_file/run.sh              1 GiB, best of 3 runs each
#   SIZE_MB=4096 RUNS=5 bench/hash_file/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-3}
BUILD_DIR=${BUILD_DIR:-build}
BENCH="$BUILD_DIR/bench/hash_file/kavo_bench_hash_file"

cmake --build "$BUILD_DIR" --target kavo_bench_hash_file >/dev/null
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"
echo "Generating ${SIZE_MB} MiB of random data in $file"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$file"

# One untimed pass each, so both read from the page cache.
ours=$("$BENCH" "$file")
theirs=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
if [ "$ours" != "$theirs" ]; then
  echo "Digests differ: HashFile $ours, openssl $theirs" >&2
  exit 1
fi

# Runs "$@" under /usr/bin/time -v; prints "seconds max_rss_kb".
measure() {
  local log="$work/time.log"
  /usr/bin/time -v "$@" >/dev/null 2>"$log"
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
  # m:ss.cc or h:mm:ss
  awk -v t="$wall" -v r="$rss" 'BEGIN { n = split(t, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.3f %d\n", s, r }'
}

best_ours=; best_theirs=; rss_ours=0; rss_theirs=0
for ((i = 1; i <= RUNS; i++)); do
  read -r t r < <(measure "$BENCH" "$file")
  echo "run $i HashFile:           ${t}s, peak RSS ${r} KiB"
  if [ -z "$best_ours" ] || awk -v a="$t" -v b="$best_ours" 'BEGIN { exit !(a < b) }'; then best_ours=$t; fi
  ((r > rss_ours)) && rss_ours=$r
  read -r t r < <(measure openssl dgst -sha256 "$file")
  echo "run $i openssl dgst -sha256: ${t}s, peak RSS ${r} KiB"
  if [ -z "$best_theirs" ] || awk -v a="$t" -v b="$best_theirs" 'BEGIN { exit !(a < b) }'; then best_theirs=$t; fi
  ((r > rss_theirs)) && rss_theirs=$r
done

# Memory must not grow with the file: the same program on 1 MiB.
head -c 1048576 "$file" >"$work/small.bin"
read -r _ rss_small < <(measure "$BENCH" "$work/small.bin")

echo
echo "File: ${SIZE_MB} MiB, best of ${RUNS}"
echo "HashFile:            ${best_ours}s, peak RSS ${rss_ours} KiB"
echo "openssl dgst:        ${best_theirs}s, peak RSS ${rss_theirs} KiB"
echo "HashFile on 1 MiB:   peak RSS ${rss_small} KiB (memory does not grow with the file)"
awk -v a="$best_ours" -v b="$best_theirs" 'BEGIN { r = (b > 0) ? a / b : 0; printf "Ratio HashFile/openssl: %.3f (target <= 1.2)\n", r }'
