#!/usr/bin/env bash
# The Wine session of a Windows build directory.
#   wine-session.sh start BUILD_DIR   creates the prefix if needed, starts a
#                                     persistent wineserver and boots the prefix
#   wine-session.sh stop BUILD_DIR    ends the session (wineserver -k)
#   wine-session.sh exec PROGRAM ...  (WINEPREFIX set) runs PROGRAM with wine64
# Wine's background services inherit the standard streams of whatever starts
# them; started here with the streams detached, they cannot hold a test
# runner's output pipe open.
set -euo pipefail
find_wine64() {
  local w
  for w in "$(command -v wine64 || true)" /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64; do
    [ -n "$w" ] && [ -x "$w" ] && { echo "$w"; return; }
  done
  echo "wine64 not found (apt-get install wine wine64)" >&2
  exit 1
}
case "${1:-}" in
  exec)
    shift
    exec "$(find_wine64)" "$@"
    ;;
  start|stop)
    cmd=$1
    build=$(cd "$2" && pwd)
    export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
    unset DISPLAY WAYLAND_DISPLAY
    if [ "$cmd" = stop ]; then
      wineserver -k </dev/null >/dev/null 2>&1 || true
      exit 0
    fi
    fresh=0
    [ -d "$WINEPREFIX/drive_c" ] || fresh=1
    mkdir -p "$WINEPREFIX"
    # A server that already runs for this prefix is kept.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    "$(find_wine64)" wineboot </dev/null >/dev/null 2>&1
    if [ $fresh -eq 1 ]; then
      # Report Windows 10 rather than Wine's default Windows 7.
      "$(find_wine64)" winecfg -v win10 </dev/null >/dev/null 2>&1 || true
    fi
    ;;
  *)
    echo "usage: $0 start|stop BUILD_DIR | exec PROGRAM [ARGS...]" >&2
    exit 2
    ;;
esac
