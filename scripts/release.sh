#!/bin/sh
# Builds the Linux release artifacts into DIST_DIR (default dist/) from a
# build directory of their own (default build-release/), configured so that
# the bytes do not depend on where the checkout lies (VINTARO_REPRODUCIBLE)
# and dated by the last commit (SOURCE_DATE_EPOCH):
#
#   vintaro-launcher          the packaged launcher, stripped, carrying CONFIG
#                             (default launcher/config.example.toml) and the
#                             Tcl/Tk runtime its window uses
#                             (scripts/fetch-tcltk-linux.sh)
#   vintaro-launcher-<version>-linux-x86_64.tar.gz
#   vintaro-launcher_<version>_amd64.deb
#                             what Linux players download: the launcher with a
#                             README and the licences; the Debian package with
#                             its starter, menu entry and icon
#                             (scripts/package-linux.sh, checked with lintian)
#   vintaro-launcher-plain    the same executable without a bundle, for packaging
#                             with another configuration (vintaro-package)
#   vintaro-launcher.debug    debug information of both (a debug link names it)
#   vintaro-publish           the release publisher, stripped
#   vintaro-publish.debug     its debug information
#   vintaro-package           the packager, stripped, for packaging the plain
#                             launcher with another configuration; run from
#                             the checkout (or with --root) for its data
#   vintaro-package.debug     its debug information
#   SHA256SUMS                digests of the files above
#
#   scripts/release.sh [BUILD_DIR [DIST_DIR [CONFIG]]]
#
# Builds only the three programs it ships; JOBS (default 2) compile at once.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
BUILD=${1:-build-release}
DIST=${2:-dist}
CONFIG=${3:-launcher/config.example.toml}
[ -f "$CONFIG" ] || { echo "release: configuration $CONFIG not found" >&2; exit 1; }
CONFIG=$(cd "$(dirname "$CONFIG")" && pwd)/$(basename "$CONFIG")

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || true)
  [ -n "$SOURCE_DATE_EPOCH" ] || { echo "release: not a git checkout; set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH
# Messages and sort order of the tools below do not follow the caller's locale.
export LC_ALL=C TZ=UTC
# ccache's base_dir rewrites the compiler's absolute paths into relative ones,
# which changes the file names in the debug information: with it off, a
# build with ccache gives the bytes of a build without.
export CCACHE_BASEDIR=

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVINTARO_REPRODUCIBLE=ON -DVINTARO_TESTS=OFF -DVINTARO_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"${JOBS:-2}" --target vintaro-launcher vintaro-publish vintaro-package

STAGE="$DIST.tmp"
rm -rf "$STAGE"
mkdir -p "$STAGE"

# PROGRAM NAME: NAME.debug holds PROGRAM's debug information (compressed),
# NAME the program without symbols or debug information, linked to NAME.debug.
split_debug() {
  objcopy --only-keep-debug --compress-debug-sections=zlib "$1" "$STAGE/$2.debug"
  chmod 0644 "$STAGE/$2.debug"
  objcopy --strip-all --add-gnu-debuglink="$STAGE/$2.debug" "$1" "$STAGE/$2"
  chmod 0755 "$STAGE/$2"
}
split_debug "$BUILD/vintaro-launcher" vintaro-launcher
mv "$STAGE/vintaro-launcher" "$STAGE/vintaro-launcher-plain"
split_debug "$BUILD/vintaro-publish" vintaro-publish
split_debug "$BUILD/vintaro-package" vintaro-package

TCLTK=$("$ROOT/scripts/fetch-tcltk-linux.sh" | tail -n 1)
packaged=$("$BUILD/vintaro-package" --root "$ROOT/launcher" --launcher "$STAGE/vintaro-launcher-plain" \
  --config "$CONFIG" --tcltk "$TCLTK" --out "$STAGE/vintaro-launcher")
VERSION=$(printf '%s\n' "$packaged" | sed -n 's/.*(version \(.*\))$/\1/p')

# What the launcher and its Tcl/Tk ask of a player's machine, and its size.
python3 "$ROOT/scripts/check-binary.py" --tcltk "$TCLTK" "$STAGE/vintaro-launcher" >/dev/null
size=$(stat -c %s "$STAGE/vintaro-launcher")
[ "$size" -le 6000000 ] || { echo "release: the packaged launcher is $size bytes, above 6000000" >&2; exit 1; }

"$ROOT/scripts/package-linux.sh" "$STAGE" "$VERSION" "$TCLTK"
TARBALL=vintaro-launcher-$VERSION-linux-x86_64.tar.gz
DEB=vintaro-launcher_${VERSION}_amd64.deb
if command -v lintian >/dev/null; then
  # Errors fail the release; warnings and notes are printed.
  lintian --fail-on error "$STAGE/$DEB" >&2 ||
    { echo "release: lintian finds errors in $DEB" >&2; exit 1; }
else
  echo "release: lintian is not installed (scripts/install-deps.sh --release): $DEB unchecked" >&2
fi

(cd "$STAGE" && sha256sum vintaro-launcher vintaro-launcher-plain vintaro-launcher.debug \
  vintaro-publish vintaro-publish.debug vintaro-package vintaro-package.debug "$TARBALL" "$DEB" > SHA256SUMS)
chmod 0644 "$STAGE/SHA256SUMS"
touch -h -d "@$SOURCE_DATE_EPOCH" "$STAGE"/*

rm -rf "$DIST"
mv "$STAGE" "$DIST"
echo "release artifacts in $DIST:"
(cd "$DIST" && ls -l)
