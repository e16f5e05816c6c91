#!/usr/bin/env bash
# Whole-process benchmarks of the update check against a signed release
# served by a private nginx on the loopback interface, each against a
# baseline run in the same rounds on the same files:
#   - up-to-date `--check` of FILES small files (512 B to 4 KiB in 100
#     directories) against `find DIR -type f -printf '%s\n'`, and its peak
#     resident memory against the manifest's size;
#   - the same check without a marker (every file hashed) against
#     `xargs -0 -P2 -n 5000 openssl dgst -sha256`;
#   - a check without a marker of 20 files of 50 MB against the same two-core
#     openssl (`-n 10`: two processes of ten files each);
#   - the bytes a window's background re-check receives for an unchanged
#     release (its signature request) against the manifest's size.
# Timings are the best of ROUNDS alternated rounds.
#
#   scripts/bench-check.sh [build-dir] [files]
set -euo pipefail

BUILD=${1:-build}
FILES=${2:-100000}
ROUNDS=${ROUNDS:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
BUILD=$(cd "$BUILD" && pwd)
LAUNCHER="$BUILD/vintaro-launcher"
PUBLISH="$BUILD/vintaro-publish"

WORK=$(mktemp -d)
. "$ROOT/scripts/bench-nginx.sh"
cleanup() {
  stop_static_server
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

echo "generating $FILES small files and 20 files of 50 MB..."
python3 - "$WORK/small" "$FILES" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
for d in range(100):
    os.makedirs(os.path.join(root, f"d{d:02}"), exist_ok=True)
blob = os.urandom(4096 + 4096)
for i in range(n):
    size = rnd.randint(512, 4096)
    off = rnd.randint(0, 4096)
    with open(os.path.join(root, f"d{i % 100:02}", f"f{i:06}.dat"), "wb") as f:
        f.write(i.to_bytes(8, "little") + blob[off:off + size - 8])
PY
mkdir -p "$WORK/big"
for i in $(seq -w 1 20); do head -c $((${BIG_MB:-50} * 1000000)) /dev/urandom >"$WORK/big/b$i.bin"; done

"$PUBLISH" keygen --private "$WORK/key.pem" >"$WORK/key.pub"
for rel in small big; do
  "$PUBLISH" build --payload "$WORK/$rel" --out "$WORK/www" --channel "$rel" --platform linux \
    --game-version 1.0.0 --launch "$(cd "$WORK/$rel" && find . -type f | head -1 | cut -c3-)" \
    --key "$WORK/key.pem" >/dev/null
done
start_static_server "$WORK" "$WORK/www" small/linux/manifest.json.sig

for rel in small big; do
  cat >"$WORK/$rel.toml" <<TOML
[update]
base_url = "http://127.0.0.1:$PORT"
channel = "$rel"
pubkey = "$(cat "$WORK/key.pub")"
[paths]
install_dir = "$WORK/inst-$rel"
TOML
  cp -a "$WORK/$rel" "$WORK/inst-$rel"
done
# The small install gets its marker the way a player's does: an update that
# finds every file in place.
"$LAUNCHER" --config "$WORK/small.toml" --update-game >"$WORK/update.out" 2>"$WORK/update.err" ||
  { cat "$WORK/update.out" "$WORK/update.err" >&2; exit 1; }
test -f "$WORK/inst-small/.vintaro_installed.json"
"$LAUNCHER" --config "$WORK/small.toml" --check | grep -q '"up_to_date": true'

# The window's re-check of an unchanged release: the requests it makes after
# the manifest was accepted, as the server logged them.
LOGGED=$(wc -l <"$WORK/nginx/access.log" 2>/dev/null || echo 0)
POLL=$("$BUILD/bench/bench_updater" --poll "http://127.0.0.1:$PORT" small linux "$(cat "$WORK/key.pub")")
[ "$POLL" = unchanged ] || { echo "the re-check saw a change: $POLL" >&2; exit 1; }
tail -n +"$((LOGGED + 1))" "$WORK/nginx/access.log" >"$WORK/poll.log" 2>/dev/null || true

# A development build asks git for its own version, which a player's packaged
# launcher never does; the timed runs get it from the environment instead.
export VINTARO_LAUNCHER_VERSION=${VINTARO_LAUNCHER_VERSION:-1.0.0}
python3 - "$WORK" "$LAUNCHER" "$ROUNDS" "$SERVER" <<'PY'
import os, shutil, subprocess, sys, time
work, launcher, rounds, server = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def run(cmd):
    """Wall seconds and peak RSS (KiB) of one run, output discarded."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, shell=isinstance(cmd, str))
    _, status, ru = os.wait4(p.pid, 0)
    t = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {cmd}")
    return t, ru.ru_maxrss

def best(pairs):
    """Alternates the commands ROUNDS times; the best time of each, the largest RSS."""
    out = [[1e9, 0] for _ in pairs]
    for cmd in [c for _, c in pairs]:
        run(cmd)  # warm the page cache
    for _ in range(rounds):
        for i, (_, cmd) in enumerate(pairs):
            t, rss = run(cmd)
            out[i][0] = min(out[i][0], t)
            out[i][1] = max(out[i][1], rss)
    return out

small, big = f"{work}/inst-small", f"{work}/inst-big"
check = lambda rel: [launcher, "--config", f"{work}/{rel}.toml", "--check"]
manifest = os.path.getsize(f"{work}/www/small/linux/manifest.json")
sig = os.path.getsize(f"{work}/www/small/linux/manifest.json.sig")
nfiles = sum(len(f) for _, _, f in os.walk(f"{work}/small"))

(c, c_rss), (f, _) = best([("check", check("small")), ("find", ["find", small, "-type", "f", "-printf", "%s\n"])])
marker = f"{small}/.vintaro_installed.json"
os.rename(marker, marker + ".aside")
openssl = lambda d, n: f"cd '{d}' && find . -type f -print0 | xargs -0 -P2 -n {n} openssl dgst -sha256"
(h, _), (o, _) = best([("check", check("small")), ("openssl", openssl(small, 5000))])
os.rename(marker + ".aside", marker)
(hb, _), (ob, _) = best([("check", check("big")), ("openssl", openssl(big, 10))])

print(f"server: {server}; best of {rounds} alternated rounds; {os.cpu_count()} cores")
print(f"up-to-date --check, {nfiles} files, signed manifest of {manifest / 1e6:.1f} MB: {c:.3f} s; "
      f"find -printf %s: {f:.3f} s; ratio {c / f:.2f}x (goal <= 1.5x)")
print(f"peak RSS of that check: {c_rss / 1024:.1f} MiB = {c_rss * 1024 / manifest:.2f}x the manifest (goal <= 3x)")
print(f"--check without a marker, {nfiles} files hashed: {h:.3f} s; xargs -P2 -n 5000 openssl dgst: {o:.3f} s; "
      f"ratio {h / o:.2f}x (goal <= 1.1x)")
big_mb = os.path.getsize(f"{big}/b01.bin") / 1e6
print(f"--check without a marker, 20 files of {big_mb:.0f} MB: {hb:.3f} s; xargs -P2 -n 10 openssl dgst: {ob:.3f} s; "
      f"ratio {hb / ob:.2f}x (goal <= 1.0x)")
log = open(f"{work}/poll.log").read().split("\n") if os.path.exists(f"{work}/poll.log") else []
log = [l.split() for l in log if l.strip()]
if len(log) == 3 and "manifest.json?" in log[0][0] and all("manifest.json.sig?" in l[0] for l in log[1:]):
    print(f"re-check of an unchanged release: one request ({log[2][0].split('?')[0]}), {log[2][1]} B received "
          f"with headers (goal <= 1 KB; the manifest is {manifest / 1e6:.1f} MB)")
else:
    print(f"re-check requests as logged (nginx only): {log}")
PY
