"""Shared pieces of the Windows window tests, run on the Linux side.

A signed release for the platform "windows" served on localhost, a private
X server (Xvfb, no window manager) that Wine draws on, and the launcher's
real window found and clicked with xdotool and photographed with
ImageMagick. The window shows no URLs, paths or texts a test could read
back, so what it does is read from the disk (installed files, the
preferences, the file the game writes when it starts) and from its pixels
(the main button's colour says whether it is on).

Every wait is bounded: each has its own deadline, long enough for a cold
Wine start (several seconds) and a first start that unpacks the Tcl/Tk
runtime.
"""
import base64
import hashlib
import json
import os
import select
import shutil
import subprocess
import sys
import time

# Colours of the window (launcher/src/vintaro_launcher/app/window.hpp).
ACCENT = (0xE0, 0xA2, 0x3F)
BTN_OFF = (0x2A, 0x27, 0x30)


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            self.failures.append(what)
        return cond

    def result(self):
        if self.failures:
            print("%d failed:" % len(self.failures))
            for f in self.failures:
                print("  " + f)
            return 1
        return 0


def winpath(p):
    """A Linux path as Wine names it (the Linux root is drive Z:)."""
    return "Z:" + p.replace("/", "\\")


def wait_until(what, predicate, seconds, step=0.25):
    """predicate() until it is true or `seconds` have passed; its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def tcltk_runtime(source):
    d = subprocess.run([os.path.join(source, "scripts", "build-tcltk.sh"), "--dir"], capture_output=True, text=True,
                       check=True).stdout.strip()
    if not os.path.isfile(os.path.join(d, "tcl86t.dll")):
        raise SystemExit("no Tcl/Tk runtime in %s: scripts/install-deps.sh --windows builds it" % d)
    return d


def package_tool(source):
    package = os.environ.get("VINTARO_PACKAGE") or os.path.join(source, "build", "vintaro-package")
    if not os.path.exists(package):
        raise SystemExit("%s is missing (build the native tools first: make build)" % package)
    return package


# --- the release -------------------------------------------------------------

class Release:
    """A key, a release tree for channel "dev" and platform "windows", and a
    server for it on localhost."""

    def __init__(self, source, work):
        self.source, self.work = source, work
        self.key = os.path.join(work, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.key], check=True,
                       capture_output=True)
        der = subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.pubkey = base64.b64encode(der[-32:]).decode()
        self.root = os.path.join(work, "tree")
        self.tree = os.path.join(self.root, "dev", "windows")
        self.server = None
        self.port = None

    def publish(self, payload, launch, launch_args, game_version="0.3.0", launcher_version="1.0.7"):
        files = []
        for rel, data in payload.items():
            p = os.path.join(self.tree, "payload", rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
            files.append({"path": rel, "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)})
        manifest = {
            "schema": 1, "generated_at": "2024-01-01T00:00:00Z",
            "game": {"version": game_version, "channel": "dev", "platform": "windows", "launch": launch,
                     "launch_args": launch_args, "files": files},
            "launcher": {"version": launcher_version, "min_supported": "1.0.0", "self_update": False,
                         "download": {}, "site_url": ""},
            "min_protocol_version": 1,
        }
        mpath = os.path.join(self.tree, "manifest.json")
        with open(mpath, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=2, ensure_ascii=False)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", self.key, "-in", mpath, "-out",
                        mpath + ".bin"], check=True)
        with open(mpath + ".bin", "rb") as f:
            sig = f.read()
        with open(mpath + ".sig", "w") as f:
            f.write(base64.b64encode(sig).decode() + "\n")

    def serve(self):
        port_file = os.path.join(self.work, "port")
        self.server = subprocess.Popen([sys.executable, os.path.join(self.source, "tests", "support",
                                                                     "release_server.py"),
                                        "--root", self.root, "--port-file", port_file,
                                        "--log", os.path.join(self.work, "requests.log")])
        ok = wait_until("server", lambda: os.path.exists(port_file) and open(port_file).read().strip(), 10, 0.05)
        if not ok:
            raise SystemExit("the release server did not start")
        self.port = open(port_file).read().strip()

    def config_text(self):
        return '[update]\nbase_url = "http://localhost:%s"\nchannel = "dev"\npubkey = "%s"\n' % (self.port,
                                                                                             self.pubkey)

    def stop(self):
        if self.server:
            self.server.kill()
            self.server.wait()


# --- the X server and Wine -----------------------------------------------------

class Xvfb:
    """A private X server on the first free display, chosen by Xvfb itself."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten",
                                      "tcp", "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([r], [], [], 0.5)
            if ready:
                chunk = os.read(r, 16)
                if not chunk:
                    break
                number += chunk
        os.close(r)
        if not number.strip():
            self.stop()
            raise SystemExit("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def env(self):
        return dict(os.environ, DISPLAY=self.display)

    def xdotool(self, *args, timeout=15):
        r = subprocess.run(["xdotool", *args], capture_output=True, text=True, env=self.env(), timeout=timeout)
        return r.stdout.strip()

    def find_window(self, name, seconds):
        """Id of a visible window whose name matches `name` (a regular expression)."""
        def find():
            out = self.xdotool("search", "--onlyvisible", "--name", name)
            return out.split("\n")[0] if out else None
        return wait_until("window " + name, find, seconds, 0.3)

    def window_gone(self, wid, seconds):
        def gone():
            r = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, env=self.env(), timeout=15)
            return r.returncode != 0 or wid not in self.xdotool("search", "--onlyvisible", "--name", ".")
        return wait_until("window closes", gone, seconds, 0.3)

    def geometry(self, wid):
        out = self.xdotool("getwindowgeometry", "--shell", wid)
        g = dict(line.split("=", 1) for line in out.split("\n") if "=" in line)
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def click(self, x, y):
        self.xdotool("mousemove", str(x), str(y), "click", "1")

    def key(self, *keys):
        self.xdotool("key", *keys)

    def screenshot(self, path, box=None):
        """The screen, or the box (x, y, w, h) of it, into a PNG file."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        args = ["import", "-window", "root"]
        if box:
            x, y, w, h = box
            args += ["-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage"]
        subprocess.run(args + [path], env=self.env(), check=True, timeout=30)
        return path

    def pixels(self, box):
        """The RGB pixels of a box of the screen, row by row."""
        x, y, w, h = box
        raw = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                              "-depth", "8", "rgb:-"], capture_output=True, env=self.env(), check=True,
                             timeout=30).stdout
        return [tuple(raw[i:i + 3]) for i in range(0, len(raw) - 2, 3)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def share(pixels, colour, tolerance=8):
    if not pixels:
        return 0.0
    near = sum(1 for p in pixels if all(abs(a - b) <= tolerance for a, b in zip(p, colour)))
    return near / len(pixels)


class Wine:
    """Windows programs in the Wine prefix of a build directory (its server
    is kept by scripts/wine-session.sh), drawn on `x`."""

    def __init__(self, build, source, x):
        self.build, self.source, self.x = build, source, x
        self.prefix = os.path.join(build, "wineprefix")
        self.session = os.path.join(source, "scripts", "wine-session.sh")

    def env(self, extra=None):
        env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", DISPLAY=self.x.display)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("VINTARO_LAUNCHER_VERSION", None)
        env.update(extra or {})
        return env

    def start(self, program, *args, log=None):
        """Starts a Windows program without waiting for it."""
        out = open(log, "ab") if log else subprocess.DEVNULL
        return subprocess.Popen([self.session, "exec", program, *args], env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=out, start_new_session=True)

    def run(self, program, *args, timeout=120, env=None):
        """Runs a Windows program to its end (`env`: variables added to Wine's)."""
        r = subprocess.run([self.session, "exec", program, *args], env=self.env(env), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")

    def user_dir(self, *rel):
        """A folder of the prefix's own user, on the Linux side."""
        user = os.environ.get("USER") or __import__("getpass").getuser()
        return os.path.join(self.prefix, "drive_c", "users", user, *rel)

    def local_app_data(self, *rel):
        return self.user_dir("AppData", "Local", *rel)

    def app_data(self, *rel):
        return self.user_dir("AppData", "Roaming", *rel)


# --- the launcher window ---------------------------------------------------------

class LauncherWindow:
    """The launcher's window on the X server: 640x420, no title bar (there is
    no window manager), the buttons in a line at the bottom right, the
    version, the links and the language selector in the line above. Places
    are offsets from the window's bottom right corner, measured on its
    pictures under Wine with the fonts Wine maps Tk's to."""

    TITLE = "^Vintaro Launcher$"
    PRIMARY = (-106, -35)                # the main button's middle
    PRIMARY_BOX = (-185, -52, 160, 34)   # most of the main button
    LANG = (-46, -71)                    # the language selector, right of the links
    STATUS_BOX = (18, -149, 600, 26)     # the status line (x from the left)
    UNINSTALL_X = 95                     # inside the uninstall link, from the left
    LINKS_Y = -71                        # the links' line

    def __init__(self, x, wid):
        self.x, self.wid = x, wid
        self.left, self.top, self.width, self.height = x.geometry(wid)

    def at(self, dx, dy):
        return self.left + (dx if dx >= 0 else self.width + dx), self.top + (dy if dy >= 0 else self.height + dy)

    def box(self, b):
        x, y = self.at(b[0], b[1])
        return x, y, b[2], b[3]

    def primary_on(self):
        return share(self.x.pixels(self.box(self.PRIMARY_BOX)), ACCENT) > 0.4

    def primary_off(self):
        return share(self.x.pixels(self.box(self.PRIMARY_BOX)), BTN_OFF) > 0.4

    def click_primary(self):
        self.x.click(*self.at(*self.PRIMARY))

    def click_uninstall(self):
        self.x.click(*self.at(self.UNINSTALL_X, self.LINKS_Y))

    def choose_language(self, steps):
        """Opens the language selector and moves `steps` entries down (up when
        negative) from the current one, then takes that entry."""
        self.x.click(*self.at(*self.LANG))
        time.sleep(0.8)
        key = "Down" if steps > 0 else "Up"
        for _ in range(abs(steps)):
            self.x.key(key)
            time.sleep(0.1)
        self.x.key("Return")

    def screenshot(self, path):
        return self.x.screenshot(path, (self.left, self.top, self.width, self.height))

    def status_pixels(self):
        return self.x.pixels(self.box(self.STATUS_BOX))


def copy_tree_files(root):
    """{relative path: bytes} of every file below root."""
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root).replace(os.sep, "/")] = f.read()
    return out


def remove(path):
    shutil.rmtree(path, ignore_errors=True)
