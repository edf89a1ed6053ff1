#!/usr/bin/env bash
# Builds (installing dependencies when missing) and runs every test: the unit
# tests and the end-to-end suite, through CTest.
#   KAVO_FUZZ_SECONDS=N ./test.sh   then, when the tests pass, runs every fuzz
#                                   target for N seconds (fuzz/run_all.sh,
#                                   FUZZ_PARALLEL of them at a time, default 2)
set -euo pipefail
cd "$(dirname "$0")"
./build.sh
BUILD_DIR=${BUILD_DIR:-build}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@"
if [ "${KAVO_FUZZ_SECONDS:-0}" != 0 ]; then
  FUZZ_SECONDS=$KAVO_FUZZ_SECONDS FUZZ_PARALLEL=${FUZZ_PARALLEL:-2} fuzz/run_all.sh
fi
