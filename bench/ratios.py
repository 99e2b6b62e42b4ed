#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints Google Benchmark JSON runs as ratios: library time / peer time, per workload.

Benchmarks are named "workload[implementation]rest" or "Group/implementation/rest"; the
implementations whose names start with "kz", "Kz", "__Kz" or "vevo" are the library's, every
other one is a peer. Each figure is the median over the repetitions of the run's iterations
(Google Benchmark's own mean/median/stddev rows are ignored, so that they never pose as peers).
A ratio below 1 means the library needs less time than that peer. The difference column is the
library's time less the peer's, in the run's unit.

Runs that report per-thread shares (counters min_share and max_share, bench/locks) are printed
as a fairness table: the smallest and largest thread's share of the mean, worst repetition, and
the largest thread's share of the processor time (max_cpu_share), how evenly the scheduler ran
them.

    bench/run.sh                       # every suite, 5 interleaved repetitions, then this table
    bench/ratios.py build/bench/results/*.json
    bench/ratios.py --headline before/*.json -- after/*.json   # the tracked rows, side by side
"""
import json
import re
import statistics
import sys

LIBRARY = re.compile(r"^(kz|Kz|KZ|__Kz|vevo)")
MEMORY = {}  # (workload, implementation) -> bytes per entry of each repetition


def split(name):
    m = re.match(r"^(.*)\[(.*?)\](.*)$", name)
    if m:
        return m.group(1) + m.group(3), m.group(2)
    parts = name.split("/")
    if len(parts) < 2:
        return None
    return "/".join([parts[0]] + parts[2:]), parts[1]


def load(paths):
    global MEMORY
    times, shares, units, order = {}, {}, {}, []
    for path in paths:
        text = (sys.stdin if path == "-" else open(path)).read()
        if not text.strip():
            continue  # a suite whose filter matched nothing
        try:
            data = json.loads(text)
        except json.JSONDecodeError:
            print(f"{path}: not a complete run, left out", file=sys.stderr)
            continue
        for b in data["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            parsed = split(b.get("run_name", b["name"]))
            if not parsed:
                continue
            key, impl = parsed
            if key not in times:
                times[key] = {}
                order.append(key)
            times[key].setdefault(impl, []).append(b["real_time"])
            units[key] = b["time_unit"]
            if "bytes_per_entry" in b:
                MEMORY.setdefault((key, impl), []).append(b["bytes_per_entry"])
            if "min_share" in b and "max_share" in b:
                lo, hi, cpu = shares.get((key, impl), (float("inf"), 0.0, 0.0))
                shares[(key, impl)] = (min(lo, b["min_share"]), max(hi, b["max_share"]),
                                       max(cpu, b.get("max_cpu_share", 0.0)))
    return times, shares, units, order


# The rows the project tracks: (label, workload, library implementation, peer).
HEADLINE = [
    ("malloc+free 64 B, 8 threads, one category", "threads/64/real_time/threads:8", "kz_shared_category", "mimalloc"),
    ("", "threads/64/real_time/threads:8", "kz_shared_category", "glibc"),
    ("malloc+free 64 B, 4 threads, one category", "threads/64/real_time/threads:4", "kz_shared_category", "mimalloc"),
    ("malloc+free 64 B, 8 threads, own categories", "threads/64/real_time/threads:8", "kz_own_category", "mimalloc"),
    ("malloc+free 16 B, 1 thread", "pair/16", "kz", "mimalloc"),
    ("", "pair/16", "kz", "glibc"),
    ("malloc+free 64 B, 1 thread", "pair/64", "kz", "mimalloc"),
    ("", "pair/64", "kz", "glibc"),
    ("malloc+free 256 B, 1 thread", "pair/256", "kz", "mimalloc"),
    ("", "pair/256", "kz", "glibc"),
    ("producer/consumer 64 B", "producer_consumer/64/real_time", "kz", "mimalloc"),
    ("random live set, 1 thread", "random_live_set/real_time/threads:1", "kz", "glibc"),
    ("random live set, 8 threads", "random_live_set/real_time/threads:8", "kz", "glibc"),
    ("two alternating sizes, 1 thread", "alternating_sizes/real_time/threads:1", "kz", "glibc"),
    ("two alternating sizes, 8 threads", "alternating_sizes/real_time/threads:8", "kz", "glibc"),
    ("producer/consumer, 4 pairs", "producer_consumer_pairs/real_time/threads:8", "kz", "glibc"),
    ("hash lookup 95%, 8 threads, one level", "Lookup95/real_time/threads:8", "KzHash", "TbbConcurrentHashMap"),
    ("hash lookup 95%, 8 threads, three levels", "Lookup95/real_time/threads:8", "KzHash3Level", "TbbConcurrentHashMap"),
    ("hash insert-heavy, 8 threads", "InsertHeavy/real_time/threads:8", "KzHash", "TbbConcurrentHashMap"),
    ("hash lookup, 1 thread, locked", "Lookup95/real_time/threads:1", "KzHash", "AbslFlatHashMap"),
    ("hash lookup, 1 thread, unlocked", "Lookup95/real_time/threads:1", "KzHashUnlocked", "AbslFlatHashMap"),
    ("shared lock hold, uncontended", "shared/real_time/threads:1", "KzSharedExclusiveLock", "std::shared_mutex"),
    ("shared lock hold, 8 readers", "shared/real_time/threads:8", "KzSharedExclusiveLock", "std::shared_mutex"),
    ("spin lock, uncontended", "exclusive/real_time/threads:1", "KzSpinLock", "pthread_spinlock_t"),
    ("typed message + flush, 1 thread", "typed 2 args/real_time/threads:1", "vevo", "spdlog"),
    ("typed message + flush, 8 threads", "typed 2 args/real_time/threads:8", "vevo", "spdlog"),
    ("disabled debug call (diff, ns)", "disabled debug call", "__KzDbgMessageDumpInternal", "empty exported function"),
    ("dense set union", "SetUnionDense", "kz", "roaring"),
    ("dense set intersection", "SetIntersectionDense", "kz", "roaring"),
    ("sparse set union", "SetUnionSparse", "kz", "roaring"),
    ("clustered set union", "SetUnionClustered", "kz", "roaring"),
    ("queue 1p1c", "Queue/1/real_time", "kz", "mutexdeque"),
    ("", "Queue/1/real_time", "kz", "moodycamel"),
    ("queue 4p4c", "Queue/4/real_time", "kz", "mutexdeque"),
    ("", "Queue/4/real_time", "kz", "moodycamel"),
    ("range lookup, 1 M ranges", "RangeLookup/1000000", "KzRangeTable", "StdMapUpperBound"),
]


def headline_ratio(times, workload, lib, peer):
    impls = times.get(workload, {})
    if lib not in impls or peer not in impls:
        return "-"
    lt, pt = statistics.median(impls[lib]), statistics.median(impls[peer])
    if workload == "disabled debug call":
        return f"{lt - pt:+.2f}"
    return f"{lt / pt:.2f}"


def headline(args):
    groups, current = [[]], 0
    for a in args:
        if a == "--":
            groups.append([])
        else:
            groups[-1].append(a)
    runs = [load(g)[0] for g in groups]
    names = ["before", "after"] if len(runs) == 2 else [f"run {i + 1}" for i in range(len(runs))]
    print("| row | peer | " + " | ".join(names) + " |")
    print("|---|---|" + "---|" * len(runs))
    for label, workload, lib, peer in HEADLINE:
        cells = [headline_ratio(t, workload, lib, peer) for t in runs]
        print(f"| {label} | {peer} | " + " | ".join(cells) + " |")
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--headline":
        return headline(sys.argv[2:])
    paths = sys.argv[1:] or ["-"]
    times, shares, units, order = load(paths)
    print(f"{'workload':46} {'library':28} {'peer':28} {'library':>11} {'peer':>11} "
          f"{'ratio':>6} {'diff':>9}  reps")
    memory_keys = {key for key, _ in MEMORY}
    for key in sorted(order):
        if key in memory_keys:
            continue  # a memory figure; its fill time means nothing
        impls = times[key]
        libs = sorted(i for i in impls if LIBRARY.match(i))
        peers = sorted(i for i in impls if not LIBRARY.match(i))
        unit = units[key]
        for lib in libs:
            lt = statistics.median(impls[lib])
            for peer in peers:
                pt = statistics.median(impls[peer])
                print(f"{key:46} {lib:28} {peer:28} {lt:8.2f} {unit:2} {pt:8.2f} {unit:2} "
                      f"{lt / pt:6.2f} {lt - pt:+9.2f}  {len(impls[lib])}/{len(impls[peer])}")
    if MEMORY:
        print(f"\n{'memory':46} {'implementation':28} {'bytes per entry':>16}")
        for (key, impl), v in sorted(MEMORY.items()):
            print(f"{key:46} {impl:28} {statistics.median(v):16.1f}")
    if shares:
        print(f"\n{'fairness (share of the mean per thread)':46} {'implementation':28} "
              f"{'min':>6} {'max':>6} {'cpu max':>8}")
        for (key, impl), (lo, hi, cpu) in sorted(shares.items()):
            print(f"{key:46} {impl:28} {lo:6.2f} {hi:6.2f} {cpu:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
