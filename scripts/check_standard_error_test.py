#!/usr/bin/env python3
"""Tests of scripts/check-standard-error on a small tree of its own: which lines count as a
write to standard error, and where they are allowed. Run by ctest (StandardErrorCheck.*), or
directly."""

import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parent / "check-standard-error"


def run(files):
    """Runs the check on a tree of `files` ({path: text}); (exit code, stderr)."""
    with tempfile.TemporaryDirectory() as folder:
        src = Path(folder)
        for path, text in files.items():
            (src / path).parent.mkdir(parents=True, exist_ok=True)
            (src / path).write_text(text, encoding="utf-8")
        done = subprocess.run([sys.executable, str(CHECK), "--src", str(src)],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stderr


class Writes(unittest.TestCase):
    def test_each_way_to_standard_error_is_refused_outside_its_one_writer(self):
        cases = [
            # (file, line, refused)
            ("sync/a.cpp", 'fmt::print(stderr, "[x] {}\\n", reply);', True),
            ("sync/a.cpp", 'std::fprintf(stderr, "%s", text);', True),
            ("sync/a.cpp", "fputs(text,\n      stderr);", True),
            ("sync/a.cpp", "std::fwrite(line.data(), 1, line.size(), stderr);", True),
            ("sync/a.h", "std::cerr << text;", True),
            ("sync/a.cpp", "std :: clog << text;", True),
            ("sync/a.cpp", '::write(2, "x", 1);', True),
            ("sync/a.cpp", "write(STDERR_FILENO, line.data(), line.size());", True),
            ("sync/a.cpp", 'dprintf(STDERR_FILENO, "%s", text);', True),
            ("sync/a.cpp", 'perror("open");', True),
            ("sync/a.cpp", "std::fflush(stderr);", True),
            # Not writes: the descriptor handed to a child, a question about it, names
            # that only contain the word, comments and texts.
            ("sync/a.cpp", "::dup2(fd, STDERR_FILENO);", False),
            ("sync/a.cpp", "bool tty = ::isatty(STDERR_FILENO) == 1;", False),
            ("sync/a.cpp", "int stderr_fd = pipes.stderr_fd;", False),
            ("sync/a.cpp", "::write(fd, data, 2);", False),
            ("sync/a.cpp", "// prints to stderr with fmt::print(stderr, ...)", False),
            ("sync/a.cpp", "/* std::cerr\n   stderr */ int x = 0;", False),
            ("sync/a.cpp", 'constexpr std::string_view kStderr = "[stderr]";', False),
            ("sync/a.cpp", 'auto text = R"(fputs(x, stderr))";', False),
            ("sync/a.cpp", "standard_error::print_line(\"[sync] {}\", text);", False),
            # The one writer itself, and tests.
            ("base/standard_error.cpp", "std::fwrite(p, 1, n, stderr);", False),
            ("sync/a_test.cpp", "std::cerr << text;", False),
        ]
        for path, line, refused in cases:
            with self.subTest(path=path, line=line):
                code, errors = run({path: f"// a file\n{line}\n"})
                self.assertEqual(code, 1 if refused else 0, errors)
                if refused:
                    self.assertRegex(errors, rf"{re.escape(path)}:[23]: writes to standard error")


if __name__ == "__main__":
    unittest.main()
