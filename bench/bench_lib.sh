# Sourced by the benchmarks: the tools they need, a temporary folder that
# goes on every exit together with the servers they start, free loopback
# ports, and timed runs under /usr/bin/time.

# bench_require <tool>...: stops unless every tool is installed.
bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (see build.sh)" >&2; exit 1; }
  done
}

# bench_workdir: sets `work` to a new temporary folder, removed on every
# exit (Ctrl-C and kill included) once the processes given to bench_track
# are stopped.
bench_pids=()
bench_workdir() {
  work=$(mktemp -d)
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
bench_track() { bench_pids+=("$@"); }
bench_cleanup() {
  # A failing kill or wait (servers end on SIGTERM with a non-zero status)
  # must not stop the clean-up before the folder is removed.
  set +e
  local pid
  for pid in "${bench_pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}

# free_port: a TCP port on 127.0.0.1 that nobody listens on right now.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_for_port <port> [address]: until something accepts connections
# there, 5 seconds at the most.
wait_for_port() {
  local _
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null && return 0
    sleep 0.05
  done
}

# measure command...: runs it under /usr/bin/time -v (its output dropped,
# the report in $work/time.log) and prints "seconds max_rss_kb". A function
# `before_run`, when the benchmark defines one, runs first (in the same
# subshell: it may change folder). The wall time comes from the clock in
# nanoseconds: time -v gives hundredths.
measure() {
  local log="$work/time.log" t0 t1 rss
  if declare -F before_run >/dev/null; then before_run; fi
  t0=$(date +%s%N)
  /usr/bin/time -v "$@" >/dev/null 2>"$log" || { cat "$log" >&2; exit 1; }
  t1=$(date +%s%N)
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
  awk -v a="$t0" -v b="$t1" -v r="$rss" 'BEGIN { printf "%.3f %d\n", (b - a) / 1e9, r }'
}

# record <name> command...: measures the command and keeps, under <name>,
# the median of its times so far in `med` (its times in `times`) and the
# highest peak in `rss`. Callers interleave the commands they compare
# (record A; record B; in a loop), so that a change of the machine's load
# favours neither. A failed run stops the benchmark (measure runs in a
# subshell: its exit alone would not). A function `after_run`, when
# defined, checks each run given the name.
declare -A med times rss
record() {
  local name=$1 t r
  shift
  read -r t r < <(measure "$@") || true
  [ -n "${r:-}" ] || { echo "$name failed" >&2; exit 1; }
  times[$name]="${times[$name]:-} $t"
  med[$name]=$(printf '%s\n' ${times[$name]} | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  if [ -z "${rss[$name]:-}" ] || ((r > ${rss[$name]})); then rss[$name]=$r; fi
  if declare -F after_run >/dev/null; then after_run "$name"; fi
}
