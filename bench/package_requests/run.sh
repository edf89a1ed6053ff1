#!/usr/bin/env bash
# Times the entry test of package requests (MatchesEntry on JSON entries,
# MatchesEntryDV on document entries) over a synthetic repository index of
# 60000 records written by the index benchmark's generator, for a name
# request, a name with a version range and a request with target OS,
# architecture and maturity filters; prints the time for the whole index
# and per entry, with the parse time of each form for comparison.
#   bench/package_requests/run.sh [records]
# Builds in build-bench/ like the other benchmarks. Nothing is sent anywhere.
set -euo pipefail
cd "$(dirname "$0")/../.."

RECORDS=${1:-60000}
BUILD_DIR=${BENCH_BUILD_DIR:-build-bench}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" --target packages_index_bench package_requests_bench -j "${JOBS:-3}"

DATA=$(mktemp -d)
trap 'rm -rf "$DATA"' EXIT
"$BUILD_DIR/bench/packages_index/packages_index_bench" generate "$DATA" "$RECORDS"

echo "load average: $(cut -d" " -f1-3 /proc/loadavg) (the machine is shared: compare runs, not single figures)"
echo "one process per run, pinned to one core; each figure the best of 5 passes:"
for run in 1 2 3; do
  echo "-- run $run"
  taskset -c 0 "$BUILD_DIR/bench/package_requests/package_requests_bench" "$DATA/Packages" 5
done
