#!/bin/sh
# The README's picture of the window (docs/window-ready.png), renewed from
# the window test that takes it: the demo release opened through
# scripts/run.sh under a private Xvfb, installed through the main button,
# and photographed ready to play into BUILD_DIR/window-shots/. The picture
# is only as current as the window that test drives, so it cannot drift.
#
#   scripts/screenshot.sh BUILD_DIR [OUTPUT.png]   (default docs/window-ready.png)
set -eu
BUILD_DIR=${1:?usage: scripts/screenshot.sh BUILD_DIR [OUTPUT.png]}
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${2:-$ROOT/docs/window-ready.png}
SHOT=$BUILD_DIR/window-shots/window-ready.png
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing" >&2; exit 1; }
done
rm -f "$SHOT"
status=0
# The test also compares the picture in docs/ with the new one: a mismatch
# there is what this script mends, so only a missing picture is a failure.
"$BUILD_DIR/tests/test_window" --gtest_filter=Window.RunScriptInstallsAndPlaysTheDemoRelease >"$BUILD_DIR/window-shots.log" 2>&1 ||
  status=$?
if [ ! -s "$SHOT" ]; then
  cat "$BUILD_DIR/window-shots.log" >&2
  echo "screenshot: the window test took no picture (status $status)" >&2
  exit 1
fi
mkdir -p "$(dirname "$OUT")"
cp "$SHOT" "$OUT"
echo "screenshot: $OUT"
