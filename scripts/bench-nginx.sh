# Sourced by the benchmark scripts: a private nginx serving a directory on
# an unprivileged loopback port, config, logs and pid file under a work
# directory. nginx sends files with sendfile, so the server costs next to no
# CPU and the client's work is what is measured. Python's http.server (which
# copies every byte in user space and keeps a core busy) is only the fallback
# when nginx is unavailable.
#
#   start_static_server WORK ROOT PROBE_PATH   sets SERVER_PID, PORT, SERVER
#   stop_static_server

if ! command -v nginx >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light >/dev/null 2>&1 || true
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

SERVER_PID=""
PORT=""
SERVER=""

start_static_server() {
  local work=$1 root=$2 probe=$3
  if command -v nginx >/dev/null 2>&1; then
    # nginx's workers may run as an unprivileged user: they must reach the files.
    chmod -R a+rX "$root"
    chmod 755 "$work"
    mkdir -p "$work/nginx/tmp"
    local p
    p=$(free_port)
    cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  log_format sent '\$request_uri \$bytes_sent';
  server {
    listen 127.0.0.1:$p;
    root $root;
    access_log $work/nginx/access.log sent;
  }
}
CONF
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;' \
      >"$work/server.out" 2>&1 &
    SERVER_PID=$!
    for _ in $(seq 100); do
      if curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$p/$probe"; then PORT=$p; SERVER=nginx; break; fi
      kill -0 "$SERVER_PID" 2>/dev/null || break
      sleep 0.1
    done
    if [ -z "$PORT" ]; then
      echo "nginx did not start, falling back to python3 http.server:" >&2
      cat "$work/server.out" "$work/nginx/error.log" >&2 2>/dev/null || true
      stop_static_server
    fi
  fi
  if [ -z "$PORT" ]; then
    python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$root" >"$work/server.out" 2>&1 &
    SERVER_PID=$!
    for _ in $(seq 100); do
      PORT=$(grep -o 'port [0-9]*' "$work/server.out" 2>/dev/null | head -1 | cut -d' ' -f2 || true)
      [ -n "$PORT" ] && break
      sleep 0.1
    done
    [ -n "$PORT" ] || { echo "static server did not start" >&2; return 1; }
    SERVER="python3 http.server"
  fi
}

stop_static_server() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  fi
  SERVER_PID=""
}
