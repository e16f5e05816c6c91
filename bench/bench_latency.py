#!/usr/bin/env python3
"""Install time against a server that waits before every reply, and the
share of a file that a resumed transfer receives again.

  bench_latency.py BUILD_DIR [--files N] [--delay-ms MS] [--parallel N]
                   [--rounds N] [--resume-mib N] [--sequential]
                   [--memory-files N]

1. N files of 1 to 64 KiB, published with vintaro-publish, served by
   latency_server.py with MS milliseconds before every reply.
   `vintaro-launcher --update-game` (parallel_downloads = N) installs them;
   `curl --parallel --parallel-immediate --parallel-max 8` fetches the same
   files from the same server in the same run. Best of --rounds, alternating.
   With --sequential, also one run with parallel_downloads = 1.
2. A file of --resume-mib MiB whose first transfer is cut at 90 %: the bytes
   the next --update-game receives for it, as a share of the file.
3. The memory of a large install: --memory-files files of 64 to 512 bytes
   in 100 directories, published signed and served with no delay (on tmpfs
   where there is one); `vintaro-launcher --update-game` installs them into
   an empty directory and its peak resident memory is set against the
   manifest's size (0 skips).
Peak resident memory of each launcher run comes from wait4().
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class Server:
    def __init__(self, root, work, delay_ms, cut=None, sent_log=None):
        port_file = os.path.join(work, "port-%d" % time.monotonic_ns())
        argv = [sys.executable, os.path.join(HERE, "latency_server.py"), "--root", root, "--port-file", port_file,
                "--delay-ms", str(delay_ms)]
        if cut:
            argv += ["--cut", cut]
        if sent_log:
            argv += ["--sent-log", sent_log]
        self.proc = subprocess.Popen(argv)
        for _ in range(400):
            if os.path.exists(port_file):
                self.port = int(open(port_file).read())
                return
            time.sleep(0.025)
        raise RuntimeError("latency server did not start")

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def run_measured(argv, env=None):
    """(wall seconds, peak RSS KiB, status, stdout, stderr) of one child."""
    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=out, stderr=err, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    out.seek(0)
    err.seek(0)
    return wall, usage.ru_maxrss, proc.returncode, out.read().decode(), err.read().decode()


def publish(build, payload, out, launch, key=None):
    sign = ["--key", key] if key else ["--unsigned"]
    subprocess.run([os.path.join(build, "vintaro-publish"), "build", "--payload", payload, "--out", out,
                    "--channel", "dev", "--platform", "linux", "--game-version", "1.0.0", "--launch", launch]
                   + sign, check=True, stdout=subprocess.DEVNULL)


def write_config(path, base_url, install_dir, parallel, pubkey=None):
    with open(path, "w") as f:
        f.write('[update]\nbase_url = "%s"\nchannel = "dev"\nallow_self_update = false\n'
                'parallel_downloads = %d\n' % (base_url, parallel))
        if pubkey:
            f.write('pubkey = "%s"\n' % pubkey)
        f.write('[paths]\ninstall_dir = "%s"\n' % install_dir)


def memory_row(build, files, parallel, env):
    """Peak RSS of --update-game of `files` small files into an empty directory.

    The files live on tmpfs (/dev/shm) where there is one: the figure is the
    process's memory, and a disk would spend minutes syncing 100 000 small
    files for the publisher and the launcher alike."""
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    work = tempfile.mkdtemp(prefix="vintaro-bench-memory-", dir=shm)
    try:
        memory_run(build, work, files, parallel, env)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def memory_run(build, work, files, parallel, env):
    payload = os.path.join(work, "mem-payload")
    rng = random.Random(3)
    blob = rng.randbytes(1024)
    for d in range(100):
        os.makedirs(os.path.join(payload, "d%02d" % d))
    for i in range(files):
        size = rng.randint(64, 512)
        off = rng.randint(0, 512)
        with open(os.path.join(payload, "d%02d" % (i % 100), "f%06d.dat" % i), "wb") as f:
            f.write(i.to_bytes(8, "little") + blob[off:off + size - 8])
    key = os.path.join(work, "mem-key.pem")
    pubkey = subprocess.run([os.path.join(build, "vintaro-publish"), "keygen", "--private", key], check=True,
                            stdout=subprocess.PIPE, text=True).stdout.strip()
    www = os.path.join(work, "mem-www")
    publish(build, payload, www, "d00/f000000.dat", key)
    manifest = os.path.getsize(os.path.join(www, "dev", "linux", "manifest.json"))
    shutil.rmtree(payload)
    server = Server(www, work, 0)
    inst = os.path.join(work, "mem-inst")
    config = os.path.join(work, "mem.toml")
    write_config(config, server.url(), inst, parallel, pubkey)
    try:
        wall, rss, status, out, err = update_game(build, config, env)
    finally:
        server.stop()
    if status != 0 or out.strip() != "ok 1.0.0":
        raise RuntimeError("--update-game failed (%d): %s %s" % (status, out, err[-2000:]))
    installed = sum(len(f) for _, _, f in os.walk(inst)) - 1  # the marker
    if installed != files:
        raise RuntimeError("%d files installed, %d published" % (installed, files))
    print("%d files of 64-512 B, signed manifest of %.1f MB, no delay, parallel_downloads = %d" %
          (files, manifest / 1e6, parallel))
    print("  --update-game into an empty directory: %.2f s, peak RSS %.1f MiB = %.2fx the manifest (goal <= 48 MiB)" %
          (wall, rss / 1024, rss * 1024 / manifest))


def update_game(build, config, env):
    return run_measured([os.path.join(build, "vintaro-launcher"), "--config", config, "--update-game"], env)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--delay-ms", type=int, default=50)
    ap.add_argument("--parallel", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--resume-mib", type=int, default=64)
    ap.add_argument("--sequential", action="store_true")
    ap.add_argument("--memory-files", type=int, default=100000)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, VINTARO_LAUNCHER_VERSION="1.0.0")
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        env.pop(k, None)

    work = tempfile.mkdtemp(prefix="vintaro-bench-latency-")
    try:
        # ---------------------------------------------------------- many files
        rng = random.Random(1)
        payload = os.path.join(work, "payload")
        rels = []
        total = 0
        for i in range(args.files):
            rel = "d%02d/f%05d.bin" % (i % 20, i)
            size = rng.randint(1024, 65536)
            os.makedirs(os.path.join(payload, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(payload, rel), "wb") as f:
                f.write(rng.randbytes(size))
            rels.append(rel)
            total += size
        www = os.path.join(work, "www")
        publish(build, payload, www, rels[0])
        server = Server(www, work, args.delay_ms)
        inst = os.path.join(work, "inst")
        config = os.path.join(work, "launcher.toml")
        write_config(config, server.url(), inst, args.parallel)
        curl_list = os.path.join(work, "curl.txt")
        curl_out = os.path.join(work, "curl-out")
        with open(curl_list, "w") as f:
            for rel in rels:
                f.write('url = "%s/dev/linux/payload/%s"\noutput = "%s/%s"\n' % (server.url(), rel, curl_out, rel))

        best_launcher = best_curl = None
        peak = 0
        for _ in range(args.rounds):
            shutil.rmtree(inst, ignore_errors=True)
            wall, rss, status, out, err = update_game(build, config, env)
            if status != 0 or out.strip() != "ok 1.0.0":
                raise RuntimeError("--update-game failed (%d): %s %s" % (status, out, err[-2000:]))
            best_launcher = wall if best_launcher is None else min(best_launcher, wall)
            peak = max(peak, rss)
            shutil.rmtree(curl_out, ignore_errors=True)
            wall, _, status, _, err = run_measured(["curl", "--parallel", "--parallel-immediate", "--parallel-max",
                                                    "8", "-sS", "--fail", "--create-dirs", "-K", curl_list])
            if status != 0:
                raise RuntimeError("curl failed (%d): %s" % (status, err[-2000:]))
            best_curl = wall if best_curl is None else min(best_curl, wall)
        print("%d files (%.1f MiB), %d ms before every reply, best of %d" %
              (args.files, total / 1048576, args.delay_ms, args.rounds))
        print("  --update-game, parallel_downloads = %d: %.2f s, peak RSS %.1f MiB" %
              (args.parallel, best_launcher, peak / 1024))
        print("  curl --parallel --parallel-max 8:         %.2f s" % best_curl)
        print("  ratio: %.2fx" % (best_launcher / best_curl))
        if args.sequential:
            write_config(config, server.url(), inst, 1)
            shutil.rmtree(inst, ignore_errors=True)
            wall, rss, status, out, err = update_game(build, config, env)
            if status != 0:
                raise RuntimeError("--update-game failed (%d): %s" % (status, err[-2000:]))
            print("  --update-game, parallel_downloads = 1: %.2f s (%.2fx curl), peak RSS %.1f MiB" %
                  (wall, wall / best_curl, rss / 1024))
        server.stop()

        # ------------------------------------------------------------- resume
        big_payload = os.path.join(work, "big-payload")
        os.makedirs(big_payload)
        size = args.resume_mib << 20
        with open(os.path.join(big_payload, "big.bin"), "wb") as f:
            for _ in range(args.resume_mib):
                f.write(rng.randbytes(1 << 20))
        big_www = os.path.join(work, "big-www")
        publish(build, big_payload, big_www, "big.bin")
        big_inst = os.path.join(work, "big-inst")
        cut = Server(big_www, work, 0, cut="big.bin:0.9")
        write_config(config, cut.url(), big_inst, args.parallel)
        _, _, status, _, _ = update_game(build, config, env)
        cut.stop()
        part = os.path.join(big_inst, "big.bin.part")
        kept = os.path.getsize(part) if os.path.exists(part) else 0
        if status == 0:
            raise RuntimeError("the cut transfer succeeded")
        sent_log = os.path.join(work, "sent.log")
        whole = Server(big_www, work, 0, sent_log=sent_log)
        write_config(config, whole.url(), big_inst, args.parallel)
        wall, rss, status, out, err = update_game(build, config, env)
        whole.stop()
        if status != 0:
            raise RuntimeError("the resumed run failed (%d): %s" % (status, err[-2000:]))
        received = 0
        with open(sent_log) as f:
            for line in f:
                path, n = line.rsplit(" ", 1)
                if path.endswith("/big.bin"):
                    received += int(n)
        print("%d MiB file cut at 90 %% (%.1f MiB kept in its .part)" % (args.resume_mib, kept / 1048576))
        print("  next run receives %.1f MiB = %.1f %% of the file, in %.2f s, peak RSS %.1f MiB" %
              (received / 1048576, 100.0 * received / size, wall, rss / 1024))

        # ------------------------------------------------------------- memory
        if args.memory_files > 0:
            memory_row(build, args.memory_files, args.parallel, env)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
