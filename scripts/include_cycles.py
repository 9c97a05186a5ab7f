#!/usr/bin/env python3
"""Reports include cycles between the source files of corvane.

A header and its source (x.h and x.cc) count as one file, since each is read with the other: x.cc
including y.h while y.cc includes x.h ties the two together as surely as two headers including each
other, and it is what keeps a folder from reading top-down. Every cycle found is printed with the
include lines that close it; the exit status is 1 when there is one, else 0.

Usage: include_cycles.py [folder ...]   (default: core sampler storage importance python)
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SUFFIXES = (".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def unit_of(path):
    """The file a header and its source share: the path without its suffix."""
    return str(path.with_suffix(""))


def resolve(text, including):
    """The repository path of an included file, or None for a file outside the tree."""
    for base in (ROOT, ROOT / including.parent):
        candidate = (base / text).resolve()
        if candidate.is_file() and ROOT in candidate.parents:
            return candidate.relative_to(ROOT)
    return None


def include_graph(folders):
    """unit -> {unit it includes -> [(file, line number)] of the lines that do}."""
    graph = {}
    for folder in folders:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(ROOT)
            edges = graph.setdefault(unit_of(rel), {})
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                target = resolve(match.group(1), rel) if match else None
                if target is not None and unit_of(target) != unit_of(rel):
                    edges.setdefault(unit_of(target), []).append((str(rel), number))
    return graph


def strong_components(graph):
    """Tarjan's strongly connected components, each a sorted list of units, iteratively."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph.get(root, {}))))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            advanced = False
            for succ in successors:
                if succ not in index:
                    index[succ] = low[succ] = len(index)
                    stack.append(succ)
                    on_stack.add(succ)
                    work.append((succ, iter(sorted(graph.get(succ, {})))))
                    advanced = True
                    break
                if succ in on_stack:
                    low[node] = min(low[node], index[succ])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                found.append(sorted(component))
    return found


def main(argv):
    folders = argv[1:] or ["core", "sampler", "storage", "importance", "python"]
    graph = include_graph(folders)
    cycles = [c for c in strong_components(graph) if len(c) > 1]
    for component in sorted(cycles):
        members = set(component)
        print("cycle: " + " <-> ".join(component))
        for unit in component:
            for target, sites in sorted(graph[unit].items()):
                if target in members:
                    where = ", ".join(f"{f}:{n}" for f, n in sites)
                    print(f"  {unit} -> {target}  ({where})")
    units = len(graph)
    print(f"{units} files (header and source as one), {len(cycles)} cycle(s)")
    return 1 if cycles else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
