#!/usr/bin/env bash
# Uploads of a package with kavo-get upload-package against curl -F, side by
# side in one run, to an nginx on a free loopback port whose locations answer
# the login and the upload with fixed JSON (the body is read and dropped).
# Wall time (median of RUNS interleaved runs) and peak resident memory (/usr/bin/time -v) of
# each, for a small and a large package: uploads stream from the file, so
# kavo-get's peak memory must not grow with the package's size. kavo-get's
# times include its start and the login request (the small package shows
# that fixed part).
# Everything lives in a temporary folder, removed at the end together with
# the nginx it started.
#   bench/upload/run.sh                 1 GiB and 16 MiB, median of 5 interleaved runs each
#   SIZE_MB=256 RUNS=5 bench/upload/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/bench_lib.sh

SIZE_MB=${SIZE_MB:-1024}
SMALL_MB=${SMALL_MB:-16}
RUNS=${RUNS:-5}
BUILD_DIR=${BUILD_DIR:-build}
KAVO="$PWD/$BUILD_DIR/bin/kavo-get"

cmake --build "$BUILD_DIR" --target kavo-get >/dev/null
bench_require /usr/bin/time curl /usr/sbin/nginx

bench_workdir
mkdir -p "$work/home" "$work/base" "$work/tmp"

echo "Generating ${SIZE_MB} MiB and ${SMALL_MB} MiB packages"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$work/big_1.0-1.kavo"
head -c $((SMALL_MB * 1024 * 1024)) /dev/urandom >"$work/small_1.0-1.kavo"

port=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/json;
  client_max_body_size 0;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    location = /kavo/api/v3/login {
      return 200 '{"success": true, "msg": "Authenticated", "result": {"auth_result": {"auth_method": "password", "user": "bench"}, "token": "", "server_uuid": "bench-uuid"}}';
    }
    location = /kavo/api/v3/upload_packages {
      return 200 '{"success": true, "msg": "1 package uploaded", "result": {"done": [{"filename": "uploaded.kavo"}]}}';
    }
    location / {
      return 200 '{"success": true, "result": {}}';
    }
  }
}
CONF
/usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" &
bench_track $!
wait_for_port "$port"

export HOME="$work/home" KAVOBASEDIR="$work/base"
printf '[global]\nkavo_server=http://127.0.0.1:%s/kavo\n' "$port" >"$work/base/kavo-get.ini"
upload_url="http://127.0.0.1:$port/kavo/api/v3/upload_packages"

for size in small big; do
  file="$work/${size}_1.0-1.kavo"
  # One untimed pass: the file is in the page cache for everyone.
  cat "$file" >/dev/null
  for ((i = 1; i <= RUNS; i++)); do
    record "$size curl -F" curl -s -H "Expect:" -F "file=@$file" "$upload_url"
    record "$size kavo-get upload-package" "$KAVO" upload-package "$file" --kavo_server_user=bench \
      --kavo_server_password=bench --not-interactive --quiet
  done
done

echo
echo "Packages: ${SMALL_MB} MiB (small) and ${SIZE_MB} MiB (big) over loopback, median of ${RUNS} interleaved runs"
for name in "small curl -F" "small kavo-get upload-package" "big curl -F" "big kavo-get upload-package"; do
  printf '%-32s %8ss  peak RSS %8s KiB\n' "$name" "${med[$name]}" "${rss[$name]}"
done
rate() {  # MiB per second of the big package over the small one
  awk -v a="${med[$1]}" -v b="${med[$2]}" -v m=$((SIZE_MB - SMALL_MB)) \
    'BEGIN { printf "%.0f MiB/s", (a > b) ? m / (a - b) : 0 }'
}
echo
echo "Transfer rate (big minus small): curl -F $(rate 'big curl -F' 'small curl -F'),\
 kavo-get $(rate 'big kavo-get upload-package' 'small kavo-get upload-package')"
awk -v a="${rss[big kavo-get upload-package]}" -v b="${rss[small kavo-get upload-package]}" \
  'BEGIN { printf "kavo-get peak RSS growth from small to big: %d KiB (goal: flat, well under 64 MiB)\n", a - b }'
