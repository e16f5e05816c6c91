#!/bin/sh
# Opens a launcher against the demo release: serves BUILD_DIR/demo-release
# on 127.0.0.1:8091 in the background (scripts/serve-demo.sh), runs the
# launcher, and stops the server when the window closes.
#
#   scripts/run.sh BUILD_DIR [--launcher EXE] [launcher arguments...]
#
# The launcher is by default the one scripts/demo-release.sh packaged with
# the demo release's key (BUILD_DIR/demo-release-work/vintaro-launcher): a
# packaged launcher in its normal mode, as a player runs it. --launcher
# names another one, such as a development build.
#
# A packaged launcher adds a menu entry (and its icon, and on GNOME a
# favourite) once the game is installed, as on a player's machine. This one
# would start a launcher inside the build tree, so when the window closes the
# entry, the icon and the favourite are put back as they were before.
set -eu
BUILD_DIR=${1:?usage: scripts/run.sh BUILD_DIR [--launcher EXE] [launcher arguments...]}
shift
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
LAUNCHER="$BUILD_DIR/demo-release-work/vintaro-launcher"
if [ "${1:-}" = --launcher ]; then
  LAUNCHER=${2:?run: --launcher needs a program}
  shift 2
fi
[ -x "$LAUNCHER" ] || { echo "run: $LAUNCHER is missing; build first" >&2; exit 1; }

DATA_HOME=${XDG_DATA_HOME:-$HOME/.local/share}
ENTRY="$DATA_HOME/applications/vintaro-launcher.desktop"
ICON="$DATA_HOME/icons/vintaro-launcher.png"
SAVED=$(mktemp -d)
for f in "$ENTRY" "$ICON"; do
  [ -f "$f" ] && cp -p "$f" "$SAVED/$(basename "$f")"
done
favourites() { gsettings get org.gnome.shell favorite-apps 2>/dev/null || true; }
FAVOURITE_BEFORE=no
case "$(favourites)" in *"'vintaro-launcher.desktop'"*) FAVOURITE_BEFORE=yes;; esac

# Puts the player's menu back as it was, unless the entry now starts another
# launcher than the demo's (a real one installed meanwhile).
restore_menu() {
  if [ -f "$ENTRY" ] && grep -qF "$LAUNCHER" "$ENTRY"; then
    for f in "$ENTRY" "$ICON"; do
      if [ -f "$SAVED/$(basename "$f")" ]; then cp -p "$SAVED/$(basename "$f")" "$f"; else rm -f "$f"; fi
    done
    # An entry an earlier demo run left behind goes as well.
    if grep -qF "$LAUNCHER" "$ENTRY" 2>/dev/null; then rm -f "$ENTRY" "$ICON"; fi
    command -v update-desktop-database >/dev/null 2>&1 &&
      update-desktop-database "$DATA_HOME/applications" >/dev/null 2>&1 || true
    now=$(favourites)
    case "$FAVOURITE_BEFORE:$now" in
      no:*"'vintaro-launcher.desktop'"*)
        gsettings set org.gnome.shell favorite-apps \
          "$(printf '%s' "$now" | sed "s/, 'vintaro-launcher.desktop'//; s/'vintaro-launcher.desktop', //; s/'vintaro-launcher.desktop'//")" \
          >/dev/null 2>&1 || true;;
    esac
  fi
  rm -rf "$SAVED"
}

SERVER_PID=
stop_server() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
  fi
}
trap 'stop_server; restore_menu' EXIT
trap 'exit 130' INT TERM

"$HERE/serve-demo.sh" "$BUILD_DIR" >/dev/null 2>&1 &
SERVER_PID=$!

# Wait until the server answers (or has died, e.g. the port is taken).
i=0
until python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(("127.0.0.1", 8091)))' 2>/dev/null; do
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "run: the demo server did not start (is port 8091 in use?)" >&2
    exit 1
  fi
  i=$((i + 1))
  [ "$i" -lt 100 ] || { echo "run: the demo server did not answer" >&2; exit 1; }
  sleep 0.1
done

status=0
"$LAUNCHER" "$@" || status=$?
exit "$status"
