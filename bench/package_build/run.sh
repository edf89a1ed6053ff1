#!/usr/bin/env bash
# Building and checking a package against the standard tools, on a 200 MB
# sources tree (100 MB of random bytes, 100 MB of text, 2,000 small files,
# a setup.py), side by side in one run:
#
#   build: sign the sources folder and build the package file
#          vs `zip -r -6` of the same tree, each on one core (taskset -c 0),
#          then ours on every core;
#   check: judge the package file's reading (its front-to-back walk held to
#          the central directory), unzip it into a temporary folder, check
#          its signature and every file against the manifest
#          vs `unzip -t` plus `sha256sum` of the files already extracted.
#
# Wall and CPU times are the medians of RUNS runs (5 by default), the two
# sides of a comparison run in interleaved pairs; peak memory comes from
# /usr/bin/time -v, also on a tree ten times smaller (memory must not grow
# with the package). The machine may be shared: compare the ratios of one
# run, not single figures.
#   bench/package_build/run.sh
#   RUNS=7 TREE=/var/tmp/kavo-tree bench/package_build/run.sh   (keeps the tree)
#
# The binary mode runs the same tree through the real program instead, next
# to the library figures: `kavo-get build-package` against the library's
# build and against `zip -r -6` of the same tree (zip runs on one core, as
# it always does), then `kavo-get check-package` on the built file against
# the library's check (both quiet, on every core), and the program's
# start-up alone (`kavo-get dnsdebug`). The front end should add only its start-up
# and the rendering of the result.
#   bench/package_build/run.sh binary
set -euo pipefail
cd "$(dirname "$0")/../.."

MODE=${1:-tools}
case "$MODE" in
  tools | binary) ;;
  *) echo "usage: $0 [tools|binary]" >&2; exit 2 ;;
esac

RUNS=${RUNS:-5}
BUILD_DIR=${BENCH_BUILD_DIR:-build-bench}
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (Debian package time)" >&2; exit 1; }
for tool in zip unzip sha256sum taskset openssl; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=ON >/dev/null
targets=(package_build_bench)
[ "$MODE" = binary ] && targets+=(kavo-get)
cmake --build "$BUILD_DIR" --target "${targets[@]}" -j "${JOBS:-3}" >/dev/null
BENCH="$(pwd)/$BUILD_DIR/bench/package_build/package_build_bench"
KAVO_GET="$(pwd)/$BUILD_DIR/bin/kavo-get"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"  # temporary archives of the build go below it

make_tree() {  # folder random_mb text_mb small_files
  if [ ! -f "$1/KAVO/control" ]; then
    echo "Generating the sources tree in $1"
    /usr/bin/python3 bench/package_build/make_tree.py "$1" --random-mb "$2" --text-mb "$3" --small "$4"
  fi
}
TREE=${TREE:-$work/tree}
make_tree "$TREE" 100 100 2000
SMALL_TREE="$work/small-tree"
if [ "$MODE" = tools ]; then make_tree "$SMALL_TREE" 10 10 200; fi

# A CA and a code-signing certificate it issued.
keys="$work/keys"
mkdir -p "$keys"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/ca.key" -out "$keys/ca.crt" -days 2 \
  -subj "/CN=Bench CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign,digitalSignature" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$keys/signer.key" -out "$keys/signer.csr" \
  -subj "/CN=Bench Signer" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' >"$keys/ext.cnf"
openssl x509 -req -in "$keys/signer.csr" -CA "$keys/ca.crt" -CAkey "$keys/ca.key" -CAcreateserial \
  -out "$keys/signer.crt" -days 2 -extfile "$keys/ext.cnf" 2>/dev/null
cat "$keys/signer.crt" "$keys/ca.crt" >"$keys/chain.pem"

# Runs "$@" under /usr/bin/time -v; prints "wall_seconds cpu_seconds max_rss_kb".
measure() {
  local log="$work/time.log"
  /usr/bin/time -v "$@" >/dev/null 2>"$log" || { cat "$log" >&2; return 1; }
  local wall user sys rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
  user=$(sed -n 's/.*User time (seconds): //p' "$log")
  sys=$(sed -n 's/.*System time (seconds): //p' "$log")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
  awk -v t="$wall" -v u="$user" -v s="$sys" -v r="$rss" 'BEGIN { n = split(t, p, ":"); w = 0;
    for (i = 1; i <= n; i++) w = w * 60 + p[i]; printf "%.3f %.3f %d\n", w, u + s, r }'
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# pair NAME_A NAME_B -- COMMAND_A... -- COMMAND_B...: runs the two in turn
# RUNS times; keeps for each the median wall time, the median CPU time and
# the highest peak memory in MED_<NAME>, CPU_<NAME>, RSS_<NAME>. A single
# NAME with one command runs it alone.
pair() {
  local names=() commands=() count=0 i n
  while [ "$1" != "--" ]; do names+=("$1"); shift; done
  local -a cmd_a=() cmd_b=()
  shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmd_a+=("$1"); shift; done
  if [ $# -gt 0 ]; then shift; cmd_b=("$@"); fi
  count=${#names[@]}
  local -a walls_0=() walls_1=() cpus_0=() cpus_1=()
  local peak_0=0 peak_1=0 w u r
  for ((i = 1; i <= RUNS; i++)); do
    read -r w u r < <(measure "${cmd_a[@]}")
    walls_0+=("$w"); cpus_0+=("$u"); ((r > peak_0)) && peak_0=$r
    if ((count == 2)); then
      read -r w u r < <(measure "${cmd_b[@]}")
      walls_1+=("$w"); cpus_1+=("$u"); ((r > peak_1)) && peak_1=$r
    fi
  done
  for ((n = 0; n < count; n++)); do
    local -n walls="walls_$n" cpus="cpus_$n" peak="peak_$n"
    printf -v "MED_${names[$n]}" '%s' "$(median "${walls[@]}")"
    printf -v "CPU_${names[$n]}" '%s' "$(median "${cpus[@]}")"
    printf -v "RSS_${names[$n]}" '%s' "$peak"
    local med_var="MED_${names[$n]}" cpu_var="CPU_${names[$n]}"
    printf '  %-28s %8ss wall %8ss cpu %8s KiB peak\n' "${names[$n]}" "${!med_var}" "${!cpu_var}" "$peak"
    unset -n walls cpus peak
  done
}

if [ "$MODE" = binary ]; then
  # kavo-get as a developer runs it: the personal certificate with its key
  # beside it, the CA and the signer trusted (the control check finds the
  # signer there), in a base folder of its own.
  base="$work/base"
  mkdir -p "$base/lib" "$keys/dev" "$keys/trusted"
  cp "$keys/signer.crt" "$keys/dev/signer.crt"
  cp "$keys/signer.key" "$keys/dev/signer.pem"
  cp "$keys/ca.crt" "$keys/signer.crt" "$keys/trusted/"
  printf '[global]\npersonal_certificate_path=%s\npublic_certs_dir=%s\n' \
    "$keys/dev/signer.crt" "$keys/trusted" >"$base/kavo-get.ini"
  export KAVOBASEDIR="$base"
  out="$work/out"
  bin_out="$work/bin-out"
  mkdir -p "$out" "$bin_out" "$work/checks"
  kavo() { "$KAVO_GET" --quiet --not-interactive "$@"; }
  # One untimed build of each first, as in the tools mode.
  package=$("$BENCH" build "$TREE" "$keys/signer.key" "$keys/chain.pem" "$out")
  kavo build-package "$TREE" "--target_dir=$bin_out" >/dev/null
  bin_package="$bin_out/$(basename "$package")"
  [ -f "$bin_package" ] || { echo "kavo-get build-package wrote no $bin_package" >&2; exit 1; }
  check_out=$(kavo --json check-package "$bin_package")
  /usr/bin/python3 -c 'import json, sys; d = json.loads(sys.argv[1])["result"][sys.argv[2]]
assert d["result"] and d["control_trusted"], d' "$check_out" "$bin_package"

  echo "load average: $(cut -d" " -f1-3 /proc/loadavg); usable processors: $(nproc)"
  # Too short for /usr/bin/time's hundredths: the mean of many runs.
  startup_runs=100
  start_ns=$(date +%s%N)
  for ((i = 0; i < startup_runs; i++)); do "$KAVO_GET" --quiet dnsdebug >/dev/null; done
  startup_ms=$(awk -v t=$(($(date +%s%N) - start_ns)) -v n=$startup_runs 'BEGIN { printf "%.1f", t / n / 1e6 }')
  zip_out="$work/zip.zip"
  zip_tree() { rm -f "$zip_out"; (cd "$TREE" && zip -q -r -6 "$zip_out" .); }
  export -f zip_tree; export TREE zip_out
  echo "build (sign + zip), every core; zip -r -6 on its one:"
  pair lib_build bin_build -- "$BENCH" build "$TREE" "$keys/signer.key" "$keys/chain.pem" "$out" -- \
    "$KAVO_GET" --quiet --not-interactive build-package "$TREE" "--target_dir=$bin_out"
  pair zip bin_build_again -- bash -c zip_tree -- \
    "$KAVO_GET" --quiet --not-interactive build-package "$TREE" "--target_dir=$bin_out"
  echo "check (unzip + signature + manifest), every core:"
  pair lib_check bin_check -- "$BENCH" check "$package" "$keys/ca.crt" "$work/checks" -- \
    "$KAVO_GET" --quiet check-package "$bin_package"

  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
  diff_ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.0f ms", (a - b) * 1000 }'; }
  echo
  echo "kavo-get against the library and zip (wall time, median of $RUNS interleaved pairs):"
  echo "  build-package / library build: $(ratio "$MED_bin_build" "$MED_lib_build")  ($(diff_ms "$MED_bin_build" "$MED_lib_build"))"
  echo "  build-package / zip -r -6:     $(ratio "$MED_bin_build_again" "$MED_zip")" \
    "(CPU $(ratio "$CPU_bin_build_again" "$CPU_zip"))"
  echo "  check-package / library check: $(ratio "$MED_bin_check" "$MED_lib_check")  ($(diff_ms "$MED_bin_check" "$MED_lib_check"))"
  echo "  start-up and rendering alone (kavo-get dnsdebug, mean of $startup_runs): ${startup_ms} ms"
  echo "Peak memory: build ${RSS_bin_build} KiB (library ${RSS_lib_build} KiB);" \
    "check ${RSS_bin_check} KiB (library ${RSS_lib_check} KiB)"
  exit 0
fi

out="$work/out"
mkdir -p "$out"
# One untimed build first: the tree then holds its signature files, as in
# every timed run, and every file is in the page cache for both sides.
# Every build writes the same file, so its path serves the checks below.
package=$("$BENCH" build "$TREE" "$keys/signer.key" "$keys/chain.pem" "$out")
zip_out="$work/zip.zip"
zip_tree() { rm -f "$zip_out"; (cd "$TREE" && zip -q -r -6 "$zip_out" .); }
export -f zip_tree; export TREE zip_out

echo "load average: $(cut -d" " -f1-3 /proc/loadavg); usable processors: $(nproc)"
echo "build (sign + zip):"
pair ours_1core zip_1core -- taskset -c 0 "$BENCH" build "$TREE" "$keys/signer.key" "$keys/chain.pem" "$out" -- \
  taskset -c 0 bash -c zip_tree
pair ours_all zip_again -- "$BENCH" build "$TREE" "$keys/signer.key" "$keys/chain.pem" "$out" -- bash -c zip_tree
echo "  package $(du -h "$package" | cut -f1), zip -6 $(du -h "$zip_out" | cut -f1)"

echo "check (unzip + signature + manifest):"
extracted="$work/extracted"
rm -rf "$extracted" && mkdir -p "$extracted" && unzip -q "$package" -d "$extracted"
check_tools() { unzip -tq "$package" >/dev/null && (cd "$extracted" && find . -type f -print0 | xargs -0 sha256sum >/dev/null); }
export -f check_tools; export package extracted
mkdir -p "$work/checks"
pair ours_check tools_check -- "$BENCH" check "$package" "$keys/ca.crt" "$work/checks" -- bash -c check_tools
pair ours_check_1core tools_check_1core -- taskset -c 0 "$BENCH" check "$package" "$keys/ca.crt" "$work/checks" -- \
  taskset -c 0 bash -c check_tools
echo "  of which the judgement of the file's reading (its walk, every member's data read once):"
pair ours_layout -- "$BENCH" layout "$package"

echo "memory on a tree ten times smaller:"
small_out="$work/small-out"
mkdir -p "$small_out"
small_package=$("$BENCH" build "$SMALL_TREE" "$keys/signer.key" "$keys/chain.pem" "$small_out")
pair ours_small -- "$BENCH" build "$SMALL_TREE" "$keys/signer.key" "$keys/chain.pem" "$small_out"
pair ours_check_small -- "$BENCH" check "$small_package" "$keys/ca.crt" "$work/checks"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
echo
echo "Ratios (wall time, median of $RUNS interleaved pairs):"
echo "  build+sign / zip -r -6, one core:        $(ratio "$MED_ours_1core" "$MED_zip_1core")  (target <= 1.0)"
echo "  build+sign all cores / zip -r -6:        $(ratio "$MED_ours_all" "$MED_zip_again")" \
  "(CPU $(ratio "$CPU_ours_all" "$CPU_zip_again"))"
echo "  check / (unzip -t + sha256sum):           $(ratio "$MED_ours_check" "$MED_tools_check")  (target <= 1.0)"
echo "  check / (unzip -t + sha256sum), one core: $(ratio "$MED_ours_check_1core" "$MED_tools_check_1core")"
echo "Peak memory: build ${RSS_ours_all} KiB (200 MB tree) vs ${RSS_ours_small} KiB (20 MB tree);" \
  "check ${RSS_ours_check} KiB vs ${RSS_ours_check_small} KiB"
