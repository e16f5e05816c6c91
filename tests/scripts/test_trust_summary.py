#!/usr/bin/env python3
"""scripts/trust-summary.py: what make release says a packaged launcher
trusts, and when it warns. Usage: test_trust_summary.py SOURCE_DIR"""
import importlib.util
import json
import os
import subprocess
import sys
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(SOURCE, "scripts", "trust-summary.py")
found = importlib.util.spec_from_file_location("trust_summary", SCRIPT)
ts = importlib.util.module_from_spec(found)
found.loader.exec_module(ts)

KEY = "MCowBQYDK2VwAyEAq1w2e3r4t5y6u7i8o9p0"


def baked(base_url, key=KEY, source="<bundle>/config.example.toml"):
    return {"version": "1.0.42", "base_url": base_url, "channel": "live", "has_pubkey": bool(key),
            "pubkey_prefix": key[:12], "install_dir": "", "source": source}


class Warnings(unittest.TestCase):
    def test_cases(self):
        # (what, baked config, words each expected warning holds)
        cases = [
            ("the example configuration", baked("http://127.0.0.1:8091", key=""), ["loopback", "no release key"]),
            ("loopback with a key", baked("http://127.0.0.1:8091"), ["loopback"]),
            ("another loopback address", baked("https://127.8.9.10/r"), ["loopback"]),
            ("localhost", baked("http://localhost:8091"), ["loopback"]),
            ("localhost in capitals, fully qualified", baked("http://LocalHost./x"), ["loopback"]),
            ("a .localhost name", baked("http://studio.localhost/"), ["loopback"]),
            ("IPv6 loopback", baked("http://[::1]:8091"), ["loopback"]),
            ("the unspecified address", baked("http://0.0.0.0:8091"), ["loopback"]),
            ("remote without a key", baked("https://releases.example.com/vintaro", key=""), ["no release key"]),
            ("remote with a key", baked("https://releases.example.com/vintaro"), []),
            ("a name that only starts like localhost", baked("https://localhost.example.com/"), []),
            ("a public address", baked("https://203.0.113.7/"), []),
            ("no server", baked(""), ["no release server"]),
            ("not packaged", baked("https://releases.example.com/vintaro", source=""), ["not a packaged launcher"]),
        ]
        for what, config, expected in cases:
            with self.subTest(what):
                got = ts.warnings(config)
                self.assertEqual(len(got), len(expected), got)
                for words, sentence in zip(expected, got):
                    self.assertIn(words, sentence)


class Command(unittest.TestCase):
    def run_script(self, config, *flags):
        return subprocess.run([sys.executable, SCRIPT, *flags, "--json", "-"], input=json.dumps(config),
                              capture_output=True, text=True, timeout=60)

    def test_summary_and_warning_block(self):
        # (what, config, flags, exit status, WARNING block on stderr)
        cases = [
            ("shippable", baked("https://releases.example.com/vintaro"), [], 0, False),
            ("shippable, strict", baked("https://releases.example.com/vintaro"), ["--strict"], 0, False),
            ("example", baked("http://127.0.0.1:8091", key=""), [], 0, True),
            ("example, strict", baked("http://127.0.0.1:8091", key=""), ["--strict"], 1, True),
        ]
        for what, config, flags, status, warned in cases:
            with self.subTest(what):
                r = self.run_script(config, *flags)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(config["base_url"], r.stdout)
                self.assertIn("channel         live", r.stdout)
                self.assertIn((KEY[:12] + "...") if config["has_pubkey"] else "(none)", r.stdout)
                self.assertEqual("WARNING:" in r.stderr, warned, r.stderr)
                self.assertNotIn("WARNING", r.stdout)

    def test_unreadable(self):
        for text in ("", "not json", "[1, 2]"):
            with self.subTest(text):
                r = subprocess.run([sys.executable, SCRIPT, "--json", "-"], input=text, capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(r.returncode, 2)
                self.assertIn("cannot read", r.stderr)


class DemoTargets(unittest.TestCase):
    """The demo targets never name the studio's release output or its build
    directory (make -n prints the commands without running them)."""

    def commands(self, target):
        # Run from make test, it would otherwise inherit the outer make's flags.
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        r = subprocess.run(["make", "-n", "-C", SOURCE, target, "DIST=studio-dist-x9", "RELEASE_BUILD=studio-build-x9"],
                           capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The guard that refuses a DEMO_BUILD inside them names them, and only that.
        lines = r.stdout.split("\n")
        guard = [i for i, line in enumerate(lines) if line.startswith("case ")]
        for i in reversed(guard):
            del lines[i:i + 2]
        return "\n".join(lines)

    def test_demo_leaves_dist_alone(self):
        self.assertIn("studio-dist-x9", self.commands("release"))  # the names reach the commands at all
        for target in ("demo-release", "serve-demo", "run", "run-dev"):
            with self.subTest(target):
                out = self.commands(target)
                self.assertIn("build-demo", out)
                self.assertNotIn("studio-dist-x9", out)
                self.assertNotIn("studio-build-x9", out)


if __name__ == "__main__":
    unittest.main(verbosity=1)
