#!/bin/sh
# The two forms a Linux player downloads, made from the packaged launcher in
# DIST_DIR (scripts/release.sh):
#
#   vintaro-launcher-<version>-linux-x86_64.tar.gz
#       a folder with the launcher, a README for players and the licences
#   vintaro-launcher_<version>_amd64.deb
#       the launcher in /usr/lib/vintaro-launcher, the starter
#       /usr/bin/vintaro-launcher (packaging/linux/starter.sh), a desktop
#       entry and the icon; built with dpkg-deb
#
#   scripts/package-linux.sh DIST_DIR VERSION TCLTK_DIR
#
# TCLTK_DIR is the runtime the launcher carries (scripts/fetch-tcltk-linux.sh),
# whose copyright files go with it. Both archives hold fixed times
# (SOURCE_DATE_EPOCH), owners (root) and modes, in name order: the same
# bytes from any checkout.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIST=${1:?usage: scripts/package-linux.sh DIST_DIR VERSION TCLTK_DIR}
VERSION=${2:?usage: scripts/package-linux.sh DIST_DIR VERSION TCLTK_DIR}
TCLTK=${3:?usage: scripts/package-linux.sh DIST_DIR VERSION TCLTK_DIR}
: "${SOURCE_DATE_EPOCH:?set SOURCE_DATE_EPOCH}"
export LC_ALL=C TZ=UTC
P=$ROOT/packaging/linux
LAUNCHER=$DIST/vintaro-launcher
[ -x "$LAUNCHER" ] || { echo "package-linux: $LAUNCHER is missing" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# Every file 0644 and every folder and program 0755, whatever the umask and
# the checkout made of them.
tidy() {
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -exec chmod 0644 {} +
}
stamp() { find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }

# The tarball.
NAME=vintaro-launcher-$VERSION-linux-x86_64
T=$WORK/tar/$NAME
mkdir -p "$T/licenses"
cp "$LAUNCHER" "$T/vintaro-launcher"
cp "$P/README.txt" "$T/README.txt"
cp "$TCLTK/tcl8.6/copyright" "$T/licenses/tcl8.6.copyright"
cp "$TCLTK/tk8.6/copyright" "$T/licenses/tk8.6.copyright"
tidy "$T"
chmod 0755 "$T/vintaro-launcher"
stamp "$T"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" --format=gnu \
  -C "$WORK/tar" -cf - "$NAME" | gzip -9n > "$DIST/$NAME.tar.gz"

# The Debian package.
D=$WORK/deb
mkdir -p "$D/DEBIAN" "$D/usr/bin" "$D/usr/lib/vintaro-launcher" "$D/usr/share/applications" \
  "$D/usr/share/icons/hicolor/64x64/apps" "$D/usr/share/doc/vintaro-launcher"
cp "$LAUNCHER" "$D/usr/lib/vintaro-launcher/vintaro-launcher"
cp "$P/starter.sh" "$D/usr/bin/vintaro-launcher"
cp "$P/vintaro-launcher.desktop" "$D/usr/share/applications/vintaro-launcher.desktop"
python3 - "$ROOT/launcher/assets/icon.png" "$D/usr/share/icons/hicolor/64x64/apps/vintaro-launcher.png" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
w, h = struct.unpack(">II", data[16:24])
if (w, h) != (64, 64):
    sys.exit("package-linux: the icon is %dx%d, the package installs it as 64x64" % (w, h))
open(sys.argv[2], "wb").write(data)
EOF
{
  cat "$P/copyright"
  printf '\nThe launcher carries the Tcl and Tk libraries of Debian'"'"'s packages libtcl8.6\nand libtk8.6; their copyright files follow.\n\n'
  cat "$TCLTK/tcl8.6/copyright"
  printf '\n'
  cat "$TCLTK/tk8.6/copyright"
} > "$D/usr/share/doc/vintaro-launcher/copyright"
printf 'vintaro-launcher (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- Vintaro Studio <launcher@vintaro.invalid>  %s\n' \
  "$VERSION" "$VERSION" "$(date -u -d "@$SOURCE_DATE_EPOCH" -R)" | gzip -9n > "$D/usr/share/doc/vintaro-launcher/changelog.gz"
SIZE_KB=$(du -sk --apparent-size "$D/usr" | cut -f1)
sed -e "s/@VERSION@/$VERSION/" -e "s/@SIZE@/$SIZE_KB/" "$P/control.in" > "$D/DEBIAN/control"
tidy "$D"
chmod 0755 "$D/usr/bin/vintaro-launcher" "$D/usr/lib/vintaro-launcher/vintaro-launcher"
(cd "$D" && find usr -type f | sort | xargs md5sum > DEBIAN/md5sums)
chmod 0644 "$D/DEBIAN/md5sums"
stamp "$D"
dpkg-deb --root-owner-group -Zxz --build "$D" "$DIST/vintaro-launcher_${VERSION}_amd64.deb" >/dev/null
touch -h -d "@$SOURCE_DATE_EPOCH" "$DIST/$NAME.tar.gz" "$DIST/vintaro-launcher_${VERSION}_amd64.deb"
