#!/usr/bin/env bash
# A slapd (the test templates of tests/servers/slapd) filled with 100,000
# user entries by slapadd, then, three times each: our paged search into
# the JSON export (search_all's road: pages of 1000, the whole document
# written out), pyldap's search_all from a Python script run by the
# installation tree's kavo-get (the whole result as one dict), and
# `ldapsearch -E pr=1000/noprompt` into /dev/null. Prints the wall time and
# peak resident memory of each run.
#   bench/ldap_search/run.sh [entries]
# Builds the benchmark in build-bench/. slapd runs on free loopback ports
# and is stopped at the end; nothing else is contacted.
set -euo pipefail
cd "$(dirname "$0")/../.."
SOURCE=$PWD
source bench/bench_lib.sh

ENTRIES=${1:-100000}
BUILD_DIR=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" --target ldap_search_bench kavo_dist -j "${JOBS:-3}"
BENCH="$BUILD_DIR/bench/ldap_search/ldap_search_bench"

bench_workdir
WORK=$work

TEMPLATES=$SOURCE/tests/servers/slapd
mkdir -p "$WORK/conf" "$WORK/db"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/server.key" -out "$WORK/server.crt" \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 1 2>/dev/null
cp "$WORK/server.crt" "$WORK/ca.crt"
sed -e "s|@DIR@|$WORK|g; s|@SOURCE@|$TEMPLATES|g; s|@MAXSIZE@|$((4 << 30))|g; s|@SASLSECPROPS@|noanonymous,noplain|g" \
  "$TEMPLATES/config.ldif.in" >"$WORK/config.ldif"
slapadd -n0 -F "$WORK/conf" -l "$WORK/config.ldif"

/usr/bin/python3 - "$ENTRIES" "$TEMPLATES/data.ldif" >"$WORK/data.ldif" <<'PY'
import base64, struct, sys
count = int(sys.argv[1])
sys.stdout.write(open(sys.argv[2]).read())
sys.stdout.write("\ndn: OU=Bench,DC=kavo,DC=test\nobjectClass: organizationalUnit\nou: Bench\n")
for i in range(count):
    sid = bytes([1, 5, 0, 0, 0, 0, 0, 5]) + struct.pack("<5I", 21, 1, 2, 3, 100000 + i)
    sys.stdout.write(
        "\ndn: CN=User %d,OU=Bench,DC=kavo,DC=test\nobjectClass: top\nobjectClass: person\n"
        "objectClass: organizationalPerson\nobjectClass: inetOrgPerson\nobjectClass: user\n"
        "cn: User %d\nsn: User\ngivenName: Bench\nsAMAccountName: user%d\nuserAccountControl: 512\n"
        "mail: user%d@kavo.test\nuserPrincipalName: user%d@kavo.test\nobjectSid:: %s\n"
        "description: benchmark entry number %d\n" % (i, i, i, i, i, base64.b64encode(sid).decode(), i))
PY
echo "slapadd of $ENTRIES entries..."
slapadd -q -F "$WORK/conf" -b DC=kavo,DC=test -l "$WORK/data.ldif"

PORT=$(free_port)
/usr/sbin/slapd -F "$WORK/conf" -h "ldap://127.0.0.1:$PORT/" -d 0 >"$WORK/slapd.log" 2>&1 &
bench_track $!
for _ in $(seq 500); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.02
done

URI=ldap://127.0.0.1:$PORT
BASE=OU=Bench,DC=kavo,DC=test
echo "load average: $(cut -d" " -f1-3 /proc/loadavg) (the machine is shared: compare runs, not single figures)"
for run in 1 2 3; do
  /usr/bin/time -f "  peak RSS %M KiB, wall %e s" "$BENCH" "$URI" "$BASE" "(objectClass=user)" "$WORK/out.json"
done
mkdir -p "$WORK/base" "$WORK/home"
ln -s "$SOURCE/$BUILD_DIR/dist/lib" "$WORK/base/lib"
cat >"$WORK/search_all.py" <<'PY'
import sys
import pyldap
client = pyldap.PyLdapClient(ldap_server_name=sys.argv[1])
entries = client.search_all(sys.argv[2], "(objectClass=user)")
print("  search_all: %d entries" % len(entries))
PY
echo "pyldap search_all (one dict) in kavo-get:"
for run in 1 2 3; do
  (cd "$WORK/home" && env -i PATH=/usr/bin:/bin HOME="$WORK/home" LANG=C.UTF-8 KAVOBASEDIR="$WORK/base" \
    /usr/bin/time -f "  search_all peak RSS %M KiB, wall %e s" "$SOURCE/$BUILD_DIR/dist/kavo-get" \
    "$WORK/search_all.py" "$URI" "$BASE")
done
echo "ldapsearch -E pr=1000/noprompt to /dev/null:"
for run in 1 2 3; do
  /usr/bin/time -f "  ldapsearch peak RSS %M KiB, wall %e s" \
    ldapsearch -x -LLL -H "$URI" -b "$BASE" -E pr=1000/noprompt "(objectClass=user)" >/dev/null
done
