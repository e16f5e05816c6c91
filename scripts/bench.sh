#!/usr/bin/env bash
# Runs every benchmark; each prints its figures against a baseline measured in
# the same run.
#
#   scripts/bench.sh [build-dir]
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
cmake --build "$BUILD" -j2 --target bench_download bench_updater vintaro-launcher vintaro-publish >/dev/null
echo "== verified download (1 GiB, loopback)"
scripts/bench-download.sh "$BUILD" "${BENCH_DOWNLOAD_MIB:-1024}"
echo "== update check as whole processes (signed release, loopback nginx)"
scripts/bench-check.sh "$BUILD" "${BENCH_FILES:-100000}"
echo "== compute_plan in process"
"$BUILD/bench/bench_updater" "${BENCH_FILES:-100000}"
echo "== install against a slow server (parallel downloads) and resumed transfers"
scripts/bench-latency.sh "$BUILD"
echo "== the download rate cap"
scripts/bench-rate.sh "$BUILD" 2M 8M
echo "== the release store against casync and zsync (bytes sent, slow server, second publish)"
scripts/bench-store.sh "$BUILD"
echo "== an install from a mirror while the primary server refuses or stalls"
scripts/bench-mirrors.sh "$BUILD"
echo "== installs over an emulated network (round trips, one shared link, HTTPS beside HTTP)"
scripts/bench-network.sh "$BUILD"
echo "== window start (private Xvfb)"
python3 bench/window_start.py "$BUILD" --rounds "${WINDOW_ROUNDS:-15}"
