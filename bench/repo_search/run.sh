#!/usr/bin/env bash
# The repository commands of the real kavo-get on a warm cache (index
# current), at 23100 and 60000 records (or the counts given), next to
# apt-cache search on the same records:
#   bench/repo_search/run.sh [records...]
#
# The index of bench/repo_index (packages_index_bench generate, three test
# signers made here) is served by nginx on a free loopback port. Each
# command runs three times, pinned to one core, after one run that makes
# the cache current:
#   load        repo_index_bench load (warm): freshness test, parse, filter
#   search      search-package <word>, with --newest, --obsolete, --use_regexp
#   download    download-package <name>, the file already in the cache
#   apt-cache   apt-cache search <word> on an apt cache of the same records
# Nothing is sent anywhere but to the loopback nginx.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/repo_bench_lib.sh

BUILD_DIR=${BENCH_BUILD_DIR:-build-bench}
if [ $# -gt 0 ]; then COUNTS=("$@"); else COUNTS=(23100 60000); fi
WORD=${SEARCH_WORD:-editor}

if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -DKAVO_BUILD_BENCH=ON >/dev/null
else
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD_DIR" --target packages_index_bench repo_index_bench kavo-get -j "${JOBS:-3}" >/dev/null
GEN="$BUILD_DIR/bench/packages_index/packages_index_bench"
BENCH="$BUILD_DIR/bench/repo_index/repo_index_bench"
KAVO_GET=$(find "$BUILD_DIR" -name kavo-get -type f -perm -u+x -print -quit)

DATA=$(mktemp -d)
NGINX_PID=
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$DATA"
}
trap cleanup EXIT

mkdir -p "$DATA/certs" "$DATA/ssl" "$DATA/srv/kavo" "$DATA/nginx" "$DATA/base/lib" "$DATA/home"
make_bench_signers "$DATA"

start_loopback_nginx "$DATA/nginx" "$DATA/srv"
URL="http://127.0.0.1:$PORT/kavo"
printf '[global]\nrepo_url=%s\npublic_certs_dir=%s\n' "$URL" "$DATA/certs" >"$DATA/base/kavo-get.ini"

KAVO=(env -i PATH=/usr/bin:/bin HOME="$DATA/home" LANG=C.UTF-8 KAVOBASEDIR="$DATA/base" "$KAVO_GET")
# Wall seconds of the best of three runs of a command, on one core; a
# failing command stops the benchmark.
best_of_three() {
  local best=
  for run in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    if ! taskset -c 0 "$@" >/dev/null 2>&1; then
      echo "failed: $*" >&2
      exit 1
    fi
    end=$(date +%s.%N)
    best=$(echo "$start $end ${best:-999}" | awk '{d = $2 - $1; print (d < $3 ? d : $3)}')
  done
  printf '%.3f s' "$best"
}

echo "load average: $(cut -d" " -f1-3 /proc/loadavg) (the machine is shared: compare runs, not single figures)"
for records in "${COUNTS[@]}"; do
  "$GEN" generate "$DATA" "$records" "$DATA/signers" >/dev/null
  # The first record's package file, served and listed with its real digest.
  NAME=$(awk '/^package *:/ {sub(/^package *: */, ""); print; exit}' "$DATA/Packages")
  FILE=$(awk '/^filename *:/ {sub(/^filename *: */, ""); print; exit}' "$DATA/Packages")
  head -c 100000 /dev/urandom >"$DATA/srv/kavo/$FILE"
  MD5=$(md5sum "$DATA/srv/kavo/$FILE" | cut -d" " -f1)
  awk -v md5="$MD5" '!done && /^md5sum *:/ {sub(/:.*/, ": " md5); done = 1} {print}' "$DATA/Packages" \
    >"$DATA/Packages.new"
  mv "$DATA/Packages.new" "$DATA/Packages"
  "$BENCH" zip "$DATA/Packages" "$DATA/ssl" "$DATA/srv/kavo/Packages"
  rm -rf "$DATA/home/.config"
  "${KAVO[@]}" download-package "$NAME" >/dev/null 2>&1  # cache current, package file in it
  FOUND=$("${KAVO[@]}" search-package "$WORD" --json | /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)["result"]))')
  echo "== $records records ($(du -m "$DATA/Packages" | cut -f1) MB of index text), search word \"$WORD\" ($FOUND found)"
  CACHE=$(find "$DATA/home/.config" -name Packages -path '*cache*' -not -path '*.PackagesContent*' -print -quit)
  echo "load (warm)               $(best_of_three "$BENCH" load "$URL" "$(dirname "$CACHE")" "$DATA/certs")"
  echo "search-package            $(best_of_three "${KAVO[@]}" search-package "$WORD" --json)"
  echo "search-package --newest   $(best_of_three "${KAVO[@]}" search-package "$WORD" --newest --json)"
  echo "search-package --obsolete $(best_of_three "${KAVO[@]}" search-package "$WORD" --obsolete --json)"
  echo "search-package --use_regexp $(best_of_three "${KAVO[@]}" search-package "^kavo-$WORD" --use_regexp --json)"
  echo "search-package (no match) $(best_of_three "${KAVO[@]}" search-package zzz-none --json)"
  echo "download-package (cached) $(best_of_three "${KAVO[@]}" download-package "$NAME" --json)"
  if command -v apt-cache >/dev/null; then
    mkdir -p "$DATA/apt/cache" "$DATA/apt/lists/partial" "$DATA/apt/parts"
    APT=(apt-cache -o Dir::Cache="$DATA/apt/cache" -o Dir::Cache::pkgcache="$DATA/apt/cache/pkgcache.bin"
      -o Dir::Cache::srcpkgcache="$DATA/apt/cache/srcpkgcache.bin" -o Dir::State::status="$DATA/status"
      -o Dir::State::Lists="$DATA/apt/lists" -o Dir::Etc::SourceList=/dev/null
      -o Dir::Etc::SourceParts="$DATA/apt/parts" -o APT::Architecture=amd64)
    rm -f "$DATA"/apt/cache/*.bin
    "${APT[@]}" gencaches >/dev/null
    echo "apt-cache search          $(best_of_three "${APT[@]}" search "$WORD")"
  else
    echo "apt-cache missing: no comparison"
  fi
done
