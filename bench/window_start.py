#!/usr/bin/env python3
"""Time from starting a program to its window being mapped, on a private Xvfb:
the launcher's window against wish building the same widgets
(bench/window_widgets.tcl), best of --rounds alternated rounds.

  window_start.py BUILD_DIR [--rounds N]

The map is seen as the X server reports it (MapNotify on the root window), so
both programs are timed the same way, from fork to the first top-level map.
"""
import argparse
import select
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
x11.XPending.argtypes = [ctypes.c_void_p]
x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


class XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmap", XMapEvent), ("pad", ctypes.c_long * 24)]


def start_xvfb():
    for n in range(90, 140):
        if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
            continue
        proc = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists("/tmp/.X11-unix/X%d" % n):
                return proc, ":%d" % n
            if proc.poll() is not None:
                break
            time.sleep(0.025)
        proc.kill()
    sys.exit("window_start: no Xvfb display could be started")


def time_to_map(display, argv, env):
    """Seconds from fork to the first map of a top-level window of the server."""
    dpy = None
    for _ in range(200):
        dpy = x11.XOpenDisplay(display.encode())
        if dpy:
            break
        time.sleep(0.025)
    if not dpy:
        sys.exit("window_start: cannot open " + display)
    x11.XSelectInput(dpy, x11.XDefaultRootWindow(dpy), SUBSTRUCTURE_NOTIFY_MASK)
    x11.XSync(dpy, 0)
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    ev = XEvent()
    fd = x11.XConnectionNumber(dpy)
    deadline = start + 30
    mapped = None
    while mapped is None and time.monotonic() < deadline:
        while x11.XPending(dpy) and mapped is None:
            x11.XNextEvent(dpy, ctypes.byref(ev))
            if ev.type == MAP_NOTIFY and not ev.xmap.override_redirect:
                mapped = time.monotonic() - start
        if mapped is None:
            if proc.poll() is not None:
                sys.exit("window_start: %s ended before its window showed: %s" % (argv[0], proc.stderr.read()[-500:]))
            select.select([fd], [], [], 0.05)
    proc.kill()
    proc.wait()
    x11.XCloseDisplay(dpy)
    if mapped is None:
        sys.exit("window_start: no window from " + argv[0])
    return mapped


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="vintaro-bench-window-")
    xvfb, display = start_xvfb()
    try:
        home = os.path.join(work, "home")
        os.makedirs(home)
        config = os.path.join(work, "launcher.toml")
        # Nothing listens on port 9: the first check fails at once and the
        # window shows its offline screen, which does not delay the map.
        with open(config, "w") as f:
            f.write('[update]\nbase_url = "http://127.0.0.1:9"\nchannel = "dev"\nallow_self_update = false\n'
                    '[paths]\ninstall_dir = "%s"\n' % os.path.join(work, "inst"))
        env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_STATE_HOME=os.path.join(home, ".local/state"),
                   VINTARO_LANG="en")
        # A development build asks git for its version (a packaged one reads
        # it from its bundle); fixed here, so that the history walk of this
        # checkout is not timed as part of the window.
        env.setdefault("VINTARO_LAUNCHER_VERSION", "1.0.0")
        icon = os.path.join(ROOT, "launcher", "assets", "icon.png")
        launcher = [os.path.join(build, "vintaro-launcher"), "--config", config]
        wish = [shutil.which("wish") or "wish8.6", os.path.join(HERE, "window_widgets.tcl"), icon]
        best = {"launcher": 1e9, "wish": 1e9}
        for name, argv in (("launcher", launcher), ("wish", wish)):
            time_to_map(display, argv, env)  # warm the page cache
        for _ in range(args.rounds):
            for name, argv in (("launcher", launcher), ("wish", wish)):
                best[name] = min(best[name], time_to_map(display, argv, env))
        print("window mapped, best of %d alternated rounds: launcher %.1f ms; wish with the same widgets %.1f ms; "
              "ratio %.2fx (goal <= 1.1x)" % (args.rounds, best["launcher"] * 1e3, best["wish"] * 1e3,
                                             best["launcher"] / best["wish"]))
    finally:
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
