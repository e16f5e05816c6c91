#!/usr/bin/env bash
# The Tcl/Tk 8.6 runtime a Windows launcher carries, cross-built with
# MinGW-w64 from Debian's own source packages (tcl8.6, tk8.6) and cached by
# version outside the work tree, so that it is built once per machine.
#
#   build-tcltk.sh            builds the runtime unless the cache holds it;
#                             prints the runtime directory on its last line
#   build-tcltk.sh --dir      prints the runtime directory, builds nothing
#
# The cache lives in $VINTARO_BUILD_CACHE (default
# ${XDG_CACHE_HOME:-~/.cache}/vintaro-build), one folder per Tcl/Tk version
# and recipe revision:
#   tcltk-8.6.13-win64-r2/runtime/   tcl86t.dll tk86t.dll tcl8.6/ tk8.6/ tcl8/
#   tcltk-8.6.13-win64-r2/complete   written last: what was built, from what, how long it took
#   tcltk-8.6.13-win64-r2/build/     the build trees, kept for their logs
#   tcltk-8.6.13-win64-r2/src/       Debian's source packages as downloaded
#   tcltk-8.6.13-win64-r2/apt/       the private apt lists that fetched them
#
# Nothing prebuilt from the source tarballs is used: the Tcl tarball's zlib
# DLL and import libraries and its helper executables are deleted, zlib is
# compiled into tcl86t.dll, and the DLLs get the names of the threaded
# builds (tcl86t.dll, tk86t.dll) that the launcher loads. The machine's apt
# sources are left alone: the deb-src list is a private copy of them.
set -euo pipefail

TCLTK_VERSION=8.6.13
# Raise when the recipe below changes what it builds: a new cache folder.
RECIPE=r2
HOST=x86_64-w64-mingw32
JOBS=${JOBS:-2}

CACHE_ROOT=${VINTARO_BUILD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vintaro-build}
W=$CACHE_ROOT/tcltk-$TCLTK_VERSION-win64-$RECIPE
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

mkdir -p "$W"
# One build at a time per cache folder; a second caller waits and then finds it done.
exec 9>"$W/.lock"
flock 9
if done_already; then
  echo "$RUNTIME"
  exit 0
fi

for tool in $HOST-gcc-posix $HOST-windres $HOST-strip $HOST-objdump; do
  command -v "$tool" >/dev/null || { echo "build-tcltk: $tool is missing (install-deps.sh --windows)" >&2; exit 1; }
done
started=$(date +%s)
echo "building Tcl/Tk $TCLTK_VERSION for Windows into $W (a few minutes, once)" >&2

# 1. Debian's source packages through a private deb-src list.
mkdir -p "$W/apt/sources.list.d" "$W/apt/lists/partial" "$W/apt/cache/archives/partial" "$W/src"
src_lists=(/etc/apt/sources.list.d/*.sources)
[ -e "${src_lists[0]}" ] || { echo "build-tcltk: no deb822 apt sources in /etc/apt/sources.list.d" >&2; exit 1; }
sed 's/^Types:.*$/Types: deb-src/' "${src_lists[@]}" > "$W/apt/sources.list.d/vintaro-src.sources"
APT=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$W/apt/sources.list.d"
     -o Dir::State::Lists="$W/apt/lists" -o Dir::Cache="$W/apt/cache"
     -o APT::Sandbox::User="$(id -un)")
if ! ls "$W"/src/tcl8.6_"$TCLTK_VERSION"*.orig.tar.gz "$W"/src/tk8.6_"$TCLTK_VERSION"*.orig.tar.gz >/dev/null 2>&1; then
  apt-get "${APT[@]}" update -qq
  (cd "$W/src" && apt-get "${APT[@]}" -qq source --download-only tcl8.6 tk8.6 >/dev/null)
fi
tcl_orig=$(ls "$W"/src/tcl8.6_"$TCLTK_VERSION"*.orig.tar.gz 2>/dev/null | head -n1 || true)
tk_orig=$(ls "$W"/src/tk8.6_"$TCLTK_VERSION"*.orig.tar.gz 2>/dev/null | head -n1 || true)
if [ -z "$tcl_orig" ] || [ -z "$tk_orig" ]; then
  echo "build-tcltk: Debian's sources are not Tcl/Tk $TCLTK_VERSION:" "$W"/src/*.orig.tar.gz >&2
  echo "build-tcltk: raise TCLTK_VERSION in $0 and check the recipe against the new sources" >&2
  exit 1
fi
rm -rf "$W/src/tcl$TCLTK_VERSION" "$W/src/tk$TCLTK_VERSION"
tar xzf "$tcl_orig" -C "$W/src"
tar xzf "$tk_orig" -C "$W/src"
find "$W/src/tcl$TCLTK_VERSION" "$W/src/tk$TCLTK_VERSION" -type f \
  \( -name '*.dll' -o -name '*.exe' -o -name '*.lib' -o -name '*.a' \) -delete

# 2. Tcl. Make-line overrides, no file edits: zlib's objects go into the DLL
#    (no zlib1.dll, no import library of one), and the DLL is tcl86t.dll.
export CC=$HOST-gcc-posix
PREFIX=$W/build/prefix
TCL_MAKEVARS=(
  TCL_DLL_FILE=tcl86t.dll
  TCL_LIB_FILE=libtcl86t.dll.a
  ZLIB_DLL_FILE=
  'TCL_OBJS=$(GENERIC_OBJS) $(WIN_OBJS) $(ZLIB_OBJS) $(TOMMATH_OBJS)'
  'LIBS=-lnetapi32 -lkernel32 -luser32 -ladvapi32 -luserenv -lws2_32'
)
# A fixed build folder: tcl86t.dll records it, so the same sources give the same bytes.
rm -rf "$W/build"
mkdir -p "$W/build/tcl" "$W/build/tk"
cd "$W/build/tcl"
"$W/src/tcl$TCLTK_VERSION/win/configure" --host=$HOST --enable-64bit --prefix="$PREFIX" > configure.log 2>&1
s=$(date +%s)
make -j"$JOBS" "${TCL_MAKEVARS[@]}" > make.log 2>&1 || { tail -n 30 make.log >&2; exit 1; }
echo "tcl: $(( $(date +%s) - s )) s" >&2
make "${TCL_MAKEVARS[@]}" install > install.log 2>&1

# 3. Tk against the Tcl build tree (through Tcl's stubs: the names are free).
TK_MAKEVARS=(TK_DLL_FILE=tk86t.dll TK_LIB_FILE=libtk86t.dll.a TCL_LIB_FILE="$W/build/tcl/libtcl86t.dll.a")
cd "$W/build/tk"
"$W/src/tk$TCLTK_VERSION/win/configure" --host=$HOST --enable-64bit --prefix="$PREFIX" \
  --with-tcl="$W/build/tcl" > configure.log 2>&1
s=$(date +%s)
make -j"$JOBS" "${TK_MAKEVARS[@]}" > make.log 2>&1 || { tail -n 30 make.log >&2; exit 1; }
echo "tk: $(( $(date +%s) - s )) s" >&2
make "${TK_MAKEVARS[@]}" install > install.log 2>&1

# 4. The runtime folder vintaro-package --tcltk takes.
rm -rf "$RUNTIME" "$RUNTIME.tmp"
R=$RUNTIME.tmp
mkdir -p "$R/tcl8"
cp "$PREFIX/bin/tcl86t.dll" "$PREFIX/bin/tk86t.dll" "$R/"
$HOST-strip --strip-unneeded "$R/tcl86t.dll" "$R/tk86t.dll"
cp -r "$PREFIX/lib/tcl8.6" "$PREFIX/lib/tk8.6" "$R/"
# Tcl's modules (msgcat, http, platform), found through tcl_library's parent.
cp -r "$PREFIX/lib/tcl8/." "$R/tcl8/"
# Their licences travel with them (they ask that the notice go with every copy).
cp "$W/src/tcl$TCLTK_VERSION/license.terms" "$R/tcl8.6/license.terms"
cp "$W/src/tk$TCLTK_VERSION/license.terms" "$R/tk8.6/license.terms"
# What only a developer of Tcl/Tk needs.
rm -f "$R"/tcl8/8.5/tcltest-*.tm "$R/tk8.6/tkAppInit.c"
rm -rf "$R/tk8.6/demos"
# Only the system's own DLLs may be imported: a MinGW runtime DLL or a
# zlib1.dll would be missing on a player's machine.
for d in "$R"/*.dll; do
  imports=$($HOST-objdump -p "$d" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z')
  for i in $imports; do
    case $i in
      kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|netapi32.dll|userenv.dll|ws2_32.dll|msvcrt.dll|\
      comdlg32.dll|imm32.dll|comctl32.dll|shell32.dll|ole32.dll|oleaut32.dll|uuid.dll|winspool.drv|tcl86t.dll) ;;
      *) echo "build-tcltk: $(basename "$d") imports $i, which Windows does not provide" >&2; exit 1 ;;
    esac
  done
done
mv "$R" "$RUNTIME"
echo "Tcl/Tk $TCLTK_VERSION for Windows x86-64, recipe $RECIPE, built $(date -u +%Y-%m-%dT%H:%M:%SZ) from" \
  "$(basename "$tcl_orig") and $(basename "$tk_orig") in $(( $(date +%s) - started )) s" > "$W/complete"
# Earlier recipes and versions are not used any more.
for old in "$CACHE_ROOT"/tcltk-*-win64-*; do
  [ "$old" = "$W" ] || rm -rf "$old"
done
echo "built Tcl/Tk $TCLTK_VERSION for Windows in $(( $(date +%s) - started )) s: $(du -sh "$RUNTIME" | cut -f1)" >&2
echo "$RUNTIME"
