#!/usr/bin/env python3
"""The Windows launcher's headless modes end to end, under Wine.

Runs on the Linux side: publishes a signed release for the "windows"
platform (a key made with openssl, a payload with a non-ASCII file name),
serves it with tests/support/release_server.py on localhost and runs
vintaro-launcher.exe through scripts/wine-run.sh against it:
--check before and after --update-game, --verify repairing a same-size
corruption, --update-game through a reset and a 503 (retried), --update-game from a
configured mirror while the primary refuses connections, --check
through a mirror whose
URL path holds Greek letters, a manifest whose signature does not verify,
the release store's route (a chunked file installed, then updated
with the changed chunks only), and --self-update-now replacing a packaged launcher installed
under a profile whose path holds a space and non-ASCII letters (the swap
script moves the new file in; the installed launcher then reports the new
version). File names, the install directory and the profile hold Greek and
Japanese letters too, which no ANSI code page holds together with the
Portuguese ones: every one of them must reach Windows as UTF-16. Last, a
packaged launcher whose bundle carries a Tcl/Tk runtime that cannot load:
its headless modes still work and its window mode says the window is
unavailable. The packaging tool is the Linux one: VINTARO_PACKAGE, else
SOURCE_DIR/build/vintaro-package. Usage: headless_e2e.py BUILD_DIR SOURCE_DIR
"""
import base64
import getpass
import hashlib
import json
import os
import shutil
import struct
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


def package_tool(what):
    package = os.environ.get("VINTARO_PACKAGE") or os.path.join(SOURCE, "build", "vintaro-package")
    if not os.path.exists(package):
        check(False, "%s: %s is missing (build the native tools first: make build)" % (what, package))
        return None
    return package


def downloads_planting(work, port, pubkey, install):
    """A packaged launcher run from the Downloads folder ignores a
    launcher.toml beside it (any web page can save one there) and keeps the
    configuration it was packed with; run from elsewhere, the same file
    beside it is read, so the check below would see a planted one."""
    package = package_tool("Downloads folder")
    if not package:
        return
    baked = os.path.join(work, "packaged-downloads.toml")
    with open(baked, "w", encoding="utf-8") as f:
        f.write('[update]\nbase_url = "http://localhost:%s"\nchannel = "dev"\npubkey = "%s"\n'
                '[paths]\ninstall_dir = %s\n' % (port, pubkey, json.dumps(winpath(install), ensure_ascii=False)))
    exe = os.path.join(work, "VintaroLauncher-downloads.exe")
    subprocess.run([package, "--launcher", EXE, "--config", baked, "--out", exe], check=True,
                   env=dict(os.environ, VINTARO_LAUNCHER_VERSION=VERSION), capture_output=True)
    planted = '[update]\nbase_url = "http://localhost:1"\nchannel = "dev"\n'

    def check_from(unix_dir, windows_dir, online, what):
        os.makedirs(unix_dir, exist_ok=True)
        shutil.copy(exe, os.path.join(unix_dir, "VintaroLauncher.exe"))
        with open(os.path.join(unix_dir, "launcher.toml"), "w") as f:
            f.write(planted)
        r = subprocess.run([WINE_RUN, BUILD, windows_dir + "\\VintaroLauncher.exe", "--check"], capture_output=True,
                           timeout=120)
        out = r.stdout.decode("utf-8", "replace")
        report = json.loads(out) if out.strip().startswith("{") else {}
        check(report.get("online") is online, "%s: %d %r %r" % (what, r.returncode, out, r.stderr[-300:]))

    user = os.environ.get("USER") or getpass.getuser()
    sub = "vintaro-e2e-%d" % os.getpid()
    downloads = os.path.join(BUILD, "wineprefix", "drive_c", "users", user, "Downloads")
    try:
        check_from(os.path.join(downloads, sub), "C:\\users\\%s\\Downloads\\%s" % (user, sub), True,
                   "a launcher run from Downloads ignores the launcher.toml beside it")
    finally:
        shutil.rmtree(os.path.join(downloads, sub), ignore_errors=True)
    elsewhere = os.path.join(work, "elsewhere")
    check_from(elsewhere, winpath(elsewhere), False, "run from elsewhere, the launcher.toml beside it is read")


def fake_tcltk(work, cfg):
    """A bundle whose Tcl/Tk runtime has the right names but no loadable DLL:
    the launcher must try it first, by its full path in the unpacked bundle,
    fail cleanly and leave the headless modes alone."""
    package = package_tool("Tcl/Tk runtime")
    if not package:
        return
    runtime = os.path.join(work, "tcltk")

    def fake_dll(tag):
        # The headers of an x86-64 DLL (what the packager checks), nothing more.
        return (b"MZ" + bytes(0x3a) + struct.pack("<I", 0x40) + b"PE\0\0" + struct.pack("<H", 0x8664) + bytes(16)
                + struct.pack("<H", 0x2002) + tag)

    files = {"tcl86t.dll": fake_dll(b"tcl"), "tk86t.dll": fake_dll(b"tk"), "tcl8.6/init.tcl": b"# init\n",
             "tcl8.6/encoding/cp1252.enc": b"enc\n", "tk8.6/tk.tcl": b"# tk\n", "tk8.6/ttk/ttk.tcl": b"# ttk\n"}
    for rel, data in files.items():
        p = os.path.join(runtime, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    packaged_toml = os.path.join(work, "packaged-tcltk.toml")
    with open(packaged_toml, "w") as f:
        f.write('[update]\nchannel = "dev"\n')
    exe = os.path.join(work, "VintaroLauncher-tcltk.exe")
    subprocess.run([package, "--launcher", EXE, "--config", packaged_toml, "--out", exe, "--tcltk", runtime],
                   check=True, env=dict(os.environ, VINTARO_LAUNCHER_VERSION=VERSION), capture_output=True)

    # Run under a profile whose path is not ASCII: the runtime is unpacked
    # there and its DLL must be reached by that path.
    profile_rel = ["users", "Zé Tcl"]
    profile_unix = os.path.join(BUILD, "wineprefix", "drive_c", *profile_rel)
    profile = "C:\\" + "\\".join(profile_rel)
    for d in (os.path.join(profile_unix, "AppData", "Local", "Temp"), os.path.join(profile_unix, "AppData", "Roaming")):
        os.makedirs(d, exist_ok=True)
    try:
        status, out, err = run_in_profile(profile, winpath(exe), *cfg, "--check")
        report = json.loads(out) if status == 0 else {}
        check(report.get("online") is True and report.get("launcher_version") == VERSION,
              "--check of a launcher carrying a Tcl/Tk runtime: %d %r %r" % (status, out, err))

        status, out, err = run_in_profile(profile, winpath(exe), *cfg)
        lines = err.replace("\r\n", "\n").strip().split("\n")
        check(status == 2 and out == "" and len(lines) == 1 and lines[0].startswith("GUI indispon")
              and lines[0].endswith("). Use --check para o modo headless."),
              "window mode without a loadable Tcl/Tk: %d %r %r" % (status, out, err))
        # The failure names the DLL where the bundle was unpacked, by its full
        # path under the profile, and the whole tree is there.
        dll = lines[0][lines[0].find("(") + 1:].split(": ")[0]
        check(dll.startswith(profile + "\\AppData\\Local\\") and dll.endswith("\\tcltk\\tcl86t.dll"),
              "the bundle's DLL is tried first: %r" % dll)
        unpacked = os.path.join(BUILD, "wineprefix", "drive_c", *dll[3:].split("\\")[:-1])
        for rel, data in files.items():
            p = os.path.join(unpacked, *rel.split("/"))
            check(os.path.isfile(p) and open(p, "rb").read() == data, "unpacked tcltk/" + rel)
    finally:
        shutil.rmtree(profile_unix, ignore_errors=True)


def code_signing_identity(work):
    """A throwaway code-signing certificate and its PKCS#12 file (password
    "test"), or None where osslsigncode is missing: the launchers of the
    self-update are signed as a studio's are."""
    if not shutil.which("osslsigncode"):
        print("osslsigncode is missing: the self-update runs unsigned launchers")
        return None
    key, cert, p12 = (os.path.join(work, n) for n in ("sign.key", "sign.crt", "sign.p12"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=Vintaro Test Signing", "-addext", "extendedKeyUsage=codeSigning"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12, "-passout", "pass:test"],
                   check=True, capture_output=True)
    return {"p12": p12, "cert": cert}


def self_update(work, key, tree, config):
    package = package_tool("--self-update-now")
    if not package:
        return
    signer = code_signing_identity(work)
    packaged_toml = os.path.join(work, "packaged.toml")
    with open(packaged_toml, "w") as f:
        f.write('[update]\nchannel = "dev"\n')

    def packaged(version, out):
        env = dict(os.environ, VINTARO_LAUNCHER_VERSION=version)
        subprocess.run([package, "--launcher", EXE, "--config", packaged_toml, "--out", out], check=True, env=env,
                       capture_output=True)
        if signer:
            # Signed after packing, as make release-windows does: the
            # signature follows the bundle.
            subprocess.run(["osslsigncode", "sign", "-pkcs12", signer["p12"], "-pass", "test", "-n", "Vintaro",
                            "-in", out, "-out", out + ".signed"], check=True, capture_output=True)
            os.replace(out + ".signed", out)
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
        if signer:
            verified = subprocess.run(["osslsigncode", "verify", "-CAfile", signer["cert"], "-in", installed],
                                      capture_output=True, text=True)
            check(verified.returncode == 0, "the signed launcher that replaced itself verifies: %s" % verified.stdout[-300:])
        status, out, err = run_in_profile(profile, installed_win, "--config", winpath(config), "--check")
        report = json.loads(out) if status == 0 else {}
        check(report.get("launcher_version") == "2.0.0" and report.get("launcher_state") == "ok",
              "the replaced launcher reports 2.0.0: %d %r %r" % (status, out, err))
        leftovers = [n for n in os.listdir(temp) if n.endswith(".bat")]
        check(not leftovers, "the swap script removed itself: %r" % leftovers)
    finally:
        shutil.rmtree(profile_unix, ignore_errors=True)


def serve(root, work, name, *options):
    """Starts tests/support/release_server.py on root; returns the process
    and its port once it listens. Requests go to <work>/<name>.log."""
    port_file = os.path.join(work, name + "-port")
    server = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tests", "support", "release_server.py"),
                               "--root", root, "--port-file", port_file,
                               "--log", os.path.join(work, name + ".log")] + list(options))
    for _ in range(100):
        if os.path.exists(port_file) and open(port_file).read().strip():
            break
        time.sleep(0.05)
    return server, open(port_file).read().strip()


def store_route(work, key, pubkey):
    """Installs and updates from the release store that the Linux publisher
    writes: a chunked file assembled from its chunks, then an update that
    fetches only the changed ones with Range requests; nothing from payload/."""
    publish = os.environ.get("VINTARO_PUBLISH") or os.path.join(SOURCE, "build", "vintaro-publish")
    root = os.path.join(work, "store-tree")
    payload = os.path.join(work, "store-payload")
    big = bytearray(hashlib.sha256(b"seed").digest() * (3 * 1024 * 1024 // 32))
    for i in range(0, len(big), 4096):
        big[i:i + 2048] = bytes([i // 4096 % 251]) * 2048  # compressible halves

    def build(version, content):
        shutil.rmtree(payload, ignore_errors=True)
        for rel, data in {"vintaro.exe": b"MZ store game\n", "data/grande Ωμέγα.pak": bytes(content),
                          "data/pequeno.txt": ("versão " + version + "\n").encode()}.items():
            p = os.path.join(payload, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        subprocess.run([publish, "build", "--payload", payload, "--out", root, "--channel", "dev",
                        "--platform", "windows", "--game-version", version, "--launch", "vintaro.exe",
                        "--key", key], check=True, capture_output=True)

    build("1.0.0", big)
    log = os.path.join(work, "store.log")
    server, port = serve(root, work, "store", "--ranges", "--keep-alive")
    try:
        install = os.path.join(work, "store install Ωμέγα")
        config = os.path.join(work, "store.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write('[update]\nbase_url = "http://localhost:%s"\nchannel = "dev"\npubkey = "%s"\n'
                    'parallel_downloads = 2\n'
                    '[paths]\ninstall_dir = %s\n' % (port, pubkey, json.dumps(winpath(install), ensure_ascii=False)))
        status, out, err = run("--config", winpath(config), "--update-game")
        check(status == 0 and out == "ok 1.0.0\n", "store install: %d %r %r" % (status, out, err))
        # Connections are kept and reused: the manifest and its signature
        # side by side, then no more than the two downloads at once.
        peers = open(log + ".peers").read().split()
        check(len(set(peers)) <= 2 < len(peers),
              "the install made %d requests on %d connections" % (len(peers), len(set(peers))))
        check(open(os.path.join(install, "data/grande Ωμέγα.pak"), "rb").read() == bytes(big),
              "store install assembled the chunked file")
        sent_before = int(open(log + ".sent").read())
        lines_before = len(open(log, encoding="utf-8").readlines())

        for at in (100000, 2000000):
            big[at:at + 3000] = bytes(b ^ 0x5A for b in big[at:at + 3000])
        build("1.1.0", big)
        status, out, err = run("--config", winpath(config), "--update-game")
        check(status == 0 and out == "ok 1.1.0\n", "store update: %d %r %r" % (status, out, err))
        check(open(os.path.join(install, "data/grande Ωμέγα.pak"), "rb").read() == bytes(big),
              "store update assembled the changed file")
        lines = open(log, encoding="utf-8").readlines()
        check(not [line for line in lines if "/payload/" in line], "nothing came from payload/")
        sent = int(open(log + ".sent").read()) - sent_before
        check(sent < 400000, "the update fetched %d bytes of a %d-byte file" % (sent, len(big)))
        check(any("Range: bytes=" in line for line in lines[lines_before:]), "the chunks came as ranges")
    finally:
        server.kill()
        server.wait()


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

        server, port = serve(os.path.join(work, "tree"), work, "requests")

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

        # A same-size corruption passes the up-to-date check; --verify reads
        # every file and fetches that one again.
        damaged = os.path.join(install, "data/ação 1%.txt")
        with open(damaged, "wb") as f:
            f.write(b"X" * len(payload["data/ação 1%.txt"]))
        status, out, err = run(*cfg, "--verify")
        check(status == 0 and out == "ok 0.2.0 repaired=1\n", "--verify: %d %r %r" % (status, out, err))
        check(open(damaged, "rb").read() == payload["data/ação 1%.txt"], "--verify repaired the file")

        # Transfers that are reset or meet a 5xx are tried again (1 s, then
        # 4 s later), continuing with a Range; the end is said.
        os.remove(os.path.join(install, "data/Ωμέγα/日本.txt"))
        faulty, faulty_port = serve(os.path.join(work, "tree"), work, "faulty", "--ranges", "--faults=reset,503")
        try:
            faulty_cfg = os.path.join(work, "faulty.toml")
            with open(faulty_cfg, "w", encoding="utf-8") as f:
                f.write('[update]\nbase_url = "http://localhost:%s"\nchannel = "dev"\npubkey = "%s"\n'
                        '[paths]\ninstall_dir = %s\n' % (faulty_port, pubkey,
                                                         json.dumps(winpath(install), ensure_ascii=False)))
            status, out, err = run("--config", winpath(faulty_cfg), "--update-game")
            check(status == 0 and out == "ok 0.2.0\n" and "concluindo a atualiza" in err,
                  "--update-game through a reset and a 503: %d %r %r" % (status, out, err))
            fetched = [line for line in open(os.path.join(work, "faulty.log"), encoding="utf-8")
                       if "/payload/" in line]
            check(len(fetched) == 3, "three requests for the file: %r" % fetched)
        finally:
            faulty.kill()
            faulty.wait()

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

        # A primary server that refuses connections: the release comes from
        # the configured mirror, file for file the same as the install above.
        failover = os.path.join(work, "failover.toml")
        install_failover = os.path.join(work, "jogo-espelho")
        with open(failover, "w", encoding="utf-8") as f:
            f.write('[update]\nbase_url = "http://localhost:9"\nmirrors = ["http://localhost:%s"]\nchannel = "dev"\n'
                    'pubkey = "%s"\n[paths]\ninstall_dir = %s\n'
                    % (port, pubkey, json.dumps(winpath(install_failover), ensure_ascii=False)))
        status, out, err = run("--config", winpath(failover), "--update-game")
        same = all(open(os.path.join(install, n), "rb").read() == open(os.path.join(install_failover, n), "rb").read()
                   for n in os.listdir(install) if os.path.isfile(os.path.join(install, n)) and n[0] != ".")
        check(status == 0 and out.startswith("ok ") and "localhost:9" in err and same,
              "--update-game from a mirror, the primary refusing: %d %r %r" % (status, out, err))

        fake_tcltk(work, cfg)
        downloads_planting(work, port, pubkey, install)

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

        store_route(work, key, pubkey)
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
