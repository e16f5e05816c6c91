#!/usr/bin/env python3
"""The Windows launcher's headless modes end to end, under Wine.

Runs on the Linux side: publishes a signed release for the "windows"
platform (a key made with openssl, a payload with a non-ASCII file name),
serves it with tests/support/release_server.py on localhost and runs
vintaro-launcher.exe through scripts/wine-run.sh against it:
--check before and after --update-game, and a manifest whose signature does
not verify. Usage: headless_e2e.py BUILD_DIR SOURCE_DIR
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:3])
WINE_RUN = os.path.join(SOURCE, "scripts", "wine-run.sh")
EXE = os.path.join(BUILD, "vintaro-launcher.exe")
VERSION = "1.0.7"
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def winpath(p):
    # Wine maps the Linux root to drive Z:.
    return "Z:" + p.replace("/", "\\")


def sign(key, data_path, sig_path):
    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", data_path, "-out", sig_path + ".bin"],
                   check=True)
    with open(sig_path + ".bin", "rb") as f:
        sig = f.read()
    with open(sig_path, "w") as f:
        f.write(base64.b64encode(sig).decode() + "\n")


def run(*args):
    env = dict(os.environ, VINTARO_LAUNCHER_VERSION=VERSION)
    r = subprocess.run([WINE_RUN, BUILD, EXE, *args], capture_output=True, env=env, timeout=120)
    return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), r.stderr.decode("utf-8", "replace")


def main():
    work = tempfile.mkdtemp(prefix="e2e-", dir=BUILD)
    server = None
    try:
        key = os.path.join(work, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True,
                       capture_output=True)
        der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        pubkey = base64.b64encode(der[-32:]).decode()

        tree = os.path.join(work, "tree", "dev", "windows")
        payload = {"vintaro.exe": b"MZ not really a game\n", "data/ação 1%.txt": "conteúdo\n".encode()}
        files = []
        for rel, data in payload.items():
            p = os.path.join(tree, "payload", rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
            files.append({"path": rel, "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)})
        manifest = {
            "schema": 1, "generated_at": "2024-01-01T00:00:00Z",
            "game": {"version": "0.2.0", "channel": "dev", "platform": "windows", "launch": "vintaro.exe",
                     "launch_args": [], "files": files},
            "launcher": {"version": VERSION, "min_supported": "1.0.0", "self_update": False, "download": {},
                         "site_url": ""},
            "min_protocol_version": 1,
        }
        mpath = os.path.join(tree, "manifest.json")
        with open(mpath, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=2, ensure_ascii=False)
        sign(key, mpath, mpath + ".sig")

        port_file = os.path.join(work, "port")
        server = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tests", "support", "release_server.py"),
                                   "--root", os.path.join(work, "tree"), "--port-file", port_file,
                                   "--log", os.path.join(work, "requests.log")])
        for _ in range(100):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.05)
        port = open(port_file).read().strip()

        install = os.path.join(work, "install dir")
        config = os.path.join(work, "launcher.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write('[update]\nbase_url = "http://localhost:%s"\nchannel = "dev"\npubkey = "%s"\n'
                    '[paths]\ninstall_dir = %s\n' % (port, pubkey, json.dumps(winpath(install))))
        cfg = ["--config", winpath(config)]

        status, out, err = run(*cfg, "--check")
        report = json.loads(out) if status == 0 else {}
        check(status == 0 and report.get("online") is True and report.get("game_version") == "0.2.0"
              and report.get("installed") is False and report.get("launcher_state") == "ok",
              "--check before the install: %d %r %r" % (status, out, err))
        check(list(report) == ["launcher_version", "online", "game_version", "launcher_state", "update_pending",
                               "up_to_date", "installed"], "--check report keys in order")

        status, out, err = run(*cfg, "--update-game")
        check(status == 0 and out == "ok 0.2.0\n", "--update-game: %d %r %r" % (status, out, err))
        for rel, data in payload.items():
            p = os.path.join(install, rel)
            check(os.path.exists(p) and open(p, "rb").read() == data, "installed " + rel)

        status, out, err = run(*cfg, "--check")
        report = json.loads(out) if status == 0 else {}
        check(report.get("installed") is True and report.get("up_to_date") is True,
              "--check after the install: %r" % out)

        status, out, err = run(*cfg, "--update-game")
        check(status == 0 and out == "ok 0.2.0\n", "--update-game when current: %d %r" % (status, out))

        # A signature by another key: refused, reported as offline.
        other = os.path.join(work, "other.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", other], check=True,
                       capture_output=True)
        sign(other, mpath, mpath + ".sig")
        status, out, err = run(*cfg, "--check")
        check(status == 1 and json.loads(out) == {"launcher_version": VERSION, "online": False},
              "--check with a foreign signature: %d %r" % (status, out))
        status, out, err = run(*cfg, "--update-game")
        check(status == 1 and out == "" and err.replace("\r\n", "\n") == "offline\n",
              "--update-game with a foreign signature: %d %r %r" % (status, out, err))
    finally:
        if server:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
