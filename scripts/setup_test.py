#!/usr/bin/env python3
"""Tests of scripts/setup's first step, the Node.js check: an old node, a program named node
that only prints a version, or none at all stops the set-up with the README's words before
any package work. Run by ctest (Setup.NodeCheck), or directly."""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SETUP = ROOT / "scripts" / "setup"
# What a package step would call first: each records that it ran.
PACKAGE_TOOLS = ("dpkg-query", "apt-get", "sudo", "locale", "npm-ci-marker")


def run(node_version, npm=True, extra=()):
    """Runs scripts/setup with a PATH of stand-ins only; (exit code, stderr, tools called)."""
    with tempfile.TemporaryDirectory() as folder:
        bin_dir = Path(folder) / "bin"
        bin_dir.mkdir()
        calls = Path(folder) / "calls"

        def tool(name, body):
            (bin_dir / name).write_text(f"#!/bin/sh\n{body}\n")
            (bin_dir / name).chmod(0o755)

        if node_version is not None:
            tool("node", f"echo {node_version}")
        if npm:
            tool("npm", f"echo npm \"$@\" >> '{calls}'")
        for name in PACKAGE_TOOLS:
            tool(name, f"echo {name} >> '{calls}'; exit 1")
        done = subprocess.run(["/bin/bash", str(SETUP), *extra], capture_output=True, text=True,
                              env={"PATH": str(bin_dir), "HOME": folder}, check=False,
                              timeout=60)
        called = calls.read_text().split() if calls.exists() else []
        return done.returncode, done.stderr, called


def words(text):
    """The text's words, so a line break in the README counts as a space."""
    return " ".join(text.split())


class NodeCheck(unittest.TestCase):
    def test_no_usable_node_stops_before_any_package_work_with_the_readmes_words(self):
        readme = words((ROOT / "README.md").read_text(encoding="utf-8"))
        cases = [
            # (node --version prints, npm present, what the message reports as found)
            ("v18.20.4", True, "v18.20.4"),  # Debian 12's own
            ("v20.18.3", True, "v20.18.3"),
            ("v8.0.0", True, "v8.0.0"),
            ("not a version", True, "not a version"),
            (None, True, "no node"),
            ("v22.12.0", False, "v22.12.0"),  # node without its npm
        ]
        for version, npm, found in cases:
            with self.subTest(version=version, npm=npm):
                code, errors, called = run(version, npm)
                self.assertEqual(code, 1, errors)
                self.assertEqual(called, [], "package work ran before the Node.js check")
                self.assertIn(f"(found: {found})", errors)
                lines = [re.sub(r"^setup: ", "", line) for line in errors.splitlines()]
                for line in lines:
                    # The README says the same, the found version aside.
                    said = words(re.sub(r" \(found: [^)]*\)", "", line))
                    self.assertTrue(said in readme, f"the README does not say: {said}")

    def test_a_recent_node_passes_the_check(self):
        for version in ("v20.19.0", "v20.20.2", "v22.12.0", "v24.1.0"):
            with self.subTest(version=version):
                code, errors, called = run(version, extra=["--check-node"])
                self.assertEqual(code, 0, errors)
                self.assertEqual(called, [])
                # Without --check-node the set-up goes on to its packages.
                code, errors, called = run(version)
                self.assertIn("dpkg-query", called, errors)


if __name__ == "__main__":
    unittest.main()
