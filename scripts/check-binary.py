#!/usr/bin/env python3
"""Checks what a Linux launcher executable asks of a player's machine.

    check-binary.py [--package TOOL --config TOML --max-packaged-size BYTES] LAUNCHER

Fails (status 1, one line per problem) when the executable
  - needs a shared library other than the C and C++ runtime and libcrypto
    (libcurl and Tcl/Tk are opened at run time, TOML and JSON are compiled in);
  - asks for a symbol version newer than the ceilings below, which are what
    a build on Debian 12 needs (glibc 2.34: __libc_start_main, dlopen and the
    pthread functions moved into libc there; libstdc++ of GCC 12:
    condition_variable::wait got a new version in it);
  - carries a library search path (RPATH or RUNPATH);
  - packaged with TOOL and the configuration TOML after its symbols and debug
    information are stripped, exceeds BYTES.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ALLOWED_LIBRARIES = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libcrypto.so.3"}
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


def packaged_size_problems(path, package, config, limit):
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, "plain")
        packaged = os.path.join(tmp, "packaged")
        subprocess.run(["strip", "--strip-all", "-o", stripped, path], check=True)
        r = subprocess.run([package, "--launcher", stripped, "--config", config, "--out", packaged],
                           capture_output=True, text=True)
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
    a = ap.parse_args()
    if shutil.which("readelf") is None:
        sys.exit("check-binary: readelf (binutils) is missing")

    problems, summary = dynamic_problems(a.launcher)
    if a.package:
        if not a.config or not a.max_packaged_size:
            sys.exit("check-binary: --package needs --config and --max-packaged-size")
        more, note = packaged_size_problems(a.launcher, a.package, a.config, a.max_packaged_size)
        problems += more
        summary += "; " + note
    print("%s: %s" % (a.launcher, summary))
    for p in problems:
        print("%s: %s" % (a.launcher, p), file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
