#!/usr/bin/env python3
"""The Windows launcher's real window under Wine, end to end.

A launcher packaged as players get it (its configuration and the Tcl/Tk
runtime inside, nothing beside it) is started under Wine on a private Xvfb
against a signed release for the platform "windows" served on localhost.
The test clicks the window as a player would and takes a picture of each
state into BUILD_DIR/window-e2e/:

  1-ready-to-install   the main button turns on before anything is installed
  2-ready-to-play      after a click: every file of the release installed
  3-game-running       after another click: the game started in pt-BR
  4-english            the language selector on EN: saved, and the game
                       started next gets "en"
  5-dialog-<lang>      the question before the game's removal, in English,
                       Spanish and Portuguese: Tk's own buttons follow the
                       language; "no" keeps the game, "yes" removes it
  6-uninstall-failed   the launcher's own removal without an Uninstall.exe
                       beside it: the window stays

Usage: window_e2e.py BUILD_DIR SOURCE_DIR (the Wine session of BUILD_DIR
running, as make test-windows starts it; the native vintaro-package built).
"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_window import (Checks, LauncherWindow, Release, Wine, Xvfb, package_tool, remove, share, tcltk_runtime,
                         wait_until, winpath)

BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:3])
SHOTS = os.path.join(BUILD, "window-e2e")
MARKER = ".vintaro_installed.json"

t = Checks()
check = t.check


def installed_files(install):
    out = {}
    for d, _, names in os.walk(install):
        for n in names:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, install).replace(os.sep, "/")
            if rel.startswith(".vintaro_") or rel == "demo-started.txt":
                continue
            with open(p, "rb") as f:
                out[rel] = f.read()
    return out


def started_langs(install):
    p = os.path.join(install, "demo-started.txt")
    if not os.path.exists(p):
        return []
    with open(p, encoding="utf-8", errors="replace") as f:
        return [line.rsplit("VINTARO_LANG=", 1)[-1].strip() for line in f if "VINTARO_LANG=" in line]


def saved_lang(wine):
    p = wine.app_data("Vintaro", "launcher_prefs.json")
    try:
        with open(p, encoding="utf-8") as f:
            return json.load(f).get("lang")
    except (OSError, ValueError):
        return None


def dialog(x, title, name):
    """The question box titled `title`: its picture and its row of buttons."""
    wid = x.find_window("^%s$" % title, 15)
    if not check(bool(wid), "a question box titled %r opens" % title):
        return None, None
    time.sleep(0.5)  # drawn
    left, top, width, height = x.geometry(wid)
    x.screenshot(os.path.join(SHOTS, "5-dialog-%s.png" % name), (left, top, width, height))
    # The ink of the row of buttons at the bottom, column by column from its
    # first inked column: the buttons look the same in every box but for
    # their words, wherever the row is centred.
    row = x.pixels((left, top + height - 42, width, 42))
    ink = [sum(1 for y in range(42) if max(row[y * width + c]) < 60) for c in range(width)]
    inked = [c for c, n in enumerate(ink) if n]
    return wid, tuple(ink[inked[0]:inked[-1] + 1]) if inked else ()


def main():
    runtime = tcltk_runtime(SOURCE)
    package = package_tool(SOURCE)
    game_exe = os.path.join(BUILD, "vintaro-demo-game.exe")
    if not os.path.exists(game_exe):
        raise SystemExit("%s is missing" % game_exe)
    remove(SHOTS)
    work = tempfile.mkdtemp(prefix="window-e2e-", dir=BUILD)
    release = Release(SOURCE, work)
    x = None
    launcher = None
    try:
        with open(game_exe, "rb") as f:
            game = f.read()
        payload = {"vintaro.exe": game, "data/mundo ação.txt": "olá\n".encode(), "data/Ωμέγα/日本.txt": "ゲーム\n".encode()}
        release.publish(payload, "vintaro.exe", ["--seconds", "3"])
        release.serve()

        install = os.path.join(work, "jogo Ωμέγα")
        packaged_toml = os.path.join(work, "packaged.toml")
        with open(packaged_toml, "w", encoding="utf-8") as f:
            f.write(release.config_text() + "[paths]\ninstall_dir = %s\n" % json.dumps(winpath(install),
                                                                                  ensure_ascii=False))
        exe = os.path.join(work, "VintaroLauncher.exe")
        subprocess.run([package, "--launcher", os.path.join(BUILD, "vintaro-launcher.exe"), "--config",
                        packaged_toml, "--out", exe, "--tcltk", runtime], check=True, capture_output=True,
                       env=dict(os.environ, VINTARO_LAUNCHER_VERSION="1.0.7"))

        x = Xvfb()
        wine = Wine(BUILD, SOURCE, x)
        # The launcher's own folders start empty: no language saved, no bundle unpacked.
        remove(wine.app_data("Vintaro"))
        remove(wine.local_app_data("Vintaro"))

        started = time.monotonic()
        launcher = wine.start(winpath(exe), log=os.path.join(work, "launcher.log"))
        wid = x.find_window(LauncherWindow.TITLE, 90)
        if not check(bool(wid), "the window opens (unpacking the Tcl/Tk runtime first)"):
            return
        print("     window after %.1f s" % (time.monotonic() - started))
        win = LauncherWindow(x, wid)
        check((win.width, win.height) == (640, 420), "640x420: %dx%d" % (win.width, win.height))

        check(wait_until("ready to install", win.primary_on, 60), "ready to install: the main button turns on")
        win.screenshot(os.path.join(SHOTS, "1-ready-to-install.png"))
        check(not os.path.exists(os.path.join(install, MARKER)), "nothing installed before the click")

        win.click_primary()
        check(wait_until("installed", lambda: os.path.exists(os.path.join(install, MARKER)) and win.primary_on(), 60),
              "a click installs the game and the main button turns on again")
        win.screenshot(os.path.join(SHOTS, "2-ready-to-play.png"))
        check(installed_files(install) == payload, "every file of the release is installed, byte for byte")

        win.click_primary()
        check(wait_until("game started", lambda: started_langs(install), 30) == ["pt-BR"],
              "a second click starts the game in pt-BR: %r" % started_langs(install))
        check(wait_until("game running", win.primary_off, 10), "while the game runs the main button is off")
        win.screenshot(os.path.join(SHOTS, "3-game-running.png"))
        check(wait_until("game ended", win.primary_on, 30), "the main button turns on when the game ends")

        before = win.status_pixels()
        win.choose_language(+1)
        check(wait_until("saved", lambda: saved_lang(wine) == "en", 10), "EN is chosen and saved: %r" % saved_lang(wine))
        check(wait_until("status redrawn", lambda: win.status_pixels() != before, 10), "the status line is redrawn")
        win.screenshot(os.path.join(SHOTS, "4-english.png"))
        win.click_primary()
        check(wait_until("game started", lambda: len(started_langs(install)) == 2, 30)
              and started_langs(install)[-1] == "en", "the game started next gets en: %r" % started_langs(install))
        check(wait_until("game ended", win.primary_on, 30), "ready again after the game")

        # The question before the game's removal, in each language; "no" keeps the game.
        rows = {}
        for steps, name, title in ((0, "en", "Uninstall game"), (+1, "es", "Desinstalar juego"),
                                   (-2, "pt", "Desinstalar o jogo")):
            if steps:
                win.choose_language(steps)
                time.sleep(1.0)
            win.click_uninstall()
            did, rows[name] = dialog(x, title, name)
            if did:
                x.key("Escape")
                check(x.window_gone(did, 10), "Escape answers no and closes the box (%s)" % name)
        check(os.path.exists(os.path.join(install, MARKER)), "no keeps the game")
        if len(rows) == 3 and all(rows.values()):
            check(len(set(rows.values())) == 3,
                  "the boxes' buttons read differently in each language (Tk's own Yes/No in each): %r"
                  % {k: sum(v) for k, v in rows.items()})

        # "No" is the box's default: Enter keeps the game.
        win.click_uninstall()
        did, _ = dialog(x, "Desinstalar o jogo", "pt-enter")
        if did:
            x.key("Return")
            check(x.window_gone(did, 10), "Enter closes the box")
            time.sleep(1.0)
        check(os.path.exists(os.path.join(install, MARKER)), "Enter keeps the game")

        # Yes, one Shift+Tab away, removes it.
        win.click_uninstall()
        did, again = dialog(x, "Desinstalar o jogo", "pt-yes")
        if did:
            check(again == rows.get("pt"), "the same box twice reads the same (the comparison above is sound)")
            x.key("shift+Tab")
            time.sleep(0.2)
            x.key("Return")
        check(wait_until("removed", lambda: not os.path.exists(os.path.join(install, MARKER)), 20),
              "yes removes the game")
        check(wait_until("ready to install", win.primary_on, 30), "ready to install again")

        # Without an Uninstall.exe beside it the launcher cannot remove itself: the window stays.
        win.click_uninstall()
        did, _ = dialog(x, "Desinstalar o launcher", "launcher")
        if did:
            x.key("shift+Tab")
            time.sleep(0.2)
            x.key("Return")
            time.sleep(3)
            check(launcher.poll() is None and bool(x.find_window(LauncherWindow.TITLE, 2)),
                  "without Uninstall.exe the window stays")
            win.screenshot(os.path.join(SHOTS, "6-uninstall-failed.png"))

        # Closed as Windows closes a program's windows.
        wine.run("taskkill", "/im", "VintaroLauncher.exe", timeout=30)
        try:
            status = launcher.wait(30)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "the launcher ends with status 0 when its window is closed: %r" % status)
    finally:
        if launcher and launcher.poll() is None:
            os.killpg(launcher.pid, 9)
            launcher.wait()
        if x:
            x.stop()
        release.stop()
        remove(work)


if __name__ == "__main__":
    main()
    print("pictures in " + SHOTS)
    sys.exit(t.result())
