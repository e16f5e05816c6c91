#!/bin/sh
# Serves BUILD_DIR/demo-release on http://127.0.0.1:8091 (the default
# configuration's release server) in the foreground; Ctrl-C stops it.
#
#   scripts/serve-demo.sh BUILD_DIR
set -eu
BUILD_DIR=${1:?usage: scripts/serve-demo.sh BUILD_DIR}
ROOT="$BUILD_DIR/demo-release"
[ -d "$ROOT" ] || { echo "serve-demo: $ROOT not found; run scripts/demo-release.sh $BUILD_DIR first" >&2; exit 1; }
echo "serving $ROOT on http://127.0.0.1:8091"
exec python3 -m http.server 8091 --bind 127.0.0.1 --directory "$ROOT"
