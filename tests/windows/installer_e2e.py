#!/usr/bin/env python3
"""The Windows installer and uninstaller under Wine, end to end.

scripts/make-installer.sh builds two installers (1.0.7 and 1.0.8) of a
launcher packaged with a test configuration (a signed release served on
localhost). Then, in the Wine user's own folders, with the launcher's real
window on a private Xvfb:

  1. 1.0.7 installs silently (/S): the launcher, Uninstall.exe and the icon
     in %LOCALAPPDATA%\\Programs\\Vintaro, the Start Menu shortcut, and the
     entry in the list of installed apps with all its values;
  2. the installed launcher, started as its shortcut starts it, installs and
     starts the game from its window, and the player picks Spanish;
  3. 1.0.8 installs silently over it while it runs: the launcher is asked
     to close and is replaced in place; the game stays;
  4. the installed 1.0.8 removes the game and then itself from its window:
     its uninstall reaches Uninstall.exe, whose window the test confirms;
     the launcher's files, shortcuts, configuration and entry are gone;
  5. installed again, Uninstall.exe /S removes everything of the launcher,
     file by file, and leaves the game's files and preferences, also those of
     a game installed in %APPDATA%\\Vintaro beside the launcher's own files.

Pictures of the installed launcher and of the uninstaller go to
BUILD_DIR/installer-e2e/. Usage: installer_e2e.py BUILD_DIR SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_window import Checks, LauncherWindow, Release, Wine, Xvfb, package_tool, remove, wait_until, winpath

BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:3])
SHOTS = os.path.join(BUILD, "installer-e2e")
KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VintaroLauncher"
MARKER = ".vintaro_installed.json"

t = Checks()
check = t.check


def build_installer(release, work, version):
    config = os.path.join(work, "studio.toml")
    with open(config, "w") as f:
        f.write(release.config_text())
    native = os.path.dirname(package_tool(SOURCE))
    r = subprocess.run([os.path.join(SOURCE, "scripts", "make-installer.sh"), BUILD, native,
                        os.path.join(work, "dist"), config], capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, VINTARO_LAUNCHER_VERSION=version))
    path = r.stdout.strip().split("\n")[-1] if r.returncode == 0 else ""
    check(r.returncode == 0 and os.path.basename(path) == "vintaro-launcher-setup-%s.exe" % version,
          "make-installer.sh makes vintaro-launcher-setup-%s.exe: %r %r" % (version, path, r.stderr[-500:]))
    return path


def registry(wine):
    """The uninstall entry's values by name, or {} when it is missing."""
    status, out, _ = wine.run("reg", "query", KEY, timeout=60)
    if status != 0:
        return {}
    values = {}
    for line in out.replace("\r", "").split("\n"):
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = int(parts[2], 16) if parts[1] == "REG_DWORD" else parts[2]
    return values


class Places:
    """Where the installer and the launcher put things, on the Linux side and
    as Windows names them."""

    def __init__(self, wine):
        user = os.path.basename(wine.user_dir())
        self.win_profile = "C:\\users\\" + user
        self.programs = wine.local_app_data("Programs", "Vintaro")
        self.win_programs = self.win_profile + "\\AppData\\Local\\Programs\\Vintaro"
        self.exe = os.path.join(self.programs, "VintaroLauncher.exe")
        self.menu = wine.app_data("Microsoft", "Windows", "Start Menu", "Programs", "Vintaro")
        self.desktop_link = wine.user_dir("Desktop", "Vintaro Launcher.lnk")
        self.data = wine.local_app_data("Vintaro")
        self.game = os.path.join(self.data, "game")
        self.config = wine.app_data("Vintaro")

    def launcher_leftovers(self, game_in_config=()):
        """What of the launcher is still there: anything in its folders but the
        game's (the default game folder, and the names game_in_config in
        %APPDATA%\\Vintaro when the player installed the game there), and a
        folder itself when nothing of the game keeps it."""
        left = [p for p in (self.programs, self.menu, self.desktop_link) if os.path.exists(p)]
        for folder, game in ((self.data, {"game"}), (self.config, set(game_in_config))):
            if os.path.isdir(folder):
                names = os.listdir(folder)
                left += [os.path.join(folder, n) for n in names if n not in game]
                if not game.intersection(names):
                    left.append(folder)
        return sorted(left)


def clean(wine, places):
    wine.run("reg", "delete", KEY, "/f", timeout=60)
    for p in (places.programs, places.menu, places.data, places.config):
        remove(p)
    if os.path.exists(places.desktop_link):
        os.remove(places.desktop_link)


def install_silently(wine, installer, what):
    started = time.monotonic()
    status, out, err = wine.run(winpath(installer), "/S", timeout=180)
    check(status == 0, "%s: /S installs (status %d, %.1f s)" % (what, status, time.monotonic() - started))


def start_installed(wine, x, places, log):
    """The installed launcher as its shortcut starts it: no arguments, from its folder."""
    proc = wine.start(places.win_programs + "\\VintaroLauncher.exe", log=log)
    wid = x.find_window(LauncherWindow.TITLE, 90)
    check(bool(wid), "the installed launcher's window opens")
    return proc, (LauncherWindow(x, wid) if wid else None)


def answer_yes(x, title):
    wid = x.find_window("^%s$" % title, 15)
    if check(bool(wid), "the question %r is asked" % title):
        time.sleep(0.3)
        # "No" is the box's default: Yes is one Shift+Tab away.
        x.key("shift+Tab")
        time.sleep(0.2)
        x.key("Return")


def main():
    remove(SHOTS)
    os.makedirs(SHOTS)
    work = tempfile.mkdtemp(prefix="installer-e2e-", dir=BUILD)
    release = Release(SOURCE, work)
    x = None
    procs = []
    try:
        game_exe = os.path.join(BUILD, "vintaro-demo-game.exe")
        with open(game_exe, "rb") as f:
            payload = {"vintaro.exe": f.read(), "data/mapa.txt": b"mapa\n"}
        release.publish(payload, "vintaro.exe", ["--seconds", "2"])
        release.serve()
        setup_old = build_installer(release, work, "1.0.7")
        setup_new = build_installer(release, work, "1.0.8")
        if not (setup_old and setup_new):
            return
        print("     installer: %d bytes" % os.path.getsize(setup_new))

        x = Xvfb()
        wine = Wine(BUILD, SOURCE, x)
        places = Places(wine)
        clean(wine, places)

        # 1. A silent install, and what it put in place.
        install_silently(wine, setup_old, "1.0.7")
        for name in ("VintaroLauncher.exe", "Uninstall.exe", "vintaro.ico"):
            check(os.path.isfile(os.path.join(places.programs, name)), "installed: " + name)
        check(os.path.getsize(places.exe) > 5_000_000, "the launcher carries its Tcl/Tk runtime: %d bytes"
              % os.path.getsize(places.exe))
        check(os.path.isfile(os.path.join(places.menu, "Vintaro Launcher.lnk")), "the Start Menu shortcut")
        reg = registry(wine)
        expected = {
            "DisplayName": "Vintaro Launcher", "DisplayVersion": "1.0.7", "Publisher": "Vintaro",
            "DisplayIcon": places.win_programs + "\\vintaro.ico", "InstallLocation": places.win_programs,
            "UninstallString": '"%s\\Uninstall.exe"' % places.win_programs,
            "QuietUninstallString": '"%s\\Uninstall.exe" /S' % places.win_programs,
            "NoModify": 1, "NoRepair": 1,
        }
        for name, value in expected.items():
            check(reg.get(name) == value, "registry %s = %r: %r" % (name, value, reg.get(name)))
        # In KiB: the launcher and what it unpacks on its first start.
        check(isinstance(reg.get("EstimatedSize"), int) and 15_000 < reg["EstimatedSize"] < 40_000,
              "registry EstimatedSize in KiB: %r" % reg.get("EstimatedSize"))

        # 2. The installed launcher's window: install, play, Spanish.
        proc, win = start_installed(wine, x, places, os.path.join(work, "launcher-1.log"))
        procs.append(proc)
        if not win:
            return
        check(wait_until("ready to install", win.primary_on, 60), "the installed launcher is ready to install")
        win.screenshot(os.path.join(SHOTS, "1-installed-launcher.png"))
        win.click_primary()
        check(wait_until("installed", lambda: os.path.exists(os.path.join(places.game, MARKER)) and win.primary_on(),
                         60), "it installs the game into %LOCALAPPDATA%\\Vintaro\\game")
        for rel, data in payload.items():
            p = os.path.join(places.game, *rel.split("/"))
            check(os.path.isfile(p) and open(p, "rb").read() == data, "game file " + rel)
        win.click_primary()
        check(wait_until("game started", lambda: os.path.exists(os.path.join(places.game, "demo-started.txt")), 30),
              "it starts the game")
        check(wait_until("game ended", win.primary_on, 30), "ready again after the game")
        win.choose_language(+2)
        check(wait_until("saved", lambda: os.path.exists(os.path.join(places.config, "launcher_prefs.json")), 10),
              "the language is saved in %APPDATA%\\Vintaro")

        # 3. An upgrade while the launcher runs: it is asked to close, then replaced.
        old_bytes = open(places.exe, "rb").read()
        install_silently(wine, setup_new, "1.0.8 over 1.0.7 while the launcher runs")
        try:
            status = proc.wait(30)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "the running launcher was asked to close and ended with 0: %r" % status)
        check(open(places.exe, "rb").read() != old_bytes, "the launcher was replaced in place")
        check(registry(wine).get("DisplayVersion") == "1.0.8", "the entry says 1.0.8")
        check(os.path.exists(os.path.join(places.game, MARKER)), "the game stays through the upgrade")

        # 4. The game, then the launcher removed from the launcher's window.
        proc, win = start_installed(wine, x, places, os.path.join(work, "launcher-2.log"))
        procs.append(proc)
        if not win:
            return
        check(wait_until("ready to play", win.primary_on, 60), "1.0.8 finds the game installed")
        win.click_uninstall()
        answer_yes(x, "Desinstalar juego")
        check(wait_until("game removed", lambda: not os.path.exists(os.path.join(places.game, MARKER)), 20),
              "the game is removed")
        check(wait_until("ready to install", win.primary_on, 30), "ready to install again")
        # The launcher's own desktop shortcut, as it makes one on Windows.
        with open(places.desktop_link, "wb") as f:
            f.write(b"L\0\0\0")
        win.click_uninstall()
        answer_yes(x, "Desinstalar launcher")
        uninstaller = x.find_window("Vintaro Launcher.+|.+Vintaro Launcher", 30)
        check(bool(uninstaller), "the launcher's uninstall starts Uninstall.exe (its window opens)")
        try:
            status = proc.wait(20)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "the launcher closes itself after starting it: %r" % status)
        if uninstaller:
            time.sleep(1)
            left, top, width, height = x.geometry(uninstaller)
            x.screenshot(os.path.join(SHOTS, "2-uninstaller.png"), (left, top, width, height))
            # The confirmation page's default button uninstalls; the last page's closes.
            x.xdotool("windowfocus", uninstaller)
            x.key("Return")
            check(wait_until("uninstalled", lambda: not places.launcher_leftovers(), 30),
                  "Uninstall.exe removes the launcher, its shortcuts, configuration, cache and log: %r"
                  % places.launcher_leftovers())
            x.key("Return")
            check(x.window_gone(uninstaller, 15), "the uninstaller closes")
        check(registry(wine) == {}, "the entry in the list of installed apps is gone")

        # 5. Silently: everything of the launcher goes, the game's files stay,
        # in the default game folder and in %APPDATA%\Vintaro, where a player
        # may install a game too, beside the launcher's configuration.
        install_silently(wine, setup_new, "1.0.8 again")
        game_files = {
            os.path.join(places.game, "data", "save.dat"): b"progress",
            os.path.join(places.config, "vintaro.exe"): b"MZ a game",
            os.path.join(places.config, "data", "mapa.txt"): b"mapa\n",
            os.path.join(places.config, MARKER): b"{}",
            os.path.join(places.config, "prefs.toml"): b"volume = 3\n",  # the game's preferences beside it
            wine.app_data("Game", "prefs.toml"): b"volume = 4\n",     # and where the game keeps its own
        }
        launcher_files = [os.path.join(places.config, n) for n in ("launcher_prefs.json", "launcher.toml",
                                                                   "launcher_prefs.json.tmp")]
        launcher_files += [os.path.join(places.data, "cache", "bundle", "0123", "tk86t.dll"),
                           os.path.join(places.data, "launcher.log")]
        for path, data in list(game_files.items()) + [(p, b"launcher") for p in launcher_files]:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        in_config = ("vintaro.exe", "data", MARKER, "prefs.toml")
        started = time.monotonic()
        status, _, _ = wine.run(places.win_programs + "\\Uninstall.exe", "/S", timeout=60)
        # The uninstaller runs from a copy of itself and returns at once.
        gone = wait_until("uninstalled", lambda: not places.launcher_leftovers(in_config) and not registry(wine),
                          60, 0.5)
        check(status == 0 and gone, "Uninstall.exe /S leaves nothing of the launcher (%.1f s): %r"
              % (time.monotonic() - started, places.launcher_leftovers(in_config)))
        for path, data in game_files.items():
            check(os.path.isfile(path) and open(path, "rb").read() == data, "the game's file stays: " + path)
        remove(wine.app_data("Game"))
    finally:
        for p in procs:
            if p.poll() is None:
                os.killpg(p.pid, 9)
                p.wait()
        if x:
            x.stop()
        release.stop()
        remove(work)


if __name__ == "__main__":
    main()
    print("pictures in " + SHOTS)
    sys.exit(t.result())
