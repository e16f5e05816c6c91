#!/usr/bin/env python3
"""What a packaged launcher trusts, said before it is shipped.

    trust-summary.py [--strict] LAUNCHER        asks LAUNCHER --print-baked-config
    trust-summary.py [--strict] --json FILE     reads that JSON line from FILE (- for stdin)

Prints the release server, the channel, the first characters of the release
key and the version on stdout. When the launcher carries no release key, no
packed configuration, or a release server on the player's own machine
(loopback: localhost, 127.0.0.0/8, ::1), a WARNING block on stderr says so:
such a launcher accepts no release a studio signs, or finds none. make
release ends with it. Exits 0, or with --strict 1 when there is a warning;
2 when the configuration cannot be read.
"""
import ipaddress
import json
import subprocess
import sys
import urllib.parse


def host_of(base_url):
    """The host name of a URL, lower case, without brackets; "" when none."""
    try:
        return (urllib.parse.urlsplit(base_url.strip()).hostname or "").lower()
    except ValueError:
        return ""


def is_loopback(host):
    host = host.rstrip(".")  # "localhost." is the same name, fully qualified
    if host == "localhost" or host.endswith(".localhost"):
        return True
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    return address.is_loopback or address.is_unspecified


def warnings(baked):
    """What is wrong with shipping a launcher that carries `baked` (the
    --print-baked-config object), one sentence each."""
    out = []
    if not baked.get("source"):
        out.append("it carries no packed configuration (not a packaged launcher): it uses the built-in defaults")
    base_url = baked.get("base_url") or ""
    host = host_of(base_url)
    if not host:
        out.append("it names no release server (base_url %r)" % base_url)
    elif is_loopback(host):
        out.append("its release server %s is the player's own machine (loopback): players will find no release"
                   % base_url)
    if not baked.get("has_pubkey"):
        out.append("it trusts no release key (pubkey is empty): it refuses every release server on another host")
    return out


def summary(baked, name):
    key = baked.get("pubkey_prefix") or ""
    lines = [
        "%s trusts:" % name,
        "  release server  %s" % (baked.get("base_url") or "(none)"),
        "  channel         %s" % (baked.get("channel") or "(none)"),
        "  release key     %s" % (key + "..." if baked.get("has_pubkey") else "(none)"),
        "  version         %s" % (baked.get("version") or "(unknown)"),
    ]
    return "\n".join(lines) + "\n"


def warning_block(problems, name):
    rule = "=" * 72
    lines = [rule, "WARNING: %s is not fit to ship to players:" % name]
    lines += ["WARNING:   - " + p for p in problems]
    lines += [
        "WARNING: package it with the studio's configuration (its https release server",
        "WARNING: and pubkey), e.g. make release RELEASE_CONFIG=studio.toml",
        rule,
    ]
    return "\n".join(lines) + "\n"


def main(argv):
    strict = "--strict" in argv
    args = [a for a in argv if a != "--strict"]
    try:
        if len(args) == 2 and args[0] == "--json":
            name = "the packaged launcher"
            text = sys.stdin.read() if args[1] == "-" else open(args[1], encoding="utf-8").read()
        elif len(args) == 1 and not args[0].startswith("-"):
            name = args[0]
            text = subprocess.run([args[0], "--print-baked-config"], capture_output=True, text=True,
                                  check=True, timeout=60).stdout
        else:
            sys.stderr.write(__doc__)
            return 2
        baked = json.loads(text)
        if not isinstance(baked, dict):
            raise ValueError("not a JSON object")
    except (OSError, ValueError, subprocess.SubprocessError) as e:
        sys.stderr.write("trust-summary: cannot read the packed configuration: %s\n" % e)
        return 2
    sys.stdout.write(summary(baked, name))
    sys.stdout.flush()
    problems = warnings(baked)
    if problems:
        sys.stderr.write(warning_block(problems, name))
    return 1 if problems and strict else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
