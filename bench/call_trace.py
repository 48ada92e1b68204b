#!/usr/bin/env python3
"""bench/call_trace.sh's helper: the movie it runs on, the figures of a call trace, and the
longest functions of the sources. Standard library only.

    call_trace.py movie FILE BYTES
    call_trace.py trace PROGRAM TRACE SOURCE_ROOT
    call_trace.py longest SOURCE_ROOT

movie: an uncompressed movie of 550 x 400 pixels at 24 fps, SWF version 10, with the tags of
examples/sample.swf and a DefineBinaryData tag that pads it to BYTES (at least 36).

trace: reads the records bench/call_trace_hook.c wrote, resolves each function with addr2line
and prints what following the run through the code takes: the calls, the functions and files
it enters, the calls and returns that cross from one file into another, and the deepest stack.

longest: the five longest function definitions in the .cpp files of swf/, file/ and tool/.
"""
import collections
import re
import struct
import subprocess
import sys
from pathlib import Path

FOLDERS = ("swf", "file", "tool")
ENTER, EXIT = 1, 2


def write_movie(path, size):
    """The sample movie's header and tags, padded to size bytes with a DefineBinaryData tag."""
    def rect(xmax, ymax):
        nbits = max(xmax, ymax).bit_length() + 1
        bits = format(nbits, "05b") + "".join(format(v, "0{}b".format(nbits))
                                             for v in (0, xmax, 0, ymax))
        bits += "0" * (-len(bits) % 8)
        return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))

    def tag(code, body=b""):
        if len(body) < 63:
            return struct.pack("<H", code << 6 | len(body)) + body
        return struct.pack("<HI", code << 6 | 63, len(body)) + body

    head = rect(550 * 20, 400 * 20) + struct.pack("<BBH", 0, 24, 1)
    start = tag(69, struct.pack("<I", 0)) + tag(9, b"\xff\xff\xff")
    end = tag(1) + tag(0)
    bare = 8 + len(head) + len(start) + len(end)
    pad = b""
    if size > bare:
        # DefineBinaryData: a character ID, four reserved bytes, the data; a long tag header.
        data = max(0, size - bare - 6 - 6)
        pad = tag(87, struct.pack("<HI", 1, 0) + bytes(i % 251 for i in range(data)))
    body = head + start + pad + end
    Path(path).write_bytes(b"FWS" + bytes([10]) + struct.pack("<I", 8 + len(body)) + body)


def read_records(path):
    data = Path(path).read_bytes()
    if len(data) < 24 or len(data) % 24:
        sys.exit("call_trace: the trace {} is empty or cut short".format(path))
    records = [struct.unpack_from("<QQQ", data, i) for i in range(0, len(data), 24)]
    if records[0][0] != 0:
        sys.exit("call_trace: the trace does not start with the program's load base")
    return records[0][2], [r for r in records[1:] if r[0] in (ENTER, EXIT)]


def resolve(program, addresses, root):
    """Each address's function name and source file (relative to root, or None outside it)."""
    out = subprocess.run(["addr2line", "-f", "-C", "-e", program] + [hex(a) for a in addresses],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    root = str(Path(root).resolve()) + "/"
    found = {}
    for i, address in enumerate(addresses):
        name, place = out[2 * i], out[2 * i + 1]
        file_name, _, line = place.split(" ")[0].rpartition(":")
        relative = file_name[len(root):] if file_name.startswith(root) else None
        found[address] = (name, relative, int(line) if line.isdigit() else 0)
    return found


def is_project_file(relative):
    return (relative is not None and relative.split("/")[0] in FOLDERS
            and relative.endswith((".cpp", ".h")))


def implicit_member(name, relative, line, root):
    """A constructor, destructor or assignment the compiler wrote: addr2line gives it the line
    of the class's own head, where no function is written."""
    if relative is None or line == 0:
        return False
    lines = (Path(root) / relative).read_text(errors="replace").splitlines()
    text = lines[line - 1].strip() if line <= len(lines) else ""
    return bool(re.match(r"(template\s*<.*>\s*)?(struct|class)\b", text))


def folder_of(relative):
    return relative.split("/")[0] if relative else "?"


def folder_path(files):
    steps = []
    for relative in files:
        folder = folder_of(relative)
        if not steps or steps[-1] != folder:
            steps.append(folder)
    return " -> ".join(steps)


def trace_figures(program, trace, root):
    base, records = read_records(trace)
    addresses = sorted({address - base for _, _, address in records})
    where = resolve(program, addresses, root)
    implicit = {a for a in addresses if implicit_member(*where[a], root)}

    entries = collections.Counter()
    stacks = collections.defaultdict(list)
    down = up = 0
    down_implicit = 0
    edges = collections.Counter()
    all_edges = set()
    paths = {}  # (the caller's path, function) -> the path's number: the calling-context tree
    path_stacks = collections.defaultdict(list)
    cross_paths = 0
    file_pairs = collections.Counter()
    deepest = []
    unmatched = 0
    for kind, thread, address in records:
        function = address - base
        stack = stacks[thread]
        if kind == ENTER:
            entries[function] += 1
            if stack:
                all_edges.add((stack[-1], function))
            path_stack = path_stacks[thread]
            key = (path_stack[-1] if path_stack else None, function)
            if key not in paths:
                paths[key] = len(paths)
                if stack and where[stack[-1]][1] != where[function][1]:
                    cross_paths += 1
            path_stack.append(paths[key])
            if stack and where[stack[-1]][1] != where[function][1]:
                down += 1
                if function in implicit or stack[-1] in implicit:
                    down_implicit += 1
                edges[(stack[-1], function)] += 1
                file_pairs[(where[stack[-1]][1], where[function][1])] += 1
            stack.append(function)
            if len(stack) > len(deepest):
                deepest = list(stack)
        else:
            if function not in stack:
                unmatched += 1
                continue
            while stack[-1] != function:  # a frame left without its exit being seen
                stack.pop()
                path_stacks[thread].pop()
                unmatched += 1
            stack.pop()
            path_stacks[thread].pop()
            if stack and where[stack[-1]][1] != where[function][1]:
                up += 1

    def named(a):
        return (where[a][0], where[a][1])

    functions = {named(a) for a in entries}
    explicit = {named(a) for a in entries if a not in implicit}
    files = {where[a][1] for a in entries}
    project = sorted(f for f in files if is_project_file(f))
    explicit_files = {where[a][1] for a in entries if a not in implicit}
    outside = sorted({where[a][0] for a in entries if not is_project_file(where[a][1])})
    calls = sum(entries.values())
    implicit_calls = sum(n for a, n in entries.items() if a in implicit)

    print("threads traced:                 {}".format(len(stacks)))
    print("function entries (calls made):  {}".format(calls))
    print("  of them to members the compiler wrote (implicit constructors, destructors, "
          "assignments): {}".format(implicit_calls))
    print("distinct functions:             {}  (by name and file; {} without the members the "
          "compiler wrote; {} addresses)".format(len(functions), len(explicit), len(entries)))
    print("distinct project source files:  {}  ({} with a function written in them entered)".format(
        len(project), sum(1 for f in project if f in explicit_files)))
    for relative in project:
        print("  " + relative)
    if outside:
        print("functions outside swf/, file/, tool/: {}".format(", ".join(outside)))
    print("calls into another file:        {}  (a call from a function of file A into one of "
          "file B != A; {} of them to or from members the compiler wrote)".format(
              down, down_implicit))
    print("returns back up across a file:  {}  (the same calls' returns, counted apart: {} "
          "crossings both ways)".format(up, down + up))
    print("distinct call paths:            {}  (the calls made, a loop's repeats of one path from "
          "main counted once), {} of them into another file".format(len(paths), cross_paths))
    print("distinct call edges:            {}  (caller function -> callee function), {} of them "
          "across files, between {} pairs of files".format(len(all_edges), len(edges),
                                                          len(file_pairs)))
    if unmatched:
        print("frames left without an exit:   {}".format(unmatched))
    print("deepest stack:                  {} frames of project functions".format(
        sum(1 for a in deepest if is_project_file(where[a][1]))))
    print("folders along it:               {}".format(folder_path(where[a][1] for a in deepest)))
    for depth, a in enumerate(deepest, 1):
        name = where[a][0]
        name = name if len(name) <= 100 else name[:97] + "..."
        print("  {:2d} {:<28} {}".format(depth, where[a][1] or "?", name))
    print("most entered functions:")
    for a, n in entries.most_common(8):
        print("  {:5d} {:<28} {}".format(n, where[a][1] or "?", where[a][0][:80]))


# ---- the longest functions ------------------------------------------------------------------

def blank_code(text):
    """The text with comments, string and character literals and preprocessor lines turned into
    spaces (quotes kept), so that braces can be matched; line breaks are kept."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            j = i
            while j < n and (text[j] != "\n" or text[j - 1] == "\\"):
                j += 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c == "\n":
            at_line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and not (i and (text[i - 1].isalnum()
                                                                   or text[i - 1] == "_")):
            delimiter = text[i + 2:text.find("(", i + 2)]
            j = text.find(")" + delimiter + '"', i)
            j = n if j < 0 else j + len(delimiter) + 2
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + '"')
            i = j
        elif c in "\"'":
            if c == "'" and i and text[i - 1].isalnum():  # a digit separator, 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def paren_depth_zero_has(text, char):
    depth = 0
    for c in text:
        if c in "([<":
            depth += 1
        elif c in ")]>":
            depth = max(0, depth - 1)
        elif c == char and depth == 0:
            return True
    return False


def function_definitions(path):
    """(name, first line, last line) of each function defined at namespace scope or in a class
    body: a brace there whose statement holds a parameter list and no '='."""
    text = blank_code(path.read_text(errors="replace"))
    found = []
    kinds = []  # the open braces: namespace, type, function, init, other
    types = []  # the names of the open class bodies
    start = 0   # where the statement before the next brace begins
    for i, c in enumerate(text):
        inside = kinds[-1] if kinds else "namespace"
        if c == "{":
            if inside not in ("namespace", "type"):
                kinds.append("other")
                continue
            statement = text[start:i]
            statement = re.sub(r"^\s*((public|private|protected)\s*:\s*)+", "", statement)
            stripped = statement.strip()
            if re.search(r"\)\s*:[^:]", stripped) and re.search(r"[\w>]$", stripped):
                kinds.append("init")  # a member initialiser's braces, value_{...}
                continue
            if re.match(r"(inline\s+)?namespace\b|extern\s*\"", stripped) or stripped == "":
                kinds.append("namespace")
            elif "(" not in stripped and re.search(r"\b(struct|class|union)\b", stripped):
                kinds.append("type")
                name = re.search(r"\b(?:struct|class|union)\s+(?:\[\[.*?\]\]\s*)?(\w+)",
                                 stripped)
                types.append(name.group(1) if name else "")
            elif "(" in stripped and not re.search(r"\benum\b", stripped) and \
                    not paren_depth_zero_has(re.sub(r"operator\s*\S+?\s*\(", "operator(",
                                                    stripped), "="):
                kinds.append("function")
                name = re.search(r"((?:[\w~]+::)*(?:operator\s*\(\)|operator\s*[^\s(]+|[\w~]+))"
                                 r"\s*\(", stripped)
                first = text.count("\n", 0, start + len(statement) - len(statement.lstrip()))
                qualified = "::".join([t for t in types if t] + [name.group(1) if name else "?"])
                found.append([qualified, first + 1, None, len(kinds)])
            else:
                kinds.append("other")
            if kinds[-1] in ("namespace", "type"):
                start = i + 1
        elif c == "}":
            if not kinds:
                continue
            kind = kinds.pop()
            if kind == "type" and types:
                types.pop()
            if kind == "function":
                found[-1][2] = text.count("\n", 0, i) + 1
            if kind != "init" and (not kinds or kinds[-1] in ("namespace", "type")):
                start = i + 1
        elif c == ";" and inside in ("namespace", "type"):
            start = i + 1
    return [(name, first, last) for name, first, last, _ in found if last is not None]


def longest_functions(root):
    root = Path(root)
    print("longest functions per folder (lines from the first line of the definition, its "
          "return type or template line, to the closing brace, blank and comment lines "
          "included; functions at namespace scope or in class bodies of the .cpp files):")
    for folder in FOLDERS:
        rows = []
        for path in sorted((root / folder).glob("*.cpp")):
            for name, first, last in function_definitions(path):
                rows.append((last - first + 1, "{}/{}:{}".format(folder, path.name, first), name))
        rows.sort(key=lambda row: (-row[0], row[1]))
        total = len(rows)
        over = sum(1 for row in rows if row[0] > 40)
        print("  {}/ ({} functions, {} over 40 lines)".format(folder, total, over))
        for lines, place, name in rows[:5]:
            print("    {:4d}  {:<36} {}".format(lines, place, name))


def main(argv):
    if len(argv) == 4 and argv[1] == "movie":
        write_movie(argv[2], int(argv[3]))
    elif len(argv) == 5 and argv[1] == "trace":
        trace_figures(argv[2], argv[3], argv[4])
    elif len(argv) == 3 and argv[1] == "longest":
        longest_functions(argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
