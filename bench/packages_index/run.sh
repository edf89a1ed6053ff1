#!/usr/bin/env bash
# Parses a synthetic repository index of 60000 records with each parser and
# prints the parse wall time and the peak resident memory of each, then, for
# comparison, the time and memory apt-cache takes to build its package cache
# from the same records in Debian's format.
#   bench/packages_index/run.sh [records]
# Builds the benchmark in build-bench/ (the build type of ./build.sh, one library's worth of
# code; the dependencies come from ./build.sh). Nothing is sent anywhere.
set -euo pipefail
cd "$(dirname "$0")/../.."

RECORDS=${1:-60000}
BUILD_DIR=${BENCH_BUILD_DIR:-build-bench}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" --target packages_index_bench -j "${JOBS:-3}"
BENCH="$BUILD_DIR/bench/packages_index/packages_index_bench"

DATA=$(mktemp -d)
trap 'rm -rf "$DATA"' EXIT
"$BENCH" generate "$DATA" "$RECORDS"

echo "load average: $(cut -d" " -f1-3 /proc/loadavg) (the machine is shared: compare runs, not single figures)"
echo "one process per run, pinned to one core:"
for parser in none loose dv; do
  for run in 1 2 3; do
    taskset -c 0 "$BENCH" parse "$parser" "$DATA/Packages"
  done
done

if command -v apt-cache >/dev/null && [ -x /usr/bin/time ]; then
  mkdir -p "$DATA/cache" "$DATA/lists/partial" "$DATA/parts"
  echo "apt-cache gencaches on the same records (dpkg status file, $(du -m "$DATA/status" | cut -f1) MB):"
  for run in 1 2 3; do
    rm -f "$DATA"/cache/*.bin
    taskset -c 0 /usr/bin/time -f "apt-cache wall %e s  peak RSS %M KiB" \
      apt-cache -o Dir::Cache="$DATA/cache" \
        -o Dir::Cache::pkgcache="$DATA/cache/pkgcache.bin" \
        -o Dir::Cache::srcpkgcache="$DATA/cache/srcpkgcache.bin" \
        -o Dir::State::status="$DATA/status" \
        -o Dir::State::Lists="$DATA/lists" \
        -o Dir::Etc::SourceList=/dev/null \
        -o Dir::Etc::SourceParts="$DATA/parts" \
        -o APT::Architecture=amd64 \
        gencaches
  done
  echo "apt-cache: $(apt-cache -o Dir::Cache="$DATA/cache" \
        -o Dir::Cache::pkgcache="$DATA/cache/pkgcache.bin" \
        -o Dir::Cache::srcpkgcache="$DATA/cache/srcpkgcache.bin" \
        -o Dir::State::status="$DATA/status" -o Dir::State::Lists="$DATA/lists" \
        -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$DATA/parts" \
        -o APT::Architecture=amd64 stats | head -1)"
else
  echo "apt-cache or /usr/bin/time missing: no comparison"
fi
