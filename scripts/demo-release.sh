#!/bin/sh
# Publishes the demo game as a release for channel "dev", platform "linux"
# into BUILD_DIR/demo-release (what the default configuration's loopback
# release server serves; see scripts/serve-demo.sh).
#
#   scripts/demo-release.sh BUILD_DIR
set -eu

BUILD_DIR=${1:?usage: scripts/demo-release.sh BUILD_DIR}
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)

PUBLISH="$BUILD_DIR/vintaro-publish"
GAME="$BUILD_DIR/vintaro-demo-game"
LAUNCHER="$BUILD_DIR/vintaro-launcher"
for f in "$PUBLISH" "$GAME" "$LAUNCHER"; do
  [ -x "$f" ] || { echo "demo-release: $f is missing; build first" >&2; exit 1; }
done

OUT="$BUILD_DIR/demo-release"
WORK="$BUILD_DIR/demo-release-work"
KEY="$WORK/demo-signing-key.pem"
rm -rf "$WORK/payload"
mkdir -p "$WORK/payload/data"

cp "$GAME" "$WORK/payload/vintaro"
chmod 0755 "$WORK/payload/vintaro"
printf 'Vintaro demo release\n' > "$WORK/payload/data/readme.txt"
printf '{"world": "demo", "seed": 42}\n' > "$WORK/payload/data/world.json"
chmod 0644 "$WORK/payload/data/readme.txt" "$WORK/payload/data/world.json"

# A throwaway key: the loopback default configuration needs no signature,
# but the tree carries one so signed setups can be tried against it.
if [ ! -f "$KEY" ]; then
  "$PUBLISH" keygen --private "$KEY" > "$WORK/demo-signing-key.pub"
fi

GAME_VERSION=${DEMO_GAME_VERSION:-0.1.0}
LAUNCHER_VERSION=$(cat "$ROOT/launcher/VERSION" 2>/dev/null | tr -d ' \n' || true)
[ -n "$LAUNCHER_VERSION" ] || LAUNCHER_VERSION=0.0
LAUNCHER_VERSION="$LAUNCHER_VERSION.0"

"$PUBLISH" build \
  --payload "$WORK/payload" \
  --out "$OUT" \
  --channel dev --platform linux \
  --game-version "$GAME_VERSION" \
  --launch vintaro \
  --key "$KEY" \
  --launcher "$LAUNCHER" \
  --launcher-version "$LAUNCHER_VERSION" \
  --launcher-min-supported 0.0.0 \
  --min-protocol-version 1

"$PUBLISH" verify --tree "$OUT/dev/linux" --pubkey "$(cat "$WORK/demo-signing-key.pub")"
echo "demo release: $OUT (public key in $WORK/demo-signing-key.pub)"
