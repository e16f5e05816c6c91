#!/usr/bin/env bash
# Benchmarks the verified download on a 1 GiB file served from the loopback
# interface, verified against its size and SHA-256: throughput against
# `curl -o` of the same file, and peak memory of the download.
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
cleanup() {
  stop_static_server
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www"
head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/www/big.bin"
SHA=$(sha256sum "$WORK/www/big.bin" | cut -d' ' -f1)

. "$ROOT/scripts/bench-nginx.sh"
start_static_server "$WORK" "$WORK/www" big.bin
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

  /usr/bin/time -v "$BIN" download "$URL" "$WORK/dl.bin" "$SHA" "$((SIZE_MIB * 1048576))" >"$WORK/dl.out" 2>"$WORK/dl.time"
  rm -f "$WORK/dl.bin"
  T=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$WORK/dl.out")
  DL_S=$(python3 -c "print(min(x for x in [$T, ${DL_S:-$T}]))")
  R=$(sed -n 's/.*Maximum resident set size (kbytes): \([0-9]*\).*/\1/p' "$WORK/dl.time")
  [ "$R" -gt "$RSS_KIB" ] && RSS_KIB=$R
done

python3 - "$SIZE_MIB" "$CURL_S" "$DL_S" "$RSS_KIB" "$SERVER" "$ROUNDS" <<'PY'
import sys
size_mib, curl_s, dl_s, rss_kib, server, rounds = sys.argv[1:]
size = int(size_mib) * 1048576
curl_s, dl_s = float(curl_s), float(dl_s)
mib = 1048576
print(f"file: {size_mib} MiB from a local static server ({server}), best of {rounds} rounds")
print(f"curl -o:        {curl_s:8.3f} s  {size / curl_s / mib:8.1f} MiB/s")
print(f"net::download:  {dl_s:8.3f} s  {size / dl_s / mib:8.1f} MiB/s")
print(f"throughput ratio download/curl: {curl_s / dl_s:.3f} (goal >= 0.9)")
print(f"peak RSS of the download: {int(rss_kib) / 1024:.1f} MiB (goal < 32 MiB)")
PY
