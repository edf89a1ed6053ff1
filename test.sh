#!/usr/bin/env bash
# Builds (installing dependencies when missing) and runs every test: the unit
# tests and the end-to-end suite, through CTest.
set -euo pipefail
cd "$(dirname "$0")"
./build.sh
BUILD_DIR=${BUILD_DIR:-build}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@"
