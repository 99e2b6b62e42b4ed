#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Wall time of whole programs under the heap tracker, Debian's heaptrack and valgrind's massif,
# against the same programs alone, in one run; prints each tool's median time as a ratio to the
# plain run's. Then a perf profile of where the time goes under the tracker (the gcc workload).
#   bench/heap_tracker/run.sh [--quick] [--no-massif] [--no-perf]
# Needs: KZ_WITH_BENCH_PEERS=1 scripts/install-deps.sh linux (heaptrack, valgrind, perf).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
runs=3 massif=1 profile=1
for a in "$@"; do
  case "$a" in
    --quick) runs=1 ;;
    --no-massif) massif=0 ;;
    --no-perf) profile=0 ;;
  esac
done
(cd "$repo" && cmake --preset linux >/dev/null &&
  cmake --build --preset linux -j "${JOBS:-$(nproc)}" --target heap_tracker >/dev/null)
lib=$repo/build/linux/bin/libheap_tracker.so
work=$(mktemp -d /tmp/heap_tracker_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 -c 'import random
random.seed(1)
with open("input.txt", "w") as f:
    for i in range(600000): f.write("%07d line %d\n" % (random.randrange(10**7), i))'
cat > script.py <<'PY'
import json, collections
d = {str(i): [i] * (i % 50) for i in range(60000)}
s = json.dumps(d)
c = collections.Counter(s)
print(len(s), sum(len(v) for v in json.loads(s).values()))
PY
cp "$repo/tests/heap_tracker/fixture_cpp.cpp" hello.cpp

export BENCH_LIB=$lib BENCH_WORK=$work BENCH_RUNS=$runs BENCH_MASSIF=$massif
# Runs are interleaved (plain, tracker, heaptrack, massif, plain, ...) and the median is taken, so
# that a machine whose load drifts during the run weighs on every tool alike.
python3 - <<'PY'
import os, statistics, subprocess, time
lib, work = os.environ["BENCH_LIB"], os.environ["BENCH_WORK"]
runs, massif = int(os.environ["BENCH_RUNS"]), os.environ["BENCH_MASSIF"] == "1"
workloads = {
    "python": ["python3", "script.py"],
    "sort": ["sort", "input.txt", "-o", "sorted.txt"],
    "gcc": ["g++", "-O1", "-c", "hello.cpp", "-o", "hello.o"],
    "xz": ["xz", "-T4", "-3", "-k", "-f", "-c", "input.txt"],
}
tools = {
    "plain": lambda argv: (argv, {}),
    "heap_tracker": lambda argv: (argv, {"LD_PRELOAD": lib,
                                         "HEAP_TRACKER_OPTIONS": f"-log {work}/ht.%n.%p.log"}),
    "heaptrack": lambda argv: (["heaptrack", "-o", f"{work}/heaptrack.out"] + argv, {}),
}
if massif:
    tools["massif"] = lambda argv: (["valgrind", "--tool=massif", "--trace-children=yes",
                                     f"--massif-out-file={work}/massif.%p"] + argv, {})
print(f"{'workload':10} {'plain s':>8}" + "".join(f" {t:>12}" for t in tools if t != "plain"))
for name, argv in workloads.items():
    times = {t: [] for t in tools}
    for r in range(runs + 1):  # the first round warms the caches and is not counted
        for tool, wrap in tools.items():
            command, extra = wrap(argv)
            subprocess.run(f"rm -f {work}/ht.* {work}/heaptrack.* {work}/massif.*", shell=True)
            start = time.perf_counter()
            subprocess.run(command, env=dict(os.environ, **extra), cwd=work,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            if r:
                times[tool].append(time.perf_counter() - start)
    base = statistics.median(times["plain"])
    print(f"{name:10} {base:8.3f}" + "".join(
        f" {statistics.median(times[t]) / base:11.2f}x" for t in tools if t != "plain"), flush=True)
PY

if [ $profile = 1 ] && command -v perf >/dev/null; then
  echo
  echo "where the time goes under the tracker (gcc workload, perf): by object, then the tracker's"
  echo "own symbols (percent of all samples)"
  LD_PRELOAD=$lib HEAP_TRACKER_OPTIONS="-log $work/ht.%n.%p.log" \
    perf record -q -o perf.data -F 4000 g++ -O1 -c hello.cpp -o hello.o >/dev/null 2>&1 || true
  perf report -i perf.data --no-children --sort dso -g none --stdio 2>/dev/null |
    grep -E '^ +[0-9]' | head -6
  echo
  perf report -i perf.data --no-children --dsos libheap_tracker.so --sort symbol -g none \
    --stdio 2>/dev/null | grep -E '^ +[0-9]' | cut -c1-110 | head -15
fi
