#!/usr/bin/env bash
# The first run of kavo-get after its repository's index changed, next to
# the job a user compares it with: apt-get update from a loopback mirror
# of the same records. At 23100 and 60000 records (or the counts given):
#   bench/repo_update/run.sh [records...]
#
# Each line runs two commands in interleaved pairs (RUNS, 7 by default) and
# prints the medians of wall time, CPU time (user + system of every process
# the command started: apt-get's methods, gpgv, apt-key's shell tools) and
# peak resident memory (of the command's largest process) of each side, the
# median of the per-pair ratios with their spread, and the one-minute load
# average at the start of the pairs (`pair` in bench/repo_bench_lib.sh).
# MAX_LOAD=<n> waits before each pair until that load is at most n.
#
# Lines of each table (ours is side A):
#   1 % update vs apt-get update
#       ours: a new index zip on the loopback nginx in which every hundredth
#       record differs from the zip before (a member of its own, so that its
#       signature still verifies), then search-package zzz-none --json: the
#       freshness test, the download, the zip's digest, the unzip, the
#       checks of the records the binary index before did not hold, the
#       binary index written.
#       apt: apt-get update from a mirror on the same nginx holding the same
#       records in Debian's form, the same hundredth records changed (a
#       field of their own): a new InRelease (clear-signed with a throw-away
#       RSA 4096 key made here in a private GNUPGHOME; apt checks it with
#       gpgv against the keyring its source gives with signed-by=), and
#       Packages.gz, listed in it with its MD5 and SHA-256 and those of the
#       inflated text, as Debian's Release files list them. apt downloads
#       both, checks the signature and the digests, inflates, writes its
#       list and makes its caches again.
#   every record new vs apt-get update
#       the same with every record changed: ours checks the signature of
#       every record again; apt's work is the same as above.
#   1 % update vs apt-cache gencaches
#       apt's last step alone (no download, no signature, no inflate): its
#       caches made again from a status file holding the same records, the
#       relation fields (Depends, Pre-Depends, Recommends, Suggests, Breaks,
#       Conflicts, Replaces, Provides, Enhances, Obsoletes) renamed: the
#       same bytes to read, but no dependency graph, which ours never builds.
#   1 % update / every record new vs BASELINE_KAVO_GET, when given
#       the same update by another kavo-get, each in a cache of its own.
# Then peak resident memory over the index text, ours.
#
# The state line: after an index of STATE_RECORDS (1000000; 0 skips it),
# the 1 % update of an index of STATE_UPDATE records (23100), next to the
# same update in a cache that only ever held the smaller index; then the
# size of the versions the cache remembers, before and after the pairs.
#
# The records (SHAPE):
#   real       the records of the machine's own Debian list (the largest
#              "Packages" file under /var/lib/apt/lists), converted and
#              signed record by record for ours, as they are for apt (the
#              default when such a list exists)
#   synthetic  made-up records (the default, and said so, when the machine
#              has no apt lists)
#   both       one table of each
# Past 500000 records both sides get the short form (the members a search
# and a download use): a million full records would pass the index bound.
# APT_RELATIONS=renamed renames the relation fields on apt-get update's side
# too.
#
# apt's state is the bench's own: an APT_CONFIG file sets every folder
# (lists, caches, status, sources, keyrings, preferences, logs) under the
# bench's temporary folder and makes apt read no configuration file of the
# machine; the locks are left out (Debug::NoLocking) and apt's methods run
# as the bench's own user (APT::Sandbox::User): no root is needed, and the
# machine's own apt state is never read nor written. Nothing is sent
# anywhere but to the loopback nginx.
#
# KAVO_GET=<binary> measures that kavo-get (otherwise it is built in
# BENCH_BUILD_DIR, build-bench, with the generator); BASELINE_KAVO_GET=<binary>
# adds the lines against it. PERF_RECORD=<prefix> records one more run of the
# 1 % update of each table (perf, DWARF call graphs) in
# <prefix>-<shape>-<records>.data, for bench/repo_search/stages.py.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/bench_lib.sh
. bench/repo_bench_lib.sh
bench_require nginx gpg gpgconf gpgv apt-get apt-cache gzip

if [ $# -gt 0 ]; then COUNTS=("$@"); else COUNTS=(23100 60000); fi
RUNS=${RUNS:-7}
STATE_RECORDS=${STATE_RECORDS:-1000000}
STATE_UPDATE=${STATE_UPDATE:-23100}
APT_RELATIONS=${APT_RELATIONS:-as-is}
find_debian_list
if [ -z "${SHAPE:-}" ]; then
  SHAPE=real
  if [ -z "$DEBIAN_LIST" ]; then
    SHAPE=synthetic
    echo "No Debian list under /var/lib/apt/lists: made-up records only (SHAPE=synthetic)."
  fi
fi
case "$SHAPE" in
  synthetic) SHAPES=(synthetic) ;;
  real) SHAPES=(real) ;;
  both) SHAPES=(synthetic real) ;;
  *) echo "SHAPE is real, synthetic or both" >&2; exit 2 ;;
esac
if [[ " ${SHAPES[*]} " == *" real "* ]] && [ -z "$DEBIAN_LIST" ]; then
  echo "SHAPE=$SHAPE needs a Debian list under /var/lib/apt/lists" >&2
  exit 2
fi

build_bench_tools
BASELINE_KAVO_GET=${BASELINE_KAVO_GET:-}

DATA=$(mktemp -d)
NGINX_PID=
export GNUPGHOME=$DATA/gnupg
cleanup() {
  set +e
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null; fi
  # The agent gpg started for the bench's key, and no other.
  [ -d "$GNUPGHOME" ] && gpgconf --kill gpg-agent 2>/dev/null
  rm -rf "$DATA"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$DATA/certs" "$DATA/ssl" "$DATA/srv/kavo" "$DATA/nginx" "$DATA/base/lib"
make_bench_signers "$DATA"
start_loopback_nginx "$DATA/nginx" "$DATA/srv"
URL="http://127.0.0.1:$PORT/kavo"
printf '[global]\nrepo_url=%s\npublic_certs_dir=%s\n' "$URL" "$DATA/certs" >"$DATA/base/kavo-get.ini"

# kavo_in <home> <binary>: the command line of that kavo-get with a cache
# of its own under <home>, in the array KAVO_CMD.
kavo_in() {
  mkdir -p "$1"
  KAVO_CMD=(env -i PATH=/usr/bin:/bin HOME="$1" LANG=C.UTF-8 KAVOBASEDIR="$DATA/base" "$2"
    search-package zzz-none --json)
}

# The mirror's key: the only key apt trusts for it (signed-by=).
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
  --quick-gen-key 'Bench Mirror <mirror@bench.invalid>' rsa4096 sign never 2>/dev/null
gpg --batch --export >"$DATA/mirror-key.gpg"

APT_DIST=$DATA/srv/apt/dists/bench
mkdir -p "$APT_DIST/main/binary-amd64"

# apt_config <folder> <status file> <sources line or empty>: an APT_CONFIG
# file, <folder>/apt.conf, that keeps every state of apt in <folder>.
# Dir::Etc::main and ::parts are read after the file given by APT_CONFIG:
# set there, the machine's own apt.conf and apt.conf.d are never read.
apt_config() {
  local dir=$1 status=$2 source=$3 arch
  mkdir -p "$dir/etc/apt.conf.d" "$dir/etc/sources.list.d" "$dir/etc/preferences.d" "$dir/etc/trusted.gpg.d" \
    "$dir/state/lists/partial" "$dir/cache/archives/partial" "$dir/log"
  printf '%s\n' "$source" >"$dir/etc/sources.list"
  {
    echo "Dir::Etc \"$dir/etc/\";"
    echo "Dir::Etc::main \"/dev/null\";"
    echo "Dir::Etc::parts \"$dir/etc/apt.conf.d/\";"
    echo "Dir::State \"$dir/state/\";"
    echo "Dir::State::status \"$status\";"
    echo "Dir::Cache \"$dir/cache/\";"
    echo "Dir::Log \"$dir/log/\";"
    echo "Debug::NoLocking \"true\";"
    echo "APT::Sandbox::User \"$(id -un)\";"
    echo "Acquire::Languages \"none\";"
    echo "APT::Architecture \"amd64\";"
    echo "APT::Architectures { $(for arch in $APT_ARCHITECTURES; do printf '"%s"; ' "$arch"; done)};"
  } >"$dir/apt.conf"
}
apt_cmd() { APT_CMD=(env -i PATH=/usr/bin:/bin LANG=C.UTF-8 APT_CONFIG="$1/apt.conf" "${@:2}"); }
# Total distinct versions in the caches apt made from <folder>.
apt_versions() {
  apt_cmd "$1" apt-cache stats
  "${APT_CMD[@]}" | sed -n 's/^Total distinct versions: \([0-9]*\).*/\1/p'
}

# Same bytes, no dependency graph: a relation field's first letter becomes
# an X (field names are read without regard to case).
rename_relations() {
  sed -E '/^(depends|pre-depends|recommends|suggests|breaks|conflicts|replaces|provides|enhances|obsoletes):/Is/^./X/'
}

# make_apt_revs <step>: apt's two lists of the pair, those of
# $DATA/apt-Packages with a field of its own, Bench-Rev, on every <step>th
# record (the records make_update_zips changes on our side):
# $DATA/apt<step>-<rev>.gz, and in $DATA/apt<step>-<rev>.sums the lines of
# a Release that list it and its inflated text.
make_apt_revs() {
  local step=$1 rev text=$DATA/apt.rev sums name file
  for rev in 1 2; do
    awk -v step="$step" -v rev="$rev" 'BEGIN { RS = ""; ORS = "\n\n" }
      { if ((NR - 1) % step == 0) print $0 "\nBench-Rev: " rev; else print }' "$DATA/apt-Packages" >"$text"
    gzip -9n <"$text" >"$DATA/apt$step-$rev.gz"
    for sums in MD5Sum:md5sum SHA256:sha256sum; do
      echo "${sums%%:*}:"
      for name in Packages Packages.gz; do
        file=$text
        [ "$name" = Packages ] || file=$DATA/apt$step-$rev.gz
        printf ' %s %16d main/binary-amd64/%s\n' "$(${sums#*:} <"$file" | cut -d" " -f1)" "$(stat -c %s "$file")" "$name"
      done
    done >"$DATA/apt$step-$rev.sums"
  done
  rm -f "$text"
}

# After each zip served (serve_next_update), while APT_SERVE is 1: the
# mirror's list of the same revision under a new InRelease of the same
# date (apt takes no Release older than the one it holds, and asks with
# the date it holds), and the gencaches status dated anew (apt makes its
# caches again only for a status of another date).
APT_SERVE=0
update_served() {
  [ "$APT_SERVE" = 1 ] || return 0
  cp "$DATA/apt$UPDATE_STEP-$UPDATE_REV.gz" "$APT_DIST/main/binary-amd64/Packages.gz"
  {
    printf 'Origin: Bench\nLabel: Bench\nSuite: bench\nCodename: bench\n'
    printf 'Date: %s\n' "$(LC_ALL=C date -u -d "@$UPDATE_TIME" '+%a, %d %b %Y %H:%M:%S UTC')"
    printf 'Architectures: amd64\nComponents: main\nDescription: Bench mirror\n'
    cat "$DATA/apt$UPDATE_STEP-$UPDATE_REV.sums"
  } >"$DATA/Release"
  gpg --batch --quiet --yes --digest-algo SHA512 --clearsign -o "$APT_DIST/InRelease" "$DATA/Release"
  touch -d "@$UPDATE_TIME" "$APT_DIST/InRelease" "$APT_DIST/main/binary-amd64/Packages.gz" "$DATA/gencaches/status"
}

# One run of ours, recorded by perf, after the next update.
perf_record() {
  serve_next_update
  perf record -q -e cpu-clock -F 10000 --call-graph dwarf -o "$1" "${KAVO[@]}" >/dev/null 2>&1
}

# rss_line <label> <peak KiB> <text file>: peak memory over the text.
rss_line() {
  awk -v l="$1" -v r="$2" -v t="$(stat -c %s "$3")" 'BEGIN {
    printf "| %s | | | | | %.1f / %.1f MiB | %.2fx | |\n", l, r / 1024, t / 1048576, r * 1024 / t }'
}

# generate <shape> <records>: $DATA/Packages (ours, signed) and
# $DATA/status (the same records in Debian's form, "Status" fields in).
generate() {
  local form=full
  [ "$2" -le 500000 ] || form=short
  if [ "$1" = real ]; then
    "$GEN" debian "$DATA" "$2" "$DATA/signers" "$DATA/debian-list" "$form" sign >/dev/null
  else
    "$GEN" generate "$DATA" "$2" "$DATA/signers" "$form" sign >/dev/null
  fi
  FORM=$form
}

entries_kept() {
  od -An -t u8 -j 144 -N 8 "$(find "$1" -name .PackagesContent.index -print -quit)" | tr -d " "
}

[[ " ${SHAPES[*]} " != *" real "* ]] || /usr/lib/apt/apt-helper cat-file "$DEBIAN_LIST" >"$DATA/debian-list"
echo "load average: $(cut -d" " -f1-3 /proc/loadavg); $(nproc) processors; $RUNS interleaved pairs per line;" \
  "A = kavo-get ($KAVO_GET), B = the other; $(apt-get --version | head -1)"
for shape in "${SHAPES[@]}"; do
  # Made-up records name three architectures besides "all": apt takes
  # them all from the one list it fetches ([arch=amd64]).
  APT_ARCHITECTURES=amd64
  [ "$shape" = real ] || APT_ARCHITECTURES="amd64 i386 arm64"
  for records in "${COUNTS[@]}"; do
    generate "$shape" "$records"
    grep -v '^Status: ' "$DATA/status" >"$DATA/apt-Packages"
    [ "$APT_RELATIONS" != renamed ] || { rename_relations <"$DATA/apt-Packages" >"$DATA/apt.tmp" &&
      mv "$DATA/apt.tmp" "$DATA/apt-Packages"; }
    rm -rf "$DATA/home" "$DATA/home-baseline" "$DATA/apt" "$DATA/gencaches"
    apt_config "$DATA/apt" "$DATA/apt/status" \
      "deb [arch=amd64 signed-by=$DATA/mirror-key.gpg] http://127.0.0.1:$PORT/apt bench main"
    : >"$DATA/apt/status"
    apt_config "$DATA/gencaches" "$DATA/gencaches/status" ""
    rename_relations <"$DATA/status" >"$DATA/gencaches/status"
    apt_cmd "$DATA/apt" apt-get update
    APT_UPDATE=("${APT_CMD[@]}")
    apt_cmd "$DATA/gencaches" apt-cache gencaches
    APT_GENCACHES=("${APT_CMD[@]}")
    kavo_in "$DATA/home" "$KAVO_GET"
    KAVO=("${KAVO_CMD[@]}")
    if [ -n "$BASELINE_KAVO_GET" ]; then
      kavo_in "$DATA/home-baseline" "$BASELINE_KAVO_GET"
      BASELINE=("${KAVO_CMD[@]}")
    fi
    APT_SERVE=1
    for UPDATE_STEP in 100 1; do
      make_update_zips "$UPDATE_STEP"
      make_apt_revs "$UPDATE_STEP"
      # Each side holds the other revision of the pair, as a run before left it.
      serve_next_update
      "${KAVO[@]}" >/dev/null
      # Quiet or stopped: a warning of apt's would mean it did less than
      # its job (a list left out, a signature not checked).
      "${APT_UPDATE[@]}" >/dev/null 2>"$DATA/apt.err"
      if [ -s "$DATA/apt.err" ]; then cat "$DATA/apt.err" >&2; exit 1; fi
      [ -z "$BASELINE_KAVO_GET" ] || "${BASELINE[@]}" >/dev/null
      if [ "$UPDATE_STEP" = 100 ]; then
        "${APT_GENCACHES[@]}" >/dev/null
        echo
        echo "== $records $shape records, $FORM form: ours $(du -m "$DATA/Packages" | cut -f1) MB of index text" \
          "(zip $(du -m "$DATA/srv/kavo/Packages" | cut -f1) MB, $(entries_kept "$DATA/home") entries kept)," \
          "apt $(du -m "$DATA/apt-Packages" | cut -f1) MB (Packages.gz $(du -m "$DATA/apt100-1.gz" | cut -f1) MB," \
          "$(apt_versions "$DATA/apt") versions in its cache; gencaches $(apt_versions "$DATA/gencaches"))"
        echo "$PAIR_HEAD"
        label="1 % update"
      else
        label="every record new"
      fi
      pair "$label vs apt-get update" serve_next_update "${KAVO[@]}" -- "${APT_UPDATE[@]}"
      rss_line "$label: ours peak RSS / index text" "$ra" "$DATA/Packages"
      if [ "$UPDATE_STEP" = 100 ]; then
        pair "$label vs apt-cache gencaches" serve_next_update "${KAVO[@]}" -- "${APT_GENCACHES[@]}"
        [ -z "${PERF_RECORD:-}" ] || perf_record "$PERF_RECORD-$shape-$records.data"
      fi
      [ -z "$BASELINE_KAVO_GET" ] ||
        pair "$label vs baseline kavo-get" serve_next_update "${KAVO[@]}" -- "${BASELINE[@]}"
      rm -f "$DATA/update$UPDATE_STEP"-[12] "$DATA/apt$UPDATE_STEP"-[12].*
    done
    APT_SERVE=0
  done
done

if [ "$STATE_RECORDS" -gt 0 ]; then
  shape=${SHAPES[-1]}
  started=$(date +%s)
  generate "$shape" "$STATE_RECORDS"
  big_form=$FORM
  "$BENCH" zip "$DATA/Packages" "$DATA/ssl" "$DATA/state-big.zip"
  big_mb=$(du -m "$DATA/Packages" | cut -f1)
  generate "$shape" "$STATE_UPDATE"
  rm -rf "$DATA/home" "$DATA/home-fresh"
  kavo_in "$DATA/home" "$KAVO_GET"
  KAVO=("${KAVO_CMD[@]}")
  kavo_in "$DATA/home-fresh" "$KAVO_GET"
  FRESH=("${KAVO_CMD[@]}")
  UPDATE_STEP=100
  make_update_zips "$UPDATE_STEP"
  # The large index first, in one cache only.
  UPDATE_TIME=$((UPDATE_TIME + 10))
  cp "$DATA/state-big.zip" "$DATA/srv/kavo/Packages"
  touch -d "@$UPDATE_TIME" "$DATA/srv/kavo/Packages"
  big=$(run_once "${KAVO[@]}")
  read -r big_wall big_rss big_cpu <<<"$big"
  rm -f "$DATA/state-big.zip"
  serve_next_update
  "${KAVO[@]}" >/dev/null
  "${FRESH[@]}" >/dev/null
  newest() { stat -c %s "$(find "$1" -name .PackagesContent.newest -print -quit)"; }
  newest_before=$(newest "$DATA/home")
  echo
  echo "== state: $STATE_UPDATE $shape records after $STATE_RECORDS ($big_form form, $big_mb MB of index text;" \
    "its first run $(awk -v w="$big_wall" -v c="$big_cpu" -v r="$big_rss" \
      'BEGIN { printf "%.2f s, CPU %.2f s, peak %.0f MiB", w / 1e6, c / 1e6, r / 1024 }')); A = that cache, B = a" \
    "cache that only held the $STATE_UPDATE records; $(($(date +%s) - started)) s to make"
  echo "$PAIR_HEAD"
  pair "1 % update after $STATE_RECORDS vs fresh" serve_next_update "${KAVO[@]}" -- "${FRESH[@]}"
  rss_line "ours after $STATE_RECORDS: peak RSS / index text" "$ra" "$DATA/Packages"
  rss_line "ours fresh: peak RSS / index text" "$rb" "$DATA/Packages"
  echo "| remembered versions: $newest_before B before the pairs, $(newest "$DATA/home") B after (fresh cache: $(newest "$DATA/home-fresh") B) | | | | | | | |"
fi
