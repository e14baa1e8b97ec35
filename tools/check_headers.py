#!/usr/bin/env python3
"""Compile every header of engine/ and app/ as the only include of a file.

A header that leans on what its unity group or its includer happened to bring
in first breaks the file-by-file build and any new includer. This check is
syntax only (no code generated), in parallel, with the include paths and
defines the build gives the header's folder (read from compile_commands.json).

    tools/check_headers.py [BUILD_DIR]      (default build/release)
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release")


def flags_by_tree(commands):
    """The union of -I, -isystem and -D flags of each tree's compilations."""
    trees = {"engine": [], "app": []}
    for entry in commands:
        args = shlex.split(entry["command"])
        tree = "app" if "qt6" in entry["command"] else "engine"
        i = 0
        while i < len(args):
            arg = args[i]
            if arg in ("-isystem", "-I") and i + 1 < len(args):
                flag = [arg, args[i + 1]]
                i += 1
            elif arg.startswith(("-I", "-D")):
                flag = [arg]
            else:
                flag = None
            if flag and flag not in trees[tree]:
                trees[tree].append(flag)
            i += 1
    # The program's headers include the engine's too.
    for flag in trees["engine"]:
        if flag not in trees["app"]:
            trees["app"].append(flag)
    return {tree: [part for flag in flags for part in flag] for tree, flags in trees.items()}


def headers():
    for tree in ("engine", "app"):
        for folder, _, files in os.walk(os.path.join(ROOT, tree)):
            for name in sorted(files):
                if name.endswith(".h"):
                    yield tree, os.path.join(folder, name)


def check(tree, header, flags):
    compiler = os.environ.get("CXX", "c++")
    cmd = [compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", *flags, "-x", "c++", "-"]
    source = f'#include "{header}"\n'
    done = subprocess.run(cmd, input=source, capture_output=True, text=True)
    return header, done.returncode, done.stderr


def main():
    path = os.path.join(BUILD, "compile_commands.json")
    if not os.path.exists(path):
        print(f"check_headers: {path} is missing; configure the build first", file=sys.stderr)
        return 2
    with open(path) as f:
        flags = flags_by_tree(json.load(f))
    jobs = list(headers())
    failed = 0
    # The cores this process may use (a CI job pinned to two sees two), or JOBS.
    workers = int(os.environ.get("JOBS") or len(os.sched_getaffinity(0)) or 2)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for header, code, errors in pool.map(lambda job: check(job[0], job[1], flags[job[0]]), jobs):
            if code != 0 or errors.strip():
                failed += 1
                print(f"--- {os.path.relpath(header, ROOT)} does not compile alone:\n{errors}")
    print(f"check_headers: {len(jobs)} headers, {failed} not self-contained")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
