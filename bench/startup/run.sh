#!/usr/bin/env bash
# Start-up cost of a native command: `kavo-get --nopython dnsdebug` (start,
# configuration, dispatch, rendering, outcome) against the cost of starting
# any process at all (/bin/true) and a Python interpreter doing nothing.
# Run on an idle machine, after ./build.sh. Extra arguments go to hyperfine
# (for example --export-markdown results.md). On a shared machine run it a
# few times and compare the medians printed at the end.
#
# Mapping and relocating shared libraries is most of a native command's
# start, so the libraries the loader maps before main() are listed first
# (libraries opened later with dlopen, as libcurl on the first HTTP
# request, are not among them).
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

# What ldd shows, from the loader itself: one line per object mapped at
# start; the kernel's vDSO is not a file and is left out.
libraries=$(LD_TRACE_LOADED_OBJECTS=1 "$KAVO_GET" | awk '$1 !~ /^linux-vdso/ {print $1}')
echo "Shared libraries loaded at start: $(wc -l <<<"$libraries")"
echo "  $(tr '\n' ' ' <<<"$libraries")"
echo

hyperfine --warmup 20 --min-runs 200 -N --export-json "$work/times.json" "$@" \
  --command-name "kavo-get --nopython dnsdebug" "$KAVO_GET --nopython dnsdebug" \
  --command-name "/bin/true" "/bin/true" \
  --command-name "python3 -c pass" "/usr/bin/python3 -c pass"

echo
echo "Medians:"
/usr/bin/python3 - "$work/times.json" <<'EOF'
import json, statistics, sys
for result in json.load(open(sys.argv[1]))["results"]:
    print(f"  {result['command']:32} {statistics.median(result['times']) * 1000:7.2f} ms")
EOF
