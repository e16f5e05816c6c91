#!/bin/sh
# Serves BUILD_DIR/demo-release on http://127.0.0.1:8091 (the default
# configuration's release server) in the foreground with
# scripts/serve-release.py, which answers Range requests as a real release
# server does (Python's http.server alone sends whole files); Ctrl-C stops it.
#
#   scripts/serve-demo.sh BUILD_DIR
set -eu
BUILD_DIR=${1:?usage: scripts/serve-demo.sh BUILD_DIR}
ROOT="$BUILD_DIR/demo-release"
[ -d "$ROOT" ] || { echo "serve-demo: $ROOT not found; run scripts/demo-release.sh $BUILD_DIR first" >&2; exit 1; }
echo "serving $ROOT on http://127.0.0.1:8091"
exec python3 "$(dirname "$0")/serve-release.py" "$ROOT" --port 8091 --bind 127.0.0.1
