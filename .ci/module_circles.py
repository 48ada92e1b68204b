#!/usr/bin/env python3
"""Checks that the modules of swf/, file/ and tool/ use only what lies below them.

A module is x.h with x.cpp, or either alone, in one of those folders. Module A depends on
module B when A.h or A.cpp includes "folder/B.h". Every cycle of that relation is printed, and
every file of swf/ that includes a header of the operating system: swf/ is the pure format, and
takes from the C++ standard library and the zlib and LZMA headers alone. Exits 1 when there is
either, 0 with a one-line summary otherwise.

Usage: module_circles.py [ROOT]   (ROOT defaults to the repository this script is in)
"""

import pathlib
import re
import sys

FOLDERS = ("swf", "file", "tool")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)

# What swf/ may include besides the project's own headers: the C++ standard library (its
# headers have no ".h"), the C standard library's headers under their C names, zlib and the LZMA
# SDK. Any other header (<pthread.h>, <windows.h>, <unistd.h>, <fcntl.h>, <sys/stat.h>, ...) is
# taken for the operating system's.
C_STANDARD_HEADERS = {
    "assert.h", "complex.h", "ctype.h", "errno.h", "fenv.h", "float.h", "inttypes.h",
    "iso646.h", "limits.h", "locale.h", "math.h", "setjmp.h", "signal.h", "stdalign.h",
    "stdarg.h", "stdbool.h", "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "string.h",
    "tgmath.h", "time.h", "uchar.h", "wchar.h", "wctype.h",
}
CODEC_HEADERS = {"zlib.h", "zconf.h", "lzma.h", "LzmaDec.h", "LzmaEnc.h", "LzFind.h",
                 "7zTypes.h", "Types.h"}


def read(path):
    return path.read_text(encoding="utf-8", errors="replace")


def modules_of(root):
    """Maps "folder/name" to the module's files (its .h and .cpp, whichever exist)."""
    modules = {}
    for folder in FOLDERS:
        for path in sorted((root / folder).glob("*")):
            if path.suffix in (".h", ".cpp") and path.is_file():
                modules.setdefault(f"{folder}/{path.stem}", []).append(path)
    return modules


def dependencies(root, modules):
    """Maps each module to the set of other modules it includes the header of."""
    edges = {}
    for name, paths in modules.items():
        edges[name] = set()
        for path in paths:
            for bracket, header in INCLUDE.findall(read(path)):
                if bracket != '"' or not header.endswith(".h"):
                    continue
                target = header[: -len(".h")]
                if target != name and target in modules:
                    edges[name].add(target)
    return edges


def strongly_connected(edges):
    """Tarjan's components of the graph, each sorted; only those with a cycle are returned."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    found = []
    counter = [0]

    def visit(node):
        # Iterative, so that a long chain of modules does not reach Python's recursion limit.
        work = [(node, iter(sorted(edges[node])))]
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        while work:
            current, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[current] = min(low[current], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[current])
            if low[current] == index[current]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == current:
                        break
                if len(component) > 1:
                    found.append(sorted(component))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return sorted(found)


def shortest_path(edges, members, start, goal):
    """A shortest path from start to goal through members, both ends included."""
    previous = {start: None}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            if node == goal:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path))
            for child in sorted(edges[node] & members):
                if child not in previous:
                    previous[child] = node
                    following.append(child)
        frontier = following
    return None


def cycles(edges, component):
    """For each dependency inside the component, the shortest cycle that takes it, each cycle
    once, from its first module in sorted order: every include that holds a circle together is
    in one of them."""
    members = set(component)
    found = set()
    for source in component:
        for target in sorted(edges[source] & members):
            loop = [source] + shortest_path(edges, members, target, source)[:-1]
            first = loop.index(min(loop))
            found.add(tuple(loop[first:] + loop[:first]))
    return [list(loop) + [loop[0]] for loop in sorted(found, key=lambda l: (len(l), l))]


def system_header(bracket, header):
    if bracket == '"' and header.split("/")[0] in FOLDERS:
        return False  # the project's own: its modules are checked for circles instead
    if "/" not in header and "." not in header:
        return False  # the C++ standard library: <vector>, <cstdint>
    return header not in C_STANDARD_HEADERS and header not in CODEC_HEADERS


def system_includes(root):
    """(file, header) for each header of the operating system that a file of swf/ includes."""
    found = []
    for path in sorted((root / "swf").glob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for bracket, header in INCLUDE.findall(read(path)):
            if system_header(bracket, header):
                written = f'"{header}"' if bracket == '"' else f"<{header}>"
                found.append((path.relative_to(root).as_posix(), written))
    return found


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[1]
    modules = modules_of(root)
    edges = dependencies(root, modules)
    circles = strongly_connected(edges)
    includes = system_includes(root)
    for component in circles:
        for loop in cycles(edges, component):
            print("module circle: " + " -> ".join(loop))
    for path, header in includes:
        print(f"operating-system header in swf/: {path} includes {header}")
    if circles or includes:
        print(f"{len(circles)} groups of modules in circles, {len(includes)} operating-system "
              "includes in swf/")
        return 1
    edge_count = sum(len(targets) for targets in edges.values())
    print(f"no module circle among {len(modules)} modules ({edge_count} dependencies) of "
          f"{', '.join(FOLDERS)}; no operating-system header in swf/")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
