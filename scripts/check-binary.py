#!/usr/bin/env python3
"""Checks what a Linux launcher executable asks of a player's machine.

    check-binary.py [--tcltk DIR] [--package TOOL --config TOML --max-packaged-size BYTES] LAUNCHER

Fails (status 1, one line per problem) when the executable
  - needs a shared library other than the C and C++ runtime and libcrypto
    (libcurl and Tcl/Tk are opened at run time, TOML and JSON are compiled in);
  - asks for a symbol version newer than the ceilings below, which are what
    a build on Debian 12 needs (glibc 2.34: __libc_start_main, dlopen and the
    pthread functions moved into libc there; libstdc++ of GCC 12:
    condition_variable::wait got a new version in it);
  - carries a library search path (RPATH or RUNPATH);
  - packaged with TOOL and the configuration TOML (and the Tcl/Tk runtime
    DIR) after its symbols and debug information are stripped, exceeds BYTES;
and, with --tcltk, when the Tcl or Tk library of the runtime DIR a packaged
launcher carries (scripts/fetch-tcltk-linux.sh) needs a shared library
beyond TCLTK_SYSTEM_LIBRARIES: what any X11 or XWayland desktop has.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ALLOWED_LIBRARIES = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libcrypto.so.3"}
TCLTK_SYSTEM_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libz.so.1",
    "libX11.so.6", "libXft.so.2", "libfontconfig.so.1", "libXss.so.1",
    "libtcl8.6.so",  # Tk's, carried beside it
}
TCLTK_LIBRARIES = ("libtcl8.6.so", "libtk8.6.so")
# Highest symbol version allowed, by version prefix. A prefix not listed is
# a dependency nobody decided on.
CEILINGS = {
    "GLIBC": (2, 34),
    "GLIBCXX": (3, 4, 30),
    "CXXABI": (1, 3, 13),
    "GCC": (7, 0, 0),
    "OPENSSL": (3, 0, 0),
}


def readelf(*args):
    env = dict(os.environ, LC_ALL="C")
    r = subprocess.run(["readelf", "-W", *args], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit("check-binary: readelf %s failed: %s" % (" ".join(args), r.stderr.strip()))
    return r.stdout


def version_tuple(text):
    return tuple(int(p) for p in text.split("."))


def dynamic_problems(path):
    problems = []
    dynamic = readelf("-d", path)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    if not needed:
        problems.append("no NEEDED entries: not a dynamically linked executable?")
    for lib in needed:
        if lib not in ALLOWED_LIBRARIES:
            problems.append("needs %s (allowed: %s)" % (lib, ", ".join(sorted(ALLOWED_LIBRARIES))))
    for tag in ("RPATH", "RUNPATH"):
        if re.search(r"\(%s\)" % tag, dynamic):
            problems.append("carries a %s" % tag)

    highest = {}
    for name in re.findall(r"Name: (\S+)\s+Flags:", readelf("-V", path)):
        m = re.fullmatch(r"([A-Z]+)_([0-9]+(?:\.[0-9]+)*)", name)
        if not m:
            problems.append("symbol version %s of no known kind" % name)
            continue
        prefix, version = m.group(1), version_tuple(m.group(2))
        if prefix not in CEILINGS:
            problems.append("symbol version %s of no known kind" % name)
            continue
        highest[prefix] = max(highest.get(prefix, version), version)
    for prefix, version in sorted(highest.items()):
        if version > CEILINGS[prefix]:
            problems.append("needs %s_%s, above the ceiling %s_%s" % (
                prefix, ".".join(map(str, version)), prefix, ".".join(map(str, CEILINGS[prefix]))))
    summary = "NEEDED %s; highest %s" % (
        " ".join(needed), " ".join("%s_%s" % (p, ".".join(map(str, v))) for p, v in sorted(highest.items())))
    return problems, summary


def tcltk_problems(runtime):
    problems = []
    for name in TCLTK_LIBRARIES:
        lib = os.path.join(runtime, name)
        if not os.path.isfile(lib):
            problems.append("Tcl/Tk runtime %s has no %s (scripts/fetch-tcltk-linux.sh fetches it)" % (runtime, name))
            continue
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", lib))
        for n in needed:
            if n not in TCLTK_SYSTEM_LIBRARIES:
                problems.append("%s needs %s (allowed: %s)" % (name, n, ", ".join(sorted(TCLTK_SYSTEM_LIBRARIES))))
    return problems


def packaged_size_problems(path, package, config, limit, tcltk=None):
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, "plain")
        packaged = os.path.join(tmp, "packaged")
        subprocess.run(["strip", "--strip-all", "-o", stripped, path], check=True)
        r = subprocess.run([package, "--launcher", stripped, "--config", config, "--out", packaged] +
                           (["--tcltk", tcltk] if tcltk else []), capture_output=True, text=True)
        if r.returncode != 0:
            return ["packaging failed: " + r.stderr.strip()], ""
        size = os.path.getsize(packaged)
        if size > limit:
            return ["stripped and packaged it is %d bytes, above the limit of %d" % (size, limit)], ""
        return [], "stripped and packaged %d bytes (limit %d)" % (size, limit)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("launcher")
    ap.add_argument("--package", help="vintaro-package, to measure the packaged size")
    ap.add_argument("--config", help="the configuration to package with")
    ap.add_argument("--max-packaged-size", type=int)
    ap.add_argument("--tcltk", help="the Tcl/Tk runtime the packaged launcher carries")
    a = ap.parse_args()
    if shutil.which("readelf") is None:
        sys.exit("check-binary: readelf (binutils) is missing")

    problems, summary = dynamic_problems(a.launcher)
    if a.tcltk:
        problems += tcltk_problems(a.tcltk)
    if a.package:
        if not a.config or not a.max_packaged_size:
            sys.exit("check-binary: --package needs --config and --max-packaged-size")
        more, note = packaged_size_problems(a.launcher, a.package, a.config, a.max_packaged_size, a.tcltk)
        problems += more
        summary += "; " + note
    print("%s: %s" % (a.launcher, summary))
    for p in problems:
        print("%s: %s" % (a.launcher, p), file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
