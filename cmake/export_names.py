#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The names the public header declares: the export table must hold exactly those, and the
Windows module-definition file lists them.

On Windows the DLL must also import nothing but Windows system DLLs, so that it loads into any
process without a run time of its own beside it.
"""
import argparse
import os
import re
import subprocess
import sys

# Exported on purpose beyond the header: nothing.
EXTRA_EXPORTS = set()
# Windows system DLLs the DLL may import (case-insensitive).
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll", "ntdll.dll"}


def header_text(header, seen=None):
    """The header with every header of ours that it includes (quoted includes), once each."""
    seen = set() if seen is None else seen
    header = os.path.realpath(header)
    if header in seen:
        return ""
    seen.add(header)
    text = open(header, encoding="utf-8").read()
    root = os.path.dirname(header)
    for inc in re.findall(r'^\s*#\s*include\s+"([^"]+)"', text, flags=re.M):
        for base in (root, os.path.dirname(root)):
            path = os.path.join(base, inc)
            if os.path.exists(path):
                text += "\n" + header_text(path, seen)
                break
    return text


def declared(header):
    text = header_text(header)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = "\n".join(l for l in text.splitlines() if not l.lstrip().startswith("#"))
    return set(re.findall(r"KZ_API\b[^;{]*?\b(__\w+)\s*\(", text, flags=re.S))


def pe_tables(objdump, library):
    out = subprocess.run([objdump, "-p", library], check=True, capture_output=True, text=True).stdout
    exports, in_names = set(), False
    for line in out.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            in_names = True
            continue
        if in_names:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if m:
                exports.add(m.group(1))
            elif line.strip() == "" and exports:
                in_names = False
    imports = {m.lower() for m in re.findall(r"DLL Name:\s*(\S+)", out)}
    return exports, imports


def elf_exports(nm, library):
    out = subprocess.run([nm, "-D", "--defined-only", library], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWiV":
            names.add(parts[2])
    # Sanitizer run times and the C start-up leave their own entries; they are not ours.
    return {n for n in names if not n.startswith(("__asan", "__ubsan", "__tsan", "__sanitizer"))
            and n not in ("_init", "_fini")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--header", required=True)
    ap.add_argument("--library")
    ap.add_argument("--write-def", metavar="FILE",
                    help="write a module-definition file of the declared names and stop")
    ap.add_argument("--objdump")
    ap.add_argument("--nm")
    args = ap.parse_args()

    want = declared(args.header) | EXTRA_EXPORTS
    if args.write_def:
        # For linkers of other compilers: undecorated names, as the DLL exports them.
        with open(args.write_def, "w", encoding="ascii", newline="\r\n") as out:
            out.write("LIBRARY vevo_core_std_crt.dll\nEXPORTS\n")
            out.writelines(f"    {name}\n" for name in sorted(want))
        return 0
    if not args.library:
        ap.error("--library is required")
    failures = []
    if args.objdump:
        have, imports = pe_tables(args.objdump, args.library)
        foreign = sorted(imports - SYSTEM_DLLS)
        if foreign:
            failures.append("imports non-system DLLs: " + ", ".join(foreign))
    else:
        have = elf_exports(args.nm, args.library)
    missing, extra = sorted(want - have), sorted(have - want)
    if missing:
        failures.append("declared but not exported: " + ", ".join(missing))
    if extra:
        failures.append("exported but not declared: " + ", ".join(extra))
    if failures:
        print("\n".join(failures))
        return 1
    print(f"{len(have)} exports match the public header")
    return 0


if __name__ == "__main__":
    sys.exit(main())
