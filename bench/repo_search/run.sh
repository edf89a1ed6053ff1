#!/usr/bin/env bash
# The repository commands of the real kavo-get next to apt-cache on the
# same records, at 23100, 60000 and 1000000 records (or the counts given):
#   bench/repo_search/run.sh [records...]
# Beyond 500000 records, the records are written in their short form (the
# members a search and a download use), on both sides: a million full
# records would pass the index bound of 1 GiB. Every record is signed by
# the bench signer it names, so that its signature verifies and it reaches
# the binary index like a genuine entry; each table's title gives the
# entries the binary index kept (SIGN=no leaves the signatures random:
# then only the one real package is kept).
#
# Each line runs two commands in interleaved pairs (ours, then the other,
# RUNS times; 7 by default) and prints the median wall time, the median CPU
# time (user + system, of every process the command started) and the
# median peak resident memory (of its largest process) of each, the median
# of the per-pair ratios with their spread, and the one-minute load average
# at the start of the pairs (see `pair` in bench/repo_bench_lib.sh). On a
# machine with free processors the wall time flatters whichever side runs
# more threads, which the CPU time does not.
#
# apt-cache gencaches is only the last step of apt's update (no download,
# no signature, no inflate): bench/repo_update sets the update beside
# apt-get update from a loopback mirror.
#
# The records (SHAPE):
#   synthetic  packages_index_bench generate: made-up records
#   real       the records of the machine's own Debian list (the largest
#              "Packages" file under /var/lib/apt/lists, read through
#              apt-helper), converted and signed record by record
#              (packages_index_bench debian), taken again under new names
#              past the records it holds: the members, descriptions and
#              word counts of a real list (a search finds what it finds in
#              Debian's own), apt's side reading the list's own records
#   both       one table of each (the default when such a list exists;
#              otherwise synthetic)
#
# BUSY=N keeps N processors busy (N shell loops, stopped at the end) for
# the whole run: an agent's machine doing other work.
#
# Where one run's CPU goes: bench/repo_search/stages.py splits a perf
# recording of it by stage of the index build (see its header).
# PERF_RECORD=<prefix> records one more run of the 1 % update of each table
# (perf, DWARF call graphs) in <prefix>-<shape>-<records>.data.
#   search "<word>"         search-package <word> --json  /  apt-cache search <word>
#   search, no match        search-package zzz-none --json  /  apt-cache search zzz-none
#   search, many matches    search-package library --json  /  apt-cache search library
#                           (MANY_WORD: another word found in many records)
#   show-package            show-package <name> --json  /  kavo-get with no work
#                           (the difference is the command's work after start-up)
#   download-package        download-package <name> --json, the file in the
#                           cache  /  kavo-get with no work
#   first run after update  search with the binary index deleted (parse, filter,
#                           write it)  /  the same search by BASELINE_KAVO_GET
#                           (a kavo-get without the binary index), when given;
#                           then its peak resident memory over the size of the
#                           index text (the goal: at most 1.5); the other
#                           side's ratio follows on the same line
#   real update (1 % changed)
#                           a new index zip on the server in which every
#                           hundredth record differs from the zip before (a
#                           member of its own changed), then
#                           search-package zzz-none --json  /  apt-cache
#                           gencaches after touching its status: the
#                           signatures of the records the binary index
#                           before did not hold are checked, no others
#   full re-verify          the same with every record changed
#   index dated 1 h ahead   the index zip served with a Last-Modified an hour
#                           in the future (a server whose clock is ahead):
#                           search-package zzz-none --json after one run that
#                           fetched it  /  apt-cache search zzz-none; then the
#                           GETs of the zip per run of ours (the goal: none
#                           after the first)
#
# Then one package offered in DUPLICATES entries (300000 by default; 0
# skips it): copies of its one genuine entry, some hundreds of megabytes of
# index text. show-package and download-package make a document of the
# one entry they hand out, whatever the number of its copies; the table
# puts them beside a search of the same index that finds nothing.
#
# The index (three test signers made here) is served by nginx on a free loopback port; the apt
# cache is made from the same records (its "status" file). Nothing is sent
# anywhere but to the loopback nginx.
#
# KAVO_GET=<binary> skips the build; otherwise kavo-get and the generator
# are built in BENCH_BUILD_DIR (build-bench).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/repo_bench_lib.sh

if [ $# -gt 0 ]; then COUNTS=("$@"); else COUNTS=(23100 60000 1000000); fi
WORD=${SEARCH_WORD:-editor}
MANY_WORD=${MANY_WORD:-library}
RUNS=${RUNS:-7}
SIGN=${SIGN:-yes}
DUPLICATES=${DUPLICATES:-300000}
BUSY=${BUSY:-0}
find_debian_list
if [ -z "${SHAPE:-}" ]; then
  SHAPE=synthetic
  [ -z "$DEBIAN_LIST" ] || SHAPE=both
fi
case "$SHAPE" in
  synthetic) SHAPES=(synthetic) ;;
  real) SHAPES=(real) ;;
  both) SHAPES=(synthetic real) ;;
  *) echo "SHAPE is synthetic, real or both" >&2; exit 2 ;;
esac

build_bench_tools
BASELINE_KAVO_GET=${BASELINE_KAVO_GET:-}

DATA=$(mktemp -d)
NGINX_PID=
BUSY_PIDS=()
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; fi
  local pid
  for pid in "${BUSY_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$DATA"
}
trap cleanup EXIT
for _ in $(seq "$BUSY"); do
  bash -c 'while :; do :; done' &
  BUSY_PIDS+=($!)
done

mkdir -p "$DATA/certs" "$DATA/ssl" "$DATA/srv/kavo" "$DATA/nginx" "$DATA/base/lib" "$DATA/home"
make_bench_signers "$DATA"

# Logged: the GETs of the index zip are counted.
NGINX_ACCESS_LOG=$DATA/nginx/access.log start_loopback_nginx "$DATA/nginx" "$DATA/srv"
URL="http://127.0.0.1:$PORT/kavo"
printf '[global]\nrepo_url=%s\npublic_certs_dir=%s\n' "$URL" "$DATA/certs" >"$DATA/base/kavo-get.ini"

environment=(env -i PATH=/usr/bin:/bin HOME="$DATA/home" LANG=C.UTF-8 KAVOBASEDIR="$DATA/base")
KAVO=("${environment[@]}" "$KAVO_GET")
BASELINE=("${environment[@]}" "$BASELINE_KAVO_GET")
APT=(apt-cache -o Dir::Cache="$DATA/apt/cache" -o Dir::Cache::pkgcache="$DATA/apt/cache/pkgcache.bin"
  -o Dir::Cache::srcpkgcache="$DATA/apt/cache/srcpkgcache.bin" -o Dir::State::status="$DATA/status"
  -o Dir::State::Lists="$DATA/apt/lists" -o Dir::Etc::SourceList=/dev/null
  -o Dir::Etc::SourceParts="$DATA/apt/parts" -o APT::Architecture=amd64)


# A real package signed by the first bench signer, served beside the index:
# download-package verifies what it hands out. Sets PACKAGE_RECORD (its
# index record), PACKAGE_NAME and PACKAGE_FILE.
make_signed_package() {
  local dir=$DATA/pkg
  mkdir -p "$dir/src/KAVO" "$dir/out" "$dir/base/lib" "$dir/home"
  cp "$DATA/certs/signer1.crt" "$dir/signer.crt"
  cp "$DATA/key1.pem" "$dir/signer.pem"
  PACKAGE_NAME=kavo-bench-editor
  printf 'package: %s\nversion: 1.0-1\narchitecture: all\nsection: base\ndescription: Bench editor\n' \
    "$PACKAGE_NAME" >"$dir/src/KAVO/control"
  head -c 100000 /dev/urandom >"$dir/src/data.bin"
  printf '[global]\npersonal_certificate_path=%s\n' "$dir/signer.crt" >"$dir/base/kavo-get.ini"
  env -i PATH=/usr/bin:/bin HOME="$dir/home" LANG=C.UTF-8 KAVOBASEDIR="$dir/base" "$KAVO_GET" build-package \
    "$dir/src" --target_dir="$dir/out" --private_key_password=none --not-interactive >/dev/null
  local package
  package=$(find "$dir/out" -name '*.kavo' -print -quit)
  PACKAGE_FILE=$(basename "$package")
  cp "$package" "$DATA/srv/kavo/$PACKAGE_FILE"
  PACKAGE_RECORD="$(unzip -p "$package" KAVO/control | sed '/^$/d')
filename: $PACKAGE_FILE
size: $(stat -c %s "$package")
md5sum: $(md5sum "$package" | cut -d" " -f1)"
}

remove_binary_index() { find "$DATA/home" -name .PackagesContent.index -delete; }

# apt's status takes the date of each zip served: apt makes its cache
# again only for a status dated another second than the one it was made
# from (touched twice within a second, it answered from the old cache).
update_served() { touch -d "@$UPDATE_TIME" "$DATA/status"; }

make_signed_package
NAME=$PACKAGE_NAME
if [[ " ${SHAPES[*]} " == *" real "* ]]; then
  /usr/lib/apt/apt-helper cat-file "$DEBIAN_LIST" >"$DATA/debian-list"
fi
echo "load average: $(cut -d" " -f1-3 /proc/loadavg); $RUNS interleaved pairs per line, medians;" \
  "$BUSY processors kept busy by shell loops; $(nproc) processors"
for shape in "${SHAPES[@]}"; do
for records in "${COUNTS[@]}"; do
  form=full
  [ "$records" -le 500000 ] || form=short
  sign=
  [ "$SIGN" = no ] || sign=sign
  if [ "$shape" = real ]; then
    "$GEN" debian "$DATA" "$((records - 1))" "$DATA/signers" "$DATA/debian-list" "$form" $sign >/dev/null
  else
    "$GEN" generate "$DATA" "$((records - 1))" "$DATA/signers" "$form" $sign >/dev/null
  fi
  { printf '%s\n\n' "$PACKAGE_RECORD"; cat "$DATA/Packages"; } >"$DATA/Packages.new"
  mv "$DATA/Packages.new" "$DATA/Packages"
  "$BENCH" zip "$DATA/Packages" "$DATA/ssl" "$DATA/srv/kavo/Packages"
  rm -rf "$DATA/home/.config"
  # The cache current and its binary index made, the package file in it.
  "${KAVO[@]}" search-package "$WORD" --json >/dev/null 2>&1
  "${KAVO[@]}" download-package "$NAME" >/dev/null
  FOUND=$("${KAVO[@]}" search-package "$WORD" --json | /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)["result"]))')
  # The entry count of the binary index: the 8 bytes at offset 144 of its
  # header (after magic, version, sizes, digests and dates).
  KEPT=$(od -An -t u8 -j 144 -N 8 "$(find "$DATA/home" -name .PackagesContent.index -print -quit)" | tr -d " ")
  rm -rf "$DATA/apt"
  mkdir -p "$DATA/apt/cache" "$DATA/apt/lists/partial" "$DATA/apt/parts"
  "${APT[@]}" gencaches >/dev/null
  APT_FOUND=$("${APT[@]}" search "$WORD" | wc -l)
  MANY_FOUND=$("${KAVO[@]}" search-package "$MANY_WORD" --json | /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)["result"]))')
  APT_MANY_FOUND=$("${APT[@]}" search "$MANY_WORD" | wc -l)
  echo
  echo "== $records $shape records, $form form ($(du -m "$DATA/Packages" | cut -f1) MB of index text, $KEPT entries kept); \"$WORD\": $FOUND found, apt-cache $APT_FOUND; \"$MANY_WORD\": $MANY_FOUND found, apt-cache $APT_MANY_FOUND"
  echo "$PAIR_HEAD"
  pair "search \"$WORD\" vs apt-cache" : "${KAVO[@]}" search-package "$WORD" --json -- "${APT[@]}" search "$WORD"
  pair "search, no match vs apt-cache" : "${KAVO[@]}" search-package zzz-none --json -- "${APT[@]}" search zzz-none
  pair "search \"$MANY_WORD\" (many) vs apt-cache" : "${KAVO[@]}" search-package "$MANY_WORD" --json -- \
    "${APT[@]}" search "$MANY_WORD"
  # "show-package" without argument: start-up, then the missing argument.
  STARTUP_STATUS=0
  "${KAVO[@]}" show-package >/dev/null 2>&1 || STARTUP_STATUS=$?
  B_EXPECT=$STARTUP_STATUS pair "show-package vs start-up" : "${KAVO[@]}" show-package "$NAME" --json -- "${KAVO[@]}" show-package
  B_EXPECT=$STARTUP_STATUS pair "download-package vs start-up" : "${KAVO[@]}" download-package "$NAME" --json -- \
    "${KAVO[@]}" show-package
  if [ -n "$BASELINE_KAVO_GET" ]; then
    pair "first run after update vs today" remove_binary_index "${KAVO[@]}" search-package "$WORD" --json -- \
      "${BASELINE[@]}" search-package "$WORD" --json
  else
    pair "first run after update vs mapped" remove_binary_index "${KAVO[@]}" search-package "$WORD" --json -- \
      "${KAVO[@]}" search-package "$WORD" --json
  fi
  awk -v l="first run peak RSS / index text" -v r="$ra" -v o="$rb" -v t="$(stat -c %s "$DATA/Packages")" 'BEGIN {
    printf "| %-34s | | | | | %5.1f / %5.1f MiB | %5.2fx (other %.2fx) | |\n", l, r / 1024,
      t / 1048576, r * 1024 / t, o * 1024 / t }'
  # An update on the server, as an agent meets it: the zip fetched, the
  # index unzipped, the binary index made again with the verdicts of the
  # one before.
  cp "$DATA/srv/kavo/Packages" "$DATA/Packages.zip.kept"
  for UPDATE_STEP in 100 1; do
    make_update_zips "$UPDATE_STEP"
    # The binary index of the other zip of the pair, as a run before left it.
    serve_next_update
    "${KAVO[@]}" search-package zzz-none --json >/dev/null
    label="real update (1 % changed) vs apt"
    [ "$UPDATE_STEP" = 1 ] && label="full re-verify vs apt"
    pair "$label" serve_next_update "${KAVO[@]}" search-package zzz-none --json -- "${APT[@]}" gencaches
    awk -v l="$label: peak RSS / index text" -v r="$ra" -v t="$(stat -c %s "$DATA/Packages")" 'BEGIN {
      printf "| %-34s | | | | | %5.1f / %5.1f MiB | %5.2fx | |\n", l, r / 1024, t / 1048576, r * 1024 / t }'
    if [ -n "${PERF_RECORD:-}" ] && [ "$UPDATE_STEP" = 100 ]; then
      # One more such run, recorded for stages.py.
      serve_next_update
      perf record -q -e cpu-clock -F 10000 --call-graph dwarf -o "$PERF_RECORD-$shape-$records.data" \
        "${KAVO[@]}" search-package zzz-none --json >/dev/null 2>&1
    fi
    rm -f "$DATA/update$UPDATE_STEP-1" "$DATA/update$UPDATE_STEP-2"
  done
  cp "$DATA/Packages.zip.kept" "$DATA/srv/kavo/Packages"
  rm -f "$DATA/Packages.zip.kept"
  "${KAVO[@]}" search-package zzz-none --json >/dev/null
  # The zip dated an hour ahead, after one run that fetched it under that
  # date; then the GETs of the zip in our side's runs.
  zip=$DATA/srv/kavo/Packages
  touch -d "@$(($(date +%s) + 3600))" "$zip"
  "${KAVO[@]}" search-package zzz-none --json >/dev/null
  zip_gets() { grep -c '"GET /kavo/Packages HTTP' "$DATA/nginx/access.log" || true; }
  before=$(zip_gets)
  pair "no match, index 1 h ahead vs apt" : "${KAVO[@]}" search-package zzz-none --json -- \
    "${APT[@]}" search zzz-none
  after=$(zip_gets)
  echo "| GETs of the index zip per run, 1 h ahead | $(awk -v g=$((after - before)) -v r="$RUNS" \
    'BEGIN { printf "%.2f", g / r }') | | | | | | |"
done
done

if [ "$DUPLICATES" -gt 0 ]; then
  RECORD=$PACKAGE_RECORD /usr/bin/python3 - "$DATA/Packages" "$DUPLICATES" <<'PY'
import os
import sys
path, count = sys.argv[1], int(sys.argv[2])
record = os.environ["RECORD"].rstrip("\n") + "\n\n"
with open(path, "w") as out:
    for _ in range(count):
        out.write(record)
PY
  "$BENCH" zip "$DATA/Packages" "$DATA/ssl" "$DATA/srv/kavo/Packages"
  rm -rf "$DATA/home/.config"
  "${KAVO[@]}" search-package "$NAME" --json >/dev/null 2>&1
  KEPT=$(od -An -t u8 -j 144 -N 8 "$(find "$DATA/home" -name .PackagesContent.index -print -quit)" | tr -d " ")
  echo
  echo "== one package in $DUPLICATES entries ($(du -m "$DATA/Packages" | cut -f1) MB of index text, $KEPT entries kept)"
  echo "$PAIR_HEAD"
  STARTUP_STATUS=0
  "${KAVO[@]}" show-package >/dev/null 2>&1 || STARTUP_STATUS=$?
  B_EXPECT=$STARTUP_STATUS pair "search, no match vs start-up" : "${KAVO[@]}" search-package zzz-none --json -- \
    "${KAVO[@]}" show-package
  B_EXPECT=$STARTUP_STATUS pair "show-package vs start-up" : "${KAVO[@]}" show-package "$NAME" --json -- \
    "${KAVO[@]}" show-package
  B_EXPECT=$STARTUP_STATUS pair "download-package vs start-up" : "${KAVO[@]}" download-package "$NAME" --json -- \
    "${KAVO[@]}" show-package
fi
