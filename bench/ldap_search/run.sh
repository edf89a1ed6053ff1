#!/usr/bin/env bash
# Directory exports against ldapsearch. For each size (default 10,000 and
# 100,000 user entries) a slapd (the test templates of tests/servers/slapd)
# is filled by slapadd; then, RUNS rounds (5 by default) interleaved so
# that the machine's load hits every contender alike:
#   ldapsearch -x -LLL -E pr=1000/noprompt "(objectClass=user)" > file
#       (anonymous, plain LDAP, as search_all and the library export read)
#   the same over ldaps:// with a simple bind, as lds reads: lds binds
#       for real and sends a password over TLS only
#   kavo-get lds --json --output=file "(objectClass=user)"   (the export,
#       streamed page by page)
#   pyldap search_all from a .py action of kavo-get (the whole result as
#       one dict of Python objects)
#   python-ldap (Debian's python3-ldap), what a Python user would pick:
#       search_ext with the paged-results control (pages of 1000, as
#       search_all), the same server, filter and attributes, every entry
#       kept, run by /usr/bin/python3
#   the library's whole-document export (SearchAllJson, then the text)
# Prints, per size, the median wall time and the highest peak RSS of each,
# the ratios to ldapsearch, and search_all against python-ldap.
#   bench/ldap_search/run.sh [entries...]
# The export is compared with the bound ldapsearch over TLS, the others
# with the anonymous one.
# Builds in build-bench/. slapd runs on free loopback ports and is stopped
# at the end; nothing else is contacted.
set -euo pipefail
cd "$(dirname "$0")/../.."
SOURCE=$PWD
source bench/bench_lib.sh
bench_require slapd slapadd ldapsearch openssl
/usr/bin/python3 -c 'import ldap' 2>/dev/null || { echo "python-ldap is needed (python3-ldap, see build.sh)" >&2; exit 1; }

SIZES=("$@")
((${#SIZES[@]})) || SIZES=(10000 100000)
BUILD_DIR=${BENCH_BUILD_DIR:-build-bench}
# An existing build folder (BENCH_BUILD_DIR=build: the tree build.sh made)
# keeps its configuration and only gains the benchmark programs.
if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -DKAVO_BUILD_BENCH=ON >/dev/null
else
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD_DIR" --target ldap_search_bench kavo_dist -j "${JOBS:-3}"
BENCH=$SOURCE/$BUILD_DIR/bench/ldap_search/ldap_search_bench
KAVO_GET=$SOURCE/$BUILD_DIR/dist/kavo-get

bench_workdir
WORK=$work
TEMPLATES=$SOURCE/tests/servers/slapd
BASE=DC=kavo,DC=test
FILTER="(objectClass=user)"
mkdir -p "$WORK/base" "$WORK/home"
ln -s "$SOURCE/$BUILD_DIR/dist/lib" "$WORK/base/lib"
cat >"$WORK/search_all.py" <<'PY'
import sys
import pyldap
client = pyldap.PyLdapClient(ldap_server_name=sys.argv[1])
entries = client.search_all(sys.argv[2], sys.argv[3])
if not entries:
    sys.exit("search_all found nothing: %s" % client.result_string())
PY
cat >"$WORK/python_ldap.py" <<'PY'
import sys
import ldap
from ldap.controls import SimplePagedResultsControl

connection = ldap.initialize(sys.argv[1])
connection.protocol_version = 3
connection.simple_bind_s()
paging = SimplePagedResultsControl(True, size=1000, cookie=b'')
entries = []
while True:
    msgid = connection.search_ext(sys.argv[2], ldap.SCOPE_SUBTREE, sys.argv[3], serverctrls=[paging])
    _, page, _, controls = connection.result3(msgid)
    entries.extend(page)
    cookie = next((c.cookie for c in controls if c.controlType == SimplePagedResultsControl.controlType), b'')
    if not cookie:
        break
    paging.cookie = cookie
if not entries:
    sys.exit("python-ldap found nothing")
PY
# What search_all's result takes, two ways: the bytes Python's allocator
# was asked for (tracemalloc, in a second run), and the resident memory it
# added (after the call minus before it, allocators' rounding included);
# then the peak beyond that resident result.
cat >"$WORK/search_all_size.py" <<'PY'
import resource
import sys
import tracemalloc
import pyldap

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()

client = pyldap.PyLdapClient(ldap_server_name=sys.argv[1])
client.search_all(sys.argv[2], sys.argv[3], max_count=1)
before = resident()
entries = client.search_all(sys.argv[2], sys.argv[3])
after = resident()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
del entries
tracemalloc.start()
entries = client.search_all(sys.argv[2], sys.argv[3])
print(tracemalloc.get_traced_memory()[0] >> 20, (after - before) >> 20, (peak - after) >> 20, after >> 20)
PY
# kavo-get as an installation runs it: its own base folder, an empty home.
# The test certificate of the slapd at hand is added per size.
# lds tries Kerberos before the password: with a Kerberos configuration of
# its own (no KDC, no DNS look-up) that attempt fails at once and asks
# nothing of any server, whatever the machine's /etc/krb5.conf names.
printf '[libdefaults]\n default_realm = KAVO.TEST\n dns_lookup_kdc = false\n dns_lookup_realm = false\n' \
  >"$WORK/krb5.conf"
KAVO_ENV=(env -i -C "$WORK/home" PATH=/usr/bin:/bin HOME="$WORK/home" LANG=C.UTF-8 KAVOBASEDIR="$WORK/base"
  KRB5_CONFIG="$WORK/krb5.conf")
# The account the bound searches use. The backslash of its DN keeps lds
# from taking it for a short name to complete with "@domain".
READER='CN=Bench\, Reader,OU=Bench,DC=kavo,DC=test'
READER_PASSWORD=bench-secret

# start_slapd <entries>: a new slapd holding that many users; sets URI,
# TLS_URI (ldaps://) and CA (its certificate).
start_slapd() {
  local dir=$WORK/slapd-$1 port
  mkdir -p "$dir/conf" "$dir/db"
  sed -e "s|@DIR@|$dir|g; s|@SOURCE@|$TEMPLATES|g; s|@MAXSIZE@|$((4 << 30))|g; s|@SASLSECPROPS@|noanonymous,noplain|g" \
    "$TEMPLATES/config.ldif.in" >"$dir/config.ldif"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.crt" \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 1 2>/dev/null
  cp "$dir/server.crt" "$dir/ca.crt"
  slapadd -n0 -F "$dir/conf" -l "$dir/config.ldif"
  /usr/bin/python3 - "$1" "$TEMPLATES/data.ldif" >"$dir/data.ldif" <<'PY'
import base64, struct, sys
count = int(sys.argv[1])
sys.stdout.write(open(sys.argv[2]).read())
sys.stdout.write("\ndn: OU=Bench,DC=kavo,DC=test\nobjectClass: organizationalUnit\nou: Bench\n")
sys.stdout.write("\ndn: CN=Bench\\, Reader,OU=Bench,DC=kavo,DC=test\nobjectClass: inetOrgPerson\n"
                 "cn: Bench, Reader\nsn: Reader\nuserPassword: bench-secret\n")
for i in range(count):
    sid = bytes([1, 5, 0, 0, 0, 0, 0, 5]) + struct.pack("<5I", 21, 1, 2, 3, 100000 + i)
    sys.stdout.write(
        "\ndn: CN=User %d,OU=Bench,DC=kavo,DC=test\nobjectClass: top\nobjectClass: person\n"
        "objectClass: organizationalPerson\nobjectClass: inetOrgPerson\nobjectClass: user\n"
        "cn: User %d\nsn: User\ngivenName: Bench\nsAMAccountName: user%d\nuserAccountControl: 512\n"
        "mail: user%d@kavo.test\nuserPrincipalName: user%d@kavo.test\nobjectSid:: %s\n"
        "description: benchmark entry number %d\n" % (i, i, i, i, i, base64.b64encode(sid).decode(), i))
PY
  echo "slapadd of $1 entries..."
  slapadd -q -F "$dir/conf" -b "$BASE" -l "$dir/data.ldif"
  port=$(free_port)
  tls_port=$(free_port)
  /usr/sbin/slapd -F "$dir/conf" -h "ldap://127.0.0.1:$port/ ldaps://127.0.0.1:$tls_port/" -d 0 \
    >"$dir/slapd.log" 2>&1 &
  bench_track $!
  wait_for_port "$port"
  wait_for_port "$tls_port"
  URI=ldap://127.0.0.1:$port
  TLS_URI=ldaps://127.0.0.1:$tls_port
  CA=$dir/ca.crt
}

# ratio <ours> <theirs>
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.0f MB", k / 1024 }'; }

for entries in "${SIZES[@]}"; do
  start_slapd "$entries"
  echo "load average: $(cut -d" " -f1-3 /proc/loadavg) (the machine is shared: compare runs, not single figures)"
  med=() times=() rss=()
  for ((round = 1; round <= ${RUNS:-5}; round++)); do
    record ldapsearch sh -c 'exec ldapsearch -x -LLL -H "$1" -b "$2" -E pr=1000/noprompt "$3" >"$4"' sh \
      "$URI" "$BASE" "$FILTER" "$WORK/out.ldif"
    record ldapsearch_tls env LDAPTLS_CACERT="$CA" sh -c \
      'exec ldapsearch -x -LLL -H "$1" -D "$2" -w "$3" -b "$4" -E pr=1000/noprompt "$5" >"$6"' sh \
      "$TLS_URI" "$READER" "$READER_PASSWORD" "$BASE" "$FILTER" "$WORK/out-tls.ldif"
    record export "${KAVO_ENV[@]}" SSL_CERT_FILE="$CA" "$KAVO_GET" lds --dc="$TLS_URI" --domain=kavo.test \
      --use-password --user="$READER" --password="$READER_PASSWORD" --json --output="$WORK/out.json" "$FILTER"
    record search_all "${KAVO_ENV[@]}" "$KAVO_GET" "$WORK/search_all.py" "$URI" "$BASE" "$FILTER"
    record python_ldap env -i PATH=/usr/bin:/bin HOME="$WORK/home" LANG=C.UTF-8 /usr/bin/python3 \
      "$WORK/python_ldap.py" "$URI" "$BASE" "$FILTER"
    record whole "$BENCH" "$URI" "$BASE" "$FILTER" "$WORK/whole.json"
  done
  found=$(/usr/bin/python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["result"]["objects"]))' \
    "$WORK/out.json")
  echo
  echo "$entries users ($found entries exported, $(du -m "$WORK/out.json" | cut -f1) MB of JSON, $(du -m "$WORK/out.ldif" | cut -f1) MB of LDIF)"
  echo "| work | kavo-get | ldapsearch | ratio | peak RSS ours / ldapsearch |"
  echo "|---|---|---|---|---|"
  for name in export search_all whole; do
    case $name in
      export) label="lds --json --output=file (streamed)" ;;
      search_all) label="pyldap search_all (one dict)" ;;
      whole) label="library export built whole, then written" ;;
    esac
    theirs=ldapsearch
    [ "$name" = export ] && theirs=ldapsearch_tls
    echo "| $label | ${med[$name]} s | ${med[$theirs]} s | $(ratio "${med[$name]}" "${med[$theirs]}") |" \
      "$(mb "${rss[$name]}") / $(mb "${rss[$theirs]}") |"
  done
  echo
  echo "| work | kavo-get | python-ldap | ratio | peak RSS ours / python-ldap |"
  echo "|---|---|---|---|---|"
  echo "| pyldap search_all / python-ldap paged search_ext | ${med[search_all]} s | ${med[python_ldap]} s |" \
    "$(ratio "${med[search_all]}" "${med[python_ldap]}") | $(mb "${rss[search_all]}") / $(mb "${rss[python_ldap]}")" \
    "($(ratio "${rss[search_all]}" "${rss[python_ldap]}")) |"
  read -r traced resident_result beyond after <<<"$("${KAVO_ENV[@]}" "$KAVO_GET" "$WORK/search_all_size.py" "$URI" \
    "$BASE" "$FILTER" | tail -1)"
  echo "search_all's result: $traced MB asked of Python's allocator, $resident_result MB resident; the process" \
    "$after MB after the call, its peak $beyond MB beyond that"
  echo
done
