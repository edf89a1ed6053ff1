# Sourced by the repository benchmarks (repo_index, repo_search, repo_update).

# make_bench_signers <folder>: three self-signed signers; their
# certificates in <folder>/certs (trusted) and <folder>/ssl (shipped in the
# index zip), their keys in <folder>/key<n>.pem, their SHA-256 fingerprints
# one a line in <folder>/signers.
make_bench_signers() {
  local dir=$1
  mkdir -p "$dir/certs" "$dir/ssl"
  : >"$dir/signers"
  for n in 1 2 3; do
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Bench Signer $n" \
      -addext extendedKeyUsage=codeSigning -addext keyUsage=critical,digitalSignature \
      -keyout "$dir/key$n.pem" -out "$dir/certs/signer$n.crt" 2>/dev/null
    cp "$dir/certs/signer$n.crt" "$dir/ssl/"
    openssl x509 -in "$dir/certs/signer$n.crt" -noout -fingerprint -sha256 |
      sed 's/.*=//; s/://g' | tr 'A-F' 'a-f' >>"$dir/signers"
  done
}

# start_loopback_nginx <work folder> <root>
# starts nginx serving <root> on a free loopback port, without access log
# (or with one at $NGINX_ACCESS_LOG, when set), its files in <work folder>;
# sets PORT and NGINX_PID (the caller kills it).
start_loopback_nginx() {
  local work=$1 root=$2
  mkdir -p "$work"
  PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events {}
http {
  access_log ${NGINX_ACCESS_LOG:-off};
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  server {
    listen 127.0.0.1:$PORT;
    root $root;
  }
}
CONF
  nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" &
  NGINX_PID=$!
  sleep 0.5
}

# find_debian_list: sets DEBIAN_LIST to the machine's largest Debian
# "Packages" list (apt's own lists, read through apt-helper, which inflates
# the compressed ones), empty when the machine has none.
find_debian_list() {
  DEBIAN_LIST=$(ls -S /var/lib/apt/lists/*_Packages* 2>/dev/null | head -1 || true)
  [ -x /usr/lib/apt/apt-helper ] || DEBIAN_LIST=
}

# build_bench_tools: builds the index generator (packages_index_bench) and
# the zip maker (repo_index_bench) in BENCH_BUILD_DIR (build-bench), and
# kavo-get too unless KAVO_GET names one; sets GEN, BENCH and KAVO_GET.
build_bench_tools() {
  local build_dir=${BENCH_BUILD_DIR:-build-bench}
  if [ -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S . -B "$build_dir" -DKAVO_BUILD_BENCH=ON >/dev/null
  else
    # The flags of build.sh: objects the main build made come from ccache.
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O3 -g -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O3 -g -DNDEBUG" \
      -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=ON >/dev/null
  fi
  local targets=(packages_index_bench repo_index_bench)
  [ -n "${KAVO_GET:-}" ] || targets+=(kavo-get)
  cmake --build "$build_dir" --target "${targets[@]}" -j "${JOBS:-3}" >/dev/null
  GEN="$build_dir/bench/packages_index/packages_index_bench"
  BENCH="$build_dir/bench/repo_index/repo_index_bench"
  KAVO_GET=${KAVO_GET:-$(find "$build_dir" -name kavo-get -type f -perm -u+x -print -quit)}
}

# run_once command...: one run of the command, as "<wall µs> <peak RSS KiB>
# <CPU µs>". The CPU time (user + system) is that of the whole process
# tree: every process the command started, waited for by its parent or,
# orphaned, by this one (a subreaper), so that the helpers a command forks
# (apt-get's methods, gpgv, apt-key's shell tools) count. The peak resident
# memory is that of the tree's largest process (what the kernel keeps for
# the children waited for), not a sum. The wall time ends when the command
# does. Its standard error goes to $DATA/stderr; a failing command stops
# the benchmark, unless its status is the one expected ($EXPECT).
run_once() {
  local status=0 line
  line=$(/usr/bin/python3 -c '
import ctypes, os, resource, signal, subprocess, sys, time
PR_SET_CHILD_SUBREAPER = 36
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("prctl(PR_SET_CHILD_SUBREAPER): " + os.strerror(ctypes.get_errno()))
with open(sys.argv[1], "wb") as err:
    start = time.perf_counter()
    status = subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=err).returncode
    wall = time.perf_counter() - start
# The orphans, once they end (a minute at the most: none is expected to
# outlive its command for long).
signal.alarm(60)
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(int(wall * 1e6), usage.ru_maxrss, int((usage.ru_utime + usage.ru_stime) * 1e6), status)
' "$DATA/stderr" "$@")
  status=${line##* }
  if [ "$status" != "${EXPECT:-0}" ]; then
    echo "failed ($status): $*" >&2
    cat "$DATA/stderr" >&2
    exit 1
  fi
  echo "${line% *}"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# pair <label> <command run before each pair, or :> <A...> -- <B...>
# Runs A and B alternately RUNS times (7 by default) and prints a line of
# PAIR_HEAD: the medians of wall time, CPU time and peak memory of each
# side, the median of the per-pair ratios A/B with their spread (lowest to
# highest), and the one-minute load average at the start of the pairs
# (lowest to highest). Interleaving keeps a change of the machine's load
# from favouring one side; a ratio taken within a pair shares that pair's
# load. Leaves the medians in ta/tb (wall, µs), ca/cb (CPU, µs) and
# ra/rb (peak RSS, KiB) for a line that follows. B_EXPECT: B's exit status
# when not 0. MAX_LOAD=<n>: each pair waits until the one-minute load
# average is at most n (on a shared machine, for figures "at load <= n").
PAIR_HEAD="| work | wall A / B | wall A/B (spread) | CPU A / B | CPU A/B (spread) | peak RSS A / B | RSS A/B (spread) | load |
|---|---|---|---|---|---|---|---|"
pair() {
  local label=$1 prepare=$2
  shift 2
  local a=() b=()
  while [ "$1" != "--" ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  : >"$DATA/a" && : >"$DATA/b" && : >"$DATA/load"
  for _ in $(seq "${RUNS:-7}"); do
    if [ -n "${MAX_LOAD:-}" ]; then
      while awk -v max="$MAX_LOAD" '{ exit !($1 > max) }' /proc/loadavg; do sleep 5; done
    fi
    $prepare
    cut -d" " -f1 /proc/loadavg >>"$DATA/load"
    run_once "${a[@]}" >>"$DATA/a"
    EXPECT=${B_EXPECT:-0} run_once "${b[@]}" >>"$DATA/b"
  done
  ta=$(cut -d" " -f1 "$DATA/a" | median)
  tb=$(cut -d" " -f1 "$DATA/b" | median)
  ra=$(cut -d" " -f2 "$DATA/a" | median)
  rb=$(cut -d" " -f2 "$DATA/b" | median)
  ca=$(cut -d" " -f3 "$DATA/a" | median)
  cb=$(cut -d" " -f3 "$DATA/b" | median)
  /usr/bin/python3 - "$label" "$DATA/a" "$DATA/b" "$DATA/load" <<'PY'
import sys

label, a_file, b_file, load_file = sys.argv[1:]
a = [[int(v) for v in line.split()] for line in open(a_file)]
b = [[int(v) for v in line.split()] for line in open(b_file)]
load = sorted(float(v) for v in open(load_file))


def median(values):
    values = sorted(values)
    return values[(len(values) + 1) // 2 - 1]


def column(i, scale, unit, digits):
    ratios = [x[i] / y[i] if y[i] else float("inf") for x, y in zip(a, b)]
    sides = "%.*f / %.*f %s" % (digits, median(x[i] for x in a) / scale, digits, median(y[i] for y in b) / scale,
                                unit)
    spread = "%.2fx (%.2f–%.2f)" % (median(ratios), min(ratios), max(ratios))
    return sides, spread


wall, wall_ratio = column(0, 1e6, "s", 3)
cpu, cpu_ratio = column(2, 1e6, "s", 3)
rss, rss_ratio = column(1, 1024, "MiB", 1)
print("| %s | %s | %s | %s | %s | %s | %s | %.1f–%.1f |" % (label, wall, wall_ratio, cpu, cpu_ratio, rss, rss_ratio,
                                                          load[0], load[-1]))
PY
}

# make_update_zips <step>: two index zips, update<step>-1 and update<step>-2,
# made of $DATA/Packages, in which every <step>th record holds a member of
# its own, "bench_rev", with the values 1 and 2: served one after the
# other, each changes those records (their bytes, not their signed
# members: they still verify).
make_update_zips() {
  local step=$1 rev
  for rev in 1 2; do
    awk -v step="$step" -v rev="$rev" 'BEGIN { RS = ""; ORS = "\n\n" }
      { if ((NR - 1) % step == 0) print $0 "\nbench_rev: " rev; else print }' "$DATA/Packages" >"$DATA/Packages.rev"
    "$BENCH" zip "$DATA/Packages.rev" "$DATA/ssl" "$DATA/update$step-$rev"
  done
  rm -f "$DATA/Packages.rev"
}

# serve_next_update: serves the other zip of the pair of UPDATE_STEP as
# $DATA/srv/kavo/Packages, dated UPDATE_TIME, ten seconds after the one
# served before (a date the client has not seen, and in the past), then
# runs the benchmark's function `update_served`, when it defines one.
UPDATE_STEP=100
UPDATE_REV=1
UPDATE_TIME=$(($(date +%s) - 100000))
serve_next_update() {
  UPDATE_REV=$((3 - UPDATE_REV))
  UPDATE_TIME=$((UPDATE_TIME + 10))
  cp "$DATA/update$UPDATE_STEP-$UPDATE_REV" "$DATA/srv/kavo/Packages"
  touch -d "@$UPDATE_TIME" "$DATA/srv/kavo/Packages"
  if declare -F update_served >/dev/null; then update_served; fi
}
