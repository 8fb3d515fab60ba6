"""What the compiler reads of native/src, for the --build mode of scripts/check-layers and
scripts/check-standard-error: the translation units a build compiles (its
compile_commands.json), the include tree the preprocessor walked for each (gcc/clang -H),
each unit's preprocessed text with the file and line every part came from (-E and its line
markers), and the symbols each object takes from elsewhere (nm -u).

A text check reads what is written; these read what the compiler read, so an include written
through a macro, through `..`, with a comment inside the line or in an `.inc` file, and a
write hidden behind a macro or a `using`, all show up as what they are."""

import os
import re
import shlex
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

LINE_MARKER = re.compile(r'^# (\d+) "((?:\\.|[^"\\])*)"((?: \d)*)$')


class Unit:
    """One compilation of a build: its source, object and command line."""

    def __init__(self, source, object_file, arguments, directory):
        self.source = source
        self.object = object_file
        self.arguments = arguments
        self.directory = directory


def units(build_dir, src):
    """The build's compilations of files under `src` (every one, main.cpp in each program
    that compiles it); exits with a clear message when the build has no command list."""
    import json

    commands = Path(build_dir) / "compile_commands.json"
    if not commands.is_file():
        raise SystemExit(f"{commands}: missing; configure and build first "
                         "(CMAKE_EXPORT_COMPILE_COMMANDS is on in this project)")
    src = Path(src).resolve()
    found = []
    for entry in json.loads(commands.read_text(encoding="utf-8")):
        directory = Path(entry["directory"])
        source = (directory / entry["file"]).resolve()
        if src not in source.parents:
            continue
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        output = entry.get("output")
        if output is None and "-o" in arguments:
            output = arguments[arguments.index("-o") + 1]
        object_file = (directory / output).resolve() if output else None
        found.append(Unit(source, object_file, arguments, directory))
    return found


def _preprocess_command(arguments, extra):
    """The unit's command turned into a preprocessing run: no object, no dependency file."""
    command = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if argument in ("-c", "-MD", "-MMD") or argument.startswith(("-MF", "-MT", "-MQ")):
            continue
        if argument.startswith("-o") and len(argument) > 2:
            continue
        command.append(argument)
    if command and os.path.basename(command[0]) in ("ccache", "sccache"):
        command = command[1:]
    return command + ["-E"] + extra


def _run(unit, extra):
    done = subprocess.run(_preprocess_command(unit.arguments, extra), cwd=unit.directory,
                          capture_output=True, text=True, errors="replace", check=False)
    if done.returncode != 0:
        raise SystemExit(f"{unit.source}: the preprocessor failed:\n{done.stderr}")
    return done


def include_edges(unit):
    """(including file, included file) for every include the preprocessor followed in the
    unit, as resolved paths. A header already included once (its guard or #pragma once)
    is not entered again and so has no edge there."""
    done = _run(unit, ["-H", "-o", os.devnull])
    stack = [unit.source]
    edges = []
    for line in done.stderr.splitlines():
        match = re.match(r"^(\.+) (.*)$", line)
        if not match:
            continue
        depth = len(match.group(1))
        included = (unit.directory / match.group(2)).resolve()
        del stack[depth:]
        if len(stack) < depth:  # a line the tree cannot place; keep the walk going
            stack.extend([stack[-1]] * (depth - len(stack)))
        edges.append((stack[depth - 1], included))
        stack.append(included)
    return edges


def preprocessed_files(unit, within):
    """The unit's preprocessed text per file under `within` it came from: {file: text}, line
    n of the text holding what the compiler read on line n of that file (macros expanded,
    comments gone; an expansion the preprocessor placed apart joins the line it belongs
    to)."""
    done = _run(unit, ["-o", "-"])
    within = Path(within).resolve()
    resolved = {}
    lines = {}
    current, number = unit.source, 1
    for line in done.stdout.splitlines():
        marker = LINE_MARKER.match(line) if line.startswith("# ") else None
        if marker:
            name = marker.group(2)
            if name not in resolved:
                plain = re.sub(r"\\(.)", r"\1", name)
                path = None if plain.startswith("<") else (unit.directory / plain).resolve()
                resolved[name] = path if path is not None and within in path.parents else None
            current = resolved[name]
            number = int(marker.group(1))
            continue
        if current is not None and line.strip():
            held = lines.setdefault(current, {})
            held[number] = f"{held[number]} {line.strip()}" if number in held else line
        number += 1
    return {path: "\n".join(held.get(n, "") for n in range(1, max(held) + 1))
            for path, held in lines.items()}


def undefined_symbols(object_file):
    """The names (as the linker sees them) an object takes from elsewhere."""
    done = subprocess.run(["nm", "-u", "-P", str(object_file)], capture_output=True, text=True,
                          check=False)
    if done.returncode != 0:
        raise SystemExit(f"{object_file}: nm failed:\n{done.stderr}")
    return {line.split()[0] for line in done.stdout.splitlines() if line.strip()}


def for_each(function, items, jobs=None):
    """`function` over `items` on up to `jobs` threads (each runs a compiler process), results
    in the items' order."""
    if jobs is None:
        jobs = int(os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.cpu_count() or 2)
    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        return list(pool.map(function, items))
