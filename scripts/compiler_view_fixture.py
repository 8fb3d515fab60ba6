"""A tiny build for the tests of the checks' --build mode: a tree of files under a folder
`src` (as native/src is named, so `<../src/...>` finds it), each source compiled to an object
with the machine's C++ compiler, and the compile_commands.json a CMake build would write."""

import json
import shlex
import subprocess
from pathlib import Path

SOURCES = (".cpp", ".cc")


def build(folder, files):
    """Lays `files` ({path: text}) under folder/src, compiles the sources into folder/build
    and returns (src, build folder)."""
    folder = Path(folder)
    src = folder / "src"
    build_dir = folder / "build"
    build_dir.mkdir(parents=True, exist_ok=True)
    for path, text in files.items():
        (src / path).parent.mkdir(parents=True, exist_ok=True)
        (src / path).write_text(text, encoding="utf-8")
    commands = []
    for path in sorted(files):
        if Path(path).suffix not in SOURCES:
            continue
        output = f"objects/{path}.o"
        (build_dir / output).parent.mkdir(parents=True, exist_ok=True)
        command = ["c++", "-std=c++17", f"-I{src}", "-MD", "-MT", output, "-MF",
                   f"{output}.d", "-o", output, "-c", str(src / path)]
        done = subprocess.run(command, cwd=build_dir, capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise AssertionError(f"the fixture does not compile: {path}\n{done.stderr}")
        commands.append({"directory": str(build_dir), "command": shlex.join(command),
                         "file": str(src / path), "output": output})
    (build_dir / "compile_commands.json").write_text(json.dumps(commands), encoding="utf-8")
    return src, build_dir


def run_check(check, files):
    """Builds `files` as a tiny tree, runs `check` on what the compiler read, then on the
    text; (exit code of the compiler view, its stderr, exit code of the text pass)."""
    import sys
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        src, build_dir = build(folder, files)
        built = subprocess.run([sys.executable, str(check), "--src", str(src), "--build",
                                str(build_dir), "--jobs", "1"],
                               capture_output=True, text=True, check=False)
        text = subprocess.run([sys.executable, str(check), "--src", str(src)],
                              capture_output=True, text=True, check=False)
        return built.returncode, built.stderr, text.returncode
