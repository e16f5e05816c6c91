#!/usr/bin/env python3
"""The studio's documents, run as written.

1. Every shell block of docs/publishing.md and docs/release.md marked with
   <!-- studio-run --> runs, in document order, in a scratch folder laid out
   like a checkout after `make release` (dist/ holds this build's programs,
   game/ a small game, scripts/ the checkout's). Blocks without the mark
   (make targets, gdb, output samples) are explanations and are skipped.
2. The tree those commands published and uploaded (www/) is served with the
   nginx configuration of docs/publishing.md, and with its Caddy
   configuration when caddy is installed, on a loopback port over HTTP (the
   TLS lines left out): the launcher installs the game from each, the access
   log shows 206 replies under /store/, history/ is not served, and the cache
   headers are the documented ones.
3. The library list of docs/release.md names every library the runtime check
   allows.

  test_studio_docs.py SOURCE_DIR BUILD_DIR
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SRC, BUILD = (os.path.abspath(a) for a in sys.argv[1:3])
MARK = re.compile(r"<!-- studio-run -->\s*\n```sh\n(.*?)\n```", re.S)
failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what, file=sys.stderr)


def doc(name):
    with open(os.path.join(SRC, "docs", name), encoding="utf-8") as f:
        return f.read()


def fenced(text, info):
    """The one block fenced as ```info."""
    blocks = re.findall(r"```" + info + r"\n(.*?)\n```", text, re.S)
    assert len(blocks) == 1, "expected one %s block, found %d" % (info, len(blocks))
    return blocks[0]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, what):
    for _ in range(100):
        if proc.poll() is not None:
            raise RuntimeError("%s exited with %s" % (what, proc.returncode))
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise RuntimeError("%s did not answer on port %d" % (what, port))


def make_scratch(scratch, env):
    dist = os.path.join(scratch, "dist")
    os.makedirs(dist)
    for name in ("vintaro-publish", "vintaro-package"):
        os.symlink(os.path.join(BUILD, name), os.path.join(dist, name))
    os.symlink(os.path.join(BUILD, "vintaro-launcher"), os.path.join(dist, "vintaro-launcher-plain"))
    os.symlink(os.path.join(SRC, "scripts"), os.path.join(scratch, "scripts"))
    # What make release packs by default.
    subprocess.run([os.path.join(BUILD, "vintaro-package"), "--launcher", os.path.join(BUILD, "vintaro-launcher"),
                    "--config", os.path.join(SRC, "launcher", "config.example.toml"),
                    "--out", os.path.join(dist, "vintaro-launcher")], check=True, env=env, stdout=subprocess.DEVNULL)
    # A game: its executable, many small files (packs) and a large one (chunks).
    game = os.path.join(scratch, "game")
    os.makedirs(os.path.join(game, "data", "levels"))
    with open(os.path.join(game, "vintaro"), "w") as f:
        f.write("#!/bin/sh\necho vintaro\n")
    os.chmod(os.path.join(game, "vintaro"), 0o755)
    for i in range(40):
        with open(os.path.join(game, "data", "levels", "level%02d.txt" % i), "wb") as f:
            f.write(os.urandom(3000 + 97 * i))
    with open(os.path.join(game, "data", "world.bin"), "wb") as f:
        f.write(os.urandom(3 << 20))


def run_blocks(scratch, env):
    count = 0
    for name in ("publishing.md", "release.md"):
        for block in MARK.findall(doc(name)):
            count += 1
            r = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=scratch, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
            if r.returncode != 0:
                fail("%s block %d exited %d:\n%s\n--- stdout\n%s--- stderr\n%s" %
                     (name, count, r.returncode, block, r.stdout, r.stderr))
                return False
            if "warning" in r.stderr.lower() and "keygen" in block:
                fail("keygen warned for a key outside any git work tree:\n" + r.stderr)
    if count < 6:
        fail("only %d marked blocks found" % count)
    return True


def get(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), b""


def check_server(what, scratch, env, port, access_log):
    """Installs the game from the server on `port` and checks what it served."""
    base = "http://127.0.0.1:%d" % port
    pubkey = open(os.path.join(scratch, "release-key.pub")).read().strip()
    install = os.path.join(scratch, "install-" + what)
    cfg = os.path.join(scratch, "player-%s.toml" % what)
    with open(cfg, "w") as f:
        f.write('[update]\nbase_url = "%s"\nchannel = "live"\npubkey = "%s"\n[paths]\ninstall_dir = "%s"\n'
                % (base, pubkey, install))
    r = subprocess.run([os.path.join(scratch, "dist", "vintaro-launcher-live"), "--update-game", "--config", cfg],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if r.returncode != 0:
        fail("%s: --update-game exited %d\n%s%s" % (what, r.returncode, r.stdout, r.stderr))
        return
    for rel in ("vintaro", "data/world.bin", "data/levels/level07.txt"):
        with open(os.path.join(scratch, "game", rel), "rb") as a, open(os.path.join(install, rel), "rb") as b:
            if a.read() != b.read():
                fail("%s: installed %s differs from the game's" % (what, rel))

    store = os.path.join(scratch, "www", "store")
    hh = sorted(os.listdir(store))[0]
    obj = "/store/%s/%s" % (hh, sorted(os.listdir(os.path.join(store, hh)))[0])
    status, headers, body = get(base + obj, {"Range": "bytes=0-0"})
    if status != 206 or len(body) != 1:
        fail("%s: a range of %s gave %d with %d bytes" % (what, obj, status, len(body)))
    if "immutable" not in headers.get("Cache-Control", ""):
        fail("%s: %s has Cache-Control %r" % (what, obj, headers.get("Cache-Control")))
    for path in ("/live/linux/manifest.json", "/live/linux/manifest.json.sig", "/live/linux/payload/vintaro"):
        status, headers, _ = get(base + path)
        if status != 200 or headers.get("Cache-Control") != "no-cache":
            fail("%s: %s gave %d, Cache-Control %r" % (what, path, status, headers.get("Cache-Control")))
    for path in ("/live/linux/history/000001.json", "/.publish.lock"):
        status, _, _ = get(base + path)
        if status != 404:
            fail("%s: %s gave %d, not 404" % (what, path, status))

    with open(access_log) as f:
        lines = f.read().splitlines()
    ranged = 0
    for line in lines:
        if line.startswith("{"):
            e = json.loads(line)
            uri, status = e.get("request", {}).get("uri", ""), e.get("status")
        else:
            m = re.search(r'"GET (\S+) [^"]*" (\d+)', line)
            uri, status = (m.group(1), int(m.group(2))) if m else ("", 0)
        if uri.startswith("/store/") and status == 206:
            ranged += 1
    # The manual's own check, on nginx's log format.
    if what == "nginx":
        r = subprocess.run("grep ' /store/' %s | grep -c '\" 206 '" % access_log, shell=True,
                           stdout=subprocess.PIPE, text=True)
        if int(r.stdout.strip() or 0) != ranged:
            fail("nginx: the documented grep counts %s, the log %d" % (r.stdout.strip(), ranged))
    if ranged < 2:  # the install's ranges and the one above
        fail("%s: %d replies 206 under /store/ in the access log" % (what, ranged))
    print("%s: installed; %d ranged replies under /store/" % (what, ranged))


def serve_nginx(scratch, env):
    d = os.path.join(scratch, "nginx")
    os.makedirs(os.path.join(d, "tmp"))
    port = free_port()
    server = []
    for line in fenced(doc("publishing.md"), "nginx").splitlines():
        if re.match(r"\s*(listen|ssl_\w+|server_name)\b", line):
            continue
        line = line.replace("root /srv/vintaro;", "root %s;" % os.path.join(scratch, "www"))
        line = re.sub(r"access_log \S+;", "access_log %s/access.log;" % d, line)
        server.append(line)
        if line.strip() == "server {":
            server.append("    listen 127.0.0.1:%d;" % port)
    temp = "".join("%s_temp_path %s/tmp;\n" % (k, d) for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write("%sworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log;\ndaemon off;\n"
                "events { worker_connections 64; }\nhttp {\ninclude /etc/nginx/mime.types;\n"
                "default_type application/octet-stream;\n%s%s\n}\n"
                % ("user root;\n" if os.getuid() == 0 else "", d, d, temp, "\n".join(server)))
    proc = subprocess.Popen(["nginx", "-p", d, "-e", os.path.join(d, "error.log"), "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc, "nginx")
        check_server("nginx", scratch, env, port, os.path.join(d, "access.log"))
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def serve_caddy(scratch, env):
    d = os.path.join(scratch, "caddy")
    os.makedirs(d)
    port = free_port()
    text = fenced(doc("publishing.md"), "caddy")
    text = text.replace("releases.example.com {", "{\n\tadmin off\n}\nhttp://127.0.0.1:%d {\n\tbind 127.0.0.1" % port, 1)
    text = text.replace("root * /srv/vintaro", "root * %s" % os.path.join(scratch, "www"))
    text = re.sub(r"output file \S+", "output file %s/access.log" % d, text)
    conf = os.path.join(d, "Caddyfile")
    with open(conf, "w") as f:
        f.write(text + "\n")
    caddy_env = dict(env, XDG_DATA_HOME=d, XDG_CONFIG_HOME=d)
    proc = subprocess.Popen(["caddy", "run", "--config", conf, "--adapter", "caddyfile"], env=caddy_env,
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "caddy.err"), "w"))
    try:
        wait_port(port, proc, "caddy")
        check_server("caddy", scratch, env, port, os.path.join(d, "access.log"))
    except RuntimeError as e:
        fail("caddy: %s\n%s" % (e, open(os.path.join(d, "caddy.err")).read()))
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def check_library_list():
    text = open(os.path.join(SRC, "scripts", "check-binary.py")).read()
    allowed = re.search(r"ALLOWED_LIBRARIES = \{([^}]*)\}", text).group(1)
    section = doc("release.md").split("## What a player's Linux machine needs", 1)[1].split("\n## ", 1)[0]
    for lib in re.findall(r'"([^"]+)"', allowed):
        if "`%s`" % lib not in section:
            fail("docs/release.md does not name %s, which the runtime check allows" % lib)


def main():
    check_library_list()
    scratch = tempfile.mkdtemp(prefix="studio-docs-")
    try:
        home = os.path.join(scratch, "home")
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "VINTARO_"))}
        env.update(HOME=home, LC_ALL="C.UTF-8")
        make_scratch(scratch, env)
        if run_blocks(scratch, env):
            if os.path.isdir(os.path.join(scratch, "www", "live", "linux", "history")):
                fail("the documented upload copied history/")
            # history/ uploaded by mistake is still not served.
            shutil.copytree(os.path.join(scratch, "tree", "live", "linux", "history"),
                            os.path.join(scratch, "www", "live", "linux", "history"))
            open(os.path.join(scratch, "www", ".publish.lock"), "w").close()
            serve_nginx(scratch, env)
            if shutil.which("caddy"):
                serve_caddy(scratch, env)
            else:
                print("caddy is not installed: its configuration was not served")
    finally:
        if not failures:
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            print("scratch folder kept: " + scratch, file=sys.stderr)
    if failures:
        sys.exit(1)
    print("OK")


if __name__ == "__main__":
    main()
