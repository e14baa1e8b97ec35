#!/usr/bin/env python3
"""Module-level include graph of engine/ and app/.

A module is a header with its source and the source's parts (Name.h,
Name.cpp, Name_part.cpp). The graph has an arrow from module A to module B
when a file of A includes B's header. Prints the cycles (strongly connected
groups of more than one module), the includes that reach up the layer
order and the headers over the line limit.

Exit status 1 when a file includes a header of a layer above its own
(LAYERS, lowest first), when a cycle is not in the allow-list (tools/module_cycles.txt,
one cycle a line: its modules sorted, separated by spaces) or when a listed
cycle is gone (so the list shrinks as cycles are broken); 0 otherwise.
Headers over the limit are reported, not failed: the big ones are split
later.

  tools/module_graph.py                 check against the allow-list
  tools/module_graph.py --list          print the cycles in allow-list form
  tools/module_graph.py --dot FILE      write the graph for graphviz
"""
import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ("engine", "app")
HEADER_LIMIT = 1000
# The layers, lowest first: a module may include headers of its own layer
# and the layers below it only.
LAYERS = ("engine/platform", "engine/foundation", "engine/tables", "engine/script", "engine/sql",
          "engine/exchange", "engine/api", "engine/data", "app")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(path):
    """engine/script/QlbCoreSolver_misc.cpp -> engine/script/QlbCoreSolver."""
    folder, name = os.path.split(path)
    stem = os.path.splitext(name)[0]
    if "_" in stem:
        owner = stem.split("_", 1)[0]
        if any(os.path.exists(os.path.join(ROOT, folder, owner + ext)) for ext in (".h", ".cpp")):
            stem = owner
    return folder + "/" + stem


def sources():
    for top in FOLDERS:
        for folder, _, names in os.walk(os.path.join(ROOT, top)):
            for name in sorted(names):
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(folder, name), ROOT).replace(os.sep, "/")


def resolve(including, target):
    """The repository path an include names, or None for one outside the tree."""
    for base in (os.path.dirname(including), "engine", ""):
        candidate = os.path.normpath(os.path.join(base, target)).replace(os.sep, "/")
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None


def layer_of(path):
    """Index in LAYERS of the folder that holds path; None outside them."""
    for index, folder in enumerate(LAYERS):
        if path == folder or path.startswith(folder + "/"):
            return index
    return None


def build_graph():
    graph = {}
    long_headers = []
    upward = []
    for path in sources():
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        module = module_of(path)
        arrows = graph.setdefault(module, set())
        if path.endswith(".h"):
            lines = text.count("\n")
            if lines > HEADER_LIMIT:
                long_headers.append((path, lines))
        for target in INCLUDE.findall(text):
            found = resolve(path, target)
            if found is None:
                continue
            other = module_of(found)
            below, above = layer_of(path), layer_of(found)
            if below is not None and above is not None and above > below:
                upward.append((path, found))
            if other != module:
                arrows.add(other)
    return graph, long_headers, upward


def cycles(graph):
    """Strongly connected groups of more than one module (Tarjan, iterative)."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(" ".join(sorted(group)))
    return sorted(groups)


def read_allowed(path):
    if not os.path.exists(path):
        return set()
    with open(path, encoding="utf-8") as f:
        return {line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--allow", default=os.path.join(ROOT, "tools", "module_cycles.txt"))
    parser.add_argument("--list", action="store_true", help="print the cycles, one a line")
    parser.add_argument("--dot", metavar="FILE", help="write the module graph in graphviz form")
    args = parser.parse_args()

    graph, long_headers, upward = build_graph()
    found = cycles(graph)
    if args.dot:
        with open(args.dot, "w", encoding="utf-8") as f:
            f.write("digraph modules {\n")
            for module in sorted(graph):
                for other in sorted(graph[module]):
                    f.write(f'  "{module}" -> "{other}";\n')
            f.write("}\n")
    if args.list:
        print("\n".join(found))
        return 0

    allowed = read_allowed(args.allow)
    new = [c for c in found if c not in allowed]
    gone = sorted(allowed - set(found))
    print(f"module graph: {len(graph)} modules, {len(found)} cycles ({len(found) - len(new)} allowed)")
    for path, lines in sorted(long_headers, key=lambda h: -h[1]):
        print(f"  header over {HEADER_LIMIT} lines: {path} ({lines})")
    for path, found in upward:
        print(f"  include up the layers: {path} includes {found}")
    for c in new:
        print(f"  new cycle: {c}")
    for c in gone:
        print(f"  cycle broken, take it off {os.path.relpath(args.allow, ROOT)}: {c}")
    return 1 if new or gone or upward else 0


if __name__ == "__main__":
    sys.exit(main())
