#!/usr/bin/env bash
# Benchmarks an install of the store benchmark's release from a mirror while
# the primary server refuses connections or stalls, against a healthy
# install. See bench/bench_mirrors.py.
#
#   scripts/bench-mirrors.sh [build-dir]
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
for f in vintaro-launcher vintaro-publish; do
  [ -x "$BUILD/$f" ] || { echo "bench-mirrors: $BUILD/$f is missing; build first" >&2; exit 1; }
done
python3 bench/bench_mirrors.py "$BUILD" --mib "${BENCH_STORE_MIB:-256}" --files "${BENCH_STORE_FILES:-2000}" \
  --seed "${BENCH_STORE_SEED:-1}" --delay-ms "${BENCH_MIRRORS_MS:-0}" --rounds "${ROUNDS:-2}" --work "${TMPDIR:-/tmp}"
