#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only when one is
# missing), then configures and builds kavo-get into ./build.
#   ./build.sh            install dependencies and build
#   BUILD_DIR=dir ./build.sh   build elsewhere
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libssl-dev openssl libzip-dev zipcmp nlohmann-json3-dev zlib1g-dev libdeflate-dev
  libcurl4-openssl-dev libcpp-httplib-dev libpcre2-dev libqrencode-dev
  libsqlite3-dev libkrb5-dev libldap2-dev libpython3.11-dev python3.11
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-pytest python3-cryptography nginx-light zip unzip hyperfine sqlite3
  clang libclang-rt-14-dev
  slapd ldap-utils libsasl2-modules
  krb5-kdc krb5-admin-server krb5-user libsasl2-modules-gssapi-mit python3-gssapi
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
  # The tests run slapd of their own on free loopback ports; the instance
  # the package sets up (on port 389) is neither used nor left running.
  if [[ " ${missing[*]} " == *" slapd "* ]]; then
    if command -v systemctl >/dev/null && systemctl is-system-running >/dev/null 2>&1; then
      $SUDO systemctl disable --now slapd >/dev/null 2>&1 || true
    else
      $SUDO invoke-rc.d slapd stop >/dev/null 2>&1 || true
    fi
  fi
  # Likewise the tests make a throw-away Kerberos realm of their own; the
  # system's KDC and admin server are neither configured nor left running.
  for service in krb5-kdc krb5-admin-server; do
    if [[ " ${missing[*]} " == *" $service "* ]]; then
      if command -v systemctl >/dev/null && systemctl is-system-running >/dev/null 2>&1; then
        $SUDO systemctl disable --now "$service" >/dev/null 2>&1 || true
      else
        $SUDO invoke-rc.d "$service" stop >/dev/null 2>&1 || true
      fi
    fi
  done
fi

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
cmake --build "$BUILD_DIR" ${JOBS:+-j "$JOBS"}
