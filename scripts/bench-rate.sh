#!/usr/bin/env bash
# Benchmarks the download rate cap: `vintaro-launcher --update-game` installs
# a release of FILES files of SIZE_MIB MiB each from a loopback server, with
# `max_download_rate` set to each cap in turn, and the measured rate (bytes
# of the release over the whole run's wall time) is set against the cap. The
# same install without a cap is the baseline: how fast the link is.
#
#   scripts/bench-rate.sh [build-dir] [caps...]     caps as the configuration writes them (default 2M 8M)
set -euo pipefail

BUILD=${1:-build}
shift || true
CAPS=("$@")
[ ${#CAPS[@]} -gt 0 ] || CAPS=(2M 8M)
FILES=${BENCH_RATE_FILES:-8}
SIZE_MIB=${BENCH_RATE_SIZE_MIB:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
BUILD=$(cd "$BUILD" && pwd)
for f in vintaro-launcher vintaro-publish; do
  [ -x "$BUILD/$f" ] || { echo "bench-rate: $BUILD/$f is missing; build first" >&2; exit 1; }
done

WORK=$(mktemp -d)
cleanup() {
  stop_static_server
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/payload"
for i in $(seq 1 "$FILES"); do head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/payload/f$i.bin"; done
BYTES=$((FILES * SIZE_MIB * 1048576))
"$BUILD/vintaro-publish" build --payload "$WORK/payload" --out "$WORK/www" --channel dev --platform linux \
  --game-version 1.0.0 --launch f1.bin --unsigned >/dev/null

. "$ROOT/scripts/bench-nginx.sh"
start_static_server "$WORK" "$WORK/www" dev/linux/manifest.json

# cap name, bytes per second (0: none)
run() {
  local cap=$1 toml=$2
  rm -rf "$WORK/game"
  printf '[update]\nbase_url = "http://127.0.0.1:%s"\nchannel = "dev"\n%s\n[paths]\ninstall_dir = "%s"\n' \
    "$PORT" "$toml" "$WORK/game" >"$WORK/launcher.toml"
  local t0 t1
  t0=$(date +%s.%N)
  HOME="$WORK" XDG_CONFIG_HOME="$WORK/cfg" "$BUILD/vintaro-launcher" --update-game --config "$WORK/launcher.toml" \
    >/dev/null 2>"$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
  t1=$(date +%s.%N)
  python3 - "$cap" "$t0" "$t1" "$BYTES" <<'PY'
import sys
cap, t0, t1, size = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
seconds = t1 - t0
rate = size / seconds
units = {"": 1, "K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}
if cap == "none":
    print("cap=none seconds=%.2f bytes=%d rate=%.0f B/s (%.1f MiB/s)" % (seconds, size, rate, rate / 1048576))
else:
    limit = float(cap[:-1]) * units[cap[-1].upper()] if cap[-1].isalpha() else float(cap)
    print("cap=%s (%.0f B/s) seconds=%.2f bytes=%d rate=%.0f B/s (%.1f%% of the cap)"
          % (cap, limit, seconds, size, rate, 100.0 * rate / limit))
PY
}

echo "release: $FILES files of $SIZE_MIB MiB ($BYTES bytes), parallel_downloads 8, server $SERVER"
run none ""
for cap in "${CAPS[@]}"; do run "$cap" "max_download_rate = \"$cap\""; done
