#!/usr/bin/env bash
# The conversion of Python values to JSON against json.dumps, in one
# process of the installation tree (so both run in the same interpreter):
# kavolicences.kavojsondumps (the text written as the value is walked) and
# render_mustache with an empty template (the value converted to the tool's
# JSON document, as every other user of the conversion gets it), each
# against json.dumps(value) as a script calls it, on lists of 2,000,000
# items of several kinds. Best of ROUNDS runs of each.
#   bench/python_json/run.sh
#   ITEMS=500000 ROUNDS=5 bench/python_json/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

ITEMS=${ITEMS:-2000000}
ROUNDS=${ROUNDS:-3}
BUILD_DIR=${BUILD_DIR:-build}
DIST="$BUILD_DIR/dist"

cmake --build "$BUILD_DIR" --target kavo_dist >/dev/null
kavo_get=$(realpath "$DIST/kavo-get")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/base"
ln -s "$(realpath "$DIST/lib")" "$work/base/lib"
cat >"$work/base/json_bench.py" <<'PY'
import json
import sys
import time
import kavolicences as k

items, rounds = int(sys.argv[1]), int(sys.argv[2])
shapes = {
    'int': lambda: list(range(items)),
    'float': lambda: [i * 0.25 for i in range(items)],
    'ASCII str': lambda: ['item-%d' % i for i in range(items)],
    'non-ASCII str': lambda: ['\u00e9t\u00e9-%d' % i for i in range(items)],
    'mixed scalars': lambda: [(i, 'n%d' % i, i / 3, None, True)[i % 5] for i in range(items)],
    'small dict': lambda: [{'id': i, 'name': 'n%d' % i} for i in range(items)],
    'small list': lambda: [[i, 'n%d' % i] for i in range(items)],
}

def best(work, value):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        work(value)
        times.append(time.perf_counter() - start)
    return min(times)


print('| list of %s items | json.dumps | kavojsondumps | ratio | conversion to a document | ratio |' % format(items, ','))
print('|---|---|---|---|---|---|')
for name, make in shapes.items():
    value = make()
    assert json.loads(k.kavojsondumps(value)) == json.loads(json.dumps(value)), name
    reference = best(json.dumps, value)
    ours = best(k.kavojsondumps, value)
    document = best(lambda v: k.render_mustache('', v), value)
    print('| %s | %.3f s | %.3f s | %.2fx | %.3f s | %.2fx |' % (
        name, reference, ours, ours / reference, document, document / reference))
    del value
PY
echo "load average: $(cut -d" " -f1-3 /proc/loadavg) (the machine is shared: compare runs, not single figures)"
cd "$work/base"
env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 KAVOBASEDIR="$work/base" \
  "$kavo_get" json_bench.py "$ITEMS" "$ROUNDS"
