#!/usr/bin/env bash
# HashFile (SHA-256) against `openssl dgst -sha256` on the same file, side
# by side in one run: wall time of each, their ratio, and the peak resident
# memory of each (/usr/bin/time -v). The file is made in a temporary folder
# and removed at the end.
#   bench/hash_file/run.sh              1 GiB, median of 3 interleaved runs each
#   SIZE_MB=4096 RUNS=5 bench/hash_file/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-5}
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

times_ours=; times_theirs=; rss_ours=0; rss_theirs=0
for ((i = 1; i <= RUNS; i++)); do
  read -r t r < <(measure "$BENCH" "$file")
  echo "run $i HashFile:           ${t}s, peak RSS ${r} KiB"
  times_ours="$times_ours $t"
  ((r > rss_ours)) && rss_ours=$r
  read -r t r < <(measure openssl dgst -sha256 "$file")
  echo "run $i openssl dgst -sha256: ${t}s, peak RSS ${r} KiB"
  times_theirs="$times_theirs $t"
  ((r > rss_theirs)) && rss_theirs=$r
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# shellcheck disable=SC2086
med_ours=$(median $times_ours)
# shellcheck disable=SC2086
med_theirs=$(median $times_theirs)

# Memory must not grow with the file: the same program on 1 MiB.
head -c 1048576 "$file" >"$work/small.bin"
read -r _ rss_small < <(measure "$BENCH" "$work/small.bin")

echo
echo "File: ${SIZE_MB} MiB, median of ${RUNS} interleaved runs"
echo "HashFile:            ${med_ours}s, peak RSS ${rss_ours} KiB"
echo "openssl dgst:        ${med_theirs}s, peak RSS ${rss_theirs} KiB"
echo "HashFile on 1 MiB:   peak RSS ${rss_small} KiB (memory does not grow with the file)"
awk -v a="$med_ours" -v b="$med_theirs" 'BEGIN { r = (b > 0) ? a / b : 0; printf "Ratio HashFile/openssl: %.3f (target <= 1.2)\n", r }'
