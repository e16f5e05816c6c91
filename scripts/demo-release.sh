#!/bin/sh
# Publishes the demo game as a signed release for channel "dev", platform
# "linux" into BUILD_DIR/demo-release (what the default configuration's
# loopback release server serves; see scripts/serve-demo.sh), the way a
# studio publishes one:
#   - a signing key, made once and kept in BUILD_DIR/demo-release-work/;
#   - a launcher packaged with a configuration that carries that key
#     (BUILD_DIR/demo-release-work/vintaro-launcher, what scripts/run.sh
#     opens), published as the release's launcher download;
#   - the release tree, built and then verified with the public key.
#
#   scripts/demo-release.sh BUILD_DIR [DIST_DIR]
#
# With DIST_DIR (make release's output) the publisher and the launcher come
# from there; otherwise from BUILD_DIR. The packager and the demo game come
# from BUILD_DIR.
set -eu

BUILD_DIR=${1:?usage: scripts/demo-release.sh BUILD_DIR [DIST_DIR]}
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [ -n "${2:-}" ]; then
  DIST_DIR=$(cd "$2" && pwd)
  PUBLISH="$DIST_DIR/vintaro-publish"
  PLAIN="$DIST_DIR/vintaro-launcher-plain"
else
  PUBLISH="$BUILD_DIR/vintaro-publish"
  PLAIN="$BUILD_DIR/vintaro-launcher"
fi
PACKAGE="$BUILD_DIR/vintaro-package"
GAME="$BUILD_DIR/vintaro-demo-game"
for f in "$PUBLISH" "$PLAIN" "$PACKAGE" "$GAME"; do
  [ -x "$f" ] || { echo "demo-release: $f is missing; build first" >&2; exit 1; }
done

OUT="$BUILD_DIR/demo-release"
WORK="$BUILD_DIR/demo-release-work"
KEY="$WORK/demo-signing-key.pem"
PUB="$WORK/demo-signing-key.pub"
rm -rf "$WORK/payload"
mkdir -p "$WORK/payload/data"

cp "$GAME" "$WORK/payload/vintaro"
chmod 0755 "$WORK/payload/vintaro"
printf 'Vintaro demo release\n' > "$WORK/payload/data/readme.txt"
printf '{"world": "demo", "seed": 42}\n' > "$WORK/payload/data/world.json"
chmod 0644 "$WORK/payload/data/readme.txt" "$WORK/payload/data/world.json"

# The key is made once; later runs sign with the same one, so an installed
# demo launcher keeps accepting the demo release.
if [ ! -f "$KEY" ]; then
  rm -f "$PUB"
  "$PUBLISH" keygen --private "$KEY" --public "$PUB" >/dev/null
elif [ ! -f "$PUB" ]; then
  "$PUBLISH" pubkey --private "$KEY" > "$PUB"
fi
PUBKEY=$(cat "$PUB")

# The packaged configuration: the default one with the demo key.
awk -v key="$PUBKEY" '/^pubkey = /{ print "pubkey = \"" key "\""; next } { print }' \
  "$ROOT/launcher/config.example.toml" > "$WORK/launcher.toml"
grep -q "^pubkey = \"$PUBKEY\"" "$WORK/launcher.toml" || { echo "demo-release: no pubkey line to fill" >&2; exit 1; }
packaged=$("$PACKAGE" --root "$ROOT/launcher" --launcher "$PLAIN" --config "$WORK/launcher.toml" \
  --out "$WORK/vintaro-launcher")
LAUNCHER_VERSION=$(printf '%s\n' "$packaged" | sed -n 's/.*(version \(.*\))$/\1/p')
[ -n "$LAUNCHER_VERSION" ] || { echo "demo-release: unexpected packager output: $packaged" >&2; exit 1; }

GAME_VERSION=${DEMO_GAME_VERSION:-0.1.0}
"$PUBLISH" build \
  --payload "$WORK/payload" \
  --out "$OUT" \
  --channel dev --platform linux \
  --game-version "$GAME_VERSION" \
  --launch vintaro \
  --key "$KEY" \
  --launcher "$WORK/vintaro-launcher" \
  --launcher-version "$LAUNCHER_VERSION" \
  --launcher-min-supported 0.0.0 \
  --min-protocol-version 1

"$PUBLISH" verify --tree "$OUT" --channel dev --platform linux --pubkey "$PUBKEY"
echo "demo release: $OUT (launcher $LAUNCHER_VERSION packaged with its key: $WORK/vintaro-launcher)"
