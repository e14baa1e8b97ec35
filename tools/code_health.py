#!/usr/bin/env python3
"""Function length, functions nobody calls and functions only tests call, over
engine/ and app/.

Reads every function definition of engine/ and app/ (universal-ctags gives
each its first and last line) and reports these lists:

  long        functions of more than LIMIT lines
  uncalled    functions that nothing calls
  tests-only  functions that only tests/ calls (--calls)

Two ways to find the callers:

  by name (the default; cheap, `make test` runs it): a function counts as
      called when its name stands anywhere in engine/, app/, tools/, bench/
      or tests/ but where it or a declaration of it stands. A call to a
      namesake (any other `Open`) hides an uncalled function, and tests count
      as callers; this pass only fails on a new uncalled function.

  by definition (--calls BUILD_FOLDER, `make code-health`): clang++ emits
      every translation unit of the build folder's compile_commands.json
      (and the fuzz targets) as LLVM assembly without optimisation or
      inlining, with line tables; each emitted function names the file and
      line of its definition, so a call, a taken address, a vtable or a
      function table resolves to the definition it reaches, implicit calls
      included. A definition's callers are the functions referring to it
      (a function calling itself is no caller): one defined in tests/ is a
      test's; a variable's initialiser, or a function of the standard
      library or of generated code, counts as the translation unit's, which
      is a test's when the target is a test's (its name has "test") or all
      its sources are under tests/. A definition never emitted is uncalled
      (an unused inline function, a template never instantiated). A
      constexpr function may run only while compiling: its name decides, as
      by name; and what the pass by name finds uncalled is uncalled here too
      (a virtual function only its vtable names). The build folder must be
      built (Qt's generated sources). Costs about 13 minutes of CPU (5 on
      three cores), so `make test` leaves it out.

Both ways leave out constructors, destructors, operators, overrides, Qt's
event handlers and other names the framework or the language call.

Each list has an allow-list, one entry a line ("path scope::name"; # starts a
comment, after an entry its reason; in the tests-only list the reason says
"entry of ... interface: " or "test seam: " and what follows): tools/long_functions.txt,
tools/uncalled_functions.txt and tools/tests_only_functions.txt. Exit status 1
when an entry is found that its list does not hold, or when a listed entry is
gone (so the lists only shrink; the uncalled list shrinks by --calls only);
0 otherwise. Overloads and the alternatives of an #if share an entry, which
counts as called when one of them is.

  tools/code_health.py                     check long and uncalled, by name
  tools/code_health.py --calls build/release
                                           check all three lists, by definition
  tools/code_health.py [--calls F] --list  print the lists in allow-list form
"""
import argparse
import collections
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECKED = ("engine", "app")
CALLERS = ("engine", "app", "tools", "bench", "tests")
LIMIT = 150
LISTS = {"long": "tools/long_functions.txt", "uncalled": "tools/uncalled_functions.txt",
         "tests-only": "tools/tests_only_functions.txt"}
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


def checked_function(record):
    """Whether the uncalled checks look at a definition: not a constructor,
    destructor, operator, override or a name the framework calls."""
    name = record["name"]
    scope_last = record.get("scope", "").rsplit("::", 1)[-1]
    # An all-capitals name is an annotation macro that ctags took for a function.
    if name.isupper() or name.startswith("__anon") or name == scope_last or name.startswith("~") or name.startswith("operator") or FRAMEWORK.match(name):
        return False
    return "override" not in record.get("pattern", "") and "override" not in record.get("signature", "")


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
    return {entry(record) for record in definitions
            if checked_function(record) and not (where[record["name"]] - own[record["name"]])}


# The compiler's view of the calls: every translation unit of the build folder
# emitted as LLVM assembly without optimisation (no call is inlined away), with
# line tables so that each emitted function names the file and line of its
# definition.
IR_DEFINE = re.compile(r'^define [^@]*@("[^"]+"|[-\w$.]+)\(.*!dbg !(\d+)')
IR_GLOBAL = re.compile(r'^@("[^"]+"|[-\w$.]+) = ')
IR_SYMBOL = re.compile(r'@("[^"]+"|[-\w$.]+)')
IR_SUBPROGRAM = re.compile(r'^!(\d+) = distinct !DISubprogram\(name: "([^"]*)".*? file: !(\d+), line: (\d+)')
IR_FILE = re.compile(r'^!(\d+) = !DIFile\(filename: "([^"]*)", directory: "([^"]*)"')
TEST_TARGET = re.compile(r"test")


def emit_references(unit):
    """One translation unit's functions (symbol -> (path, line)) and references
    (calling symbol, or "" for a variable's initialiser such as a vtable ->
    symbols referred to)."""
    command, directory = unit
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, errors="replace")
    defined, subprograms, files = {}, {}, {}
    references = collections.defaultdict(set)
    current = None
    for line in process.stdout:
        first = line[:1]
        if first in (" ", "\t"):
            if current is not None and "@" in line:
                references[current].update(IR_SYMBOL.findall(line))
        elif first == "d":
            match = IR_DEFINE.match(line)
            if match:
                current = match.group(1)
                defined[current] = match.group(2)
        elif first == "}":
            current = None
        elif first == "@":
            match = IR_GLOBAL.match(line)
            if match and "@" in line[match.end():]:
                references[""].update(IR_SYMBOL.findall(line[match.end():]))
        elif first == "!":
            match = IR_SUBPROGRAM.match(line)
            if match:
                subprograms[match.group(1)] = (match.group(3), int(match.group(4)))
                continue
            match = IR_FILE.match(line)
            if match:
                files[match.group(1)] = os.path.normpath(os.path.join(match.group(3), match.group(2)))
    errors = process.stderr.read()
    if process.wait() != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(command), errors[-2000:]))
    where = {}
    for symbol, number in defined.items():
        if number in subprograms:
            file_number, line = subprograms[number]
            path = files.get(file_number, "")
            where[symbol] = (os.path.relpath(path, ROOT).replace(os.sep, "/") if path.startswith(ROOT + os.sep) else "", line)
    return where, dict(references)


def units(build):
    """Each translation unit of the build folder as (clang++ command, folder,
    whether it is a test's), plus the fuzz targets, which only the instrumented
    build compiles."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as text:
        entries = json.load(text)
    found = []
    app_flags = None
    for item in entries:
        words = shlex.split(item["command"]) if "command" in item else list(item["arguments"])
        target = re.search(r"([^/\s]+)\.dir/", item.get("output", "") + " " + " ".join(words))
        target = target.group(1) if target else ""
        flags, skip = [], False
        for word in words[1:]:
            if skip:
                skip = False
            elif word in ("-o", "-c"):
                skip = word == "-o"
            elif word != item["file"] and not word.endswith(item["file"]):
                flags.append(word)
        if target == "kestrix_app" and app_flags is None:
            app_flags = (flags, item["directory"])
        sources = [item["file"]]
        if "/Unity/" in item["file"]:
            with open(item["file"], encoding="utf-8") as text:
                sources = re.findall(r'#include "([^"]+)"', text.read())
        test = bool(TEST_TARGET.search(target)) or all(
            os.path.relpath(path, ROOT).startswith("tests/") for path in sources)
        found.append((flags, item["file"], item["directory"], test))
    if app_flags is not None:
        for name in sorted(os.listdir(os.path.join(ROOT, "tools", "fuzz"))):
            if name.startswith("fuzz_") and name.endswith(".cpp"):
                found.append((app_flags[0] + ["-I" + os.path.join(ROOT, "tests")],
                              os.path.join(ROOT, "tools", "fuzz", name), app_flags[1], False))
    return [(["clang++"] + flags + ["-O0", "-Xclang", "-disable-llvm-passes", "-gline-tables-only", "-w", "-S", "-emit-llvm", "-o", "-", path], folder, test)
            for flags, path, folder, test in found]


def callers_by_definition(build, jobs):
    """(path, line) of each function definition of our code -> the kinds of its
    callers: "tests" when a function of tests/ or a variable of a test's unit
    refers to it, "others" when anything else does (a function calling itself
    is no caller)."""
    work = units(build)
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(emit_references, [(command, folder) for command, folder, _ in work]))
    where = {}
    for defined, _ in results:
        where.update(defined)
    callers = collections.defaultdict(set)
    for (_, _, test), (own, references) in zip(work, results):
        unit_kind = "tests" if test else "others"
        # A file-local function's symbol is the same in every unit that has
        # one of that name: the unit's own definitions come first.
        lookup = collections.ChainMap(own, where)
        for caller, callees in references.items():
            place = lookup.get(caller) if caller else None
            if place and place[0]:
                kind = "tests" if place[0].startswith("tests/") else "others"
            else:
                kind = unit_kind
            for callee in callees:
                target = lookup.get(callee)
                if target and target[0] and target != place:
                    callers[target].add(kind)
    return callers


def resolved_functions(definitions, callers, uncalled_by_name):
    """The uncalled and the only-tests-call lists, by definition. Overloads and
    the alternatives of an #if share an entry, which counts as called when one
    of them is. A constexpr function may be called only while compiling, which
    leaves no trace in the emitted code: its name decides, as in the pass by
    name."""
    kinds = collections.defaultdict(set)
    for record in definitions:
        if not checked_function(record):
            continue
        if re.search(r"\b(constexpr|consteval)\b", record.get("pattern", "")):
            kinds[entry(record)].update(() if entry(record) in uncalled_by_name else ("others",))
        else:
            kinds[entry(record)].update(callers.get((record["path"], record["line"]), ()))
    # A name that stands nowhere else is not called either: a virtual function
    # that only its vtable names.
    uncalled = {item for item, found in kinds.items() if not found} | uncalled_by_name
    tests_only = {item for item, found in kinds.items() if found and "others" not in found}
    return uncalled, tests_only - uncalled


def read_list(path):
    entries = set()
    with open(os.path.join(ROOT, path), encoding="utf-8") as text:
        for line in text:
            line = line.split("#", 1)[0].strip()
            if line:
                entries.add(line)
    return entries


# Why a function only tests call may stay: the interface it belongs to, or
# what the test does through it.
TESTS_ONLY_REASON = re.compile(r"^(entry of [^:]+ interface|test seam): \S")


def unreasoned_entries(path):
    """Entries of an allow-list whose comment gives no accepted reason."""
    wrong = []
    with open(os.path.join(ROOT, path), encoding="utf-8") as text:
        for line in text:
            item, _, reason = line.partition("#")
            if item.strip() and not TESTS_ONLY_REASON.match(reason.strip()):
                wrong.append(item.strip())
    return wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print the lists in allow-list form")
    parser.add_argument("--calls", metavar="BUILD_FOLDER",
                        help="resolve calls by definition through the build folder's compile commands")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count(), help="compilers at once (--calls)")
    args = parser.parse_args()
    checked = list(sources(CHECKED))
    definitions = list(tags(checked, "f"))
    found = {"long": long_functions(definitions)}
    by_name = uncalled_functions(definitions, list(tags(checked, "p")))
    if args.calls:
        found["uncalled"], found["tests-only"] = resolved_functions(
            definitions, callers_by_definition(os.path.abspath(args.calls), args.jobs), by_name)
    else:
        found["uncalled"] = by_name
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
        # By name, a call to a namesake hides what the compiler sees: the list
        # of uncalled functions shrinks only by --calls.
        if kind != "uncalled" or args.calls:
            wrong += ["%s: %s is listed but no longer found: remove it from %s" % (kind, item, LISTS[kind])
                      for item in sorted(allowed - entries)]
        print("\n".join(wrong) if wrong else "%s functions: %d, all listed" % (kind, len(entries)))
        status = status or (1 if wrong else 0)
    wrong = ["tests-only: %s gives no reason (an entry of an interface, or a test seam) in %s" % (item, LISTS["tests-only"])
             for item in unreasoned_entries(LISTS["tests-only"])]
    if wrong:
        print("\n".join(wrong))
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
