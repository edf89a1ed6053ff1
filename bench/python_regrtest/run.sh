#!/usr/bin/env bash
# CPython's own regression suite (Debian's libpython3.11-testsuite) run twice
# with the same arguments: under kavo-get answering to the name python3 (a
# link to the installation tree's executable) and under Debian's
# /usr/bin/python3.11. regrtest's worker processes, and every interpreter a
# test starts through sys.executable, are the interpreter under test.
# Prints, per module, the cases run and the failures (failed or errored) of
# each interpreter, then every case that fails under kavo-get alone with the
# reason the program's isolation gives for it (environment variables
# ignored, no user site folder, no .pyc written, no ._pth file), or
# "UNEXPLAINED" (tests/e2e/cpython_regrtest.py holds the reasons).
#   bench/python_regrtest/run.sh                  the modules below
#   bench/python_regrtest/run.sh test_sys ...     other modules
#   JOBS=3 TIMEOUT=1200 bench/python_regrtest/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
SOURCE=$PWD
source bench/bench_lib.sh

BUILD_DIR=${BUILD_DIR:-build}
PYTHON=/usr/bin/python3.11
JOBS=${JOBS:-3}
TIMEOUT=${TIMEOUT:-1200}
[ -x "$PYTHON" ] || { echo "$PYTHON is needed (Debian package python3.11)" >&2; exit 1; }
[ -f /usr/lib/python3.11/test/test_sys.py ] ||
  { echo "CPython's tests are needed (Debian package libpython3.11-testsuite, see build.sh)" >&2; exit 1; }

MODULES=("$@")
((${#MODULES[@]})) || MODULES=(
  # the command line, programs and their start
  test_cmd_line test_cmd_line_script test_runpy test_repl test_code_module test_utf8_mode test_compile
  test_zipimport test_zipapp test_import test_importlib test_site test_sysconfig test_venv
  # the interpreter's state, its end and its signals
  test_sys test_audit test_gc test_finalization test_atexit test_signal test_faulthandler test_tracemalloc
  test_sys_settrace test_exceptions test_traceback test_warnings test_builtin
  # child processes and threads
  test_subprocess test_os test_posix test_threading test_threading_local test_thread test_concurrent_futures
  test_multiprocessing_spawn test_multiprocessing_forkserver
  # libraries that scripts lean on
  test_logging test_tempfile test_shutil test_pathlib test_json test_argparse test_io test_inspect
  test_unittest test_functools
)

cmake --build "$BUILD_DIR" --target kavo_dist >/dev/null
bench_workdir
mkdir "$work/bin" "$work/tmp"
ln -s "$(realpath "$BUILD_DIR/dist/kavo-get")" "$work/bin/python3"

# Both interpreters run the same cases; regrtest's temporary folders go
# under the bench's.
run_suite() {
  local name=$1 python=$2
  echo "== $name: ${#MODULES[@]} modules, $JOBS workers" >&2
  (cd "$work/tmp" && TMPDIR="$work/tmp" HOME="$work/tmp" "$python" -m test -j "$JOBS" --timeout "$TIMEOUT" \
     --junit-xml "$work/$name.xml" "${MODULES[@]}" >"$work/$name.log" 2>&1) || true
  tail -n 3 "$work/$name.log" >&2
}

start=$(date +%s)
run_suite kavo-get "$work/bin/python3"
run_suite python3.11 "$PYTHON"
echo "(both runs: $(( $(date +%s) - start )) s, load $(cut -d' ' -f1-3 /proc/loadavg))"

/usr/bin/python3 "$SOURCE/tests/e2e/cpython_regrtest.py" "$work/kavo-get.xml" "$work/python3.11.xml"
