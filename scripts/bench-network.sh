#!/usr/bin/env bash
# Benchmarks installs over an emulated network: a private nginx (HTTP/1.1
# keep-alive, Range, and HTTPS with a certificate authority made for the
# run) behind bench/net_proxy.py, which charges a round trip for every new
# connection, half a round trip on every byte each way and one shared link
# rate for all replies. Fresh installs of many small files and a pak, an
# update, and HTTPS beside HTTP, each against curl --parallel in the same
# run and against the link's floor. See bench/bench_network.py.
#
#   scripts/bench-network.sh [build-dir]
#
# Knobs (environment): ROUNDS (3), BENCH_NETWORK_FILES (2000),
# BENCH_NETWORK_MANY_FILES (20000, 0 leaves the row out), BENCH_NETWORK_PAK_MIB
# (8), BENCH_NETWORK_RTT_MS (50), BENCH_NETWORK_RATE (100M bit/s),
# BENCH_NETWORK_UPDATE_MIB (64, 0 leaves the update out),
# BENCH_NETWORK_UPDATE_FILES (2000), BENCH_NETWORK_PARALLEL (the launcher's
# parallel_downloads; its default when unset), BENCH_NETWORK_HTTPS=0 (no HTTPS
# rows). A quick run:
#   ROUNDS=1 BENCH_NETWORK_MANY_FILES=0 BENCH_NETWORK_UPDATE_MIB=16 scripts/bench-network.sh build
# The HTTPS rows need root (a private mount namespace puts the test authority
# in the system trust store for the launcher and curl only).
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  missing=""
  command -v nginx >/dev/null 2>&1 || missing="$missing nginx-light"
  command -v strace >/dev/null 2>&1 || missing="$missing strace"
  if [ -n "$missing" ]; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null 2>&1 || true
  fi
fi
for tool in nginx curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "bench-network: $tool is missing" >&2; exit 1; }
done
for f in vintaro-launcher vintaro-publish; do
  [ -x "$BUILD/$f" ] || { echo "bench-network: $BUILD/$f is missing; build first" >&2; exit 1; }
done
# The Python side stops nginx and the proxy on exit, on SIGINT, SIGTERM and
# SIGHUP, and they end with it if it is killed.
extra=()
[ "${BENCH_NETWORK_HTTPS:-1}" = 0 ] && extra+=(--no-https)
exec python3 bench/bench_network.py "$BUILD" --files "${BENCH_NETWORK_FILES:-2000}" \
  --many-files "${BENCH_NETWORK_MANY_FILES:-20000}" --pak-mib "${BENCH_NETWORK_PAK_MIB:-8}" \
  --rtt-ms "${BENCH_NETWORK_RTT_MS:-50}" --rate "${BENCH_NETWORK_RATE:-100M}" --rounds "${ROUNDS:-3}" \
  --update-mib "${BENCH_NETWORK_UPDATE_MIB:-64}" --update-files "${BENCH_NETWORK_UPDATE_FILES:-2000}" \
  --parallel "${BENCH_NETWORK_PARALLEL:-0}" --work "${TMPDIR:-/tmp}" "${extra[@]}"
