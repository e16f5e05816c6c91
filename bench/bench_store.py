#!/usr/bin/env python3
"""The release store against casync and zsync: the bytes a fresh install and
an update take from the server, the install time of many small files from a
slow server, and the bytes a second publish writes.

  bench_store.py BUILD_DIR [--mib N] [--files N] [--seed N] [--delay-ms MS]
                 [--rounds N] [--work DIR]

Two releases of a synthetic game (store_game.py): a pak of about N MiB and
--files small files, then the same with 1 % of the pak and of the small files
changed. Everything is served by latency_server.py on 127.0.0.1, whose
/_counters gives the body bytes and replies sent between phases.

Rows:
- fresh install: `vintaro-launcher --update-game` into an empty directory
  against `casync extract` of the same release from a casync store over HTTP
  (chunks of 8/32/128 KiB like the store's, zstd, no metadata but names and
  contents);
- update: --update-game of the old install to the next release against
  `casync extract --seed=<old release>`; zsync's bytes for the pak alone
  (zsyncmake of the new pak, the old pak as its seed) beside them;
- the small files alone, installed from a server that waits --delay-ms
  before every reply: the store's route against the whole-file route (the
  same tree with the manifest's "store" member removed), best of --rounds
  alternated rounds;
- the bytes the second publish into the same tree writes below store/
  against the bytes the new release changed;
- publish time of either release against `casync make` of the same tree,
  and the publisher's peak resident memory.
When the publisher writes no store yet, the launcher rows show the
whole-file route and say so. A missed goal is marked MISSED; the exit status
is 0 unless something failed.
"""
import argparse
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from bench_latency import Server as LatencyServer

HERE = os.path.dirname(os.path.abspath(__file__))
# casync's chunk sizes: its own defaults unless given as min:avg:max.
CASYNC_CHUNKS = os.environ.get("BENCH_STORE_CASYNC_CHUNKS", "")


class Server(LatencyServer):
    """The latency server, keeping a log of what each reply sent."""

    def __init__(self, root, work, delay_ms):
        self.log = os.path.join(work, "sent-%d" % time.monotonic_ns())
        open(self.log, "w").close()
        super().__init__(root, work, delay_ms, sent_log=self.log)

    def url(self, path=""):
        return super().url() + "/" + path

    def counters(self):
        text = urllib.request.urlopen(self.url("_counters")).read().decode()
        return {k: int(v) for k, v in (line.split() for line in text.splitlines())}

    def sent(self):
        """(path, body bytes) of every reply so far."""
        with open(self.log) as f:
            return [(p, int(n)) for p, n in (line.rsplit(" ", 1) for line in f if line.strip())]

    def measure(self, argv, env=None, cwd=None):
        """(body bytes, replies, wall seconds) of running argv to the end;
        self.last: (path, body bytes) of its replies."""
        logged = len(self.sent())
        before = self.counters()
        t0 = time.monotonic()
        p = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wall = time.monotonic() - t0
        if p.returncode != 0:
            sys.exit("failed (%d): %s\n%s%s" % (p.returncode, " ".join(argv), p.stdout.decode(errors="replace"),
                                                p.stderr.decode(errors="replace")))
        after = self.counters()
        self.last = self.sent()[logged:]
        return after["bytes"] - before["bytes"], after["requests"] - before["requests"], wall


def run(argv, **kw):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)


def same_tree(a, b, ignore=()):
    """True when a and b hold the same files with the same bytes."""
    def files(root):
        out = set()
        for d, _, names in os.walk(root):
            for n in names:
                rel = os.path.relpath(os.path.join(d, n), root)
                if rel not in ignore:
                    out.add(rel)
        return out
    fa, fb = files(a), files(b)
    return fa == fb and all(filecmp.cmp(os.path.join(a, f), os.path.join(b, f), shallow=False) for f in fa)


def tree_sizes(root):
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            out[p] = os.path.getsize(p)
    return out


def timed(argv, **kw):
    """Runs argv; its wall time in seconds and its peak resident memory in bytes."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, **kw)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise subprocess.CalledProcessError(p.returncode, argv)
    return time.monotonic() - t0, usage.ru_maxrss * 1024


def publish(publisher, payload, out, launch, version="1.0.0"):
    """Publishes payload into out; its wall time and peak memory (timed)."""
    return timed([publisher, "build", "--payload", payload, "--out", out, "--channel", "dev",
                  "--platform", "linux", "--game-version", version, "--launch", launch, "--unsigned"])


def write_config(path, base_url, install_dir):
    with open(path, "w") as f:
        f.write('[update]\nbase_url = "%s"\nchannel = "dev"\nallow_self_update = false\n'
                '[paths]\ninstall_dir = "%s"\n' % (base_url.rstrip("/"), install_dir))


def has_store(tree):
    with open(os.path.join(tree, "dev", "linux", "manifest.json")) as f:
        return "store" in json.load(f) and os.path.isdir(os.path.join(tree, "store"))


def strip_store(tree, plain):
    """A copy of `tree` (hard links) whose manifest names no store."""
    shutil.copytree(tree, plain, copy_function=os.link, ignore=lambda d, n: ["store"] if d == tree else [])
    path = os.path.join(plain, "dev", "linux", "manifest.json")
    with open(path) as f:
        doc = json.load(f)
    doc.pop("store", None)
    os.unlink(path)
    with open(path, "w") as f:
        json.dump(doc, f, indent=2)


def top_index_packs(tree, hex_name):
    """The page packs a top index names (store.hpp: "VLCT", version 1, LEB128
    file size and pack count, then the packs' digests)."""
    with open(os.path.join(tree, "store", hex_name[:2], hex_name), "rb") as f:
        data = f.read()
    at = 5

    def number():
        nonlocal at
        v, shift = 0, 0
        while True:
            b = data[at]
            at += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return v

    number()
    return {data[at + 32 * i:at + 32 * (i + 1)].hex() for i in range(number())}


def breakdown(sent, kinds):
    """"kind: bytes in replies" for the replies of one run; kinds: [(name, test(path))],
    the first that matches counts."""
    out = {}
    for path, n in sent:
        name = next((k for k, test in kinds if test(path)), "other")
        b, r = out.get(name, (0, 0))
        out[name] = (b + n, r + 1)
    return ", ".join("%s %s in %d" % (k, mib(b), r) for k, (b, r) in out.items())


def mib(n):
    return "%.2f MiB" % (n / 1048576)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--delay-ms", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--work", default=None)
    ap.add_argument("--publish", default=None, help="the vintaro-publish to use (default: the build's)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    publisher = os.path.abspath(args.publish or os.path.join(build, "vintaro-publish"))
    env = dict(os.environ, VINTARO_LAUNCHER_VERSION="1.0.0")
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        env.pop(k, None)
    work = tempfile.mkdtemp(prefix="vintaro-bench-store-", dir=args.work)
    env["HOME"] = work
    env["XDG_CONFIG_HOME"] = os.path.join(work, "cfg")
    env["XDG_DATA_HOME"] = os.path.join(work, "data")
    servers = []
    rows = []  # (what, result, baseline, ratio text, goal text)

    def row(what, result, baseline="", ratio="", goal=""):
        rows.append((what, result, baseline, ratio, goal))

    def judged(value, base, goal):
        if not base:
            return ""
        r = value / base
        return "%.2fx%s" % (r, "" if goal is None or r <= goal else "  MISSED")

    try:
        old, new, www = (os.path.join(work, d) for d in ("old", "new", "www"))
        t0 = time.monotonic()
        gen = subprocess.run([sys.executable, os.path.join(HERE, "store_game.py"), old, new, "--mib", str(args.mib),
                              "--files", str(args.files), "--seed", str(args.seed)],
                             check=True, stdout=subprocess.PIPE).stdout
        info = json.loads(gen)
        print("releases generated in %.1f s: pak %s, %d small files (%s); next: 100 x %d B overwritten, 1 KiB "
              "inserted, %d rewritten, %d added, %d removed (%s changed)"
              % (time.monotonic() - t0, mib(info["pak"]), info["small_files"], mib(info["small_bytes"]),
                 info["region"], info["rewritten"], info["added"], info["removed"], mib(info["changed_bytes"])),
              flush=True)
        os.makedirs(www)
        fast = Server(www, work, 0)
        servers.append(fast)

        # ------------------------------------------------------------ casync
        cstore = os.path.join(www, "casync", "store")
        os.makedirs(cstore)
        opts = ["--compression=zstd", "--without=all"] + (["--chunk-size=" + CASYNC_CHUNKS] if CASYNC_CHUNKS else [])
        c_make = {}
        for name, tree in (("old", old), ("new", new)):
            c_make[name] = timed(["casync", "make", "--store=" + cstore] + opts +
                                 [os.path.join(www, "casync", name + ".caidx"), tree])
        remote = ["--store=" + fast.url("casync/store")] + opts
        c_fresh = fast.measure(["casync", "extract"] + remote + [fast.url("casync/old.caidx"),
                                                                os.path.join(work, "c-fresh")])
        if not same_tree(old, os.path.join(work, "c-fresh")):
            sys.exit("casync's fresh extract differs from the release")
        c_update = fast.measure(["casync", "extract", "--seed=" + old] + remote +
                                [fast.url("casync/new.caidx"), os.path.join(work, "c-update")])
        if not same_tree(new, os.path.join(work, "c-update")):
            sys.exit("casync's seeded extract differs from the release")
        c_parts = breakdown(fast.last, [("index", lambda p: p.endswith(".caidx")), ("chunks", lambda p: True)])
        shutil.rmtree(os.path.join(work, "c-fresh"))
        shutil.rmtree(os.path.join(work, "c-update"))
        print("casync: fresh %s in %d replies (%.1f s), seeded %s in %d replies (%.1f s)"
              % (mib(c_fresh[0]), c_fresh[1], c_fresh[2], mib(c_update[0]), c_update[1], c_update[2]), flush=True)

        # ------------------------------------------------------------- zsync
        zdir = os.path.join(www, "zsync")
        os.makedirs(zdir)
        os.link(os.path.join(new, "data", "game.pak"), os.path.join(zdir, "game.pak"))
        run(["zsyncmake", "-u", "game.pak", "-o", os.path.join(zdir, "game.pak.zsync"), os.path.join(zdir, "game.pak")])
        zout = os.path.join(work, "z")
        os.makedirs(zout)
        z = fast.measure(["zsync", "-q", "-i", os.path.join(old, "data", "game.pak"), "-o",
                          os.path.join(zout, "game.pak"), fast.url("zsync/game.pak.zsync")], cwd=zout)
        if not filecmp.cmp(os.path.join(zout, "game.pak"), os.path.join(new, "data", "game.pak"), shallow=False):
            sys.exit("zsync's pak differs from the release")
        shutil.rmtree(zout)
        print("zsync: pak %s in %d replies (%.1f s)" % (mib(z[0]), z[1], z[2]), flush=True)

        # ----------------------------------------------------------- vintaro
        tree = os.path.join(www, "v")
        launch = "data/game.pak"
        p_first = publish(publisher, old, tree, launch)
        store = has_store(tree)
        route = "store" if store else "whole files"
        inst = os.path.join(work, "inst")
        config = os.path.join(work, "launcher.toml")
        write_config(config, fast.url("v"), inst)
        launcher = [os.path.join(build, "vintaro-launcher"), "--config", config, "--update-game"]
        v_fresh = fast.measure(launcher, env=env)
        if not same_tree(old, inst, ignore={".vintaro_installed.json"}):
            sys.exit("the launcher's fresh install differs from the release")
        before = tree_sizes(os.path.join(tree, "store")) if store else {}
        p_second = publish(publisher, new, tree, launch, "1.0.1")
        publish_s = p_second[0]
        after = tree_sizes(os.path.join(tree, "store")) if store else {}
        rewritten = [p for p in before if after.get(p) != before[p]]
        written = {p: s for p, s in after.items() if p not in before}
        v_update = fast.measure(launcher, env=env)
        with open(os.path.join(tree, "dev", "linux", "manifest.json")) as f:
            doc = json.load(f)
        indexes = {c["index"] for c in doc.get("store", {}).get("chunked", [])}
        tops = {c["pages"]["index"] for c in doc.get("store", {}).get("chunked", []) if "pages" in c}
        page_packs = set()
        for t in tops:
            page_packs |= top_index_packs(tree, t)
        wholes = {e["sha256"] for e in doc["game"]["files"]}
        v_parts = breakdown(fast.last, [("manifest", lambda p: p.endswith("manifest.json")),
                                        ("whole chunk indexes", lambda p: os.path.basename(p) in indexes),
                                        ("top indexes", lambda p: os.path.basename(p) in tops),
                                        ("index pages", lambda p: os.path.basename(p) in page_packs),
                                        ("whole-file objects", lambda p: os.path.basename(p) in wholes),
                                        ("pack ranges", lambda p: p.startswith("/v/store/")),
                                        ("payload", lambda p: True)])
        if not same_tree(new, inst, ignore={".vintaro_installed.json"}):
            sys.exit("the launcher's update differs from the release")
        print("vintaro (%s): fresh %s in %d replies (%.1f s), update %s in %d replies (%.1f s)"
              % (route, mib(v_fresh[0]), v_fresh[1], v_fresh[2], mib(v_update[0]), v_update[1], v_update[2]),
              flush=True)

        row("fresh install (%s), bytes sent" % route, mib(v_fresh[0]), "casync extract: " + mib(c_fresh[0]),
            judged(v_fresh[0], c_fresh[0], 0.95), "<= 0.95x (aim <= 0.9x)")
        row("update to the next release (%s), bytes sent" % route, mib(v_update[0]),
            "casync extract --seed: " + mib(c_update[0]), judged(v_update[0], c_update[0], 0.5),
            "<= 0.5x (aim <= 0.35x)")
        row("  beside it: the pak alone with zsync, old pak as seed", "", "zsync: " + mib(z[0]))
        if store:
            row("second publish into the same tree: new bytes below store/",
                "%s in %d objects (%.1f s)%s" % (mib(sum(written.values())), len(written), publish_s,
                                                 "; %d objects REWRITTEN" % len(rewritten) if rewritten else ""),
                "changed data: " + mib(info["changed_bytes"]),
                judged(sum(written.values()), info["changed_bytes"], None), "")
        else:
            row("second publish into the same tree: new bytes below store/", "n/a (no store)",
                "changed data: " + mib(info["changed_bytes"]))
        row("publish the first release, time", "%.1f s" % p_first[0], "casync make: %.1f s" % c_make["old"][0],
            judged(p_first[0], c_make["old"][0], 2.0), "<= 2x (aim <= 1x)")
        row("publish the next release into the same tree, time", "%.1f s" % p_second[0],
            "casync make: %.1f s" % c_make["new"][0], judged(p_second[0], c_make["new"][0], 2.0),
            "<= 2x (aim <= 1x)")
        row("publisher's peak memory (first, next release)", "%s, %s" % (mib(p_first[1]), mib(p_second[1])),
            "casync make: %s, %s" % (mib(c_make["old"][1]), mib(c_make["new"][1])), "", "bounded")
        shutil.rmtree(inst)

        # ------------------------------------------- many small files, slow server
        small_tree = os.path.join(www, "s")
        first = sorted(os.listdir(os.path.join(old, "art", "d00")))[0]
        publish(publisher, os.path.join(old, "art"), small_tree, "d00/" + first)
        small_store = has_store(small_tree)
        plain_tree = os.path.join(www, "s-plain")
        strip_store(small_tree, plain_tree)
        slow = Server(www, work, args.delay_ms)
        servers.append(slow)
        routes = [("whole files", "s-plain")] + ([("store", "s")] if small_store else [])
        best = {name: None for name, _ in routes}
        for _ in range(max(1, args.rounds)):
            for name, sub in routes:
                sinst = os.path.join(work, "small-inst")
                write_config(config, slow.url(sub), sinst)
                b, n, wall = slow.measure(launcher, env=env)
                if not same_tree(os.path.join(old, "art"), sinst, ignore={".vintaro_installed.json"}):
                    sys.exit("the launcher's install of the small files differs from the release")
                shutil.rmtree(sinst)
                if best[name] is None or wall < best[name][2]:
                    best[name] = (b, n, wall)
        whole = best["whole files"]
        label = "fresh install of %d small files, %d ms per reply, time" % (info["small_files"], args.delay_ms)
        if small_store:
            st = best["store"]
            row(label, "store: %.2f s (%d replies, %s)" % (st[2], st[1], mib(st[0])),
                "whole files: %.2f s (%d replies, %s)" % (whole[2], whole[1], mib(whole[0])),
                judged(st[2], whole[2], 1.0), "<= 1.0x")
        else:
            row(label, "n/a (no store)", "whole files: %.2f s (%d replies, %s)" % (whole[2], whole[1], mib(whole[0])))

        print()
        print("update, by kind of reply: casync: %s; vintaro: %s" % (c_parts, v_parts))
        print("Bytes are response bodies counted by the server (casync and zsync: their index files included; "
              "the launcher: its manifest and indexes included). casync chunks: %s, zstd." %
              ("min:avg:max " + CASYNC_CHUNKS + " bytes" if CASYNC_CHUNKS else "its defaults"))
        if not store:
            print("The publisher wrote no store: the launcher rows are the whole-file route of today.")
        widths = [max(len(r[i]) for r in rows + [("row", "vintaro", "baseline", "ratio", "goal")]) for i in range(5)]
        for r in [("row", "vintaro", "baseline", "ratio", "goal")] + rows:
            print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    finally:
        for s in servers:
            s.stop()
        if not os.environ.get("KEEP_WORK"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("work left in", work)


if __name__ == "__main__":
    main()
