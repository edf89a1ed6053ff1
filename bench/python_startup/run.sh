#!/usr/bin/env bash
# Start-up of a Python-tier word against the plain interpreter, side by side
# in one hyperfine run: `kavo-get noop.py` (the installation tree's
# executable loading libpython and the plugin, starting the embedded
# interpreter, registering the program's modules and running a script that
# does nothing) against Debian's `python3.11 -c pass`. A native word
# (`kavo-get --nopython dnsdebug`) is measured too, for scale.
#   bench/python_startup/run.sh
#   RUNS=200 bench/python_startup/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

RUNS=${RUNS:-100}
BUILD_DIR=${BUILD_DIR:-build}
DIST="$BUILD_DIR/dist"
PYTHON=${PYTHON:-/usr/bin/python3.11}

cmake --build "$BUILD_DIR" --target kavo_dist >/dev/null
command -v hyperfine >/dev/null || { echo "hyperfine is needed (Debian package hyperfine)" >&2; exit 1; }
[ -x "$PYTHON" ] || { echo "$PYTHON is needed (Debian package python3.11)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/base"
ln -s "$(realpath "$DIST/lib")" "$work/base/lib"
: >"$work/base/noop.py"
kavo_get=$(realpath "$DIST/kavo-get")

cd "$work/base"
KAVOBASEDIR="$work/base" hyperfine --shell=none --warmup 10 --runs "$RUNS" \
  --command-name "kavo-get noop.py" "$kavo_get noop.py" \
  --command-name "python3.11 -c pass" "$PYTHON -c pass" \
  --command-name "kavo-get --nopython dnsdebug (native)" "$kavo_get --nopython dnsdebug"
