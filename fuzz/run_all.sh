#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into their own build folder and runs each for
# a bounded time. Any crash, sanitizer report, time-out or memory blow-up
# makes the script exit non-zero; the log names the reproducer, which
# replays with `build-fuzz/fuzz/kavo_<target>_fuzz <reproducer>`.
#
#   fuzz/run_all.sh [target...]       all targets, or the named ones
#                                     (names as in fuzz/<name>_fuzz.cpp)
# Environment:
#   FUZZ_SECONDS=20       time per target
#   FUZZ_PARALLEL=1       targets run at the same time
#   FUZZ_BUILD_DIR=build-fuzz
#   FUZZ_TIMEOUT=10       seconds one input may take
#   FUZZ_RSS_MB=2048      memory one target may use
#   JOBS                  compile jobs (default: all cores)
#
# The corpus each target grows is kept in $FUZZ_BUILD_DIR/corpus/<target>,
# so later runs start where earlier ones ended; the seeds (and the
# dictionaries of some formats) are made afresh by fuzz/make_corpus.py into
# $FUZZ_BUILD_DIR/seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
PARALLEL=${FUZZ_PARALLEL:-1}
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
TIMEOUT=${FUZZ_TIMEOUT:-10}
RSS_MB=${FUZZ_RSS_MB:-2048}

cmake -S . -B "$BUILD_DIR" -G Ninja -DKAVO_FUZZ=ON -DKAVO_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" >/dev/null
cmake --build "$BUILD_DIR" --target kavo_fuzz_all ${JOBS:+-j "$JOBS"}

/usr/bin/python3 fuzz/make_corpus.py "$BUILD_DIR/seeds" --smbios-seeder "$BUILD_DIR/fuzz/kavo_fuzz_smbios_seeder"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi

# Targets that write files do it in a RAM-backed folder when there is one:
# the code under test flushes what it writes.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

logs="$BUILD_DIR/fuzz-logs"
mkdir -p "$logs"

run_target() {
  local name=$1
  local exe="$BUILD_DIR/fuzz/kavo_${name}_fuzz"
  local corpus="$BUILD_DIR/corpus/$name"
  local artifacts="$BUILD_DIR/artifacts/$name/"
  local dict=()
  [ -f "$BUILD_DIR/seeds/$name.dict" ] && dict=(-dict="$BUILD_DIR/seeds/$name.dict")
  mkdir -p "$corpus" "$artifacts" "$BUILD_DIR/seeds/$name"
  "$exe" "$corpus" "$BUILD_DIR/seeds/$name" "${dict[@]}" \
    -max_total_time="$SECONDS_PER_TARGET" -timeout="$TIMEOUT" -rss_limit_mb="$RSS_MB" \
    -artifact_prefix="$artifacts" -print_final_stats=1 >"$logs/$name.log" 2>&1
}

summary() {
  local name=$1 status=$2
  local log="$logs/$name.log"
  if [ "$status" -eq 0 ]; then
    local line runs
    line=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: ' | tail -1)
    runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    printf '%-16s ok    %s  runs: %s\n' "$name" \
      "$(sed -E 's/.*(cov: [0-9]+ ft: [0-9]+).*(exec\/s: [0-9]+).*/\1 \2/' <<<"$line")" "${runs:-?}"
  else
    printf '%-16s FAILED (exit %d), log %s\n' "$name" "$status" "$log"
    grep -E 'ERROR:|SUMMARY:|check failed|runtime error|Test unit written|uncaught exception' "$log" | head -20 |
      sed 's/^/    /'
  fi
}

declare -A pids=()
failed=0
finish_one() {
  local done_pid status name
  set +e
  wait -n -p done_pid "${!pids[@]}"
  status=$?
  set -e
  name=${pids[$done_pid]}
  unset "pids[$done_pid]"
  summary "$name" "$status"
  [ "$status" -eq 0 ] || failed=1
}

echo "Fuzzing ${#targets[@]} targets for ${SECONDS_PER_TARGET}s each, $PARALLEL at a time"
for name in "${targets[@]}"; do
  if [ ! -x "$BUILD_DIR/fuzz/kavo_${name}_fuzz" ]; then
    echo "No fuzz target \"$name\" (fuzz/${name}_fuzz.cpp)" >&2
    exit 2
  fi
  while ((${#pids[@]} >= PARALLEL)); do finish_one; done
  run_target "$name" &
  pids[$!]=$name
done
while ((${#pids[@]} > 0)); do finish_one; done

if ((failed)); then
  echo "Fuzzing found faults: see the logs and reproducers above." >&2
  exit 1
fi
echo "Fuzzing found nothing."
