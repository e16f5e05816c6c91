#!/usr/bin/env python3
"""Installs and updates over an emulated network, as whole processes,
against curl and against the link's floor in the same run.

  bench_network.py BUILD_DIR [--files N] [--many-files N] [--pak-mib N]
                   [--rtt-ms MS] [--rate BITS] [--rounds N]
                   [--update-mib N] [--update-files N] [--no-https]
                   [--work DIR]

The releases are published signed (vintaro-publish keygen/build) into one
tree served by a private nginx on loopback ports: HTTP/1.1 with keep-alive
(nginx's defaults: 1000 requests and 75 s per connection), Range, sendfile,
and the same server over HTTPS with a certificate (subjectAltName
DNS:localhost) from a certificate authority made for the run. In front of
it, net_proxy.py: a round trip before a new connection's first byte, half a
round trip on every byte in each direction, one shared link of --rate bits
per second for everything the clients receive. nginx logs every request
with its connection's serial number, which gives the requests and the
connections that carried them; the proxy counts the connections it
accepted and the bytes it passed.

Rows (each: median seconds of --rounds alternated rounds, requests,
connections, bytes the client received):
- a fresh `vintaro-launcher --update-game` of --files small files (1 to
  16 KiB, four in five random bytes, one in five text) and one pak of
  --pak-mib MiB through the proxy, plain HTTP;
- the same with --many-files small files;
- the update of store_game.py's first release to its second (a game of
  --update-mib MiB and --update-files small files) through the proxy: the
  first release is installed over loopback once, each round starts from a
  copy of that install;
- the --files install on loopback without the proxy and through it, HTTP
  and HTTPS.
Baselines: the floor (the bytes the launcher received at the link's rate,
plus four round trips) and `curl --parallel --parallel-immediate
--parallel-max 8` of every payload/ file of the release (of the update: of
every file the update changes) from the same server the same way.

HTTPS needs the test authority in the system's trust store, which the
launcher and curl read as a player's would: each run of either happens in a
private mount namespace (unshare -m, root only) where a copy of
/etc/ssl/certs/ca-certificates.crt with the authority appended is mounted
over the original. The HTTP runs go through the same namespace so that
both pay the same start. Without unshare the HTTPS rows are left out. One
more untimed run of the HTTPS loopback install under strace counts the
launcher's opens of the trust store.
"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from bench_store import same_tree
from net_proxy import parse_rate
from store_game import PAK_MIX, block, text_block

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
RUN_LIMIT_S = 1800  # any one run of the launcher or curl


def die_with_parent():
    """Run in a child before exec: it gets SIGTERM when this process ends."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def log(*a):
    print(*a, flush=True)


def mib(n):
    return n / 1048576


def run(argv, **kw):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, timeout=600, **kw)


def free_port_both():
    """A port free on 127.0.0.1 and on ::1."""
    for _ in range(50):
        s4 = socket.socket()
        s4.bind(("127.0.0.1", 0))
        port = s4.getsockname()[1]
        try:
            s6 = socket.socket(socket.AF_INET6)
            s6.bind(("::1", port))
            s6.close()
            s4.close()
            return port
        except OSError:
            s4.close()
    raise RuntimeError("no port free on both loopback addresses")


# ------------------------------------------------------------------ releases

def small_game(root, files, pak_mib, seed):
    """files small files of 1 to 16 KiB in 50 folders and data/game.pak.
    Returns the payload's bytes."""
    rnd = random.Random(seed)
    total = 0
    for i in range(files):
        rel = "assets/d%02d/f%05d.bin" % (i % 50, i)
        size = rnd.randint(1024, 16384)
        data = rnd.randbytes(size) if rnd.random() < 0.8 else text_block(rnd, size)
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)
        total += size
    os.makedirs(os.path.join(root, "data"), exist_ok=True)
    pak = pak_mib << 20
    with open(os.path.join(root, "data", "game.pak"), "wb") as f:
        for off in range(0, pak, 64 << 10):
            f.write(block(rnd, min(64 << 10, pak - off), PAK_MIX))
    return total + pak


def publish(publisher, payload, out, version, key):
    run([publisher, "build", "--payload", payload, "--out", out, "--channel", "dev", "--platform", "linux",
         "--game-version", version, "--launch", "data/game.pak", "--key", key])


def manifest_files(tree):
    with open(os.path.join(tree, "dev", "linux", "manifest.json")) as f:
        return {e["path"]: e for e in json.load(f)["game"]["files"]}


# --------------------------------------------------------------- servers, TLS

def make_tls(d):
    """A certificate authority and a server certificate for localhost
    signed by it (RSA 2048, as most servers still have)."""
    os.makedirs(d)
    ossl = lambda *a: run(["openssl"] + list(a), stderr=subprocess.DEVNULL)
    ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.crt",
         "-days", "2", "-subj", "/CN=Vintaro benchmark CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr",
         "-subj", "/CN=localhost")
    with open(d + "/ext.cnf", "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n")
    ossl("x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", d + "/server.crt", "-days", "2", "-extfile", d + "/ext.cnf")
    bundle = d + "/bundle.crt"
    with open(bundle, "wb") as out:
        with open(SYSTEM_BUNDLE, "rb") as f:
            data = f.read()
        out.write(data if data.endswith(b"\n") else data + b"\n")
        with open(d + "/ca.crt", "rb") as f:
            out.write(f.read())
    os.chmod(bundle, 0o644)
    return bundle


class Nginx:
    FORMAT = "$connection $connection_requests $status $bytes_sent $request_method $request_uri"

    def __init__(self, work, root, tls):
        d = os.path.join(work, "nginx")
        os.makedirs(os.path.join(d, "tmp"))
        self.log = os.path.join(d, "access.log")
        self.http = free_port_both()
        self.https = free_port_both()
        for path in (work, root):
            os.chmod(path, 0o755)
        run(["chmod", "-R", "a+rX", root])
        temps = "".join("  %s_temp_path %s/tmp/%s;\n" % (k, d, k) for k in
                        ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write("""worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log warn;
events { worker_connections 4096; }
http {
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  keepalive_requests 1000;
  keepalive_timeout 75s;
%(temps)s  log_format net '%(fmt)s';
  access_log %(log)s net;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:bench:4m;
  server {
    listen 127.0.0.1:%(http)d;
    listen [::1]:%(http)d;
    listen 127.0.0.1:%(https)d ssl;
    listen [::1]:%(https)d ssl;
    server_name localhost;
    ssl_certificate %(tls)s/server.crt;
    ssl_certificate_key %(tls)s/server.key;
    root %(root)s;
  }
}
""" % {"d": d, "temps": temps, "fmt": self.FORMAT, "log": self.log, "http": self.http, "https": self.https,
       "tls": tls, "root": root})
        self.proc = subprocess.Popen(["nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log",
                                      "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                                     preexec_fn=die_with_parent)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.https), timeout=1).close()
                socket.create_connection(("127.0.0.1", self.http), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.1)
        else:
            self.stop()
            raise RuntimeError("nginx did not start")
        if self.proc.poll() is not None:
            raise RuntimeError("nginx did not start: " + open(d + "/error.log").read()[-2000:])

    def mark(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def since(self, mark):
        """requests, distinct connections, bytes sent, statuses outside 2xx."""
        with open(self.log, "rb") as f:
            f.seek(mark)
            lines = [l.split(b" ", 5) for l in f.read().splitlines() if l.strip()]
        conns = {l[0] for l in lines}
        odd = {}
        for l in lines:
            if not l[2].startswith(b"2"):
                odd[l[2].decode()] = odd.get(l[2].decode(), 0) + 1
        return len(lines), len(conns), sum(int(l[3]) for l in lines), odd

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Proxy:
    def __init__(self, work, forwards, rtt_ms, rate):
        port_file = os.path.join(work, "proxy-ports.json")
        argv = [sys.executable, os.path.join(HERE, "net_proxy.py"), "--port-file", port_file,
                "--rtt-ms", str(rtt_ms), "--rate", rate]
        for name, port in forwards.items():
            argv += ["--forward", "%s=127.0.0.1:%d" % (name, port)]
        self.proc = subprocess.Popen(argv, preexec_fn=die_with_parent)
        for _ in range(200):
            if os.path.exists(port_file):
                with open(port_file) as f:
                    self.ports = json.load(f)
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the proxy did not start")

    def counters(self):
        with socket.create_connection(("127.0.0.1", self.ports["_control"]), timeout=10) as s:
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# -------------------------------------------------------------------- runs

class Bench:
    def __init__(self, args, work, build):
        self.args = args
        self.work = work
        self.launcher = os.path.join(build, "vintaro-launcher")
        self.env = dict(os.environ, VINTARO_LAUNCHER_VERSION="1.0.0")
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                  "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"):
            self.env.pop(k, None)
        self.wrap = []
        self.nginx = self.proxy = None

    def namespace(self, bundle):
        """The command prefix that runs a program with the test authority in
        the system bundle; [] (and a reason) where that is not permitted."""
        wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" %s && exec "$@"' % SYSTEM_BUNDLE, bundle]
        if os.geteuid() != 0 or not shutil.which("unshare"):
            return [], "not root" if os.geteuid() != 0 else "no unshare"
        p = subprocess.run(wrap + ["tail", "-c", "256", SYSTEM_BUNDLE], capture_output=True, timeout=30)
        with open(bundle, "rb") as f:
            mine = f.read()[-256:]
        if p.returncode != 0 or p.stdout != mine:
            return [], (p.stderr.decode(errors="replace").strip() or "the bundle was not mounted")
        return wrap, ""

    def timed(self, argv, home):
        """(seconds, exit status, stdout, stderr) of one run in the namespace."""
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        env = dict(self.env, HOME=home, XDG_CONFIG_HOME=home + "/cfg", XDG_DATA_HOME=home + "/data",
                   XDG_CACHE_HOME=home + "/cache", XDG_STATE_HOME=home + "/state")
        out = tempfile.TemporaryFile()
        err = tempfile.TemporaryFile()
        t0 = time.monotonic()
        proc = subprocess.Popen(self.wrap + argv, stdout=out, stderr=err, env=env, start_new_session=True)
        try:
            status = proc.wait(RUN_LIMIT_S)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise RuntimeError("%s ran past %d s" % (argv[0], RUN_LIMIT_S))
        wall = time.monotonic() - t0
        out.seek(0)
        err.seek(0)
        return wall, status, out.read().decode(errors="replace"), err.read().decode(errors="replace")

    def counted(self, argv, home, proxied):
        """One run: seconds, status, output, and what the servers saw."""
        mark = self.nginx.mark()
        before = self.proxy.counters() if proxied else None
        wall, status, out, err = self.timed(argv, home)
        # nginx logs a request when its last byte left; the proxy may still
        # be holding the end of a reply for half a round trip.
        time.sleep(0.2 + self.args.rtt_ms / 1000)
        requests, conns, sent, odd = self.nginx.since(mark)
        got = {"s": wall, "status": status, "out": out, "err": err, "requests": requests,
               "nginx_connections": conns, "connections": conns, "bytes": sent, "odd": odd}
        if proxied:
            after = self.proxy.counters()
            got["connections"] = after["connections"] - before["connections"]
            got["bytes"] = after["down"] - before["down"]
            got["peak_open"] = after["peak_open"]
        return got

    def write_config(self, path, base_url, install_dir, pubkey):
        with open(path, "w") as f:
            f.write('[update]\nbase_url = "%s"\nchannel = "dev"\nallow_self_update = false\npubkey = "%s"\n'
                    % (base_url, pubkey))
            if self.args.parallel:
                f.write("parallel_downloads = %d\n" % self.args.parallel)
            f.write('[paths]\ninstall_dir = "%s"\n' % install_dir)

    def base(self, scheme, proxied, sub):
        if proxied:
            port = self.proxy.ports[scheme]
        else:
            port = self.nginx.http if scheme == "http" else self.nginx.https
        return "%s://localhost:%d/%s" % (scheme, port, sub)

    def curl_list(self, path, base, rels, out):
        with open(path, "w") as f:
            for rel in rels:
                f.write('url = "%s/dev/linux/payload/%s"\noutput = "%s/%s"\n' % (base, rel, out, rel))

    def row(self, label, sub, scheme, proxied, payload, curl_rels, version, pubkey, prepare=None):
        """Alternated rounds of the launcher and curl; the medians and the
        counts of each run."""
        name = "%s-%s-%s" % (sub, scheme, "proxy" if proxied else "loopback")
        inst = os.path.join(self.work, "inst-" + name)
        config = os.path.join(self.work, name + ".toml")
        base = self.base(scheme, proxied, sub)
        self.write_config(config, base, inst, pubkey)
        curl_out = os.path.join(self.work, "curl-" + name)
        curl_cfg = os.path.join(self.work, "curl-" + name + ".txt")
        self.curl_list(curl_cfg, base, curl_rels, curl_out)
        launcher = [self.launcher, "--config", config, "--update-game"]
        curl = ["curl", "-q", "--parallel", "--parallel-immediate", "--parallel-max", "8", "-sS", "--fail",
                "--create-dirs", "-K", curl_cfg]
        home = os.path.join(self.work, "home")
        runs = {"launcher": [], "curl": []}
        for r in range(self.args.rounds):
            shutil.rmtree(inst, ignore_errors=True)
            if prepare:
                prepare(inst)
            got = self.counted(launcher, home, proxied)
            if got["status"] != 0 or got["out"].strip() != "ok " + version:
                raise RuntimeError("%s: --update-game failed (%d): %s %s" % (name, got["status"], got["out"],
                                                                             got["err"][-3000:]))
            if not same_tree(payload, inst, ignore={".vintaro_installed.json"}):
                raise RuntimeError("%s: the install differs from the release" % name)
            runs["launcher"].append(got)
            shutil.rmtree(curl_out, ignore_errors=True)
            got_c = self.counted(curl, home, proxied)
            if got_c["status"] != 0:
                raise RuntimeError("%s: curl failed (%d): %s" % (name, got_c["status"], got_c["err"][-3000:]))
            fetched = sum(len(f) for _, _, f in os.walk(curl_out))
            if fetched != len(curl_rels):
                raise RuntimeError("%s: curl fetched %d files of %d" % (name, fetched, len(curl_rels)))
            runs["curl"].append(got_c)
            for who, g in (("launcher", got), ("curl", got_c)):
                log("  %-28s round %d %-8s %7.2f s  %6d requests  %5d connections%s  %8.2f MiB%s" % (
                    label, r + 1, who, g["s"], g["requests"], g["connections"],
                    " (at most %d open)" % g["peak_open"] if "peak_open" in g else "",
                    mib(g["bytes"]), "  statuses %s" % g["odd"] if g["odd"] else ""))
        shutil.rmtree(curl_out, ignore_errors=True)
        shutil.rmtree(inst, ignore_errors=True)
        return {who: summary(rs) for who, rs in runs.items()}

    def strace_opens(self, sub, scheme, pubkey):
        """Opens of the trust store by one launcher install over loopback."""
        inst = os.path.join(self.work, "inst-strace")
        config = os.path.join(self.work, "strace.toml")
        self.write_config(config, self.base(scheme, False, sub), inst, pubkey)
        trace = os.path.join(self.work, "openat.trace")
        shutil.rmtree(inst, ignore_errors=True)
        _, status, out, err = self.timed(["strace", "-f", "-e", "trace=openat", "-o", trace, self.launcher,
                                          "--config", config, "--update-game"], os.path.join(self.work, "home"))
        shutil.rmtree(inst, ignore_errors=True)
        if status != 0:
            raise RuntimeError("the traced run failed (%d): %s %s" % (status, out, err[-2000:]))
        bundle = certs = 0
        with open(trace, errors="replace") as f:
            for line in f:
                if '"' + SYSTEM_BUNDLE + '"' in line:
                    bundle += 1
                elif '"/etc/ssl/certs/' in line or '"/etc/ssl/certs"' in line:
                    certs += 1
        os.unlink(trace)
        return bundle, certs


def summary(rs):
    """Median seconds; the counts of the run nearest the median, with the
    range over the rounds where they differ."""
    med = statistics.median(g["s"] for g in rs)
    pick = min(rs, key=lambda g: abs(g["s"] - med))

    def span(key, fmt):
        lo, hi = fmt(min(g[key] for g in rs)), fmt(max(g[key] for g in rs))
        return lo if lo == hi else "%s-%s" % (lo, hi)

    return {"s": med, "runs": [g["s"] for g in rs], "bytes": pick["bytes"],
            "requests": span("requests", str), "connections": span("connections", str),
            "mib": span("bytes", lambda b: "%.2f" % mib(b))}


# -------------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--many-files", type=int, default=20000, help="0 leaves the row out")
    ap.add_argument("--pak-mib", type=int, default=8)
    ap.add_argument("--rtt-ms", type=float, default=50)
    ap.add_argument("--rate", default="100M", help="bits per second of the link towards the client")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--update-mib", type=int, default=64, help="0 leaves the update row out")
    ap.add_argument("--update-files", type=int, default=2000)
    ap.add_argument("--parallel", type=int, default=0, help="parallel_downloads (default: the launcher's)")
    ap.add_argument("--no-https", action="store_true")
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    for tool in ("nginx", "curl", "openssl"):
        if not shutil.which(tool):
            sys.exit("bench_network: %s is missing" % tool)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))

    work = tempfile.mkdtemp(prefix="vintaro-bench-network-", dir=args.work)
    bench = None
    try:
        # The binaries are copied so that a rebuild during the run cannot mix two builds.
        build = os.path.join(work, "bin")
        os.makedirs(build)
        for b in ("vintaro-launcher", "vintaro-publish"):
            src = os.path.join(os.path.abspath(args.build), b)
            shutil.copy2(src, build)
            log("%s: %s, %.1f MB, built %s" % (b, src, os.path.getsize(src) / 1e6,
                                                time.strftime("%Y-%m-%d %H:%M", time.localtime(
                                                    os.path.getmtime(src)))))
        publisher = os.path.join(build, "vintaro-publish")
        key = os.path.join(work, "key.pem")
        pubkey = subprocess.run([publisher, "keygen", "--private", key], check=True, capture_output=True,
                                text=True).stdout.strip()
        www = os.path.join(work, "www")
        games = {}
        t0 = time.monotonic()
        for sub, n in (("small", args.files), ("many", args.many_files)):
            if n <= 0:
                continue
            payload = os.path.join(work, "payload-" + sub)
            t1 = time.monotonic()
            size = small_game(payload, n, args.pak_mib, seed=len(sub))
            t2 = time.monotonic()
            publish(publisher, payload, os.path.join(www, sub), "1.0.0", key)
            games[sub] = (payload, size, n)
            log("game %s: %d small files and a %d MiB pak, %.1f MiB, written in %.1f s, published signed in %.1f s"
                % (sub, n, args.pak_mib, mib(size), t2 - t1, time.monotonic() - t2))
        old = new = None
        if args.update_mib > 0:
            old, new = os.path.join(work, "update-old"), os.path.join(work, "update-new")
            info = json.loads(subprocess.run(
                [sys.executable, os.path.join(HERE, "store_game.py"), old, new, "--mib", str(args.update_mib),
                 "--files", str(args.update_files), "--seed", "1"], check=True, capture_output=True).stdout)
            publish(publisher, old, os.path.join(www, "update"), "1.0.0", key)
            log("update game: pak %.1f MiB, %d small files; the next release changes %.2f MiB" % (
                mib(info["pak"]), info["small_files"], mib(info["changed_bytes"])))
        log("releases generated and published in %.1f s" % (time.monotonic() - t0))

        bench = Bench(args, work, build)
        bundle = make_tls(os.path.join(work, "tls"))
        bench.nginx = Nginx(work, www, os.path.join(work, "tls"))
        bench.proxy = Proxy(work, {"http": bench.nginx.http, "https": bench.nginx.https}, args.rtt_ms, args.rate)
        https = not args.no_https
        bench.wrap, why = bench.namespace(bundle)
        if https and not bench.wrap:
            log("HTTPS rows left out: the test authority cannot be put in the trust store here (%s)" % why)
            https = False
        rate_bits = parse_rate(args.rate)
        net = "%g ms RTT, %s bit/s" % (args.rtt_ms, args.rate)
        log("nginx on localhost:%d (HTTP) and :%d (HTTPS); proxy %s on :%d and :%d; %d rounds" % (
            bench.nginx.http, bench.nginx.https, net, bench.proxy.ports["http"], bench.proxy.ports["https"],
            args.rounds))

        rows = []  # (label, network, result, floor seconds or None, https-of label or None)

        def floor(res):
            return (res["launcher"]["bytes"] * 8 / rate_bits if rate_bits else 0) + 4 * args.rtt_ms / 1000

        def game_row(sub, scheme, proxied, label):
            payload, size, n = games[sub]
            rels = sorted(manifest_files(os.path.join(www, sub)))
            log("%s (%s)" % (label, net if proxied else "loopback"))
            res = bench.row(label, sub, scheme, proxied, payload, rels, "1.0.0", pubkey)
            rows.append((label, net if proxied else "loopback", res, floor(res) if proxied else None))
            return res

        if "small" in games:
            n = games["small"][2]
            game_row("small", "http", True, "%d files + pak, HTTP" % n)
        if "many" in games:
            n = games["many"][2]
            game_row("many", "http", True, "%d files + pak, HTTP" % n)
        if old:
            # The first release installed once over loopback; every round starts from a copy.
            seed_inst = os.path.join(work, "update-installed")
            home = os.path.join(work, "home")
            cfg = os.path.join(work, "update-seed.toml")
            bench.write_config(cfg, bench.base("http", False, "update"), seed_inst, pubkey)
            _, status, out, err = bench.timed([bench.launcher, "--config", cfg, "--update-game"], home)
            if status != 0 or out.strip() != "ok 1.0.0":
                raise RuntimeError("installing the first release failed (%d): %s %s" % (status, out, err[-2000:]))
            before = manifest_files(os.path.join(www, "update"))
            publish(publisher, new, os.path.join(www, "update"), "1.0.1", key)
            after = manifest_files(os.path.join(www, "update"))
            changed = sorted(p for p, e in after.items() if before.get(p, {}).get("sha256") != e["sha256"])
            label = "update to the next release, HTTP"
            log("%s (%s): curl fetches the %d files that changed, %.2f MiB" % (
                label, net, len(changed), mib(sum(after[p]["size"] for p in changed))))

            def prepare(inst):
                subprocess.run(["cp", "-a", seed_inst, inst], check=True, timeout=600)

            res = bench.row(label, "update", "http", True, new, changed, "1.0.1", pubkey, prepare)
            rows.append((label, net, res, floor(res)))
            shutil.rmtree(seed_inst, ignore_errors=True)
        opens = None
        if "small" in games:
            n = games["small"][2]
            game_row("small", "http", False, "%d files + pak, HTTP" % n)
            if https:
                game_row("small", "https", False, "%d files + pak, HTTPS" % n)
                game_row("small", "https", True, "%d files + pak, HTTPS" % n)
                if shutil.which("strace"):
                    opens = bench.strace_opens("small", "https", pubkey)
                else:
                    log("strace is missing: the trust store's opens are not counted")

        # ------------------------------------------------------------ table
        log("")
        log("Median of %d rounds; requests and connections as nginx and the proxy saw them (a range where the "
            "rounds differed); MiB: what the client received (through the proxy: the bytes it passed, TLS "
            "included; on loopback: nginx's bytes sent). Floor: the launcher's bytes at %s bit/s plus four "
            "round trips." % (args.rounds, args.rate))
        head = ("row", "network", "launcher s", "req", "conn", "MiB", "floor s", "curl s", "req", "conn", "MiB",
                "/floor", "/curl", "HTTPS/HTTP")
        table = []
        http_of = {}
        for label, network, res, fl in rows:
            if label.endswith(", HTTP"):
                http_of[(label[:-len(", HTTP")], network)] = res
        for label, network, res, fl in rows:
            L, C = res["launcher"], res["curl"]
            ratio_https = ""
            if label.endswith(", HTTPS"):
                h = http_of.get((label[:-len(", HTTPS")], network))
                if h:
                    ratio_https = "%.2fx (curl %.2fx)" % (L["s"] / h["launcher"]["s"], C["s"] / h["curl"]["s"])
            table.append((label, network, "%.2f" % L["s"], L["requests"], L["connections"], L["mib"],
                          "%.2f" % fl if fl else "-", "%.2f" % C["s"], C["requests"], C["connections"], C["mib"],
                          "%.2fx" % (L["s"] / fl) if fl else "-", "%.2fx" % (L["s"] / C["s"]), ratio_https))
        widths = [max(len(str(r[i])) for r in table + [head]) for i in range(len(head))]
        for r in [head] + table:
            log("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
        if opens is not None:
            log("")
            log("trust store opened by one --update-game over HTTPS on loopback (strace -f -e trace=openat): "
                "%s %d times; other files below /etc/ssl/certs %d times" % (SYSTEM_BUNDLE, opens[0], opens[1]))
    finally:
        if bench:
            for s in (bench.proxy, bench.nginx):
                if s:
                    s.stop()
        if not os.environ.get("KEEP_WORK"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            log("work left in", work)


if __name__ == "__main__":
    main()
