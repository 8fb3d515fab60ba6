#!/usr/bin/env python3
"""Tests of scripts/install-desktop-entry with the system's own xdg-open in its generic mode
(no desktop session, as under a plain window manager), which reads the entry's Exec line
word by word: the link must reach the installed program whatever its path holds. The
program here is a stand-in that writes down its arguments. Run by ctest
(DesktopEntry.GenericXdgOpen), or directly."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

INSTALL = Path(__file__).resolve().parent / "install-desktop-entry"
XDG_OPEN = "/usr/bin/xdg-open"
LINK = "velto-recorder://callback?state=s-1#access_token=a b&refresh_token=$x*"
# Variables by which xdg-open would recognise a desktop: none is handed on.
DESKTOP_VARIABLES = ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                     "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
                     "LXQT_SESSION_CONFIG", "DESKTOP", "XDG_SESSION_DESKTOP",
                     "DBUS_SESSION_BUS_ADDRESS")


def environment(home):
    env = {k: v for k, v in os.environ.items() if k not in DESKTOP_VARIABLES}
    env.update(HOME=str(home), XDG_DATA_HOME=str(home / "share"),
               XDG_CONFIG_HOME=str(home / "config"), DISPLAY=env.get("DISPLAY", ":0"),
               BROWSER="false")
    env.pop("XDG_DATA_DIRS", None)
    env.pop("XDG_CONFIG_DIRS", None)
    return env


@unittest.skipUnless(os.access(XDG_OPEN, os.X_OK), "no xdg-open on this machine")
class GenericXdgOpen(unittest.TestCase):
    def test_the_link_reaches_the_program_whatever_its_path_holds(self):
        folders = ["plain", "with space", "quote's \"here\"", "dollar$HOME", "per%cent",
                   "back\\slash", "star*", "semi;colon&amp", "tab\there"]
        for folder in folders:
            with self.subTest(folder=folder), tempfile.TemporaryDirectory() as scratch:
                home = Path(scratch) / "home"
                got = Path(scratch) / "got"
                program = home / "apps" / folder / "velto-recorder"
                program.parent.mkdir(parents=True)
                program.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{got}'\n")
                program.chmod(0o755)
                env = environment(home)
                installed = subprocess.run([str(INSTALL), str(program)], env=env,
                                           capture_output=True, text=True, check=False)
                self.assertEqual(installed.returncode, 0, installed.stderr)
                entry = (home / "share/applications/velto-recorder.desktop").read_text()
                exec_line = next(l for l in entry.splitlines() if l.startswith("Exec="))
                opened = subprocess.run([XDG_OPEN, LINK], env=env, capture_output=True,
                                        text=True, check=False, timeout=60)
                self.assertEqual(opened.returncode, 0, opened.stderr + exec_line)
                self.assertEqual(got.read_text(), LINK + "\n")
                self.assertNotIn('"', exec_line)

    def test_a_later_install_at_a_plain_path_drops_the_link(self):
        with tempfile.TemporaryDirectory() as scratch:
            home = Path(scratch) / "home"
            env = environment(home)
            for folder in ("with space", "plain"):
                program = home / folder / "velto-recorder"
                program.parent.mkdir(parents=True)
                shutil.copy("/bin/true", program)
                done = subprocess.run([str(INSTALL), str(program)], env=env, capture_output=True,
                                      text=True, check=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                launcher = home / "share/velto-recorder/velto-recorder"
                if folder == "with space":
                    self.assertEqual(Path(os.readlink(launcher)), program)
            self.assertFalse(launcher.is_symlink())
            entry = (home / "share/applications/velto-recorder.desktop").read_text()
            self.assertIn(f"\nExec={home}/plain/velto-recorder %u\n", entry)


if __name__ == "__main__":
    unittest.main()
