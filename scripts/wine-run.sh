#!/usr/bin/env bash
# Runs a Windows program under Wine in the Wine session of a Windows build
# directory: wine-run.sh BUILD_DIR PROGRAM [ARGS...]. The prefix lives in
# BUILD_DIR/wineprefix; scripts/wine-session.sh starts and ends its server.
set -euo pipefail
build=$1
shift
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
exec "$(dirname "$0")/wine-session.sh" exec "$@"
