#!/usr/bin/env python3
"""Tests of scripts/check-layers on a small tree of its own: which includes a table allows,
and which tables it refuses. Run by ctest (LayerCheck.*), or directly."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import compiler_view_fixture

CHECK = Path(__file__).resolve().parent / "check-layers"

TABLE = """# fixture

Layers, lowest first: `base` ← `wrap` ← `low` ← `sync/a` ← `sync/b` ← `sync/c` ← `top`.

| folder | holds | may include |
| --- | --- | --- |
| `base/**` | the bottom, the folders inside it too | nothing of ours |
| `wrap` (for now `sync/a/wrap.*`) | a wrapper that still lives in a higher folder | base |
| `low/` | a low layer | base, wrap |
| `sync/a/` | a sync folder | base, wrap |
| `sync/b/` | another sync folder, above it | base, sync/* |
| `sync/c/` | a third sync folder, above both | base |
| `top/` | a top folder, one file of which may use `low` | base, low (`one.cpp` only) |
| root | the files at the top | everything below |
"""


def run(table, files):
    """Runs the check on a tree of `files` ({path: text}) under `table`; (exit code, stderr)."""
    with tempfile.TemporaryDirectory() as folder:
        src = Path(folder)
        (src / "README.md").write_text(table, encoding="utf-8")
        for path, text in files.items():
            (src / path).parent.mkdir(parents=True, exist_ok=True)
            (src / path).write_text(text, encoding="utf-8")
        done = subprocess.run([sys.executable, str(CHECK), "--src", str(src)],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stderr


class Includes(unittest.TestCase):
    def test_each_include_is_held_to_its_rows_entry(self):
        cases = [
            # (including file, included header, allowed)
            ("low/x.cpp", "base/y.h", True),
            ("low/x.cpp", "low/z.h", True),  # its own folder
            ("base/y.cpp", "low/x.h", False),  # a higher row
            ("low/x.cpp", "sync/a/wrap.h", True),  # a file row inside a higher folder
            ("low/x.cpp", "sync/a/other.h", False),  # that folder's other files
            ("sync/a/wrap.cpp", "low/x.h", False),  # the file row holds to its own entry
            ("sync/b/z.cpp", "sync/a/other.h", True),  # sync/*: the sync rows before it
            ("sync/b/z.cpp", "sync/c/w.h", False),  # ... and never those after it
            ("top/one.cpp", "low/x.h", True),  # allowed from one file only
            ("top/two.cpp", "low/x.h", False),
            ("main.cpp", "top/one.h", True),  # everything below
            ("low/x_test.cpp", "top/one.h", True),  # tests may include any row
            ("low/x_test.cpp", "support/fixture.h", True),  # and the test support
            ("low/x.cpp", "support/fixture.h", False),
            ("low/x.cpp", "nowhere/q.h", False),  # a folder the table lacks
            ("nowhere/q.cpp", "base/y.h", False),
            # A `/**` row covers the folders inside its own; a plain folder row does not.
            ("base/sub/z.cpp", "base/y.h", True),
            ("base/y.cpp", "base/sub/deeper/z.h", True),
            ("low/x.cpp", "base/sub/z.h", True),
            ("base/sub/z.cpp", "low/x.h", False),
            ("base/sub/z.cpp", "<low/x.h>", False),
            ("low/x.cpp", "low/inner/z.h", False),
            ("low/inner/z.cpp", "base/y.h", False),
            # <...> of our folders is held to the table as "..." is; other <...> are not ours.
            ("low/x.cpp", "<base/y.h>", True),
            ("base/y.cpp", "<low/x.h>", False),
            ("sync/c/w.cpp", "<sync/b/z.h>", False),
            ("low/x.cpp", "<support/fixture.h>", False),
            ("low/x_test.cpp", "<support/fixture.h>", True),
            ("base/y.cpp", "<sys/stat.h>", True),
            ("base/y.cpp", "<fmt/format.h>", True),
            ("base/y.cpp", "<low.h>", True),
        ]
        for source, header, allowed in cases:
            with self.subTest(source=source, header=header):
                include = header if header.startswith("<") else f'"{header}"'
                code, errors = run(TABLE, {source: f"// a comment\n#include {include}\n"})
                self.assertEqual(code, 0 if allowed else 1, errors)
                if not allowed:
                    self.assertIn(source, errors)
                    if not source.startswith(("nowhere/", "low/inner/")):
                        self.assertIn(f"{source}:2: includes {header.strip('<>')}", errors)

    def test_a_folder_with_a_row_of_its_own_inside_a_whole_tree_row_keeps_its_own(self):
        table = TABLE.replace("`base` ← `wrap`", "`base` ← `base/own` ← `wrap`").replace(
            "| `wrap` (", "| `base/own/` | a folder of its own inside base | base |\n| `wrap` (", 1)
        cases = [
            ("base/own/a.cpp", "base/y.h", True),
            ("base/y.cpp", "base/own/a.h", False),  # a higher row, though inside base/
            ("base/other/b.cpp", "base/own/a.h", False),
        ]
        for source, header, allowed in cases:
            with self.subTest(source=source, header=header):
                code, errors = run(table, {source: f'#include "{header}"\n'})
                self.assertEqual(code, 0 if allowed else 1, errors)
                if not allowed:
                    self.assertIn("row `base` may not include row `base/own`", errors)


class Table(unittest.TestCase):
    def test_a_table_that_breaks_its_own_order_is_refused(self):
        cases = [
            ("a row names a row after it", TABLE.replace("| base, wrap |", "| base, wrap, top |", 1),
             "`top`, which is not below it"),
            ("a row names no row", TABLE.replace("| base, wrap |", "| base, nothing |", 1),
             "`nothing`, which has no row"),
            ("the layer line disagrees with the table",
             TABLE.replace("`low` ← `sync/a`", "`sync/a` ← `low`"), "the layer line puts `low`"),
        ]
        for name, table, message in cases:
            with self.subTest(name):
                code, errors = run(table, {"low/x.cpp": '#include "base/y.h"\n'})
                self.assertEqual(code, 1, errors)
                self.assertIn(message, errors)


# The headers every built tree holds, each including only what its row may.
HEADERS = {
    "base/y.h": "#pragma once\nint y();\n",
    "low/x.h": '#pragma once\n#include "base/y.h"\n',
    "top/one.h": "#pragma once\nint one();\n",
    "sync/a/wrap.h": '#pragma once\n#include "base/y.h"\n',
    "sync/a/other.h": '#pragma once\n#include "sync/a/wrap.h"\n',
}


def run_built(files):
    """The check on the headers and `files` built as a tiny tree under TABLE."""
    return compiler_view_fixture.run_check(CHECK, {"README.md": TABLE, **HEADERS, **files})


class WhatTheCompilerRead(unittest.TestCase):
    def test_each_form_of_include_is_held_to_the_table(self):
        cases = [
            # (name, files, the file named in the refusal or None when allowed)
            ("through ..", {"base/y.cpp": "#include <../src/top/one.h>\n"}, "base/y.cpp"),
            ('through .. in ""', {"base/y.cpp": '#include "../top/one.h"\n'}, "base/y.cpp"),
            ("a comment inside the line",
             {"base/y.cpp": '#include /* the top */ "top/one.h"\n'}, "base/y.cpp"),
            ("through a macro", {"base/y.cpp": '#define HEADER "top/one.h"\n#include HEADER\n'},
             "base/y.cpp"),
            ("inside an .inc file", {"base/y.cpp": '#include "base/part.inc"\n',
                                     "base/part.inc": '#include "top/one.h"\n'}, "base/part.inc"),
            ("from a .cc file", {"base/y.cc": '#include "top/one.h"\n'}, "base/y.cc"),
            ("from a header", {"main.cpp": '#include "base/bad.h"\n',
                               "base/bad.h": '#include "low/x.h"\n'}, "base/bad.h"),
            # Allowed: a macro naming an allowed header; a row's include reaching, through an
            # allowed header, a row it may not name itself; tests.
            ("an allowed macro include",
             {"low/x.cpp": '#define HEADER "base/y.h"\n#include HEADER\n'}, None),
            ("through another row", {"sync/b/z.cpp": '#include "sync/a/other.h"\n'}, None),
            ("a test", {"base/y_test.cpp": '#include "top/one.h"\n'}, None),
        ]
        for name, files, refused in cases:
            with self.subTest(name):
                code, errors, text = run_built(files)
                self.assertEqual(code, 1 if refused else 0, errors)
                if refused:
                    self.assertRegex(errors, rf"src/{refused}: includes .*: row `base` may not")
                    # The text pass refuses these too (a macro include for its form).
                    self.assertEqual(text, 1)
                else:
                    self.assertNotIn("may not", errors)


if __name__ == "__main__":
    unittest.main()
