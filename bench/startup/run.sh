#!/usr/bin/env bash
# Start-up cost of a native command: `kavo-get --nopython dnsdebug` (start,
# configuration, dispatch, rendering, outcome) against the cost of starting
# any process at all (/bin/true) and a Python interpreter doing nothing.
# Run on an idle machine, after ./build.sh. Extra arguments go to hyperfine
# (for example --export-markdown results.md).
set -euo pipefail
cd "$(dirname "$0")/../.."
KAVO_GET=${KAVO_GET:-build/bin/kavo-get}
if [[ ! -x $KAVO_GET ]]; then
  echo "missing $KAVO_GET: run ./build.sh first" >&2
  exit 1
fi
command -v hyperfine >/dev/null || { echo "hyperfine is missing: run ./build.sh first" >&2; exit 1; }

# A throw-away installation and home, so that no real configuration is read.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/base/lib" "$work/home"
export KAVOBASEDIR="$work/base" HOME="$work/home"

hyperfine --warmup 20 --min-runs 200 -N "$@" \
  --command-name "kavo-get --nopython dnsdebug" "$KAVO_GET --nopython dnsdebug" \
  --command-name "/bin/true" "/bin/true" \
  --command-name "python3 -c pass" "/usr/bin/python3 -c pass"
