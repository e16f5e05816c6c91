#!/usr/bin/env bash
# Compiles every launcher module for Windows (syntax and types only) with the
# MinGW-w64 cross compiler, so the Windows sources (the *_win.cpp siblings and
# the platform choices in shared code) keep building although no Windows
# machine runs the tests. Header-only libraries and the platform-neutral
# OpenSSL, libcurl and Tcl headers are taken from the Debian packages.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CXX=x86_64-w64-mingw32-g++-posix
if ! command -v "$CXX" >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends g++-mingw-w64-x86-64-posix >/dev/null
fi
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
ln -s /usr/include/nlohmann "$inc/nlohmann"
ln -s /usr/include/toml++ "$inc/toml++"
ln -s /usr/include/x86_64-linux-gnu/curl "$inc/curl"
mkdir "$inc/openssl"
ln -s /usr/include/openssl/* /usr/include/x86_64-linux-gnu/openssl/* "$inc/openssl/"
status=0
# Every module but the POSIX siblings of platform-specific files.
mapfile -t sources < <(find "$ROOT/launcher/src/vintaro_launcher" -name '*.cpp' ! -name '*_posix.cpp' | sort)
for f in "${sources[@]}" "$ROOT"/launcher/src/entry.cpp; do
  if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -I"$ROOT/launcher/src" -I"$inc" -I/usr/include/tcl8.6 \
      -DVINTARO_MODULE_DIR='"."' "$f"; then
    status=1
  fi
done
# Without the Windows siblings among them the check would prove nothing.
if ! printf '%s\n' "${sources[@]}" | grep -q '_win\.cpp$'; then
  echo "windows: no *_win.cpp source found" >&2
  status=1
fi
[ $status -eq 0 ] && echo "windows: every module compiles"
exit $status
