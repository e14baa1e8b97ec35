#!/usr/bin/env python3
"""Writes tools/UnityGroups.cmake: the sources of each target folder, in groups
of a few, that unity builds compile as one. A source listed in ALONE (one
path a line in tools/unity_alone.txt) is compiled by itself: it defines a
file-local name a neighbour defines too. A source added later is in no group
and so compiled by itself. Running this again regroups the folders: build
with CMAKE_UNITY_BUILD=ON afterwards, and list in tools/unity_alone.txt any
source that then fails on a name it shares with a neighbour."""
import glob
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ["engine/platform", "engine/foundation", "engine/tables", "engine/script", "engine/sql", "engine/api",
           "tests/platform", "tests/foundation", "tests/tables", "tests/script", "tests/sql", "tests/api",
           "tests/app", "app app/platform"]
SIZE = 8

alone = set()
with open(os.path.join(ROOT, "tools/unity_alone.txt")) as f:
    alone = {line.strip() for line in f if line.strip() and not line.startswith("#")}

lines = ["# Made by tools/unity_groups.py: the sources that unity builds compile as one, a group a line.",
         "set(QLB_UNITY_GROUPS"]
for folder in FOLDERS:
    sources = []
    for part in folder.split():
        sources += sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, part, "*.cpp")))
    sources = [s for s in sources if s not in alone and s != "app/main.cpp"]
    for i in range(0, len(sources), SIZE):
        group = sources[i:i + SIZE]
        if len(group) > 1:
            lines.append('    "' + ",".join(group) + '"')
lines.append(")")
with open(os.path.join(ROOT, "tools/UnityGroups.cmake"), "w") as f:
    f.write("\n".join(lines) + "\n")
