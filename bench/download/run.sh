#!/usr/bin/env bash
# Whole-file downloads of kavo-get wget against curl, side by side in one
# run, over HTTP and HTTPS from an nginx on a free loopback port:
#   - curl -s -o file                 vs  kavo-get wget (no digest)
#   - curl -s -o file; openssl dgst   vs  kavo-get wget --hash=<sha256>
# Wall time (median of RUNS interleaved runs) and peak resident memory (/usr/bin/time -v) of
# each, and the cost of the first request of a run (libcurl opened on first
# use) measured apart on a 1 KiB file. Everything lives in a temporary
# folder, removed at the end together with the nginx it started.
#   bench/download/run.sh                 1 GiB, median of 5 interleaved runs each
#   SIZE_MB=256 RUNS=5 bench/download/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/bench_lib.sh

SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-5}
BUILD_DIR=${BUILD_DIR:-build}
KAVO="$PWD/$BUILD_DIR/bin/kavo-get"

cmake --build "$BUILD_DIR" --target kavo-get >/dev/null
bench_require /usr/bin/time curl openssl /usr/sbin/nginx

bench_workdir
mkdir -p "$work/root" "$work/out" "$work/home" "$work/base/lib" "$work/tmp"

echo "Generating ${SIZE_MB} MiB of random data"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$work/root/big.bin"
head -c 1024 /dev/urandom >"$work/root/small.bin"
sha=$(openssl dgst -sha256 -r "$work/root/big.bin" | cut -d' ' -f1)

# A test CA and a server certificate for 127.0.0.1.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt \
    -days 2 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr \
    -subj /CN=127.0.0.1 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >srv.ext
  openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -set_serial 2 -days 2 -extfile srv.ext \
    -out srv.crt 2>/dev/null
)

http_port=$(free_port)
https_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/srv.crt;
    ssl_certificate_key $work/srv.key;
    root $work/root;
  }
}
CONF
/usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" &
bench_track $!
wait_for_port "$http_port"

export HOME="$work/home" KAVOBASEDIR="$work/base"
out="$work/out/file.bin"

# Every run starts without the file.
before_run() { rm -f "$out" "$out.part"; }

# curl then openssl, one after the other, as one measured command.
curl_then_dgst() {
  curl -s "$@" -o "$out"
  openssl dgst -sha256 "$out" >/dev/null
}
export -f curl_then_dgst
export out

for scheme in http https; do
  if [ "$scheme" = http ]; then
    url="http://127.0.0.1:$http_port/big.bin"; curl_tls=(); kavo_tls=()
  else
    url="https://127.0.0.1:$https_port/big.bin"; curl_tls=(--cacert "$work/ca.crt"); kavo_tls=("--verify_cert=$work/ca.crt")
  fi
  # One untimed pass: the file is in the page cache for everyone.
  curl -s "${curl_tls[@]}" -o "$out" "$url"
  for ((i = 1; i <= RUNS; i++)); do
    record "$scheme curl" curl -s "${curl_tls[@]}" -o "$out" "$url"
    record "$scheme kavo-get wget" "$KAVO" wget "$url" "--filename=$out" "${kavo_tls[@]}"
    record "$scheme curl + openssl dgst" bash -c 'curl_then_dgst "$@"' _ "${curl_tls[@]}" "$url"
    record "$scheme kavo-get wget --hash" "$KAVO" wget "$url" "--filename=$out" "--hash=$sha" "${kavo_tls[@]}"
  done
  cmp -s "$out" "$work/root/big.bin" || { echo "the downloaded file differs" >&2; exit 1; }
done

# The first request of a run, on a small file: process start, libcurl
# opened, one connection.
for ((i = 1; i <= RUNS * 3; i++)); do
  record "small curl" curl -s -o "$out" "http://127.0.0.1:$http_port/small.bin"
  record "small kavo-get wget" "$KAVO" wget "http://127.0.0.1:$http_port/small.bin" "--filename=$out"
  record "small kavo-get version" "$KAVO" version
done

echo
echo "File: ${SIZE_MB} MiB over loopback, median of ${RUNS} interleaved runs (small file: median of $((RUNS * 3)))"
for name in "http curl" "http kavo-get wget" "http curl + openssl dgst" "http kavo-get wget --hash" \
            "https curl" "https kavo-get wget" "https curl + openssl dgst" "https kavo-get wget --hash" \
            "small curl" "small kavo-get wget" "small kavo-get version"; do
  printf '%-30s %8ss  peak RSS %7s KiB\n' "$name" "${med[$name]}" "${rss[$name]}"
done
ratio() { awk -v a="${med[$1]}" -v b="${med[$2]}" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }'; }
echo
echo "http  wget/curl:                  $(ratio 'http kavo-get wget' 'http curl') (target <= 1.1)"
echo "https wget/curl:                  $(ratio 'https kavo-get wget' 'https curl') (target <= 1.1)"
echo "http  wget --hash/(curl+dgst):    $(ratio 'http kavo-get wget --hash' 'http curl + openssl dgst') (target <= 1.0)"
echo "https wget --hash/(curl+dgst):    $(ratio 'https kavo-get wget --hash' 'https curl + openssl dgst') (target <= 1.0)"
awk -v a="${med[small kavo-get wget]}" -v b="${med[small kavo-get version]}" \
  'BEGIN { printf "first request of a run (wget of 1 KiB minus version): %.3fs\n", a - b }'
