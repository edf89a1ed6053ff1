#!/usr/bin/env bash
# Builds (installing dependencies when missing) and runs every test: the unit
# tests and the end-to-end suite through CTest, then, when they pass, every
# fuzz target for a short while (fuzz/run_all.sh, FUZZ_PARALLEL of them at a
# time, default 2).
#   ./test.sh                         fuzz targets 20 seconds each
#   KAVO_FUZZ_SECONDS=0 ./test.sh     no fuzzing
#   ./test.sh -R Zip                  extra arguments go to ctest
set -euo pipefail
cd "$(dirname "$0")"
./build.sh
BUILD_DIR=${BUILD_DIR:-build}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@"
if [ "${KAVO_FUZZ_SECONDS:-20}" != 0 ]; then
  FUZZ_SECONDS=${KAVO_FUZZ_SECONDS:-20} FUZZ_PARALLEL=${FUZZ_PARALLEL:-2} fuzz/run_all.sh
fi
