# Sourced by benchmark scripts: start_loopback_nginx <work folder> <root>
# starts nginx serving <root> on a free loopback port, without access log,
# its files in <work folder>; sets PORT and NGINX_PID (the caller kills it).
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
  access_log off;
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
