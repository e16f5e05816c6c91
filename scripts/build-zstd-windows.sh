#!/usr/bin/env bash
# The zstd library a Windows launcher links statically, cross-built with
# MinGW-w64 from Debian's own source package (libzstd) and cached by version
# outside the work tree, so that it is built once per machine.
#
#   build-zstd-windows.sh         builds the library unless the cache holds it;
#                                 prints the cache directory on its last line
#   build-zstd-windows.sh --dir   prints the cache directory, builds nothing
#
# The cache lives in $VINTARO_BUILD_CACHE (default
# ${XDG_CACHE_HOME:-~/.cache}/vintaro-build), one folder per zstd version:
#   zstd-1.5.4-mingw64/include/   zstd.h zstd_errors.h zdict.h
#   zstd-1.5.4-mingw64/lib/       libzstd.a (x86-64, single-threaded, no assembly)
#   zstd-1.5.4-mingw64/LICENSE    zstd's licence, which travels with the launcher
#   zstd-1.5.4-mingw64/complete   what was built, from what, how long it took
#   zstd-1.5.4-mingw64/build.log  the compiler's output
# It is built in a temporary folder beside it and renamed into place when
# finished, so an interrupted build never leaves a folder that looks done.
#
# The Debian revision wanted is the one of the installed libzstd-dev, so that
# both builds compile against the same sources and patches; if the mirror no
# longer or not yet serves it, the newest revision of the same zstd version
# that it does serve is built, and `complete` says which. Remove the folder to
# build again (say, once the wanted revision can be fetched). The machine's apt
# sources are left alone: the deb-src list is a private copy of them.
set -euo pipefail

ZSTD_VERSION=1.5.4
HOST=x86_64-w64-mingw32
JOBS=${JOBS:-2}

CACHE_ROOT=${VINTARO_BUILD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vintaro-build}
W=$CACHE_ROOT/zstd-$ZSTD_VERSION-mingw64

if [ "${1:-}" = --dir ]; then
  echo "$W"
  exit 0
fi

done_already() { [ -f "$W/complete" ] && [ -f "$W/lib/libzstd.a" ]; }
if done_already; then
  echo "$W"
  exit 0
fi

mkdir -p "$CACHE_ROOT"
# One build at a time; a second caller waits and then finds it done.
exec 9>"$W.lock"
flock 9
if done_already; then
  echo "$W"
  exit 0
fi

for tool in $HOST-gcc-posix $HOST-ar $HOST-objdump dpkg-source; do
  command -v "$tool" >/dev/null || { echo "build-zstd-windows: $tool is missing (install-deps.sh --windows)" >&2; exit 1; }
done
started=$(date +%s)
echo "building zstd $ZSTD_VERSION for Windows into $W (a minute or two, once)" >&2

# Whatever an interrupted build left behind (we hold the lock: nobody else is building).
rm -rf "$W" "$W".tmp.*
T=$(mktemp -d "$W.tmp.XXXXXX")
trap 'rm -rf "$T"' EXIT

# 1. Debian's source package through a private deb-src list.
mkdir -p "$T/apt/sources.list.d" "$T/apt/lists/partial" "$T/apt/cache/archives/partial" "$T/src"
src_lists=(/etc/apt/sources.list.d/*.sources)
[ -e "${src_lists[0]}" ] || { echo "build-zstd-windows: no deb822 apt sources in /etc/apt/sources.list.d" >&2; exit 1; }
sed 's/^Types:.*$/Types: deb-src/' "${src_lists[@]}" > "$T/apt/sources.list.d/vintaro-src.sources"
APT=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$T/apt/sources.list.d"
     -o Dir::State::Lists="$T/apt/lists" -o Dir::Cache="$T/apt/cache"
     -o APT::Sandbox::User="$(id -un)")
apt-get "${APT[@]}" update -qq
wanted=$(dpkg-query -W -f='${Version}' libzstd-dev 2>/dev/null || true)
# The wanted revision first, then the others of this zstd version, newest first.
candidates=$( { [ -z "$wanted" ] || echo "$wanted"
                apt-cache "${APT[@]}" showsrc libzstd | sed -n 's/^Version: //p' \
                  | grep -F "$ZSTD_VERSION+" | sort -rV; } | awk '!seen[$0]++')
version=
for v in $candidates; do
  rm -f "$T"/src/*
  if (cd "$T/src" && apt-get "${APT[@]}" -qq source --download-only "libzstd=$v" >"$T/apt/fetch.log" 2>&1); then
    version=$v
    break
  fi
  echo "build-zstd-windows: Debian's libzstd $v could not be fetched" >&2
done
if [ -z "$version" ]; then
  echo "build-zstd-windows: no libzstd $ZSTD_VERSION source package could be fetched; tried:" $candidates >&2
  echo "build-zstd-windows: raise ZSTD_VERSION in $0 and check the recipe against the new sources" >&2
  exit 1
fi
if [ -n "$wanted" ] && [ "$version" != "$wanted" ]; then
  echo "build-zstd-windows: warning: building libzstd $version, not $wanted as installed" >&2
fi
# Unpacked with Debian's patches applied (the .dsc's signature is not checked
# here: apt has checked every file against the signed Sources index).
dpkg-source -x "$T"/src/libzstd_*.dsc "$T/src/zstd" >"$T/src/unpack.log" 2>&1 \
  || { cat "$T/src/unpack.log" >&2; exit 1; }
S=$T/src/zstd
found=$(sed -n 's/^#define ZSTD_VERSION_\(MAJOR\|MINOR\|RELEASE\) *\([0-9]*\).*/\2/p' "$S/lib/zstd.h" | paste -sd.)
[ "$found" = "$ZSTD_VERSION" ] \
  || { echo "build-zstd-windows: libzstd $version holds zstd $found, not $ZSTD_VERSION" >&2; exit 1; }

# 2. The static library only: compression, decompression and the dictionary
#    builder; no legacy formats, no deprecated API, no worker threads, and C
#    in place of the assembly decoder loop (written for the System V ABI).
s=$(date +%s)
make -C "$S/lib" -j"$JOBS" libzstd.a CC=$HOST-gcc-posix AR=$HOST-ar \
  ZSTD_NO_ASM=1 ZSTD_LEGACY_SUPPORT=0 ZSTD_LIB_DEPRECATED=0 > "$T/build.log" 2>&1 \
  || { tail -n 30 "$T/build.log" >&2; exit 1; }
echo "libzstd.a: $(( $(date +%s) - s )) s" >&2
if $HOST-objdump -f "$S/lib/libzstd.a" | grep 'file format' | grep -vq 'pe-x86-64'; then
  echo "build-zstd-windows: libzstd.a holds objects that are not x86-64 Windows ones" >&2
  exit 1
fi

# 3. The cache folder.
mkdir -p "$T/include" "$T/lib"
cp "$S/lib/zstd.h" "$S/lib/zstd_errors.h" "$S/lib/zdict.h" "$T/include/"
cp "$S/lib/libzstd.a" "$T/lib/"
cp "$S/LICENSE" "$T/LICENSE"
rm -rf "$T/src" "$T/apt"
echo "zstd $ZSTD_VERSION for Windows x86-64, built $(date -u +%Y-%m-%dT%H:%M:%SZ) from" \
  "Debian's libzstd $version in $(( $(date +%s) - started )) s" > "$T/complete"
chmod 755 "$T"
mv "$T" "$W"
trap - EXIT
# Earlier versions are not used any more.
for old in "$CACHE_ROOT"/zstd-*-mingw64; do
  [ "$old" = "$W" ] || rm -rf "$old" "$old.lock"
done
echo "built zstd $ZSTD_VERSION for Windows in $(( $(date +%s) - started )) s: $(du -sh "$W" | cut -f1)" >&2
echo "$W"
