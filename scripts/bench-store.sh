#!/usr/bin/env bash
# Benchmarks the release store as whole processes against casync and zsync on
# a synthetic game (a large pak and many small files) and its next release:
# the bytes a fresh install and an update take from a loopback server, the
# install time of the small files from a server that waits before every
# reply, and what a second publish writes. See bench/bench_store.py.
#
#   scripts/bench-store.sh [build-dir]
#
# BENCH_STORE_PUBLISH names another vintaro-publish to publish with.
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
for tool in casync zsync zsyncmake; do
  command -v "$tool" >/dev/null || { echo "bench-store: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
for f in vintaro-launcher vintaro-publish; do
  [ -x "$BUILD/$f" ] || { echo "bench-store: $BUILD/$f is missing; build first" >&2; exit 1; }
done
python3 bench/bench_store.py "$BUILD" --mib "${BENCH_STORE_MIB:-256}" --files "${BENCH_STORE_FILES:-2000}" \
  --seed "${BENCH_STORE_SEED:-1}" --delay-ms "${BENCH_STORE_MS:-50}" --rounds "${ROUNDS:-2}" \
  --work "${TMPDIR:-/tmp}" ${BENCH_STORE_PUBLISH:+--publish "$BENCH_STORE_PUBLISH"}
