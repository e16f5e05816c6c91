#!/usr/bin/env bash
# The Windows installer players download:
#   OUT_DIR/vintaro-launcher-setup-<version>.exe
# made with NSIS (tools/installer/vintaro-launcher.nsi) from the cross-built
# launcher, packaged with CONFIG and the Tcl/Tk runtime that
# scripts/build-tcltk.sh keeps in its cache.
#
#   scripts/make-installer.sh WIN_LAUNCHER NATIVE_BUILD_DIR OUT_DIR [CONFIG]
#
# WIN_LAUNCHER is the cross-built launcher (an .exe without a bundle), or a
# cross build directory that holds vintaro-launcher.exe; NATIVE_BUILD_DIR
# holds the Linux vintaro-package; CONFIG defaults to
# launcher/config.example.toml. The version is the packager's
# (VINTARO_LAUNCHER_VERSION when set). Prints the installer's path on its
# last line. make release-windows runs it on the stripped launcher.
#
# With a signing identity in the environment (scripts/sign-windows.sh) the
# launcher it packs, the uninstaller and the installer are signed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
abs() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
WINBUILD=$(abs "${1:?usage: make-installer.sh WIN_LAUNCHER NATIVE_BUILD_DIR OUT_DIR [CONFIG]}")
BUILD=$(abs "${2:?native build directory}")
OUT=${3:?output directory}
CONFIG=$(abs "${4:-$ROOT/launcher/config.example.toml}")

if [ -d "$WINBUILD" ]; then
  LAUNCHER=$WINBUILD/vintaro-launcher.exe
else
  LAUNCHER=$WINBUILD
fi
PACKAGE=$BUILD/vintaro-package
RUNTIME=$("$ROOT/scripts/build-tcltk.sh" --dir)
for f in "$LAUNCHER" "$PACKAGE" "$CONFIG"; do
  [ -f "$f" ] || { echo "make-installer: $f is missing" >&2; exit 1; }
done
[ -f "$RUNTIME/tcl86t.dll" ] || { echo "make-installer: no Tcl/Tk runtime in $RUNTIME (scripts/install-deps.sh --windows builds it)" >&2; exit 1; }
command -v makensis >/dev/null || { echo "make-installer: makensis is missing (scripts/install-deps.sh --windows)" >&2; exit 1; }

STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
packaged=$("$PACKAGE" --root "$ROOT/launcher" --launcher "$LAUNCHER" --config "$CONFIG" --out "$STAGE/VintaroLauncher.exe" --tcltk "$RUNTIME")
version=$(printf '%s\n' "$packaged" | sed -n 's/.*(version \(.*\))$/\1/p')
case $version in
  [0-9]*.[0-9]*.[0-9]*) ;;
  *) echo "make-installer: no version in the packager's answer: $packaged" >&2; exit 1 ;;
esac
# The same bytes as make release-windows's VintaroLauncher.exe, signed the
# same way before they are packed.
python3 "$ROOT/scripts/pe-tidy.py" align "$STAGE/VintaroLauncher.exe"
"$ROOT/scripts/sign-windows.sh" "$STAGE/VintaroLauncher.exe"
# With a signing identity makensis signs the uninstaller as it writes it
# and the installer once written, through the same script.
sign=()
if [ -n "${SIGN_PKCS12:-}${SIGN_PKCS11_MODULE:-}" ]; then
  sign=(-DSIGN_COMMAND="$ROOT/scripts/sign-windows.sh")
fi
# The icon of the shortcut, of the entry in the list of installed apps and of
# the installer itself.
convert "$ROOT/launcher/assets/icon.png" -define icon:auto-resize=256,64,48,32,16 "$STAGE/vintaro.ico"
# What the launcher unpacks on its first start, counted in its size.
cache_kb=$(du -sk "$RUNTIME" | cut -f1)

mkdir -p "$OUT"
out=$(abs "$OUT")/vintaro-launcher-setup-$version.exe
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DLAUNCHER="$STAGE/VintaroLauncher.exe" \
  -DICON="$STAGE/vintaro.ico" -DCACHE_KB="$cache_kb" -DOUTFILE="$out.tmp" "${sign[@]}" \
  "$ROOT/tools/installer/vintaro-launcher.nsi" >&2
mv "$out.tmp" "$out"
echo "$out"
