#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the includes of the library's folders against their layer order.

Each folder of the library stands on the folders below it: a source or header may include a
header of its own folder or of a lower layer, never of a higher one nor of another folder of
its own layer. The public headers (include/) are the library's face and may be included from
anywhere; they include only each other. Outside os/, the only system headers are the C and C++
standard headers and the compiler's intrinsics. docs/architecture.md shows the same table.

    scripts/check_layers.py [--root DIR]

Prints every include that breaks a rule and exits 1, or exits 0 when there is none.
"""
import argparse
import pathlib
import re
import sys

# Bottom to top; the folders of one layer know nothing of each other.
LAYERS = [
    ["os"],
    ["core"],
    ["memory"],
    ["log"],
    ["containers", "options", "modules", "command", "platform"],
    ["startup"],
]
LAYER_OF = {folder: level for level, folders in enumerate(LAYERS) for folder in folders}

PUBLIC = re.compile(r"^vevo_core_std_crt(\.h|/[a-z_]+\.h)$")
C_HEADERS = {
    "assert.h", "ctype.h", "errno.h", "float.h", "inttypes.h", "limits.h", "locale.h", "math.h",
    "setjmp.h", "signal.h", "stdarg.h", "stdbool.h", "stddef.h", "stdint.h", "stdio.h",
    "stdlib.h", "string.h", "time.h", "uchar.h", "wchar.h", "wctype.h",
}
INTRINSICS = {"cpuid.h", "immintrin.h", "x86intrin.h", "intrin.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = ("*.h", "*.cpp", "*.c")


def is_standard(name):
    """A C++ standard header (<atomic>), a C one (<string.h>) or a compiler intrinsic."""
    return ("/" not in name and "." not in name) or name in C_HEADERS or name in INTRINSICS


def includes(path):
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1) == "<", match.group(2)


def check_library_file(root, path, folder):
    level = LAYER_OF[folder]
    where = path.relative_to(root)
    for number, system, name in includes(path):
        if system:
            if folder != "os" and not is_standard(name):
                yield f"{where}:{number}: system header <{name}> outside os/"
            continue
        if PUBLIC.match(name):
            continue
        target = name.split("/", 1)[0] if "/" in name else None
        if target not in LAYER_OF:
            yield f'{where}:{number}: "{name}" is not a header of the library\'s folders'
        elif target != folder and LAYER_OF[target] >= level:
            kind = "a folder of its own layer" if LAYER_OF[target] == level else "a higher layer"
            yield (f'{where}:{number}: {folder}/ (layer {level}) includes "{name}" '
                   f"({kind}, layer {LAYER_OF[target]}): an include only points down")


def check_public_file(root, path):
    where = path.relative_to(root)
    for number, system, name in includes(path):
        if system and not is_standard(name):
            yield f"{where}:{number}: public header includes system header <{name}>"
        elif not system and not PUBLIC.match(name):
            yield f'{where}:{number}: public header includes "{name}", not a public header'


def library_folders(root):
    """The folders CMakeLists.txt builds into the library, when it names them."""
    lists = root / "CMakeLists.txt"
    if not lists.is_file():
        return []
    match = re.search(r"set\(KZ_LIBRARY_DIRS([^)]*)\)", lists.read_text(encoding="utf-8"))
    return match.group(1).split() if match else []


def check(root):
    faults = [f"CMakeLists.txt: library folder {folder}/ has no place in the layer order"
              for folder in library_folders(root) if folder not in LAYER_OF]
    for folder in LAYER_OF:
        directory = root / folder
        for pattern in SOURCES:
            for path in sorted(directory.rglob(pattern)):
                faults.extend(check_library_file(root, path, folder))
    for path in sorted((root / "include").rglob("*.h")):  # nothing when there is no include/
        faults.extend(check_public_file(root, path))
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args()
    faults = check(args.root.resolve())
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layer order (docs/architecture.md)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
