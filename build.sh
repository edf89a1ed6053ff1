#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only when one is
# missing), then configures and builds kavo-get into ./build.
#   ./build.sh            install dependencies and build (-O3 -g)
#   BUILD_DIR=dir ./build.sh   build elsewhere
#   BUILD_TYPE=Debug ./build.sh   another CMake build type
set -euo pipefail
cd "$(dirname "$0")"

# Every package by name: apt-get runs with --no-install-recommends, so what
# only a recommendation would bring (ca-certificates above all) is listed.
PACKAGES=(
  # build
  cmake ninja-build g++ gcc binutils pkg-config
  libssl-dev libzip-dev nlohmann-json3-dev zlib1g-dev libdeflate-dev
  libcurl4-openssl-dev libboost-dev libpcre2-dev libqrencode-dev
  libsqlite3-dev libkrb5-dev libldap2-dev libpython3.11-dev python3.11
  libgtest-dev libgmock-dev libbenchmark-dev
  # run time: the system CA bundle for HTTPS verification
  ca-certificates
  # tests: openssl (s_server, x509, dgst, pkcs12), nginx with its echo
  # module, the Python test servers and pytest (/usr/bin/python3) with the
  # cryptography package (independent checks of the Python tier's crypto), zip
  # cross-checks (zip, unzip -t, zipinfo, zipcmp), sqlite3, and cc/readelf/
  # objdump (gcc, binutils) for the probes some tests build
  openssl nginx-light libnginx-mod-http-echo python3 python3-pytest python3-cryptography
  zip unzip zipcmp sqlite3
  # tests of package archives: bsdtar (libarchive-tools) reading a package
  # from a pipe, front to back as every streaming reader does, shows what
  # such a reader finds in an archive the check refuses
  libarchive-tools
  # tests of the HTTP transport through a proxy (plain and CONNECT)
  tinyproxy
  # curl: an independent client of the key/value cache service in its tests
  curl
  # tests of the directory client: slapd with slapadd, ldap-utils
  # (ldapmodify, ldapsearch) and the SASL mechanisms libldap binds with
  slapd ldap-utils libsasl2-modules
  # tests of the Kerberos binds: a throw-away realm (kdb5_util, krb5kdc,
  # kadmin.local, kinit), slapd's GSSAPI mechanism and the acceptor of the
  # fake directory (python3-gssapi)
  krb5-kdc krb5-admin-server krb5-user libsasl2-modules-gssapi-mit python3-gssapi
  # tests against a real Active Directory domain controller: Samba in that
  # role (samba with its directory modules, the provisioning schema and the
  # file server's modules, winbind), its client tools (net, samba-tool), ip
  # to give it a loopback address of its own
  samba samba-ad-provision samba-dsdb-modules samba-vfs-modules winbind samba-common-bin smbclient
  # ndrdump (samba-testsuite): Samba's own decoding of the offline
  # domain-join blobs that the tool reads
  samba-testsuite
  iproute2
  # tests of the QR codes: zbarimg decodes the images the tool makes
  zbar-tools
  # tests of numbers under a locale whose decimal point is a comma: the
  # character maps localedef compiles a test's locale with
  locales
  # tests of the data stuffed into signed executables: osslsigncode signs the
  # fixtures and checks the stuffed copies (options of Debian 12's 2.5 only)
  osslsigncode
  # CPython's own regression suite, run under the interpreter mode and under
  # python3.11 (tests/e2e/test_cpython_regrtest.py, bench/python_regrtest)
  libpython3.11-testsuite
  # ensurepip and the wheels it installs: `python3 -m venv` in the
  # interpreter mode puts pip into the new environment from them
  python3.11-venv
  # tests of the installation: gdb finds the debug information kept apart
  # from the programs through their debug links
  gdb
  # fuzzing (fuzz/run_all.sh) and benchmarks (bench/*/run.sh)
  clang libclang-rt-14-dev hyperfine time curl
  # bench/memcache: wrk drives the load (several threads, latency
  # percentiles, a POST body from a script)
  wrk
  # bench/ldap_search: python-ldap's paged search, the library a Python user
  # would pick, is the yardstick of pyldap's search_all
  python3-ldap
  # bench/repo_update: apt-get update from a loopback mirror is the yardstick
  # of the repository update; gpg with its agent signs the mirror's InRelease
  # with a throw-away key, gpgv is what apt checks it with
  apt gpg gpg-agent gpgv
  # bench/repo_search and bench/repo_update (PERF_RECORD): perf records a run
  # for bench/repo_search/stages.py
  linux-perf
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  # The tests run slapd, tinyproxy, a Kerberos realm and a Samba domain
  # controller of their own on free loopback ports and addresses; the
  # instances the packages set up (on ports 389, 8888, 445 and 139, the KDC
  # and its admin server, winbind) are neither used nor left running: a
  # server listening on all addresses would also take the ports from the
  # test controller. package:service, the service named like its package
  # when alone.
  for entry in slapd tinyproxy krb5-kdc krb5-admin-server samba:smbd samba:nmbd samba:samba-ad-dc winbind; do
    package=${entry%%:*} service=${entry#*:}
    if [[ " ${missing[*]} " == *" $package "* ]]; then
      if command -v systemctl >/dev/null && systemctl is-system-running >/dev/null 2>&1; then
        $SUDO systemctl disable --now "$service" >/dev/null 2>&1 || true
      else
        $SUDO invoke-rc.d "$service" stop >/dev/null 2>&1 || true
      fi
    fi
  done
fi

BUILD_DIR=${BUILD_DIR:-build}
# The default configuration is optimised as packagers build (-O3), with
# debug information: the binary the tests run is the optimised one, and
# g++'s warnings that only optimisation brings up (stringop-overflow and
# friends) stop this build like any other.
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
OPTIMISED=()
if [ "$BUILD_TYPE" = RelWithDebInfo ]; then
  OPTIMISED=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O3 -g -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O3 -g -DNDEBUG")
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "${OPTIMISED[@]}"
cmake --build "$BUILD_DIR" ${JOBS:+-j "$JOBS"}
