#!/usr/bin/env bash
# The Tcl/Tk 8.6 runtime a packaged Linux launcher carries: Debian 12's own
# binary packages libtcl8.6 and libtk8.6 at pinned versions (checked against
# their digests), trimmed to what the launcher's window needs and cached
# outside the work tree, so that they are fetched once per machine.
#
#   fetch-tcltk-linux.sh          fetches and assembles the runtime unless the
#                                 cache holds it; prints its directory last
#   fetch-tcltk-linux.sh --dir    prints the runtime directory, fetches nothing
#
# The cache lives in $VINTARO_BUILD_CACHE (default
# ${XDG_CACHE_HOME:-~/.cache}/vintaro-build):
#   tcltk-8.6.13-linux64-r1/runtime/   libtcl8.6.so libtk8.6.so tcl8.6/ tk8.6/ tcl8/
#                                      and the packages' copyright files
#   tcltk-8.6.13-linux64-r1/debs/      the two packages as downloaded
#   tcltk-8.6.13-linux64-r1/complete   written last
#
# What the two libraries ask of a player's machine is checked here against
# SYSTEM_LIBRARIES: the client libraries of any X11 or XWayland desktop.
set -euo pipefail

TCL_DEB_VERSION=8.6.13+dfsg-2
TK_DEB_VERSION=8.6.13-2
TCL_DEB_SHA256=976c4235b816635e1756016f3adbabb634e8b97a9f6b97cf901be099e4fd2487
TK_DEB_SHA256=b1c4042e5357d37170f210a106f3910c3eac21ae3ad9304d685d1f42dfd18d2e
# Raise when the recipe below changes what it assembles: a new cache folder.
RECIPE=r1
# The shared libraries the runtime may need from the player's system.
SYSTEM_LIBRARIES="libc.so.6 libm.so.6 libz.so.1 libX11.so.6 libXft.so.2 libfontconfig.so.1 libXss.so.1"

CACHE_ROOT=${VINTARO_BUILD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vintaro-build}
W=$CACHE_ROOT/tcltk-8.6.13-linux64-$RECIPE
RUNTIME=$W/runtime

if [ "${1:-}" = --dir ]; then
  echo "$RUNTIME"
  exit 0
fi
done_already() { [ -f "$W/complete" ] && [ -d "$RUNTIME" ]; }
if done_already; then
  echo "$RUNTIME"
  exit 0
fi
mkdir -p "$W/debs"
exec 9>"$W/.lock"
flock 9
if done_already; then
  echo "$RUNTIME"
  exit 0
fi

# 1. The packages, as Debian publishes them.
fetch() {  # PACKAGE VERSION SHA256
  local deb="$W/debs/$1_${2/:/%3a}_amd64.deb"
  if [ ! -f "$deb" ] || ! echo "$3  $deb" | sha256sum -c --quiet - 2>/dev/null; then
    rm -f "$deb"
    (cd "$W/debs" && apt-get download -qq "$1=$2" 2>/dev/null) || {
      # No package lists yet on this machine: fetch them once.
      local sudo=""
      [ "$(id -u)" -ne 0 ] && sudo=sudo
      $sudo apt-get update -qq
      (cd "$W/debs" && apt-get download -qq "$1=$2")
    }
    echo "$3  $deb" | sha256sum -c --quiet - || { echo "fetch-tcltk-linux: $deb is not the pinned package" >&2; exit 1; }
  fi
  DEB=$deb
}
fetch libtcl8.6 "$TCL_DEB_VERSION" "$TCL_DEB_SHA256"
tcl_deb=$DEB
fetch libtk8.6 "$TK_DEB_VERSION" "$TK_DEB_SHA256"
tk_deb=$DEB
rm -rf "$W/unpacked" "$RUNTIME" "$RUNTIME.tmp"
dpkg-deb -x "$tcl_deb" "$W/unpacked"
dpkg-deb -x "$tk_deb" "$W/unpacked"
U=$W/unpacked

# 2. The runtime folder vintaro-package --tcltk takes: only what the window
#    uses. Tcl's built-in encodings (UTF-8, ISO 8859-1) are enough; no clock
#    or time zones, no safe interpreters, no demos, no images; Tk's dialogs
#    keep their catalogues, for the languages the launcher speaks.
R=$RUNTIME.tmp
mkdir -p "$R/tcl8.6" "$R/tk8.6/ttk" "$R/tk8.6/msgs" "$R/tcl8/8.5"
cp "$U/usr/lib/x86_64-linux-gnu/libtcl8.6.so" "$U/usr/lib/x86_64-linux-gnu/libtk8.6.so" "$R/"
T=$U/usr/share/tcltk/tcl8.6
cp "$T/init.tcl" "$T/auto.tcl" "$T/package.tcl" "$T/tm.tcl" "$T/tclIndex" "$T/history.tcl" \
  "$T/word.tcl" "$T/parray.tcl" "$R/tcl8.6/"
# Modules are searched beside tcl_library (tcl8/8.5/), never in the system's folder.
sed -i 's|^\( *variable paths\) {/usr/share/tcltk/tcl8.6/tcl8}$|\1 {}|' "$R/tcl8.6/tm.tcl"
grep -q '^ *variable paths {}$' "$R/tcl8.6/tm.tcl" || { echo "fetch-tcltk-linux: tm.tcl not as expected" >&2; exit 1; }
cp "$T"/tcl8/msgcat-*.tm "$R/tcl8/8.5/"
K=$U/usr/share/tcltk/tk8.6
for f in bgerror button choosedir clrpick comdlg console dialog entry focus fontchooser iconlist icons \
  listbox megawidget menu msgbox obsolete optMenu palette panedwindow safetk scale scrlbar spinbox \
  tearoff text tk tkfbox unsupported xmfbox mkpsenc; do
  cp "$K/$f.tcl" "$R/tk8.6/"
done
cp "$K/tclIndex" "$R/tk8.6/"
for f in altTheme button clamTheme classicTheme combobox cursors defaults entry fonts menubutton notebook \
  panedwindow progress scale scrollbar sizegrip spinbox treeview ttk utils; do
  cp "$K/ttk/$f.tcl" "$R/tk8.6/ttk/"
done
cp "$K"/msgs/{en,es,pt}.msg "$R/tk8.6/msgs/"
cp "$U/usr/share/doc/libtcl8.6/copyright" "$R/tcl8.6/copyright"
cp "$U/usr/share/doc/libtk8.6/copyright" "$R/tk8.6/copyright"
chmod -R u=rwX,go=rX "$R"

# 3. What the libraries need from the player's system.
for lib in "$R/libtcl8.6.so" "$R/libtk8.6.so"; do
  for need in $(LC_ALL=C readelf -dW "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case " $SYSTEM_LIBRARIES libtcl8.6.so " in
      *" $need "*) ;;
      *) echo "fetch-tcltk-linux: $(basename "$lib") needs $need, beyond $SYSTEM_LIBRARIES" >&2; exit 1 ;;
    esac
  done
done
mv "$R" "$RUNTIME"
rm -rf "$U"
echo "Tcl/Tk from libtcl8.6 $TCL_DEB_VERSION and libtk8.6 $TK_DEB_VERSION (Debian 12), recipe $RECIPE" > "$W/complete"
for old in "$CACHE_ROOT"/tcltk-*-linux64-*; do
  [ "$old" = "$W" ] || rm -rf "$old"
done
echo "Tcl/Tk runtime for Linux: $(du -sh "$RUNTIME" | cut -f1) in $RUNTIME" >&2
echo "$RUNTIME"
