#!/usr/bin/env python3
"""Writes tools/UnityGroups.cmake: the sources of each target folder, in groups
that unity builds compile as one. Two sources named on one line of
tools/unity_clashes.txt are never put in the same group (they define the same
file-local name, or one's macros or using-directives break the other, or one
defines a name that hides a test header's name another uses); a source named
alone on a line is compiled by itself. A source added later is in no group
and so compiled by itself until this is run again.

Groups keep their members and their order from one run to the next, and a
new source never joins a group made before: the new sources of a folder
form new groups of their own (each joins the first new group where nothing
clashes with it), so that no source gets a neighbour it was not checked
with (a neighbour's include or file-local name can make a source compile,
or behave, differently: a file-local helper of an earlier source is seen,
and can be chosen by overload resolution, in every later one). A test
source whose file-local names live in a namespace named after its file
meets none of its neighbours' names.

  unity_groups.py                 regroups from tools/unity_clashes.txt
  unity_groups.py --find BUILD    first finds the clashes: compiles each group
                                  -fsyntax-only with the flags of BUILD's
                                  compile_commands.json (a configured build
                                  folder), adds each clash the compiler reports
                                  and regroups, until every group compiles."""
import glob
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Folder (or folders of one target), its target, its group size. The test
# folders' sources mostly parse the same test headers: bigger groups.
FOLDERS = [("engine/platform", "qlb_platform", 8), ("engine/foundation", "qlb_foundation", 8),
           ("engine/tables", "qlb_tables", 8), ("engine/script", "qlb_script", 8),
           ("engine/sql", "qlb_sql", 8), ("engine/exchange", "qlb_exchange", 8),
           ("engine/api", "qlb_api", 8), ("engine/data", "qlb_data", 8),
           ("tests/platform", "platform_tests", 16), ("tests/foundation", "foundation_tests", 16),
           ("tests/tables", "tables_tests", 16), ("tests/script", "script_tests", 16),
           ("tests/sql", "sql_tests", 16), ("tests/exchange", "exchange_tests", 16),
           ("tests/api", "api_tests", 16), ("tests/data", "data_tests", 16),
           ("tests/app", "app_tests", 8), ("app app/platform", "kestrix_app", 8)]
CLASHES = os.path.join(ROOT, "tools/unity_clashes.txt")


def folder_sources(folder):
    sources = []
    for part in folder.split():
        sources += sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, part, "*.cpp")))
    return [s for s in sources if s != "app/main.cpp"]


def read_clashes():
    alone, pairs = set(), set()
    if os.path.exists(CLASHES):
        with open(CLASHES) as f:
            for line in f:
                names = line.split("#")[0].split()
                if len(names) == 1:
                    alone.add(names[0])
                elif len(names) == 2:
                    pairs.add(frozenset(names))
    return alone, pairs


def write_clashes(alone, pairs):
    lines = ["# Sources that unity builds never compile in one group (tools/unity_groups.py):",
             "# two on a line clash with each other, one alone on a line clashes with an unknown neighbour."]
    lines += sorted(alone)
    lines += sorted(" ".join(sorted(p)) for p in pairs)
    with open(CLASHES, "w") as f:
        f.write("\n".join(lines) + "\n")


def make_groups(sources, size, alone, pairs):
    groups = []
    for source in sources:
        if source in alone:
            continue
        for group in groups:
            if len(group) < size and all(frozenset((source, other)) not in pairs for other in group):
                group.append(source)
                break
        else:
            groups.append([source])
    return [g for g in groups if len(g) > 1]


def read_groups():
    """The groups of tools/UnityGroups.cmake, as lists of sources."""
    path = os.path.join(ROOT, "tools/UnityGroups.cmake")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.strip().strip('"').split(",") for line in f if line.startswith('    "')]


def keep_groups(sources, size, alone, pairs, old):
    """The folder's old groups without the sources gone or now kept apart,
    then new groups of every other source."""
    groups, placed = [], set()
    for members in old:
        group = []
        for source in members:
            if source in sources and source not in alone and source not in placed and \
                    all(frozenset((source, other)) not in pairs for other in group):
                group.append(source)
                placed.add(source)
        if group:
            groups.append(group)
    kept = len(groups)
    for source in sources:
        if source in alone or source in placed:
            continue
        for group in groups[kept:]:
            if len(group) < size and all(frozenset((source, other)) not in pairs for other in group):
                group.append(source)
                break
        else:
            groups.append([source])
    return [g for g in groups if len(g) > 1]


def compile_flags(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    flags = {}
    for entry in commands:
        match = re.search(r"/([A-Za-z0-9_]+)\.dir/", entry["command"])
        if not match or match.group(1) in flags:
            continue
        words = shlex.split(entry["command"])
        kept, skip = [], False
        for word in words[1:]:
            if skip:
                skip = False
            elif word in ("-o", "-c", "-include"):
                skip = True
            elif not (word.endswith((".cxx", ".cpp")) or word.startswith("-W")):
                kept.append(word)
        flags[match.group(1)] = [words[0]] + kept
    return flags


def clashes_of(sources, flags, cwd):
    """Compiles sources as one file; returns (pairs, alone) the diagnostics name."""
    with tempfile.NamedTemporaryFile("w", suffix=".cxx", delete=False) as f:
        for source in sources:
            f.write('#include "%s"\n' % os.path.join(ROOT, source))
        unity = f.name
    # The compiler quotes source lines, some of them in Windows-1252.
    result = subprocess.run(flags + ["-fsyntax-only", "-fmax-errors=0", unity], cwd=cwd,
                            capture_output=True, text=True, errors="replace")
    os.unlink(unity)
    pairs, alone = set(), set()
    paths = {os.path.join(ROOT, s): s for s in sources}
    block = pending = None
    blocks = []
    for line in result.stderr.splitlines():
        match = re.match(r"(?:In file included from|from) (\S+?):(\d+)", line.strip())
        if match and match.group(1) == unity:
            pending = sources[int(match.group(2)) - 1]
            continue
        match = re.match(r"(\S+?):\d+:\d+: (error|note|fatal error): ", line)
        if match and match.group(2) == "fatal error":
            blocks = []
            break
        if not match:
            continue
        if match.group(2) == "error":
            block = set()
            blocks.append(block)
            if match.group(1) not in paths and pending:
                block.add(pending)
        if block is not None and match.group(1) in paths:
            block.add(paths[match.group(1)])
    for block in blocks:
        block = sorted(block)
        if len(block) == 1:
            alone.add(block[0])
        for i in range(len(block)):
            for j in range(i + 1, len(block)):
                pairs.add(frozenset((block[i], block[j])))
    if result.returncode != 0 and not blocks:
        sys.stderr.write(result.stderr[-1000:])
        sys.stderr.write("not checked (the compiler failed without naming a clash): %s ...\n" % sources[0])
    return pairs, alone


def find(build):
    flags = compile_flags(build)
    alone, pairs = read_clashes()
    work = []
    for folder, target, size in FOLDERS:
        if target in flags and target not in os.environ.get("QLB_UNITY_SKIP", "").split():
            work.append((folder_sources(folder), target, size))
    old = read_groups()
    # A clash can hide another: check every group until all compile.
    while True:
        checks = []
        for sources, target, size in work:
            for group in keep_groups(sources, size, alone, pairs, [g for g in old if g[0] in sources]):
                checks.append((group, target))
        new = False
        with ThreadPoolExecutor(max_workers=int(os.environ.get("JOBS", "4"))) as pool:
            for found_pairs, found_alone in pool.map(lambda c: clashes_of(c[0], flags[c[1]], build), checks):
                if not (found_pairs <= pairs and found_alone <= alone):
                    new = True
                pairs |= found_pairs
                alone |= found_alone
        write_clashes(alone, pairs)
        if not new:
            break


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--find":
        find(os.path.abspath(sys.argv[2]))
    elif len(sys.argv) != 1:
        raise SystemExit(__doc__)
    alone, pairs = read_clashes()
    old = read_groups()
    lines = ["# Made by tools/unity_groups.py: the sources that unity builds compile as one, a group a line.",
             "set(QLB_UNITY_GROUPS"]
    for folder, _, size in FOLDERS:
        sources = folder_sources(folder)
        folder_old = [g for g in old if g[0] in sources]
        for group in keep_groups(sources, size, alone, pairs, folder_old):
            lines.append('    "' + ",".join(group) + '"')
    lines.append(")")
    with open(os.path.join(ROOT, "tools/UnityGroups.cmake"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
