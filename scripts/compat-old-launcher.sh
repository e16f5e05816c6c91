#!/usr/bin/env bash
# Runs a launcher built from an earlier commit against a release tree that
# today's publisher writes (release store included): the manifest's new
# members must be ignored and the game installed and updated from payload/
# exactly as before.
#   scripts/compat-old-launcher.sh [REF] [PUBLISH]
# REF: the commit whose launcher is built (default: the last one before the
# store, 51b4ca7); PUBLISH: today's vintaro-publish (default build/).
# The old launcher is built once into ~/.cache/vintaro-build/compat-<ref>.
# PUBLISH_ARGS: more options for every build (--rollout 0, --mirror URL):
# the old launcher ignores the members they write and updates at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ref=${1:-51b4ca7}
publish=${2:-$root/build/vintaro-publish}
[ -x "$publish" ] || { echo "no publisher at $publish (make build)" >&2; exit 2; }

cache=${XDG_CACHE_HOME:-$HOME/.cache}/vintaro-build/compat-$ref
old=$cache/vintaro-launcher
if [ ! -x "$old" ]; then
  src=$(mktemp -d)
  git -C "$root" worktree add -q --detach "$src/tree" "$ref"
  launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$src/tree" -B "$src/build" -DCMAKE_BUILD_TYPE=Release -DVINTARO_TESTS=OFF -DVINTARO_BENCH=OFF \
    "${launcher[@]}" >/dev/null
  cmake --build "$src/build" -j"${JOBS:-2}" --target vintaro-launcher >/dev/null
  mkdir -p "$cache"
  cp "$src/build/vintaro-launcher" "$old.tmp" && mv "$old.tmp" "$old"
  git -C "$root" worktree remove --force "$src/tree"
  rm -rf "$src"
fi

work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

make_payload() {  # version, seed
  rm -rf "$work/payload"; mkdir -p "$work/payload/data"
  printf '#!/bin/sh\nexit 0\n' >"$work/payload/game"; chmod 755 "$work/payload/game"
  head -c 3000000 /dev/zero | openssl enc -aes-128-ctr -nosalt -pass "pass:$2" 2>/dev/null >"$work/payload/data/big.pak"
  echo "release $1" >"$work/payload/data/notes.txt"
  "$publish" build --payload "$work/payload" --out "$work/www" --channel dev --platform linux \
    --game-version "$1" --launch game --unsigned ${PUBLISH_ARGS:-} >/dev/null
}

make_payload 1.0.0 one
grep -q '"store"' "$work/www/dev/linux/manifest.json" || { echo "the tree has no store member" >&2; exit 1; }
python3 "$root/tests/support/release_server.py" --root "$work/www" --port-file "$work/port" \
  --log "$work/requests.log" --ranges &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
cat >"$work/launcher.toml" <<EOF
[update]
base_url = "http://127.0.0.1:$(cat "$work/port")"
channel = "dev"
[paths]
install_dir = "$work/inst"
EOF

status=0
for version in 1.0.0 1.1.0; do
  [ "$version" = 1.1.0 ] && make_payload 1.1.0 two
  out=$(VINTARO_LAUNCHER_VERSION=1.0.0 "$old" --update-game --config "$work/launcher.toml" 2>"$work/err") || true
  if [ "$out" = "ok $version" ] && cmp -s "$work/inst/data/big.pak" "$work/payload/data/big.pak" &&
     cmp -s "$work/inst/data/notes.txt" "$work/payload/data/notes.txt"; then
    echo "ok   launcher $ref installed $version from a tree with a release store"
  else
    echo "FAIL launcher $ref on $version: '$out' $(cat "$work/err")"; status=1
  fi
done
if grep -q "/store/" "$work/requests.log"; then echo "FAIL the old launcher asked for store objects"; status=1; fi
exit $status
