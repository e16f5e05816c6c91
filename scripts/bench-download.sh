#!/usr/bin/env bash
# Benchmarks the verified download on a 1 GiB file served from the loopback
# interface: throughput against `curl -o` of the same file, peak memory of the
# download, and the streaming SHA-256 rate against sha256sum.
#
#   scripts/bench-download.sh [build-dir] [size-MiB]
set -euo pipefail

BUILD=${1:-build-bench}
SIZE_MIB=${2:-1024}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

cmake -S . -B "$BUILD" -DVINTARO_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target bench_download >/dev/null
BIN="$BUILD/bench/bench_download"

WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/www/big.bin"
SHA=$(sha256sum "$WORK/www/big.bin" | cut -d' ' -f1)

# The file is served by nginx with sendfile: the kernel sends the page-cache
# pages itself, so the server costs next to no CPU and the client's work is
# what is measured. A private instance on an unprivileged port, config, logs
# and pid file in $WORK. Python's http.server (which copies every byte in user
# space and keeps a core busy) is only the fallback when nginx is unavailable.
if ! command -v nginx >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light >/dev/null 2>&1 || true
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

PORT=""
SERVER=""
if command -v nginx >/dev/null 2>&1; then
  # nginx's workers may run as an unprivileged user: they must reach the file.
  chmod 755 "$WORK" "$WORK/www"
  chmod 644 "$WORK/www/big.bin"
  mkdir -p "$WORK/nginx/tmp"
  P=$(free_port)
  cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$P;
    root $WORK/www;
  }
}
CONF
  nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" -g 'daemon off;' \
    >"$WORK/server.out" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do
    if curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$P/big.bin"; then PORT=$P; SERVER=nginx; break; fi
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$PORT" ]; then
    echo "nginx did not start, falling back to python3 http.server:" >&2
    cat "$WORK/server.out" "$WORK/nginx/error.log" >&2 2>/dev/null || true
    kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
fi
if [ -z "$PORT" ]; then
  python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$WORK/www" >"$WORK/server.out" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do
    PORT=$(grep -o 'port [0-9]*' "$WORK/server.out" 2>/dev/null | head -1 | cut -d' ' -f2 || true)
    [ -n "$PORT" ] && break
    sleep 0.1
  done
  [ -n "$PORT" ] || { echo "static server did not start" >&2; exit 1; }
  SERVER="python3 http.server"
fi
URL="http://127.0.0.1:$PORT/big.bin"

secs() { python3 -c 'import time; print(f"{time.monotonic():.6f}")'; }

# curl -o and net::download of the same file, both written to disk,
# alternated ROUNDS times; the best time of each counts.
ROUNDS=${ROUNDS:-3}
CURL_S=""
DL_S=""
RSS_KIB=0
for _ in $(seq "$ROUNDS"); do
  T=$(curl -s -o "$WORK/curl.bin" -w '%{time_total}' "$URL")
  rm -f "$WORK/curl.bin"
  CURL_S=$(python3 -c "print(min(x for x in [$T, ${CURL_S:-$T}]))")

  /usr/bin/time -v "$BIN" download "$URL" "$WORK/dl.bin" "$SHA" >"$WORK/dl.out" 2>"$WORK/dl.time"
  rm -f "$WORK/dl.bin"
  T=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$WORK/dl.out")
  DL_S=$(python3 -c "print(min(x for x in [$T, ${DL_S:-$T}]))")
  R=$(sed -n 's/.*Maximum resident set size (kbytes): \([0-9]*\).*/\1/p' "$WORK/dl.time")
  [ "$R" -gt "$RSS_KIB" ] && RSS_KIB=$R
done

# SHA-256: streaming in download-sized blocks against sha256sum (file in page cache).
SHA_LINE=$("$BIN" sha "$WORK/www/big.bin")
T0=$(secs)
sha256sum "$WORK/www/big.bin" >/dev/null
T1=$(secs)
SUM_S=$(python3 -c "print($T1-$T0)")

python3 - "$SIZE_MIB" "$CURL_S" "$DL_S" "$RSS_KIB" "$SHA_LINE" "$SUM_S" "$SHA" "$SERVER" "$ROUNDS" <<'PY'
import sys
size_mib, curl_s, dl_s, rss_kib, sha_line, sum_s, sha, server, rounds = sys.argv[1:]
size = int(size_mib) * 1048576
curl_s, dl_s, sum_s = float(curl_s), float(dl_s), float(sum_s)
fields = dict(kv.split("=", 1) for kv in sha_line.split())
sha_s = float(fields["seconds"])
assert fields["sha256"] == sha, "streaming digest differs from sha256sum"
mib = 1048576
print(f"file: {size_mib} MiB from a local static server ({server}), best of {rounds} rounds")
print(f"curl -o:        {curl_s:8.3f} s  {size / curl_s / mib:8.1f} MiB/s")
print(f"net::download:  {dl_s:8.3f} s  {size / dl_s / mib:8.1f} MiB/s")
print(f"throughput ratio download/curl: {curl_s / dl_s:.3f} (goal >= 0.9)")
# curl -o does not hash; the same work is curl -o followed by a SHA-256 pass.
print(f"ratio against curl -o plus a separate SHA-256 pass: {(curl_s + sha_s) / dl_s:.3f}")
print(f"peak RSS of the download: {int(rss_kib) / 1024:.1f} MiB (goal < 32 MiB)")
print(f"SHA-256 streaming (262144-byte blocks): {size / sha_s / mib:8.1f} MiB/s")
print(f"sha256sum:                              {size / sum_s / mib:8.1f} MiB/s")
print(f"SHA-256 ratio streaming/sha256sum: {sum_s / sha_s:.3f}")
PY
