#!/bin/sh
# Starts the player's own copy of the Vintaro launcher. On the first start
# (and again after the launcher removed itself) the copy is made from the
# packaged one: the player's copy keeps itself up to date without root.
#
#   DATA/Vintaro/vintaro-launcher   the player's launcher (DATA: XDG_DATA_HOME,
#                                   default ~/.local/share)
#   BIN/VintaroLauncher             a link to it on the player's program path
#                                   (BIN: XDG_BIN_HOME, default ~/.local/bin)
set -eu
here=$(dirname "$(readlink -f "$0")")
packaged=$here/../lib/vintaro-launcher/vintaro-launcher
data=${XDG_DATA_HOME:-}
[ -n "$data" ] || data=$HOME/.local/share
bin=${XDG_BIN_HOME:-}
[ -n "$bin" ] || bin=$HOME/.local/bin
own=$data/Vintaro/vintaro-launcher
if [ ! -x "$own" ]; then
  mkdir -p "$data/Vintaro"
  cp "$packaged" "$own.new.$$"
  chmod 0755 "$own.new.$$"
  mv -f "$own.new.$$" "$own"
  { mkdir -p "$bin" && ln -sfn "$own" "$bin/VintaroLauncher"; } 2>/dev/null || true
fi
exec "$own" "$@"
