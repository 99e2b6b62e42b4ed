#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole programs alone, under the heap tracker and under Debian's heaptrack, in one run: wall time
# and peak RSS of each (median of interleaved rounds), frames per leak site for both tools, and
# the two designs' after-the-run costs (heaptrack's analysis step, heaptrack_print, against the
# tracker's report, heap_report.py; the bytes each leaves on disk).
#   bench/heap_tracker/run.sh [--rounds N] [--only NAME,...] [--massif]
# Needs: KZ_WITH_BENCH_PEERS=1 scripts/install-deps.sh linux (heaptrack, valgrind).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
rounds=5 only="" massif=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift ;;
    --only) only=$2; shift ;;
    --massif) massif=1 ;;
    *) echo "usage: bench/heap_tracker/run.sh [--rounds N] [--only NAME,...] [--massif]" >&2
       exit 2 ;;
  esac
  shift
done
(cd "$repo" && cmake --preset linux >/dev/null &&
  cmake --build --preset linux -j "${JOBS:-$(nproc)}" --target heap_tracker >/dev/null)
lib=$repo/build/linux/bin/libheap_tracker.so
work=$(mktemp -d /tmp/heap_tracker_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The inputs: a 10 MB text, a Python script, a large generated C file, 4 M live blocks.
python3 - <<'PY'
import random
random.seed(1)
with open("input.txt", "w") as f:
    for i in range(600000): f.write("%07d line %d\n" % (random.randrange(10**7), i))
with open("big.c", "w") as f:
    f.write("#include <stdio.h>\n#include <string.h>\n")
    for i in range(2500):
        f.write(f"struct s{i} {{ int a[{i % 7 + 1}]; double d; char name[{i % 13 + 4}]; }};\n")
        f.write(f"static int f{i}(struct s{i} *p, int n) {{\n  int t = 0;\n")
        f.write(f"  for (int k = 0; k < n; ++k) {{ t += p->a[k % {i % 7 + 1}] * k; "
                f"if (t > {i}) t -= strlen(p->name); }}\n")
        f.write(f"  switch (n % 5) {{ case 0: t ^= {i}; break; case 1: t += f{max(i - 1, 0)}"
                f"((void *)p, n - 1 > 0 ? 0 : 0); break; default: t *= 3; }}\n")
        f.write("  return t;\n}\n")
    f.write("int main(void) { int t = 0;\n")
    for i in range(0, 2500, 50):
        f.write(f"  {{ struct s{i} v; memset(&v, 0, sizeof v); t += f{i}(&v, {i}); }}\n")
    f.write('  printf("%d\\n", t); return 0; }\n')
PY
cat > script.py <<'PY'
import json, collections
d = {str(i): [i] * (i % 50) for i in range(60000)}
s = json.dumps(d)
c = collections.Counter(s)
print(len(s), sum(len(v) for v in json.loads(s).values()))
PY
cat > many.c <<'C'
#include <stdlib.h>
int main(void) {
    enum { N = 4000000 };
    void **b = malloc(N * sizeof *b);
    for (long i = 0; i < N; ++i) b[i] = malloc(16);
    for (long i = 0; i < N; ++i) free(b[i]);
    free(b);
    return 0;
}
C
gcc -O2 -o many many.c
gcc -E big.c -o big.i  # cc1 alone compiles the preprocessed file
cc1=$(gcc -print-prog-name=cc1)
# The interpreter itself, not a launcher script in front of it (pyenv's shims are bash).
python=$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')

export BENCH_LIB=$lib BENCH_WORK=$work BENCH_ROUNDS=$rounds BENCH_ONLY=$only BENCH_CC1=$cc1
export BENCH_PYTHON=$python
export BENCH_MASSIF=$massif BENCH_REPORT=$repo/tools/heap_tracker/heap_report.py
python3 - <<'PY'
import glob, json, os, statistics, subprocess, sys, time
sys.path.insert(0, os.path.dirname(os.environ["BENCH_REPORT"]))
import heap_log
lib, work = os.environ["BENCH_LIB"], os.environ["BENCH_WORK"]
rounds = int(os.environ["BENCH_ROUNDS"])
only = [w for w in os.environ["BENCH_ONLY"].split(",") if w]
workloads = {
    "python": [os.environ["BENCH_PYTHON"], "script.py"],
    "cc1": [os.environ["BENCH_CC1"], "-quiet", "-O2", "-fpreprocessed", "big.i", "-o", "big.s"],
    "perl": ["perl", "-e", "my %h; $h{$_} = [$_ x 3, $_] for 1..600000; "
                           "my $n = 0; $n += length($h{$_}[0]) for keys %h; print $n, qq(\\n)"],
    "xz": ["xz", "-T4", "-3", "-k", "-f", "-c", "input.txt"],
    "4M blocks": ["./many"],
}
tools = {
    "plain": lambda argv: (argv, {}),
    "tracker": lambda argv: (argv, {"LD_PRELOAD": lib,
                                    "HEAP_TRACKER_OPTIONS": f"-log {work}/ht.%n.%p.log"}),
    "heaptrack": lambda argv: (["heaptrack", "-o", f"{work}/heaptrack.out"] + argv, {}),
}
if os.environ["BENCH_MASSIF"] == "1":
    tools["massif"] = lambda argv: (["valgrind", "--tool=massif",
                                     f"--massif-out-file={work}/massif.%p"] + argv, {})


def measure(command, extra=None):
    """Wall seconds and the peak RSS (MB) of the largest process of the run, measured by a
    fresh helper so that earlier runs do not count."""
    helper = ("import json, os, resource, subprocess, sys, time\n"
              "env = dict(os.environ, **json.loads(sys.argv[1]))\n"
              "t = time.perf_counter()\n"
              "subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,"
              " check=True, env=env)\n"
              "print(time.perf_counter() - t,"
              " resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024)\n")
    out = subprocess.run([sys.executable, "-c", helper, json.dumps(extra or {})] + command,
                         cwd=work, check=True, capture_output=True, text=True)
    wall, rss = out.stdout.split()
    return float(wall), float(rss)


def clean():
    for pattern in ("ht.*", "heaptrack.*", "massif.*"):
        for path in glob.glob(os.path.join(work, pattern)):
            os.remove(path)


def tracker_frames():
    counts = []
    for path in glob.glob(os.path.join(work, "ht.*")):
        for m in heap_log.of_type(heap_log.read(path), "LEAK"):
            counts.append(len(m.stacks.get("allocation", [])))
    return statistics.mean(counts) if counts else 0, len(counts)


def heaptrack_frames(path):
    folded = os.path.join(work, "folded.txt")
    subprocess.run(["heaptrack_print", "-f", path, "-F", folded, "--flamegraph-cost-type",
                    "leaked"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    depths = []  # the stacks that leaked something
    for line in open(folded) if os.path.exists(folded) else []:
        stack, _, cost = line.strip().rpartition(" ")
        if stack and cost.isdigit() and int(cost) > 0:
            depths.append(stack.count(";") + 1)
    return statistics.mean(depths) if depths else 0, len(depths)


print(f"{'workload':10} {'tool':10} {'wall s':>8} {'x plain':>8} {'peak MB':>8} "
      f"{'frames/site':>11} {'sites':>6}")
after = []
for name, argv in workloads.items():
    if only and name not in only:
        continue
    results = {t: [] for t in tools}
    frames = {}
    for r in range(rounds + 1):  # the first round warms the caches and is not counted
        for tool, wrap in tools.items():
            clean()
            command, extra = wrap(argv)
            wall, rss = measure(command, extra)
            if r:
                results[tool].append((wall, rss))
            if r == rounds and tool == "tracker":
                frames[tool] = tracker_frames()
                logs = glob.glob(os.path.join(work, "ht.*"))
                disk = sum(os.path.getsize(p) for p in logs)
                w, rep_rss = measure([sys.executable, os.environ["BENCH_REPORT"], max(
                    logs, key=os.path.getsize), "--frames", "64"])
                after.append((name, "tracker", disk, w, rep_rss))
            if r == rounds and tool == "heaptrack":
                data = glob.glob(os.path.join(work, "heaptrack.out*"))
                if data:
                    frames[tool] = heaptrack_frames(data[0])
                    w, print_rss = measure(["heaptrack_print", "-f", data[0]])
                    after.append((name, "heaptrack", os.path.getsize(data[0]), w, print_rss))
    base = statistics.median(w for w, _ in results["plain"])
    for tool in tools:
        wall = statistics.median(w for w, _ in results[tool])
        rss = statistics.median(m for _, m in results[tool])
        f, n = frames.get(tool, (0, 0))
        print(f"{name:10} {tool:10} {wall:8.2f} {wall / base:8.2f} {rss:8.0f} "
              f"{f:11.1f} {n:6}" if tool in frames else
              f"{name:10} {tool:10} {wall:8.2f} {wall / base:8.2f} {rss:8.0f}", flush=True)
print(f"\n{'workload':10} {'tool':10} {'on disk MB':>10} {'analysis s':>10} {'analysis MB':>11}")
for name, tool, disk, wall, rss in after:
    print(f"{name:10} {tool:10} {disk / 1e6:10.1f} {wall:10.2f} {rss:11.0f}")
PY
