#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Wall time of 32-bit Windows programs under Wine with the Windows heap tracker, against the same
# programs alone, in one run: 5 interleaved rounds (plain, tracker, plain, ...) after one that
# warms the caches; prints the median time of each and the ratio.
#   bench/heap_tracker/run_windows.sh [--quick] [lua-rounds]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
runs=5
[ "${1:-}" = "--quick" ] && { runs=1; shift; }
rounds=${1:-200}
(cd "$repo" && cmake --preset windows >/dev/null &&
  cmake --build --preset windows -j "$(nproc)" --target kz_heap_track kz_lua >/dev/null)
bin=$repo/build/windows/bin
work=$(mktemp -d /tmp/heap_tracker_win_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree"
for d in a a/b c d/e/f; do
  mkdir -p "$work/tree/$d"
  for i in $(seq 1 40); do head -c $((i * 512)) /dev/zero > "$work/tree/$d/f$i.bin"; done
done

export BENCH_BIN=$bin BENCH_WORK=$work BENCH_RUNS=$runs BENCH_ROUNDS=$rounds BENCH_REPO=$repo
python3 - <<'PY'
import os, statistics, subprocess, time
bin_, work, repo = os.environ["BENCH_BIN"], os.environ["BENCH_WORK"], os.environ["BENCH_REPO"]
runs, rounds = int(os.environ["BENCH_RUNS"]), os.environ["BENCH_ROUNDS"]
win = lambda p: "Z:" + p.replace("/", "\\")
workloads = {
    f"lua ({rounds} rounds)": [win(f"{bin_}/lua.exe"),
                               win(f"{repo}/tests/heap_tracker_win/workload.lua"), rounds],
    "reg query /s": ["reg.exe", "query", "HKLM\\Software", "/s"],
    "cmd dir /s": ["cmd.exe", "/c", "dir", "/s", win(f"{work}/tree")],
    "xcopy": ["xcopy.exe", "/s", "/e", "/i", "/q", "/y", win(f"{work}/tree"), win(f"{work}/copy")],
}
env = dict(os.environ, WINEPREFIX=f"{bin_}/../wineprefix")
tools = {
    "plain": lambda argv: argv,
    "heap_tracker": lambda argv: [f"{bin_}/kz_heap_track.exe", "-log",
                                  win(f"{work}/ht.%n.%p.log"), "--"] + argv,
}
print(f"{'workload':22} {'plain s':>8} {'tracker s':>10} {'ratio':>7}")
for name, argv in workloads.items():
    times = {t: [] for t in tools}
    for r in range(runs + 1):
        for tool, wrap in tools.items():
            subprocess.run(f"rm -rf {work}/ht.* {work}/copy", shell=True)
            start = time.perf_counter()
            subprocess.run([f"{repo}/cmake/wine-run.sh"] + wrap(argv), env=env, cwd=work,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r:
                times[tool].append(time.perf_counter() - start)
    plain, tracked = statistics.median(times["plain"]), statistics.median(times["heap_tracker"])
    print(f"{name:22} {plain:8.3f} {tracked:10.3f} {tracked / plain:6.2f}x", flush=True)
PY
