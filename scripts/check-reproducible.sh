#!/bin/sh
# Proves that make release gives the same bytes from any checkout of a
# commit: clones the commit at HEAD twice, into directories of different
# names and depths, runs make release in each without ccache (so that no
# object is shared between the two), and compares the two dist/ directories
# byte for byte. With WINDOWS=1 it runs make release-windows instead, which
# adds the Windows launcher (TCLTK as make takes it).
#
#   scripts/check-reproducible.sh [WORK_DIR]
#
# WORK_DIR (default: a new temporary directory) receives the two clones; it
# is removed afterwards unless KEEP=1. Exit status 0 when every artifact is
# identical, 1 otherwise. Uncommitted changes are not part of the check.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-$(mktemp -d)}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
COMMIT=$(git -C "$ROOT" rev-parse HEAD)
git -C "$ROOT" diff --quiet HEAD || echo "check-reproducible: uncommitted changes are left out" >&2

A="$WORK/a"
B="$WORK/second/checkout-with-a-longer-name"
cleanup() { [ "${KEEP:-0}" = 1 ] || rm -rf "$A" "$WORK/second"; }
trap cleanup EXIT

# A signature carries the time it was made: both builds are unsigned, and a
# signed release is compared through its unsigned bytes (docs/release.md).
unset SIGN_PKCS12 SIGN_PKCS11_MODULE
for dir in "$A" "$B"; do
  rm -rf "$dir"
  git clone --quiet "$ROOT" "$dir"
  git -C "$dir" checkout --quiet --detach "$COMMIT"
  start=$(date +%s)
  target=release
  [ "${WINDOWS:-0}" = 1 ] && target=release-windows
  (cd "$dir" && CCACHE_DISABLE=1 make "$target" >"$dir.log" 2>&1) || {
    echo "check-reproducible: make $target failed in $dir (log: $dir.log)" >&2
    KEEP=1
    exit 1
  }
  echo "built $COMMIT in $dir in $(( $(date +%s) - start )) s"
done

status=0
for f in $(cd "$A/dist" && ls) $(cd "$B/dist" && ls); do
  [ -e "$A/dist/$f" ] && [ -e "$B/dist/$f" ] || { echo "only in one dist/: $f"; status=1; continue; }
done
for f in $(cd "$A/dist" && ls); do
  [ -e "$B/dist/$f" ] || continue
  if cmp -s "$A/dist/$f" "$B/dist/$f"; then
    echo "identical: $f ($(stat -c %s "$A/dist/$f") bytes)"
  else
    echo "DIFFERENT: $f"
    status=1
  fi
done
[ "$status" = 0 ] && echo "check-reproducible: dist/ is byte for byte the same from both checkouts" \
  || { echo "check-reproducible: artifacts differ (clones kept in $WORK)" >&2; KEEP=1; }
exit "$status"
