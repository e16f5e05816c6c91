#!/usr/bin/env python3
"""The Windows launcher's headless modes end to end, under Wine.

Runs on the Linux side: publishes a signed release for the "windows"
platform (a key made with openssl, a payload with a non-ASCII file name),
serves it with tests/support/release_server.py on localhost and runs
vintaro-launcher.exe through scripts/wine-run.sh against it:
--check before and after --update-game, --check through a mirror whose
URL path holds Greek letters, a manifest whose signature does not verify,
and --self-update-now replacing a packaged launcher installed
under a profile whose path holds a space and non-ASCII letters (the swap
script moves the new file in; the installed launcher then reports the new
version). File names, the install directory and the profile hold Greek and
Japanese letters too, which no ANSI code page holds together with the
Portuguese ones: every one of them must reach Windows as UTF-16. The
packaging tool is the Linux one: VINTARO_PACKAGE, else
SOURCE_DIR/build/vintaro-package. Usage: headless_e2e.py BUILD_DIR SOURCE_DIR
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


def run_in_profile(profile, exe, *args):
    """exe run from a batch file that sets the profile's folders first: Wine
    sets them from its own prefix for a program started from Linux, while a
    Windows parent's environment is inherited as it is. The values travel in
    other variables (Wine reads the Linux environment as UTF-8), so the batch
    file itself is ASCII."""
    env = {k: v for k, v in os.environ.items() if k != "VINTARO_LAUNCHER_VERSION"}
    local = profile + "\\AppData\\Local"
    sets = [("USERPROFILE", profile), ("APPDATA", profile + "\\AppData\\Roaming"), ("LOCALAPPDATA", local),
            ("TEMP", local + "\\Temp"), ("TMP", local + "\\Temp")]
    lines = ["@echo off"]
    for name, value in sets:
        env["E2E_" + name] = value
        lines.append('set "%s=%%E2E_%s%%"' % (name, name))
    env["E2E_EXE"] = exe
    lines.append('"%E2E_EXE%"' + "".join(' "%s"' % a for a in args))
    lines.append("exit /b %errorlevel%")
    bat = os.path.join(os.path.dirname(os.path.abspath(args[1].replace("Z:", "").replace("\\", "/"))), "run.bat")
    with open(bat, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("ascii"))
    r = subprocess.run([WINE_RUN, BUILD, "cmd", "/c", winpath(bat)], capture_output=True, env=env, timeout=120)
    return r.returncode, r.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), r.stderr.decode("utf-8", "replace")


def self_update(work, key, tree, config):
    package = os.environ.get("VINTARO_PACKAGE") or os.path.join(SOURCE, "build", "vintaro-package")
    if not os.path.exists(package):
        check(False, "--self-update-now: %s is missing (build the native tools first: make build)" % package)
        return
    packaged_toml = os.path.join(work, "packaged.toml")
    with open(packaged_toml, "w") as f:
        f.write('[update]\nchannel = "dev"\n')

    def packaged(version, out):
        env = dict(os.environ, VINTARO_LAUNCHER_VERSION=version)
        subprocess.run([package, "--launcher", EXE, "--config", packaged_toml, "--out", out], check=True, env=env,
                       capture_output=True)
        with open(out, "rb") as f:
            return f.read()

    profile_rel = ["users", "João Ωμέγα 日本"]
    profile_unix = os.path.join(BUILD, "wineprefix", "drive_c", *profile_rel)
    profile = "C:\\" + "\\".join(profile_rel)
    programs = os.path.join(profile_unix, "AppData", "Local", "Programs", "Vintaro Jogos")
    temp = os.path.join(profile_unix, "AppData", "Local", "Temp")
    for d in (programs, temp, os.path.join(profile_unix, "AppData", "Roaming")):
        os.makedirs(d, exist_ok=True)
    # The download looks through TEMP for a download to resume: names there
    # are the user's, any letters.
    os.makedirs(os.path.join(temp, "rascunho Ωμέγα 日本"))
    installed = os.path.join(programs, "VintaroLauncher.exe")
    installed_win = profile + "\\AppData\\Local\\Programs\\Vintaro Jogos\\VintaroLauncher.exe"
    try:
        old_bytes = packaged("1.0.7", installed)
        new_bytes = packaged("2.0.0", os.path.join(work, "VintaroLauncher-2.0.0.exe"))
        rel = "launcher/VintaroLauncher-2.0.0.exe"
        os.makedirs(os.path.join(tree, "launcher"), exist_ok=True)
        shutil.copy(os.path.join(work, "VintaroLauncher-2.0.0.exe"), os.path.join(tree, rel))
        mpath = os.path.join(tree, "manifest.json")
        with open(mpath, encoding="utf-8") as f:
            manifest = json.load(f)
        manifest["launcher"] = {"version": "2.0.0", "min_supported": "1.0.0", "self_update": True,
                                "download": {"windows": rel}, "site_url": "",
                                "binary": {"sha256": hashlib.sha256(new_bytes).hexdigest(), "size": len(new_bytes)}}
        with open(mpath, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=2, ensure_ascii=False)
        sign(key, mpath, mpath + ".sig")

        status, out, err = run_in_profile(profile, installed_win, "--config", winpath(config), "--check")
        report = json.loads(out) if status == 0 else {}
        check(report.get("launcher_version") == "1.0.7" and report.get("launcher_state") == "soft",
              "--check of the packaged 1.0.7 under the profile: %d %r %r" % (status, out, err))

        status, out, err = run_in_profile(profile, installed_win, "--config", winpath(config), "--self-update-now")
        check(status == 0 and out == "restarting 2.0.0\n", "--self-update-now: %d %r %r" % (status, out, err))
        # The swap script waits for this process to end, then moves the new file in.
        deadline = time.time() + 60
        while time.time() < deadline:
            with open(installed, "rb") as f:
                if f.read() == new_bytes:
                    break
            time.sleep(0.5)
        with open(installed, "rb") as f:
            check(f.read() == new_bytes, "the new launcher is in place under %r" % installed_win)
        status, out, err = run_in_profile(profile, installed_win, "--config", winpath(config), "--check")
        report = json.loads(out) if status == 0 else {}
        check(report.get("launcher_version") == "2.0.0" and report.get("launcher_state") == "ok",
              "the replaced launcher reports 2.0.0: %d %r %r" % (status, out, err))
        leftovers = [n for n in os.listdir(temp) if n.endswith(".bat")]
        check(not leftovers, "the swap script removed itself: %r" % leftovers)
    finally:
        shutil.rmtree(profile_unix, ignore_errors=True)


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
        payload = {"vintaro.exe": b"MZ not really a game\n", "data/ação 1%.txt": "conteúdo\n".encode(),
                   "data/Ωμέγα/日本.txt": "ゲーム\n".encode()}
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

        install = os.path.join(work, "install dir Ωμέγα 日本")
        config = os.path.join(work, "launcher.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write('[update]\nbase_url = "http://localhost:%s"\nchannel = "dev"\npubkey = "%s"\n'
                    '[paths]\ninstall_dir = %s\n' % (port, pubkey, json.dumps(winpath(install), ensure_ascii=False)))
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

        # A mirror whose URL path holds Greek letters: the URL reaches WinHTTP
        # as UTF-16 and the request names the same path.
        os.symlink(".", os.path.join(work, "tree", "espelho-Ωμέγα"))
        mirror = os.path.join(work, "mirror.toml")
        with open(mirror, "w", encoding="utf-8") as f:
            f.write('[update]\nbase_url = "http://localhost:%s/espelho-Ωμέγα"\nchannel = "dev"\npubkey = "%s"\n'
                    '[paths]\ninstall_dir = %s\n' % (port, pubkey, json.dumps(winpath(install), ensure_ascii=False)))
        status, out, err = run("--config", winpath(mirror), "--check")
        report = json.loads(out) if status == 0 else {}
        check(report.get("online") is True and report.get("up_to_date") is True,
              "--check through a mirror with a Greek path: %d %r %r" % (status, out, err))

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

        self_update(work, key, tree, config)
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
