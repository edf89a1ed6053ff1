# Sourced by the repository benchmarks (repo_index, repo_search).

# make_bench_signers <folder>: three self-signed signers; their
# certificates in <folder>/certs (trusted) and <folder>/ssl (shipped in the
# index zip), their keys in <folder>/key<n>.pem, their SHA-256 fingerprints
# one a line in <folder>/signers.
make_bench_signers() {
  local dir=$1
  mkdir -p "$dir/certs" "$dir/ssl"
  : >"$dir/signers"
  for n in 1 2 3; do
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Bench Signer $n" \
      -addext extendedKeyUsage=codeSigning -addext keyUsage=critical,digitalSignature \
      -keyout "$dir/key$n.pem" -out "$dir/certs/signer$n.crt" 2>/dev/null
    cp "$dir/certs/signer$n.crt" "$dir/ssl/"
    openssl x509 -in "$dir/certs/signer$n.crt" -noout -fingerprint -sha256 |
      sed 's/.*=//; s/://g' | tr 'A-F' 'a-f' >>"$dir/signers"
  done
}

# start_loopback_nginx <work folder> <root>
# starts nginx serving <root> on a free loopback port, without access log
# (or with one at $NGINX_ACCESS_LOG, when set), its files in <work folder>;
# sets PORT and NGINX_PID (the caller kills it).
start_loopback_nginx() {
  local work=$1 root=$2
  mkdir -p "$work"
  PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events {}
http {
  access_log ${NGINX_ACCESS_LOG:-off};
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  server {
    listen 127.0.0.1:$PORT;
    root $root;
  }
}
CONF
  nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" &
  NGINX_PID=$!
  sleep 0.5
}
