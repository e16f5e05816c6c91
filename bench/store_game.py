#!/usr/bin/env python3
"""Two releases of a synthetic game, the same for the same seed.

  store_game.py OLD_DIR NEW_DIR [--mib N] [--files N] [--seed N]

OLD_DIR: one large file, data/game.pak, and --files small files in 40
folders; N MiB in all (the pak takes what the small files leave). Both are
built from 64 KiB blocks of three kinds, so that zstd packs them to about
two thirds: random bytes, text-like lines of words and numbers, and tables of
slowly changing binary records; every block is different, so nothing repeats
but what a real pak would.

NEW_DIR, the next release: the pak with 100 regions of 26 KiB at scattered
places overwritten and 1 KiB inserted near its start, 1 % of the small files
rewritten, 5 added and 5 removed. Prints one JSON line with what changed.
"""
import argparse
import json
import math
import os
import random
import struct

BLOCK = 64 << 10
WORDS = ("actor anim bone cell cloud dialog door enemy floor forest gate grass hero item key lamp level light map "
         "mesh night npc path quest rain river road rock room scene shadow sky sound sprite stone sword texture "
         "tile torch tower tree wall water wind world").split()


def text_block(rnd, size):
    out = []
    n = 0
    while n < size:
        line = "%s.%s = %d, %s %s %.3f\n" % (rnd.choice(WORDS), rnd.choice(WORDS), rnd.randrange(100000),
                                            rnd.choice(WORDS), rnd.choice(WORDS), rnd.random() * 1000)
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def record_block(rnd, size):
    # Vertex-like records: a counter, three slowly moving coordinates on a
    # 1/256 grid, a material byte and a flag word.
    count = size // 20 + 1
    x, y, z = (rnd.randrange(1 << 16) / 256 for _ in range(3))
    base = rnd.randrange(1 << 30)
    parts = []
    for i in range(count):
        x += rnd.randrange(8) / 256
        y += rnd.randrange(8) / 256
        z -= rnd.randrange(8) / 256
        parts.append(struct.pack("<Ifff", base + i, x, y, z) + rnd.randbytes(1) + b"\0\0\x80")
    return b"".join(parts)[:size]


def block(rnd, size, mix):
    r = rnd.random()
    if r < mix[0]:
        return rnd.randbytes(size)
    if r < mix[0] + mix[1]:
        return text_block(rnd, size)
    return record_block(rnd, size)


# Shares of random, text and record blocks: about 1.45x for zstd -3 overall.
PAK_MIX = (0.45, 0.3)
SMALL_MIX = (0.35, 0.45)


def small_sizes(rnd, n):
    # Mostly a few KiB, a long tail up to 100 KiB.
    return [int(1024 * math.exp(math.log(100) * rnd.random() ** 3)) for _ in range(n)]


def small_content(rnd, size):
    return b"".join(block(rnd, min(BLOCK, size - off), SMALL_MIX) for off in range(0, size, BLOCK))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rnd = random.Random(args.seed)

    names = ["art/d%02d/asset%05d.bin" % (i % 40, i) for i in range(args.files)]
    sizes = small_sizes(rnd, args.files)
    small = {}
    for name, size in zip(names, sizes):
        small[name] = small_content(rnd, size)
        write(os.path.join(args.old, name), small[name])
    pak_size = max(4 << 20, (args.mib << 20) - sum(sizes))
    pak_path = os.path.join(args.old, "data", "game.pak")
    os.makedirs(os.path.dirname(pak_path), exist_ok=True)
    with open(pak_path, "wb") as f:
        for off in range(0, pak_size, BLOCK):
            f.write(block(rnd, min(BLOCK, pak_size - off), PAK_MIX))

    # The next release's pak: 100 overwritten regions, then one insertion.
    with open(pak_path, "rb") as f:
        pak = bytearray(f.read())
    region = 26 << 10
    span = pak_size // 100
    for p in range(100):  # one in each hundredth of the file
        start = p * span + rnd.randrange(max(1, span - region))
        pak[start:start + region] = block(rnd, region, PAK_MIX)
    at = (1 << 20) + rnd.randrange(1 << 20)
    pak[at:at] = rnd.randbytes(1024)
    write(os.path.join(args.new, "data", "game.pak"), bytes(pak))

    changed_bytes = 100 * region + 1024
    picks = rnd.sample(names, max(1, args.files // 100) + 5)
    rewritten, removed = picks[:-5], set(picks[-5:])
    added = ["art/new/asset%05d.bin" % i for i in range(5)]
    for name in names:
        if name in removed:
            continue
        data = small[name]
        if name in rewritten:
            data = small_content(rnd, len(data))
            changed_bytes += len(data)
        write(os.path.join(args.new, name), data)
    for name in added:
        data = small_content(rnd, rnd.randrange(2048, 32768))
        changed_bytes += len(data)
        write(os.path.join(args.new, name), data)
    print(json.dumps({"pak": pak_size, "small_files": args.files, "small_bytes": sum(sizes),
                      "overwritten": 100, "region": region, "inserted_at": at, "rewritten": len(rewritten),
                      "added": len(added), "removed": len(removed), "changed_bytes": changed_bytes}))


if __name__ == "__main__":
    main()
