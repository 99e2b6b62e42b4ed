#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints a heap tracker log as a short table: the program's figures, the tool's own memory, the
leaks by allocation site (largest first) and any bad frees.

    tools/heap_tracker/heap_report.py heap_tracker.myprog.1234.log [--frames N]
        [--suppressions FILE]

A suppression file (the tracker's -suppressions) holds module:PATTERN and function:PATTERN lines
(shell patterns; # starts a comment). The tracker leaves out leaks allocated from a matching
module; the report leaves out leaks with a frame in a matching function, whose names only it
knows.
"""
import argparse
import fnmatch
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import heap_log  # noqa: E402


def size(n):
    n = int(n)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024


def function_patterns(path):
    patterns = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("function:") and len(line) > 9:
                patterns.append(line[9:])
    return patterns


def suppressed(frames, patterns):
    return patterns and any(name and any(fnmatch.fnmatchcase(name, p) for p in patterns)
                            for name in heap_log.functions(frames))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log")
    parser.add_argument("--frames", type=int, default=2, help="call-stack frames per site")
    parser.add_argument("--suppressions", help="leave out leaks with a frame in these functions")
    args = parser.parse_args()
    patterns = function_patterns(args.suppressions) if args.suppressions else []
    messages = heap_log.read(args.log)
    start = heap_log.of_type(messages, "HEAP_TRACKER_START")
    if start:
        print(f"{start[0].args['program']} (pid {start[0].args['pid']})")
    summaries = heap_log.of_type(messages, "HEAP_SUMMARY")
    if summaries:
        s = summaries[-1].args
        print(f"  at {s['reason']}: {size(s['current_bytes'])} in {s['current_blocks']} blocks, "
              f"peak {size(s['peak_bytes'])}; {s['allocations']} allocations, {s['frees']} frees, "
              f"{s['bad_frees']} bad frees, {s['sites']} sites")
    categories = [m.args for m in heap_log.of_type(messages, "MEMORY_CATEGORY")]
    if categories:
        last = categories[-len({c["category"] for c in categories}):]
        print("  tool memory: " + ", ".join(
            f"{c['category']} {size(c['current_bytes'])} (peak {size(c['peak_bytes'])})"
            for c in last if int(c["peak_bytes"]) or c["category"] == "total"))
    for kind, title in (("LEAK", "allocated at"), ("RUNTIME_HELD", "held by the run time, at")):
        rows = [m for m in heap_log.of_type(messages, kind)
                if not suppressed(m.stacks.get("allocation", []), patterns)]
        if rows:
            print(f"\n  {'bytes':>10} {'blocks':>7}  {title}")
        for m in rows:
            frames = m.stacks.get("allocation", [])[:args.frames]
            where = " <- ".join(heap_log.names(frames)) or "(no call stack)"
            print(f"  {m.args['bytes']:>10} {m.args['blocks']:>7}  {where}")
    for m in heap_log.of_type(messages, "BAD_FREE"):
        where = " <- ".join(heap_log.names(m.stacks.get("free", [])[:args.frames]))
        print(f"\n  bad {m.args['function']} of {m.args['address']} ({m.args['reason']}) at {where}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
