#!/usr/bin/env bash
# Runs a launcher built from an earlier commit against a release tree that
# today's publisher writes (release store and index pages included): the
# members it does not know must be ignored, and the game installed and
# updated exactly as before.
#   scripts/compat-old-launcher.sh [--store] [REF] [PUBLISH]
# REF: the commit whose launcher is built (default: the last one before the
# store, 51b4ca7); PUBLISH: today's vintaro-publish (default build/).
# --store: that launcher knows the store. It must then take the game's large
# file from store objects (no request for it under payload/), never ask for
# an index in pages (it does not know them), and fetch a 1 KiB insertion in
# fewer bytes than half the file. Without it, the launcher predates the store
# and must never ask for a store object.
# The old launcher is built once into ~/.cache/vintaro-build/compat-<ref>.
# Exit status 77 (a skipped test) when this clone does not hold REF.
# PUBLISH_ARGS: more options for every build (--rollout 0, --mirror URL):
# the old launcher ignores the members they write and updates at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
store=0
[ "${1:-}" = --store ] && { store=1; shift; }
ref=${1:-51b4ca7}
publish=${2:-$root/build/vintaro-publish}
[ -x "$publish" ] || { echo "no publisher at $publish (make build)" >&2; exit 2; }
if ! git -C "$root" cat-file -e "$ref^{commit}" 2>/dev/null; then
  echo "skipped: this clone does not hold commit $ref (a shallow clone?)"; exit 77
fi

cache=${XDG_CACHE_HOME:-$HOME/.cache}/vintaro-build/compat-$ref
old=$cache/vintaro-launcher
mkdir -p "$cache"
(
  flock 9
  if [ ! -x "$old" ]; then
    echo "building the launcher of $ref once into $cache"
    src=$(mktemp -d)
    trap 'rm -rf "$src"' EXIT
    mkdir "$src/tree"
    git -C "$root" archive "$ref" | tar -x -C "$src/tree"
    launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    if ! { cmake -S "$src/tree" -B "$src/build" -DCMAKE_BUILD_TYPE=Release -DVINTARO_TESTS=OFF -DVINTARO_BENCH=OFF \
             "${launcher[@]}" && cmake --build "$src/build" -j"${JOBS:-2}" --target vintaro-launcher; } >"$src/log" 2>&1; then
      tail -40 "$src/log" >&2; exit 1
    fi
    cp "$src/build/vintaro-launcher" "$old.tmp" && mv "$old.tmp" "$old"
  fi
) 9>"$cache.lock"

work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# Release 1.0.0: a 3 MB pak (chunked, with an index in pages); 1.1.0: the
# same pak with 1 KiB inserted in its middle, and a new small file.
head -c 3000000 /dev/zero | openssl enc -aes-128-ctr -nosalt -pass pass:one 2>/dev/null >"$work/pak1"
head -c 1024 /dev/zero | openssl enc -aes-128-ctr -nosalt -pass pass:two 2>/dev/null >"$work/insert"
{ head -c 1500000 "$work/pak1"; cat "$work/insert"; tail -c +1500001 "$work/pak1"; } >"$work/pak2"
make_payload() {  # version, pak
  rm -rf "$work/payload"; mkdir -p "$work/payload/data"
  printf '#!/bin/sh\nexit 0\n' >"$work/payload/game"; chmod 755 "$work/payload/game"
  cp "$2" "$work/payload/data/big.pak"
  echo "release $1" >"$work/payload/data/notes.txt"
  "$publish" build --payload "$work/payload" --out "$work/www" --channel dev --platform linux \
    --game-version "$1" --launch game --unsigned ${PUBLISH_ARGS:-} >/dev/null
}
manifest=$work/www/dev/linux/manifest.json

make_payload 1.0.0 "$work/pak1"
grep -q '"store"' "$manifest" || { echo "the tree has no store member" >&2; exit 1; }
python3 "$root/tests/support/release_server.py" --root "$work/www" --port-file "$work/port" \
  --log "$work/requests.log" --ranges &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
cat >"$work/launcher.toml" <<TOML
[update]
base_url = "http://127.0.0.1:$(cat "$work/port")"
channel = "dev"
[paths]
install_dir = "$work/inst"
TOML

sent() { cat "$work/requests.log.sent" 2>/dev/null || echo 0; }
status=0
fail() { echo "FAIL $*"; status=1; }
for version in 1.0.0 1.1.0; do
  if [ "$version" = 1.1.0 ]; then
    make_payload 1.1.0 "$work/pak2"
    : >"$work/requests.log"
    before=$(sent)
  fi
  out=$(VINTARO_LAUNCHER_VERSION=1.0.0 "$old" --update-game --config "$work/launcher.toml" 2>"$work/err") || true
  if [ "$out" = "ok $version" ] && cmp -s "$work/inst/data/big.pak" "$work/payload/data/big.pak" &&
     cmp -s "$work/inst/data/notes.txt" "$work/payload/data/notes.txt"; then
    echo "ok   launcher $ref installed $version from a tree with a release store"
  else
    fail "launcher $ref on $version: '$out' $(cat "$work/err")"
  fi
done
if [ $store = 0 ]; then
  if grep -q "/store/" "$work/requests.log"; then fail "the old launcher asked for store objects"; fi
else
  update=$(( $(sent) - before ))
  top=$(python3 -c 'import json,sys; m=json.load(open(sys.argv[1]))
print(next(c["pages"]["index"] for c in m["store"]["chunked"] if c["path"] == "data/big.pak"))' "$manifest")
  if ! grep -q "/store/" "$work/requests.log"; then fail "the launcher asked for no store object"; fi
  if grep -q "payload/data/big.pak" "$work/requests.log"; then fail "the launcher fetched the pak from payload/"; fi
  if grep -q "$top" "$work/requests.log"; then fail "the launcher asked for the index in pages"; fi
  if [ "$update" -ge 1500000 ]; then fail "the update of a 1 KiB insertion took $update bytes"; fi
  echo "ok   launcher $ref updated a 1 KiB insertion in $update bytes, from the whole index"
fi
exit $status
