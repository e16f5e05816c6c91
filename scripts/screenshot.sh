#!/bin/sh
# Screenshot of the launcher window in its "ready" state, taken under a
# private Xvfb with a throw-away home directory: the demo release is served,
# installed through the main button, and the window is captured.
#
#   scripts/screenshot.sh BUILD_DIR [OUTPUT.png]   (default docs/window-ready.png)
set -eu
BUILD_DIR=${1:?usage: scripts/screenshot.sh BUILD_DIR [OUTPUT.png]}
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${2:-$ROOT/docs/window-ready.png}
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing" >&2; exit 1; }
done
[ -d "$BUILD_DIR/demo-release" ] || "$ROOT/scripts/demo-release.sh" "$BUILD_DIR" >/dev/null

N=91
while [ -e "/tmp/.X$N-lock" ] || [ -e "/tmp/.X11-unix/X$N" ]; do N=$((N + 1)); done
WORK=$(mktemp -d)
XVFB_PID=
RUN_PID=
cleanup() {
  [ -z "$RUN_PID" ] || { kill "$RUN_PID" 2>/dev/null || true; wait "$RUN_PID" 2>/dev/null || true; }
  [ -z "$XVFB_PID" ] || { kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

Xvfb ":$N" -screen 0 640x420x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
i=0
until [ -e "/tmp/.X11-unix/X$N" ]; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { echo "screenshot: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=":$N"
export HOME="$WORK"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_BIN_HOME

"$ROOT/scripts/run.sh" "$BUILD_DIR" >/dev/null 2>&1 &
RUN_PID=$!
WID=$(timeout 20 xdotool search --sync --class Vintarolauncher | head -n 1)
[ -n "$WID" ] || { echo "screenshot: the window did not appear" >&2; exit 1; }

# Click the main button (Install) until the game is installed.
i=0
until find "$WORK" -name .vintaro_installed.json | grep -q .; do
  i=$((i + 1)); [ "$i" -lt 60 ] || { echo "screenshot: the install did not complete" >&2; exit 1; }
  xdotool mousemove --window "$WID" 527 387 click 1
  sleep 0.7
done
xdotool mousemove 5 5  # keep the pointer off the button
sleep 1.5
mkdir -p "$(dirname "$OUT")"
import -window root "$OUT"
echo "screenshot: $OUT"
