#!/usr/bin/env bash
# The conversion of Python values to JSON against json.dumps, in one
# process of the installation tree (so both run in the same interpreter):
# kavolicences.kavojsondumps (the text written as the value is walked) and
# render_mustache with an empty template (the value converted to the tool's
# JSON document, as every other user of the conversion gets it), each
# against json.dumps(value) as a script calls it, on lists of 2,000,000
# items of several kinds, and on the records of a repository index as the
# search hands them to a script: RECORDS (50,000) records of the machine's
# own Debian list (apt's lists, read through apt-helper) as dicts of their
# members, once as they are and once with one character outside the
# Basic Multilingual Plane in one description. Median of ROUNDS rounds,
# the three conversions interleaved in each.
#   bench/python_json/run.sh
#   ITEMS=500000 ROUNDS=5 bench/python_json/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

ITEMS=${ITEMS:-2000000}
ROUNDS=${ROUNDS:-5}
RECORDS=${RECORDS:-50000}
BUILD_DIR=${BUILD_DIR:-build}
DIST="$BUILD_DIR/dist"

cmake --build "$BUILD_DIR" --target kavo_dist >/dev/null
kavo_get=$(realpath "$DIST/kavo-get")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/base"
list=$(ls -S /var/lib/apt/lists/*_Packages* 2>/dev/null | head -1 || true)
if [ -n "$list" ] && [ -x /usr/lib/apt/apt-helper ]; then
  /usr/lib/apt/apt-helper cat-file "$list" >"$work/debian-list"
else
  echo "no Debian list under /var/lib/apt/lists: the index records are left out"
  : >"$work/debian-list"
fi
ln -s "$(realpath "$DIST/lib")" "$work/base/lib"
cat >"$work/base/json_bench.py" <<'PY'
import json
import sys
import time
import kavolicences as k

items, rounds, records, list_file = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]


def index_records(astral):
    """The records of a Debian list as dicts of their members (lower-case
    names, continuation lines joined by LF), taken again past its end."""
    with open(list_file, encoding='utf-8', errors='replace') as f:
        texts = [t for t in f.read().split('\n\n') if t.strip()]
    result = []
    for i in range(records if texts else 0):
        record = {}
        key = None
        for line in texts[i % len(texts)].split('\n'):
            if line.startswith((' ', '\t')) and key:
                record[key] += '\n' + line[1:]
            elif ':' in line:
                key, value = line.split(':', 1)
                key = key.lower().replace('-', '_')
                record[key] = value.strip()
        if i >= len(texts):
            record['package'] = '%s-r%d' % (record.get('package', ''), i // len(texts))
        result.append(record)
    if astral and result:
        result[len(result) // 2]['description'] = result[len(result) // 2].get('description', '') + ' \U0001F600'
    return result


shapes = {
    'int': lambda: list(range(items)),
    'float': lambda: [i * 0.25 for i in range(items)],
    'ASCII str': lambda: ['item-%d' % i for i in range(items)],
    'non-ASCII str': lambda: ['\u00e9t\u00e9-%d' % i for i in range(items)],
    'mixed scalars': lambda: [(i, 'n%d' % i, i / 3, None, True)[i % 5] for i in range(items)],
    'small dict': lambda: [{'id': i, 'name': 'n%d' % i} for i in range(items)],
    'small list': lambda: [[i, 'n%d' % i] for i in range(items)],
    'index records (Debian list)': lambda: index_records(False),
    'index records, one astral character': lambda: index_records(True),
}


def medians(works, value):
    """The median time of each work, the works run in turn in each round."""
    times = [[] for _ in works]
    for _ in range(rounds):
        for i, work in enumerate(works):
            start = time.perf_counter()
            work(value)
            times[i].append(time.perf_counter() - start)
    return [sorted(t)[len(t) // 2] for t in times]


print('| %s | json.dumps | kavojsondumps | ratio | conversion to a document | ratio |' % (
    'lists of %s items; %s index records' % (format(items, ','), format(records, ','))))
print('|---|---|---|---|---|---|')
for name, make in shapes.items():
    value = make()
    if not value:
        continue
    assert json.loads(k.kavojsondumps(value)) == json.loads(json.dumps(value)), name
    reference, ours, document = medians([json.dumps, k.kavojsondumps, lambda v: k.render_mustache('', v)], value)
    print('| %s | %.3f s | %.3f s | %.2fx | %.3f s | %.2fx |' % (
        name, reference, ours, ours / reference, document, document / reference))
    del value
PY
echo "load average: $(cut -d" " -f1-3 /proc/loadavg) (the machine is shared: compare runs, not single figures)"
cd "$work/base"
env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 KAVOBASEDIR="$work/base" \
  "$kavo_get" json_bench.py "$ITEMS" "$ROUNDS" "$RECORDS" "$work/debian-list"
