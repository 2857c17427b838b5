#!/usr/bin/env python3
"""Prints the folder-level include graph of src/ and checks its direction.

Folders are ranked: the entries (src/main.cpp, the tools) on top, then the driver, then
movies and pictures, then input, display and memory, then base. An include
may run to the same rank or lower, never higher; folders of one rank must
not include one another in a circle. src/host/ is the stand-in PC: anyone may
include it, and it includes nothing outside itself. The RUX encoder is a
program of its own: nothing of the player includes it, and it includes
nothing of the player.

Usage: include-graph.py [SOURCE_ROOT]   (exit status 1 when a rule breaks)
"""
import os
import re
import sys
from collections import defaultdict

RANK = {
    "main": 5, "tools": 5,
    "driver": 4,
    "anim": 3, "image": 3,
    "input": 2, "display": 2, "memory": 2,
    "base": 1,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path, src):
    rel = os.path.relpath(path, src)
    return "main" if os.sep not in rel else rel.split(os.sep)[0]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.normpath(os.path.join(root, "src"))
    edges = defaultdict(lambda: defaultdict(list))   # from -> to -> [file: include]
    problems = []
    for dirpath, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            here = folder_of(path, src)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                # As the compiler looks: beside the file, then from src/.
                target = os.path.normpath(os.path.join(dirpath, inc))
                if not os.path.exists(target):
                    target = os.path.normpath(os.path.join(src, inc))
                if not os.path.exists(target) or not target.startswith(src + os.sep):
                    problems.append(f"{os.path.relpath(path, src)}: \"{inc}\" is not a file of src/")
                    continue
                there = folder_of(target, src)
                if there != here:
                    edges[here][there].append(f"{os.path.relpath(path, src)}: {inc}")

    for a in sorted(edges, key=lambda f: (-RANK.get(f, 0), f)):
        print(f"{a} -> {', '.join(sorted(edges[a]))}")

    for a, outs in edges.items():
        for b, where in outs.items():
            why = None
            if a == "host":
                why = "the host includes nothing of the program"
            elif "ruxenc" in (a, b) and b != "host":
                why = "the RUX encoder and the player stay apart"
            elif b != "host" and (a not in RANK or b not in RANK):
                why = "a folder with no place in the order"
            elif b != "host" and RANK[b] > RANK[a]:
                why = "an include runs upward"
            if why:
                problems += [f"{w}  ({a} -> {b}: {why})" for w in where]

    # A circle can only run within one rank once nothing runs upward.
    def circle_from(start):
        stack = [(start, [start])]
        while stack:
            node, trail = stack.pop()
            for nxt in edges.get(node, {}):
                if nxt == start:
                    return trail + [start]
                if nxt != "host" and nxt not in trail:
                    stack.append((nxt, trail + [nxt]))
        return None
    seen = set()
    for a in sorted(edges):
        if a == "host" or a in seen:
            continue
        c = circle_from(a)
        if c:
            seen.update(c)
            problems.append("folders include one another in a circle: " + " -> ".join(c))

    for p in problems:
        print(f"include-graph: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
