#!/usr/bin/env python3
"""Tests of scripts/check-standard-error on a small tree of its own: which lines count as a
write to standard error, and where they are allowed. Run by ctest (StandardErrorCheck.*), or
directly."""

import re
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import compiler_view_fixture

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


def run_built(files):
    return compiler_view_fixture.run_check(CHECK, files)


# Each a function body; what it needs is included around it.
PRELUDE = "#include <cstdio>\n#include <iostream>\n#include <unistd.h>\n"
JOIN = "#define JOIN(a, b) a##b\n"


class WhatTheCompilerRead(unittest.TestCase):
    def test_each_spelling_in_a_source_or_an_included_fragment_is_refused(self):
        cases = [
            # (name, code at file scope, the text pass sees it too)
            ("std::wcerr", 'void f() { std::wcerr << L"x"; }', True),
            ("bare cerr after using", 'using namespace std;\nvoid f() { cerr << "x"; }', True),
            ("using std::clog", 'using std::clog;\nvoid f() { clog << "x"; }', True),
            ("write(2, ...)", 'void f() { (void)::write(2, "x", 1); }', True),
            ("write over two lines", 'void f() {\n  (void)write(\n      STDERR_FILENO, "x", 1);\n}',
             True),
            ("fdopen(2, ...)", 'void f() { std::fclose(fdopen(2, "w")); }', True),
            ('"/dev/stderr"', 'void f() { std::fclose(std::fopen("/dev/stderr", "w")); }', True),
            ("g_printerr", 'extern "C" void g_printerr(const char*, ...);\n'
                           'void f() { g_printerr("x"); }', True),
            ("warnx", '#include <err.h>\nvoid f() { warnx("x"); }', False),
            # Spellings only the compiler sees through: a pasted name, a pasted descriptor.
            ("cerr pasted by a macro", JOIN + 'void f() { std::JOIN(ce, rr) << "x"; }', False),
            ("descriptor 2 by a macro", JOIN + 'void f() { (void)::write(JOIN(STDERR_, FILENO), "x", 1); }',
             False),
            ("stderr by a macro", JOIN + 'void f() { std::fputs("x", JOIN(std, err)); }', False),
        ]
        planted = []
        for name, code, text_sees_it in cases:
            planted.append((name, "cc", text_sees_it, {"sync/a.cc": PRELUDE + code + "\n"}))
            planted.append((name, "inc", text_sees_it,
                            {"sync/a.cpp": PRELUDE + '#include "sync/part.inc"\n',
                             "sync/part.inc": code + "\n"}))
        # Each tree is built and checked on its own; a few at once.
        with ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(lambda case: run_built(case[3]), planted))
        for (name, where, text_sees_it, _), result in zip(planted, results):
            with self.subTest(name, where=where):
                code_built, errors, code_text = result
                self.assertEqual(code_built, 1, errors)
                self.assertRegex(errors, rf"sync/(a\.cc|a\.cpp|part\.inc)\b.*writes to standard error")
                if text_sees_it:
                    self.assertEqual(code_text, 1, "the text pass missed it")

    def test_the_one_writer_tests_and_harmless_code_pass(self):
        files = {
            "base/standard_error.cpp": PRELUDE + 'void p() { std::fputs("x", stderr); }\n',
            "base/standard_error.h": "#pragma once\n",
            "sync/a_test.cpp": PRELUDE + 'void t() { std::cerr << "x"; }\n',
            "sync/b.cpp": PRELUDE + '#include "base/standard_error.h"\n'
                          'void g(int fd, const char* d) { (void)::write(fd, d, 2); }\n'
                          'const char* label = "[stderr]";\n'
                          'bool tty() { return ::isatty(STDERR_FILENO) == 1; }\n'
                          '// std::cerr << "in a comment";\n',
        }
        code, errors, text = run_built(files)
        self.assertEqual(code, 0, errors)
        self.assertEqual(text, 0)


if __name__ == "__main__":
    unittest.main()
