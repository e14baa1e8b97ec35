#!/usr/bin/env python3
"""Function length and functions nobody calls, over engine/ and app/.

Reads every function definition of engine/ and app/ (universal-ctags gives
each its first and last line) and reports two lists:

  long       functions of more than LIMIT lines
  uncalled   functions whose name appears nowhere in engine/, app/, tools/,
             bench/ or tests/ but where the function itself or a declaration
             of it stands

Each list has an allow-list, one entry a line ("path scope::name"; # starts a
comment): tools/long_functions.txt and tools/uncalled_functions.txt. Exit
status 1 when an entry is found that its list does not hold, or when a listed
entry is gone (so the lists only shrink); 0 otherwise.

The uncalled check goes by name: a function whose name another function
shares counts as called when either is; constructors, destructors, operators,
overrides and Qt's event handlers are left out, since the compiler or the
framework calls them.

  tools/code_health.py            check against both allow-lists
  tools/code_health.py --list     print both lists in allow-list form
"""
import argparse
import collections
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECKED = ("engine", "app")
CALLERS = ("engine", "app", "tools", "bench", "tests")
LIMIT = 150
LISTS = {"long": "tools/long_functions.txt", "uncalled": "tools/uncalled_functions.txt"}
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
ANON = re.compile(r"__anon[0-9a-f]+")
# Called by the framework, the standard library's lock protocol or the
# language, not by name in our code.
FRAMEWORK = re.compile(r"^(main|qt_.*|lock|unlock|try_lock|lock_shared|unlock_shared|try_lock_shared|.*Event|eventFilter|paint|sizeHint|minimumSizeHint|data|setData|"
                       r"rowCount|columnCount|headerData|flags|index|parent|createEditor|"
                       r"setEditorData|setModelData|updateEditorGeometry|LLVMFuzzerTestOneInput|"
                       r"LLVMFuzzerInitialize)$")


def sources(folders):
    for top in folders:
        for folder, _, names in os.walk(os.path.join(ROOT, top)):
            for name in sorted(names):
                if name.endswith((".h", ".cpp", ".inc")):
                    yield os.path.relpath(os.path.join(folder, name), ROOT).replace(os.sep, "/")


def tags(paths, kinds):
    """ctags' JSON records of the given kinds for the files."""
    out = subprocess.run(["ctags", "--output-format=json", "--fields=+neKS", "--kinds-c++=" + kinds,
                          "--language-force=C++", "-o", "-", "-L", "-"],
                         input="\n".join(paths), capture_output=True, text=True, cwd=ROOT, check=True)
    for line in out.stdout.splitlines():
        record = json.loads(line)
        if record.get("_type") == "tag":
            yield record


def entry(record):
    scope = ANON.sub("(anonymous)", record.get("scope", ""))
    scope = scope.split("::", 1)[1] if scope.startswith("qlb::") else scope
    name = (scope + "::" if scope else "") + record["name"]
    return record["path"] + " " + name


def long_functions(definitions):
    found = set()
    for record in definitions:
        if "end" in record and record["end"] - record["line"] + 1 > LIMIT:
            found.add(entry(record))
    return found


def uncalled_functions(definitions, declarations):
    # Every line a name stands on, and the lines where it is only defined or declared.
    where = collections.defaultdict(set)
    for path in sources(CALLERS):
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                stripped = line.lstrip()
                if stripped.startswith("//"):
                    continue
                for word in set(WORD.findall(line.split("//", 1)[0])):
                    where[word].add((path, number))
    own = collections.defaultdict(set)
    for record in list(definitions) + list(declarations):
        if "static_assert" not in record.get("pattern", ""):
            own[record["name"]].add((record["path"], record["line"]))
    found = set()
    for record in definitions:
        name = record["name"]
        scope_last = record.get("scope", "").rsplit("::", 1)[-1]
        if name.startswith("__anon") or name == scope_last or name.startswith("~") or name.startswith("operator") or FRAMEWORK.match(name):
            continue
        if "override" in record.get("pattern", "") or "override" in record.get("signature", ""):
            continue
        if not (where[name] - own[name]):
            found.add(entry(record))
    return found


def read_list(path):
    entries = set()
    with open(os.path.join(ROOT, path), encoding="utf-8") as text:
        for line in text:
            line = line.split("#", 1)[0].strip()
            if line:
                entries.add(line)
    return entries


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print both lists in allow-list form")
    args = parser.parse_args()
    checked = list(sources(CHECKED))
    definitions = list(tags(checked, "f"))
    declarations = list(tags(checked, "p"))
    found = {"long": long_functions(definitions), "uncalled": uncalled_functions(definitions, declarations)}
    if args.list:
        for kind, entries in found.items():
            print("# %s (%d)" % (kind, len(entries)))
            for item in sorted(entries):
                print(item)
        return 0
    status = 0
    for kind, entries in found.items():
        allowed = read_list(LISTS[kind])
        wrong = ["%s: %s (not in %s)" % (kind, item, LISTS[kind]) for item in sorted(entries - allowed)]
        wrong += ["%s: %s is listed but no longer found: remove it from %s" % (kind, item, LISTS[kind])
                  for item in sorted(allowed - entries)]
        print("\n".join(wrong) if wrong else "%s functions: %d, all listed" % (kind, len(entries)))
        status = status or (1 if wrong else 0)
    return status


if __name__ == "__main__":
    sys.exit(main())
