#!/usr/bin/env python3
"""Crash soak of the headless game update.

    scripts/crash-soak.py [BUILD_DIR] [--kills N] [--seed S]

Publishes two signed releases with vintaro-publish (about 50 files, several
of them a few MB; 2.0.0 changes most files of 1.0.0, keeps some, drops some
and adds some), installs 1.0.0, then over and over: puts the 1.0.0 install
back, starts `vintaro-launcher --update-game` towards 2.0.0 and kills it with
SIGKILL after a delay. The delays are spread over the measured length T of an
uninterrupted update (the median of three): 60 % uniformly over [0, T], the
rest over [0.85 T, 1.15 T], around the last downloads, the deletions and the
marker write. A run that ends before its kill is not counted.
The release server sends its files in small pieces with a short pause after
each, so that one update lasts about a second and the kills land inside
downloads, renames, deletions and the marker write.

After every kill it checks:
  1. no file of the install holds bytes of neither release (temporary
     `.part` / `.tmp` files aside), and
  2. the installed marker never names 2.0.0 while any file differs from it.
Then it lets the update finish and checks that the install is exactly 2.0.0.
Last, it stops the update right before each of its renames, removals and
unlinks in turn (the marker's rename is the last one), with the recorder the
durability test preloads (tests/support/durability/sync_log.c), and checks
the same after each stop.

The last line is "N kill points, M violations".
"""
import argparse
import hashlib
import http.server
import json
import os
import random
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

MARKER = ".vintaro_installed.json"
LOCK = ".vintaro_install.lock"
CHUNK = 64 * 1024
PAUSE = 0.003  # after each chunk a download sends


def sha(data):
    return hashlib.sha256(data).hexdigest()


def blob(n, seed):
    rng = random.Random(seed)
    return rng.randbytes(n)


def make_payloads():
    """Relative path -> bytes, for 1.0.0 and 2.0.0."""
    v1, v2 = {}, {}
    big = {"data/world.pak": 5_000_000, "data/sounds.pak": 3_000_000, "data/textures.pak": 4_000_000,
           "bin/game.bin": 2_000_000}
    for i, (rel, size) in enumerate(sorted(big.items())):
        v1[rel] = blob(size, 1000 + i)
        v2[rel] = blob(size + 4096 * (i + 1), 2000 + i)
    for i in range(36):  # changed in 2.0.0
        rel = f"assets/part{i // 10}/file{i:02d}.dat"
        v1[rel] = blob(2000 + 1500 * i, 3000 + i)
        v2[rel] = blob(2500 + 1700 * i, 4000 + i)
    for i in range(6):  # kept as they are
        rel = f"docs/keep{i}.txt"
        v1[rel] = v2[rel] = f"unchanged file {i}\n".encode() * (50 + i)
    for i in range(5):  # dropped by 2.0.0
        v1[f"old/gone{i}.dat"] = blob(3000 + i, 5000 + i)
    for i in range(4):  # new in 2.0.0
        v2[f"new/added{i}.dat"] = blob(40_000 + i, 6000 + i)
    v1["game"] = b"#!/bin/sh\necho 1.0.0\n"
    v2["game"] = b"#!/bin/sh\necho 2.0.0\n"
    return v1, v2


def write_tree(root, files):
    for rel, data in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)


class ThrottledHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def copyfile(self, source, outputfile):
        try:
            while True:
                buf = source.read(CHUNK)
                if not buf:
                    break
                outputfile.write(buf)
                outputfile.flush()
                time.sleep(PAUSE)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client was killed

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a killed client breaks its connection; nothing to report


def serve(root):
    handler = lambda *a, **kw: ThrottledHandler(*a, directory=root, **kw)
    httpd = Server(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def link_copy(src, dst):
    """dst becomes a copy of src made of hard links: the launcher never writes
    a file in place (it renames new files over old ones), so the source stays
    intact."""
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(src, dst, copy_function=os.link)


def digests_of(install):
    """Relative path -> sha256 of every regular file under install."""
    out = {}
    for dirpath, _, names in os.walk(install):
        for n in names:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, install).replace(os.sep, "/")
            with open(p, "rb") as f:
                out[rel] = hashlib.file_digest(f, "sha256").hexdigest() if hasattr(hashlib, "file_digest") \
                    else sha(f.read())
    return out


def marker_version(install):
    try:
        with open(os.path.join(install, MARKER), "rb") as f:
            return json.loads(f.read()).get("version")
    except FileNotFoundError:
        return None
    except (ValueError, AttributeError):
        return "<unreadable>"


def check_after_kill(install, d1, d2):
    """The two invariants; returns (violations, phase)."""
    problems = []
    found = digests_of(install)
    for rel, digest in found.items():
        if rel in (MARKER, LOCK) or rel.endswith(".part") or rel.endswith(".tmp"):
            continue
        if digest != d1.get(rel) and digest != d2.get(rel):
            problems.append(f"{rel}: bytes of neither release")
    version = marker_version(install)
    if version not in ("1.0.0", "2.0.0"):
        problems.append(f"marker unreadable or names {version!r}")
    differing = [rel for rel, digest in d2.items() if found.get(rel) != digest]
    if version == "2.0.0" and differing:
        problems.append(f"marker names 2.0.0 while {len(differing)} files differ (e.g. {differing[0]})")
    leftovers = [rel for rel in d1 if rel not in d2 and rel in found]
    if version == "2.0.0":
        phase = "after the marker"
    elif not differing and not leftovers:
        phase = "before the marker"
    elif not differing:
        phase = "deleting"
    elif len(differing) == len([r for r in d2 if d1.get(r) != d2[r]]):
        phase = "before the first rename"
    else:
        phase = "downloading"
    return problems, phase


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--kills", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    launcher = os.path.join(build, "vintaro-launcher")
    publisher = os.path.join(build, "vintaro-publish")
    for exe in (launcher, publisher):
        if not os.access(exe, os.X_OK):
            sys.exit(f"crash-soak: {exe} not built")
    shim = os.path.join(build, "tests", "libvintaro_sync_log.so")
    rng = random.Random(args.seed)
    started = time.monotonic()

    work = tempfile.mkdtemp(prefix="vintaro-soak-")
    try:
        v1, v2 = make_payloads()
        d1 = {rel: sha(b) for rel, b in v1.items()}
        d2 = {rel: sha(b) for rel, b in v2.items()}
        key = os.path.join(work, "release.pem")
        pubkey = subprocess.run([publisher, "keygen", "--private", key], check=True, capture_output=True,
                                text=True).stdout.strip()
        www = os.path.join(work, "www")
        for version, files, channel in (("1.0.0", v1, "old"), ("2.0.0", v2, "dev")):
            payload = os.path.join(work, "payload-" + version)
            write_tree(payload, files)
            subprocess.run([publisher, "build", "--payload", payload, "--out", www, "--channel", channel,
                            "--platform", "linux", "--game-version", version, "--launch", "game", "--key", key],
                           check=True, capture_output=True)
        httpd = serve(www)
        base_url = f"http://127.0.0.1:{httpd.server_address[1]}"

        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, VINTARO_LAUNCHER_VERSION="1.0.0")
        for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            env.pop(k, None)
        pristine = os.path.join(work, "v1-install")
        install = os.path.join(work, "game")

        def config(channel, install_dir):
            path = os.path.join(work, channel + ".toml")
            with open(path, "w") as f:
                f.write(f'[update]\nbase_url = "{base_url}"\nchannel = "{channel}"\npubkey = "{pubkey}"\n'
                        f'[paths]\ninstall_dir = "{install_dir}"\n')
            return path

        def update(cfg, extra_env=None):
            return subprocess.Popen([launcher, "--update-game", "--config", cfg], env=dict(env, **(extra_env or {})),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        # The 1.0.0 install every round starts from.
        p = update(config("old", pristine))
        _, err = p.communicate()
        if p.returncode != 0 or marker_version(pristine) != "1.0.0":
            sys.exit(f"crash-soak: installing 1.0.0 failed: {err.decode(errors='replace')}")
        cfg = config("dev", install)

        # T: the median of three uninterrupted updates.
        durations = []
        for _ in range(3):
            link_copy(pristine, install)
            t0 = time.monotonic()
            p = update(cfg)
            _, err = p.communicate()
            durations.append(time.monotonic() - t0)
            if p.returncode != 0 or digests_of(install).get("game") != d2["game"]:
                sys.exit(f"crash-soak: the uninterrupted update failed: {err.decode(errors='replace')}")
        duration = sorted(durations)[1]
        print(f"one update: {duration:.2f} s, {sum(map(len, v2.values())) / 1e6:.1f} MB, {len(v2)} files "
              f"({len(v1)} in 1.0.0)", flush=True)

        kills = violations = finished_first = 0
        phases = {}

        def judge(where):
            """Checks the install after a kill, finishes the update, checks
            it again; returns the number of violations."""
            problems, phase = check_after_kill(install, d1, d2)
            phases[phase] = phases.get(phase, 0) + 1
            # Finished by a fresh run, the install must be exactly 2.0.0.
            q = update(cfg)
            _, err = q.communicate()
            found = digests_of(install)
            expected = dict(d2)
            if q.returncode != 0:
                problems.append("the update after the kill failed: " + err.decode(errors="replace").strip())
            for rel in set(found) | set(expected):
                if rel in (MARKER, LOCK):
                    continue
                if found.get(rel) != expected.get(rel):
                    problems.append(f"after finishing: {rel} is not the 2.0.0 file")
            if marker_version(install) != "2.0.0":
                problems.append("after finishing: the marker does not name 2.0.0")
            for msg in problems:
                print(f"kill {kills} {where} ({phase}): {msg}", flush=True)
            return len(problems)

        # Kills at delays spread over the whole update.
        timed = 0
        while timed < args.kills:
            link_copy(pristine, install)
            if rng.random() < 0.6:
                delay = rng.uniform(0, duration)
            else:
                delay = rng.uniform(0.85 * duration, 1.15 * duration)
            p = update(cfg)
            try:
                p.wait(timeout=delay)
                finished_first += 1  # ended before the kill: not a kill point
                continue
            except subprocess.TimeoutExpired:
                pass
            p.send_signal(signal.SIGKILL)
            p.communicate()
            if p.returncode != -signal.SIGKILL:
                finished_first += 1
                continue
            kills += 1
            timed += 1
            violations += judge(f"at {delay:.3f} s")
            if timed % 50 == 0:
                print(f"... {timed} timed kills, {violations} violations", flush=True)

        # Kills right before each rename, removal and unlink of the update in
        # turn (the last of them is the marker's rename), through the
        # preloaded recorder of the durability test.
        stops = 0
        if os.path.exists(shim):
            while True:
                link_copy(pristine, install)
                p = update(cfg, {"LD_PRELOAD": shim, "VINTARO_SYNC_KILL_AT_CALL": str(stops + 1)})
                p.communicate()
                if p.returncode != -signal.SIGKILL:
                    break  # no call left to stop at
                stops += 1
                kills += 1
                violations += judge(f"before file operation {stops}")
        else:
            print(f"no {shim}: kills before each file operation skipped", flush=True)
        # The pristine copy was only ever linked, never written through.
        if {r: h for r, h in digests_of(pristine).items() if r not in (MARKER, LOCK)} != d1:
            print("the 1.0.0 copy changed: the launcher wrote into a file in place", flush=True)
            violations += 1
        httpd.shutdown()
        print(f"{timed} kills at delays, {stops} right before a rename, removal or unlink", flush=True)
        print("where the kills landed: " + ", ".join(f"{n} {ph}" for ph, n in sorted(phases.items())) +
              f"; {finished_first} runs ended before their kill", flush=True)
        print(f"run time {time.monotonic() - started:.0f} s", flush=True)
        print(f"{kills} kill points, {violations} violations", flush=True)
        return 1 if violations else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
