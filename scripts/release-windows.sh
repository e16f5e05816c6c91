#!/bin/sh
# Builds the Windows launcher into DIST_DIR beside the Linux artifacts, from
# a cross build directory of its own (default build-windows-release/),
# configured like make release's (VINTARO_REPRODUCIBLE: no checkout paths,
# no link timestamp in the PE header):
#
#   VintaroLauncher.exe           the packaged launcher, stripped, carrying CONFIG
#                                 and the Tcl/Tk runtime (TCLTK_DIR, by default
#                                 the one scripts/build-tcltk.sh keeps)
#   vintaro-launcher-plain.exe    the same executable without a bundle
#   vintaro-launcher.exe.debug    debug information of both (a debug link names it)
#   vintaro-launcher-setup-<version>.exe
#                                 the per-user installer (scripts/make-installer.sh)
#
# With a signing identity in the environment (SIGN_PKCS12 or SIGN_PKCS11_*,
# see scripts/sign-windows.sh) VintaroLauncher.exe, the installer and the
# uninstaller it writes are signed with Authenticode; the plain executable,
# which players never receive, is not.
#
#   scripts/release-windows.sh LINUX_BUILD_DIR [WIN_BUILD_DIR [DIST_DIR [CONFIG [TCLTK_DIR]]]]
#
# LINUX_BUILD_DIR is make release's build directory, whose vintaro-package
# packs the executable.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
LINUX_BUILD=${1:?usage: scripts/release-windows.sh LINUX_BUILD_DIR [WIN_BUILD_DIR [DIST_DIR [CONFIG [TCLTK_DIR]]]]}
BUILD=${2:-build-windows-release}
DIST=${3:-dist}
CONFIG=${4:-launcher/config.example.toml}
TCLTK=${5:-$("$ROOT/scripts/build-tcltk.sh" --dir 2>/dev/null || true)}
[ -n "$TCLTK" ] && [ ! -f "$TCLTK/tcl86t.dll" ] && TCLTK=
[ -x "$LINUX_BUILD/vintaro-package" ] || { echo "release-windows: $LINUX_BUILD/vintaro-package is missing" >&2; exit 1; }

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || true)
  [ -n "$SOURCE_DATE_EPOCH" ] || { echo "release-windows: not a git checkout; set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
export CCACHE_BASEDIR=  # see scripts/release.sh

cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVINTARO_REPRODUCIBLE=ON -DVINTARO_TESTS=OFF -DVINTARO_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"${JOBS:-2}" --target vintaro-launcher

# objcopy writes the current time into the PE header it rewrites (the
# linker wrote none) and a checksum over it: the time is cleared again as the
# linker left it, and the checksum computed anew.
clear_pe_timestamp() { python3 "$ROOT/scripts/pe-tidy.py" clear-timestamp "$1"; }

OBJCOPY=x86_64-w64-mingw32-objcopy
mkdir -p "$DIST"
$OBJCOPY --only-keep-debug "$BUILD/vintaro-launcher.exe" "$DIST/vintaro-launcher.exe.debug"
clear_pe_timestamp "$DIST/vintaro-launcher.exe.debug"  # before the debug link takes its checksum
$OBJCOPY --strip-all --add-gnu-debuglink="$DIST/vintaro-launcher.exe.debug" "$BUILD/vintaro-launcher.exe" \
  "$DIST/vintaro-launcher-plain.exe"
clear_pe_timestamp "$DIST/vintaro-launcher-plain.exe"
chmod 0644 "$DIST/vintaro-launcher.exe.debug"
chmod 0755 "$DIST/vintaro-launcher-plain.exe"
"$LINUX_BUILD/vintaro-package" --root "$ROOT/launcher" --launcher "$DIST/vintaro-launcher-plain.exe" \
  --config "$CONFIG" --out "$DIST/VintaroLauncher.exe" ${TCLTK:+--tcltk "$TCLTK"}
[ -n "$TCLTK" ] || echo "release-windows: no TCLTK_DIR given: VintaroLauncher.exe carries no Tcl/Tk runtime" >&2
# Aligned to 8 bytes with a right checksum: the bytes a signature is added to
# and that removing it gives back (scripts/pe-tidy.py).
python3 "$ROOT/scripts/pe-tidy.py" align "$DIST/VintaroLauncher.exe"
# Signed when the environment names an identity (scripts/sign-windows.sh);
# otherwise left unsigned, the same bytes from any checkout.
"$ROOT/scripts/sign-windows.sh" "$DIST/VintaroLauncher.exe"

# The installer: the stripped launcher packaged again, with the runtime.
if [ -n "$TCLTK" ]; then
  "$ROOT/scripts/make-installer.sh" "$DIST/vintaro-launcher-plain.exe" "$LINUX_BUILD" "$DIST" "$CONFIG" >/dev/null
else
  echo "release-windows: no Tcl/Tk runtime: no installer made (scripts/install-deps.sh --windows builds it)" >&2
fi

(cd "$DIST" && sha256sum VintaroLauncher.exe vintaro-launcher-plain.exe vintaro-launcher.exe.debug > SHA256SUMS.windows)
chmod 0644 "$DIST/SHA256SUMS.windows"
touch -h -d "@$SOURCE_DATE_EPOCH" "$DIST/VintaroLauncher.exe" "$DIST/vintaro-launcher-plain.exe" \
  "$DIST/vintaro-launcher.exe.debug" "$DIST/SHA256SUMS.windows"
(cd "$DIST" && ls -l VintaroLauncher.exe vintaro-launcher-plain.exe vintaro-launcher.exe.debug)
