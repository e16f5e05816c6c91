#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test and run.
# Idempotent and quiet when everything is already present.
#   install-deps.sh            what the native build, its tests and tools need
#   install-deps.sh --release  only what building the release programs and
#                              running the launcher need (make release, make run),
#                              and lintian, which checks the Debian package
# Every form also fetches the Tcl/Tk runtime a packaged Linux launcher
# carries (Debian's libtcl8.6 and libtk8.6, cached outside the work tree:
# scripts/fetch-tcltk-linux.sh).
#   install-deps.sh --windows  everything plus the Windows cross build, Wine,
#                              NSIS, osslsigncode (and a PKCS#11 token for
#                              its test), the Windows Tcl/Tk runtime and zstd (built
#                              once per machine into a cache outside the work
#                              tree: scripts/build-tcltk.sh,
#                              scripts/build-zstd-windows.sh)
set -euo pipefail

# Building the launcher, the publisher and the packager, and running them.
PACKAGES=(
  build-essential cmake pkg-config git python3 ccache
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libtomlplusplus-dev libzstd-dev
  tcl8.6-dev libtcl8.6 libtk8.6
)
if [ "${1:-}" != --release ]; then
  # Tests, benchmarks, fuzzing and the tools they drive.
  PACKAGES+=(
    curl openssl casync zsync
    libgtest-dev googletest libbenchmark-dev
    tk8.6-dev tk8.6
    clang libclang-rt-14-dev
    xvfb xauth xfonts-base fonts-dejavu-core xdotool x11-utils imagemagick util-linux
    nginx caddy rsync
  )
fi
if [ "${1:-}" = --release ]; then
  PACKAGES+=(lintian)
fi
if [ "${1:-}" = --windows ]; then
  PACKAGES+=(g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev wine wine64 nsis)
  # Authenticode signing (scripts/sign-windows.sh) with a key in a file or
  # on a PKCS#11 token (OpenSSL's pkcs11 engine), and what its test uses: a
  # SoftHSM token, and the locale sources it makes Wine's languages from.
  PACKAGES+=(osslsigncode libengine-pkcs11-openssl softhsm2 locales)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$(dirname "$0")/fetch-tcltk-linux.sh" >/dev/null
if [ "${1:-}" = --windows ]; then
  "$(dirname "$0")/build-tcltk.sh" >/dev/null
  "$(dirname "$0")/build-zstd-windows.sh" >/dev/null
fi
