#!/usr/bin/env python3
"""Prints a Google Benchmark JSON run as ratios: each peer against the library, per workload.

Benchmarks are named "workload[implementation]" (Google Benchmark may append "/threads:N" and
the like); the first implementation seen for a workload is the reference, normally the library.
A ratio above 1 means the peer needs that many times the library's time.

    build/bench/bin/bench_locks --benchmark_format=json | bench/ratios.py
"""
import json
import re
import sys


def main():
    data = json.load(sys.stdin if len(sys.argv) < 2 else open(sys.argv[1]))
    groups = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        m = re.match(r"^(.*)\[(.*?)\](.*)$", b["run_name"] if "run_name" in b else b["name"])
        if not m:
            continue
        key, impl = m.group(1) + m.group(3), m.group(2)
        groups.setdefault(key, []).append((impl, b["real_time"], b["time_unit"]))
    print(f"{'workload':44} {'implementation':26} {'time':>12}  ratio")
    for key, rows in groups.items():
        ref = rows[0][1]
        for impl, t, unit in rows:
            print(f"{key:44} {impl:26} {t:9.2f} {unit:2}  {t / ref:5.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
