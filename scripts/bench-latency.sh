#!/usr/bin/env bash
# Benchmarks an install against a release server that waits before every
# reply (2000 small files, against curl with 8 parallel transfers in the same
# run) and the share of a cut 64 MiB file that the next run receives again.
#
#   scripts/bench-latency.sh [build-dir]
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
cmake --build "$BUILD" -j2 --target vintaro-launcher vintaro-publish >/dev/null
python3 bench/bench_latency.py "$BUILD" --files "${BENCH_LATENCY_FILES:-2000}" \
  --delay-ms "${BENCH_LATENCY_MS:-50}" --rounds "${ROUNDS:-3}" --resume-mib "${BENCH_RESUME_MIB:-64}" \
  --memory-files "${BENCH_MEMORY_FILES:-100000}" ${BENCH_LATENCY_SEQUENTIAL:+--sequential}
