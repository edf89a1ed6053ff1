#!/usr/bin/env bash
# A large file from an nginx on a free loopback port, fetched four ways in
# one run:
#   - kavolicences.kavowget from a .py action run by the installation
#     tree's kavo-get, without a progress callback
#   - the same with a progress callback (a Python function that counts its
#     calls: the interpreter lock is taken on every report)
#   - kavo-get wget
#   - curl -s -o file
# Wall time (median of RUNS interleaved runs) and peak resident memory (/usr/bin/time -v) of
# each. Everything lives in a temporary folder, removed at the end together
# with the nginx it started, whatever way the script ends.
#   bench/python_wget/run.sh                 1 GiB, median of 5 interleaved runs each
#   SIZE_MB=256 RUNS=5 bench/python_wget/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/bench_lib.sh
source bench/repo_bench_lib.sh

SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-5}
BUILD_DIR=${BUILD_DIR:-build}
DIST="$PWD/$BUILD_DIR/dist"

cmake --build "$BUILD_DIR" --target kavo_dist >/dev/null
bench_require /usr/bin/time curl /usr/sbin/nginx
KAVO=$(realpath "$DIST/kavo-get")

bench_workdir
mkdir -p "$work/root" "$work/out" "$work/home" "$work/base"
ln -s "$DIST/lib" "$work/base/lib"

echo "Generating ${SIZE_MB} MiB of random data"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$work/root/big.bin"

PATH=/usr/sbin:$PATH start_loopback_nginx "$work/nginx" "$work/root"
bench_track "$NGINX_PID"
url="http://127.0.0.1:$PORT/big.bin"
wait_for_port "$PORT"

cat >"$work/base/kavowget_plain.py" <<'PY'
import sys
import kavolicences
kavolicences.kavowget(sys.argv[1], sys.argv[2])
PY
cat >"$work/base/kavowget_progress.py" <<'PY'
import sys
import kavolicences
calls = 0
def progress(received, total, speed, url):
    global calls
    calls += 1
    return True
kavolicences.kavowget(sys.argv[1], sys.argv[2], progress_callback=progress)
print("progress calls: %d" % calls, file=sys.stderr)
PY

export HOME="$work/home" KAVOBASEDIR="$work/base"
out="$work/out/file.bin"

# Each run starts without the file, from the home folder; each result is
# compared with the original.
before_run() { rm -f "$out" "$out.part"; cd "$HOME"; }
after_run() { cmp -s "$out" "$work/root/big.bin" || { echo "$1: the downloaded file differs" >&2; exit 1; }; }

names=("curl" "kavo-get wget" "kavowget" "kavowget + progress callback")
# One untimed pass: the file is in the page cache for everyone.
curl -s -o "$out" "$url"
for ((i = 1; i <= RUNS; i++)); do
  record "curl" curl -s -o "$out" "$url"
  record "kavo-get wget" "$KAVO" wget "$url" "--filename=$out"
  record "kavowget" "$KAVO" "$work/base/kavowget_plain.py" "$url" "$out"
  record "kavowget + progress callback" "$KAVO" "$work/base/kavowget_progress.py" "$url" "$out"
done
progress_calls=$(sed -n 's/^progress calls: //p' "$work/time.log")

echo
echo "File: ${SIZE_MB} MiB over loopback HTTP, median of ${RUNS} interleaved runs"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) (the machine may be shared: compare rows, not single figures)"
printf '%-30s %10s %16s\n' "tool" "wall" "peak RSS"
for name in "${names[@]}"; do
  printf '%-30s %9ss %12s KiB\n' "$name" "${med[$name]}" "${rss[$name]}"
done
echo "progress callback calls in the last run: ${progress_calls:-?}"
ratio() { awk -v a="${med[$1]}" -v b="${med[$2]}" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }'; }
echo "kavowget/curl:                    $(ratio 'kavowget' 'curl')"
echo "kavowget/kavo-get wget:           $(ratio 'kavowget' 'kavo-get wget')"
echo "kavowget + progress/kavowget:     $(ratio 'kavowget + progress callback' 'kavowget')"
