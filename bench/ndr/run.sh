#!/usr/bin/env bash
# The offline domain-join writer and reader on a provisioning blob carrying
# a large policy part: save (object to provisioning file) and load (file to
# object), then the NDR encode and decode alone in memory, each in its own
# process pinned to one core. Prints wall time, MB/s of NDR binary and peak
# resident memory (with the resident memory before the timed work).
#   bench/ndr/run.sh [elements]        50000 registry values by default
# Builds the benchmark in build-bench/ (the dependencies come from
# ./build.sh). The provisioning file is made in a temporary folder and
# removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."

ELEMENTS=${1:-50000}
RUNS=${RUNS:-3}
BUILD_DIR=${BENCH_BUILD_DIR:-build-bench}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" --target ndr_bench -j "${JOBS:-3}" >/dev/null
BENCH="$BUILD_DIR/bench/ndr/ndr_bench"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/join.txt"

echo "load average: $(cut -d" " -f1-3 /proc/loadavg) (the machine is shared: compare runs, not single figures)"
for ((i = 1; i <= RUNS; i++)); do taskset -c 0 "$BENCH" save "$file" "$ELEMENTS"; done
for ((i = 1; i <= RUNS; i++)); do taskset -c 0 "$BENCH" load "$file"; done
for ((i = 1; i <= RUNS; i++)); do taskset -c 0 "$BENCH" encode "$file"; done
for ((i = 1; i <= RUNS; i++)); do taskset -c 0 "$BENCH" decode "$file"; done
