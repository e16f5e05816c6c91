#!/usr/bin/env python3
"""An install from a mirror while the primary server fails, against a healthy
install: the store benchmark's release (store_game.py, its first release)
installed with `vintaro-launcher --update-game` into an empty directory.

  bench_mirrors.py BUILD_DIR [--mib N] [--files N] [--seed N] [--delay-ms MS]
                   [--rounds N] [--work DIR]

Rows, each the best of --rounds alternated rounds, every install checked
file for file against the release:
- healthy: the release server as base_url, no mirror;
- primary refusing connections: base_url a loopback port where nothing
  listens, the release server as the configured mirror;
- primary stalled: base_url a server that accepts connections and never
  answers, the same mirror. The launcher leaves it only once the
  slow-transfer rule fails its manifest request (30 s for the head), since a
  server that answers must never be passed over.
The goal is 1.2x the healthy install; a missed goal is marked MISSED.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from bench_latency import Server, run_measured
from bench_store import publish, same_tree

HERE = os.path.dirname(os.path.abspath(__file__))


class Stalled:
    """Accepts every connection and never sends a byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        self.sock.close()
        for c in self.held:
            c.close()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "http://127.0.0.1:%d" % port


def write_config(path, base_url, mirrors, install_dir):
    with open(path, "w") as f:
        f.write('[update]\nbase_url = "%s"\nmirrors = [%s]\nchannel = "dev"\nallow_self_update = false\n'
                '[paths]\ninstall_dir = "%s"\n' % (base_url, ", ".join('"%s"' % m for m in mirrors), install_dir))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--delay-ms", type=int, default=0)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    launcher = os.path.join(build, "vintaro-launcher")
    work = tempfile.mkdtemp(prefix="bench-mirrors-", dir=args.work)
    server = stalled = None
    try:
        old, new, www = (os.path.join(work, d) for d in ("old", "new", "www"))
        subprocess.run([sys.executable, os.path.join(HERE, "store_game.py"), old, new, "--mib", str(args.mib),
                        "--files", str(args.files), "--seed", str(args.seed)], check=True, stdout=subprocess.DEVNULL)
        launch = "data/game.pak"
        publish(os.path.join(build, "vintaro-publish"), old, www, launch)
        server = Server(www, work, args.delay_ms)
        stalled = Stalled()
        kinds = [
            ("healthy install", server.url(), []),
            ("primary refusing connections, from the mirror", closed_port(), [server.url()]),
            ("primary stalled, from the mirror", stalled.url(), [server.url()]),
        ]
        best = {}
        env = dict(os.environ, VINTARO_LAUNCHER_VERSION="1.0.0", HOME=os.path.join(work, "home"))
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("XDG_DATA_HOME", None)
        for r in range(args.rounds):
            for name, base, mirrors in kinds:
                inst = os.path.join(work, "inst")
                shutil.rmtree(inst, ignore_errors=True)
                cfg = os.path.join(work, "launcher.toml")
                write_config(cfg, base, mirrors, inst)
                wall, _, status, out, err = run_measured([launcher, "--update-game", "--config", cfg], env=env)
                if status != 0 or not same_tree(old, inst, ignore={".vintaro_installed.json"}):
                    sys.exit("%s: the install failed or differs (%d): %s%s" % (name, status, out, err))
                best[name] = min(best.get(name, wall), wall)
                print("round %d: %s %.2f s" % (r + 1, name, wall), flush=True)
        healthy = best["healthy install"]
        print("\n| install of %d MiB, %d files, %d ms per reply | time | against healthy |" %
              (args.mib, args.files + 1, args.delay_ms))
        print("|---|---|---|")
        for name, _, _ in kinds:
            ratio = best[name] / healthy
            mark = "" if name == "healthy install" else ("" if ratio <= 1.2 else "  MISSED (goal 1.2x)")
            print("| %s | %.2f s | %.2fx%s |" % (name, best[name], ratio, mark))
    finally:
        if server:
            server.stop()
        if stalled:
            stalled.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
