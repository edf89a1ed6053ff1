#!/usr/bin/env bash
# A repository client loading a large index, cold and warm, with peak
# memory, at 23100 and 60000 records (or the counts given), next to apt's
# cache build and search on the same records.
#   bench/repo_index/run.sh [records...]
#
# The records come from packages_index_bench generate, signed by three
# signers (test certificates made here with openssl) whose certificates go
# in the zip's "ssl" folder. Loads, each in its own process pinned to one
# core:
#   cold       empty cache: freshness test, download, unzip, parse, filter
#   unzip      current zip in the cache, no ".PackagesContent": unzip, parse,
#              filter (no transfer)
#   warm       everything current: freshness test, parse, filter
#   warm-nofilter  the same without the signer filtering
# With REPO_BENCH_HTTP=1 the zip is served by nginx on a free loopback port
# (the cold load then downloads it); otherwise through a "file" URL, and the
# cold load is left out. Nothing is sent anywhere else.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/repo_bench_lib.sh

BUILD_DIR=${BENCH_BUILD_DIR:-build-bench}
if [ $# -gt 0 ]; then COUNTS=("$@"); else COUNTS=(23100 60000); fi

# A build folder configured already (BENCH_BUILD_DIR=build) keeps its own
# settings and only gains the benchmark targets.
if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -DKAVO_BUILD_BENCH=ON >/dev/null
else
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD_DIR" --target packages_index_bench repo_index_bench -j "${JOBS:-3}" >/dev/null
GEN="$BUILD_DIR/bench/packages_index/packages_index_bench"
BENCH="$BUILD_DIR/bench/repo_index/repo_index_bench"

DATA=$(mktemp -d)
NGINX_PID=
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$DATA"
}
trap cleanup EXIT

# Three signers, trusted through the public certificates folder.
make_bench_signers "$DATA"

mkdir -p "$DATA/srv"
URL="file://$DATA/srv"
if [ "${REPO_BENCH_HTTP:-0}" = 1 ]; then
  start_loopback_nginx "$DATA/nginx" "$DATA/srv"
  URL="http://127.0.0.1:$PORT"
fi

echo "load average: $(cut -d" " -f1-3 /proc/loadavg) (the machine is shared: compare runs, not single figures)"
for records in "${COUNTS[@]}"; do
  "$GEN" generate "$DATA" "$records" "$DATA/signers" >/dev/null
  "$BENCH" zip "$DATA/Packages" "$DATA/ssl" "$DATA/srv/Packages"
  echo "== $records records: index text $(du -m "$DATA/Packages" | cut -f1) MB, zip $(du -m "$DATA/srv/Packages" | cut -f1) MB"
  for run in 1 2 3; do
    rm -rf "$DATA/cache"
    if [ -n "$NGINX_PID" ]; then
      printf 'cold      '
      taskset -c 0 "$BENCH" load "$URL" "$DATA/cache" "$DATA/certs"
    else
      mkdir -p "$DATA/cache"
      cp -p "$DATA/srv/Packages" "$DATA/cache/Packages"
    fi
    rm -rf "$DATA/cache/.PackagesContent"
    printf 'unzip     '
    taskset -c 0 "$BENCH" load "$URL" "$DATA/cache" "$DATA/certs"
    printf 'warm      '
    taskset -c 0 "$BENCH" load "$URL" "$DATA/cache" "$DATA/certs"
    printf 'warm      '
    taskset -c 0 "$BENCH" load "$URL" "$DATA/cache" "$DATA/certs" nofilter
  done

  if command -v apt-cache >/dev/null && [ -x /usr/bin/time ]; then
    mkdir -p "$DATA/apt/cache" "$DATA/apt/lists/partial" "$DATA/apt/parts"
    APT=(apt-cache -o Dir::Cache="$DATA/apt/cache" -o Dir::Cache::pkgcache="$DATA/apt/cache/pkgcache.bin"
      -o Dir::Cache::srcpkgcache="$DATA/apt/cache/srcpkgcache.bin" -o Dir::State::status="$DATA/status"
      -o Dir::State::Lists="$DATA/apt/lists" -o Dir::Etc::SourceList=/dev/null
      -o Dir::Etc::SourceParts="$DATA/apt/parts" -o APT::Architecture=amd64)
    for run in 1 2 3; do
      rm -f "$DATA"/apt/cache/*.bin
      taskset -c 0 /usr/bin/time -f "apt-cache gencaches  wall %e s  peak RSS %M KiB" "${APT[@]}" gencaches
      taskset -c 0 /usr/bin/time -f "apt-cache search     wall %e s  peak RSS %M KiB" "${APT[@]}" search kavo-zzz >/dev/null
    done
  else
    echo "apt-cache or /usr/bin/time missing: no comparison"
  fi
done
