#!/usr/bin/env python3
"""Install time against a server that waits before every reply, and the
share of a file that a resumed transfer receives again.

  bench_latency.py BUILD_DIR [--files N] [--delay-ms MS] [--parallel N]
                   [--rounds N] [--resume-mib N] [--sequential]

1. N files of 1 to 64 KiB, published with vintaro-publish, served by
   latency_server.py with MS milliseconds before every reply.
   `vintaro-launcher --update-game` (parallel_downloads = N) installs them;
   `curl --parallel --parallel-immediate --parallel-max 8` fetches the same
   files from the same server in the same run. Best of --rounds, alternating.
   With --sequential, also one run with parallel_downloads = 1.
2. A file of --resume-mib MiB whose first transfer is cut at 90 %: the bytes
   the next --update-game receives for it, as a share of the file.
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


def publish(build, payload, out, launch):
    subprocess.run([os.path.join(build, "vintaro-publish"), "build", "--payload", payload, "--out", out,
                    "--channel", "dev", "--platform", "linux", "--game-version", "1.0.0", "--launch", launch,
                    "--unsigned"], check=True, stdout=subprocess.DEVNULL)


def write_config(path, base_url, install_dir, parallel):
    with open(path, "w") as f:
        f.write('[update]\nbase_url = "%s"\nchannel = "dev"\nallow_self_update = false\n'
                'parallel_downloads = %d\n[paths]\ninstall_dir = "%s"\n' % (base_url, parallel, install_dir))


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
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
