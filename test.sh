#!/usr/bin/env bash
# Builds (installing dependencies when missing) and runs every test: the unit
# tests and the end-to-end suite through CTest, then lists what was skipped
# and why (tests/skipped.py, which also fails the run when a test's output
# reports a failure CTest counted as a skip), then, when the tests pass,
# every fuzz target for a short while (fuzz/run_all.sh, FUZZ_PARALLEL of
# them at a time, default 2).
#   ./test.sh                         fuzz targets 20 seconds each
#   KAVO_FUZZ_SECONDS=0 ./test.sh     no fuzzing
#   KAVO_REQUIRE_FIXTURES=1 ./test.sh a test whose server, tool or namespace
#                                     cannot start here fails instead of
#                                     being skipped (.ci/run sets it)
#   ./test.sh -R Zip                  extra arguments go to ctest
set -euo pipefail
cd "$(dirname "$0")"
./build.sh
BUILD_DIR=${BUILD_DIR:-build}
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@" || status=$?
/usr/bin/python3 tests/skipped.py "$BUILD_DIR/Testing/Temporary/LastTest.log" || { [ "$status" != 0 ] || status=1; }
[ "$status" = 0 ] || exit "$status"
if [ "${KAVO_FUZZ_SECONDS:-20}" != 0 ]; then
  FUZZ_SECONDS=${KAVO_FUZZ_SECONDS:-20} FUZZ_PARALLEL=${FUZZ_PARALLEL:-2} fuzz/run_all.sh
fi
