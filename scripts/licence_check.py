#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Lists every source file of the tree whose first lines lack its SPDX licence line, and exits 1
when there is one. Third-party folders (those holding their own LICENSE or COPYING), build
trees, fuzz corpora and installed npm packages are left out: they keep their own licences.

    scripts/licence_check.py [ROOT]
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc", ".py", ".sh", ".cmake", ".in",
                   ".js", ".mjs", ".ts", ".html", ".css", ".lua")
SKIPPED_DIRS = {".git", "node_modules", "corpus", "__pycache__"}
MARK = "SPDX-License-Identifier: Apache-2.0"
LICENCE_FILE = re.compile(r"^(LICEN[CS]E|COPYING)([-.][A-Za-z0-9.]+)?$", re.IGNORECASE)


# Test data that a template fills in (logs, for instance) is data, not source.
DATA_SUFFIXES = (".log.in",)


def is_source(path, name):
    if name.endswith(DATA_SUFFIXES):
        return False
    if name == "CMakeLists.txt" or name.endswith(SOURCE_SUFFIXES):
        return True
    try:
        with open(path, "rb") as f:
            return f.read(2) == b"#!"
    except OSError:
        return False


def third_party(path, root):
    return path != root and any(LICENCE_FILE.match(n) for n in os.listdir(path))


def missing(root):
    found = []
    for here, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build")
                         and not third_party(os.path.join(here, d), root))
        for name in sorted(files):
            path = os.path.join(here, name)
            if not is_source(path, name):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                head = [f.readline() for _ in range(2)]
            # The line comes first, or right after a shebang.
            if not any(MARK in line for line in head[:2 if head[0].startswith("#!") else 1]):
                found.append(os.path.relpath(path, root))
    return found


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    bad = missing(root)
    for path in bad:
        print(f"{path}: no '{MARK}' line at the top")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
