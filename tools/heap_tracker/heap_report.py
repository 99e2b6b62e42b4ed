#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints a heap tracker log as a short table: the program's figures, the tool's own memory, the
leaks by allocation site (largest first) and any bad frees.

    tools/heap_tracker/heap_report.py heap_tracker.myprog.1234.log [--frames N]
"""
import argparse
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log")
    parser.add_argument("--frames", type=int, default=2, help="call-stack frames per site")
    args = parser.parse_args()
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
    leaks = heap_log.of_type(messages, "LEAK")
    if leaks:
        print(f"\n  {'bytes':>10} {'blocks':>7}  allocated at")
        for m in leaks:
            frames = m.stacks.get("allocation", [])[:args.frames]
            where = " <- ".join(heap_log.names(frames)) or "(no call stack)"
            print(f"  {m.args['bytes']:>10} {m.args['blocks']:>7}  {where}")
    for m in heap_log.of_type(messages, "BAD_FREE"):
        where = " <- ".join(heap_log.names(m.stacks.get("free", [])[:args.frames]))
        print(f"\n  bad {m.args['function']} of {m.args['address']} ({m.args['reason']}) at {where}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
