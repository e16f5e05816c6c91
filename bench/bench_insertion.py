#!/usr/bin/env python3
"""What an update costs when 1 KiB is inserted into one very large file.

  bench_insertion.py BUILD [--gib N] [--work DIR]

Publishes a game of one N GiB file (default 4) of random bytes, the worst
case for the chunks around the insertion, which do not compress, installs
it with `--update-game` from a loopback server, inserts 1 KiB in the
middle of the file, publishes the next release into the same tree and
updates. Prints the update's bytes by kind of reply (manifest, top index,
index pages, chunk ranges) beside what the file's whole chunk index alone
weighs, which a launcher that reads only whole indexes fetches, and
judges the total against the goal of 256 KiB. The installed file is
compared with the release. Needs about 6 times N GiB of free space under
--work (default $TMPDIR or /tmp).
"""
import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_store import Server, breakdown, mib, publish, top_index_packs, write_config  # noqa: E402

GOAL = 256 << 10
PIECE = 64 << 20


def write_random(path, size, seed):
    rnd = random.Random(seed)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(PIECE, left)
            f.write(rnd.randbytes(n))
            left -= n


def copy_with_insertion(src, dst, at, inserted):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    with open(src, "rb") as a, open(dst, "wb") as b:
        done = 0
        while True:
            piece = a.read(min(PIECE, at - done) if done < at else PIECE)
            if not piece:
                break
            b.write(piece)
            done += len(piece)
            if done == at:
                b.write(inserted)


def same_file(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            p, q = x.read(PIECE), y.read(PIECE)
            if p != q:
                return False
            if not p:
                return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--gib", type=float, default=4)
    ap.add_argument("--work", default=tempfile.gettempdir())
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    publisher = os.path.join(build, "vintaro-publish")
    launcher = os.path.join(build, "vintaro-launcher")
    work = tempfile.mkdtemp(prefix="vintaro-insertion-", dir=args.work)
    server = None
    try:
        size = int(args.gib * (1 << 30))
        old, new, www = (os.path.join(work, d) for d in ("old", "new", "www"))
        tree = os.path.join(www, "v")
        t0 = time.monotonic()
        write_random(os.path.join(old, "data", "big.pak"), size, 1)
        for d in (old, new):
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "game"), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(d, "game"), 0o755)
        at = size // 2
        copy_with_insertion(os.path.join(old, "data", "big.pak"), os.path.join(new, "data", "big.pak"), at,
                            random.Random(2).randbytes(1024))
        print("game of %s made in %.0f s; 1 KiB inserted at %d" % (mib(size), time.monotonic() - t0, at), flush=True)

        p1 = publish(publisher, old, tree, "game", "1.0.0")
        print("publish 1.0.0: %.1f s, %s peak" % (p1[0], mib(p1[1])), flush=True)
        server = Server(www, work, 0)
        inst = os.path.join(work, "inst")
        config = os.path.join(work, "launcher.toml")
        write_config(config, server.url("v"), inst)
        argv = [launcher, "--config", config, "--update-game"]
        fresh = server.measure(argv)
        print("install: %s in %d replies (%.1f s)" % (mib(fresh[0]), fresh[1], fresh[2]), flush=True)
        shutil.rmtree(old)
        p2 = publish(publisher, new, tree, "game", "1.0.1")
        print("publish 1.0.1: %.1f s, %s peak" % (p2[0], mib(p2[1])), flush=True)
        update = server.measure(argv)
        if not same_file(os.path.join(new, "data", "big.pak"), os.path.join(inst, "data", "big.pak")):
            sys.exit("the launcher's update differs from the release")

        with open(os.path.join(tree, "dev", "linux", "manifest.json")) as f:
            doc = json.load(f)
        chunked = doc["store"]["chunked"][0]
        tops = {chunked["pages"]["index"]}
        page_packs = top_index_packs(tree, chunked["pages"]["index"])
        parts = breakdown(server.last, [("manifest", lambda p: p.endswith("manifest.json")),
                                        ("whole chunk index", lambda p: os.path.basename(p) == chunked["index"]),
                                        ("top index", lambda p: os.path.basename(p) in tops),
                                        ("index pages", lambda p: os.path.basename(p) in page_packs),
                                        ("chunk ranges", lambda p: p.startswith("/v/store/")),
                                        ("payload", lambda p: True)])
        verdict = "" if update[0] <= GOAL else "  MISSED"
        print()
        print("1 KiB inserted into a %s file: update %s in %d replies (%.1f s), goal <= 256 KiB%s"
              % (mib(size), "%.1f KiB" % (update[0] / 1024), update[1], update[2], verdict))
        print("  by kind of reply: %s" % parts)
        print("  the whole chunk index alone: %s" % mib(chunked["size"]))
    finally:
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
