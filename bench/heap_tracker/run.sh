#!/usr/bin/env bash
# Wall time of whole programs under the heap tracker, Debian's heaptrack and valgrind's massif,
# against the same programs alone, in one hyperfine run per workload; prints each tool's time as
# a ratio to the plain run. Then a perf profile of the tracker on the Python workload.
#   bench/heap_tracker/run.sh [--quick] [--no-massif] [--no-perf]
# Needs: KZ_WITH_BENCH_PEERS=1 scripts/install-deps.sh (heaptrack, valgrind, hyperfine, perf).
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
  cmake --build --preset linux -j "$(nproc)" --target heap_tracker >/dev/null)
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

declare -A workloads=(
  [python]="python3 script.py"
  [sort]="sort input.txt -o sorted.txt"
  [gcc]="g++ -O1 -c hello.cpp -o hello.o"
  [xz]="xz -T4 -3 -k -f -c input.txt"
)
results=$work/results
mkdir -p "$results"
for name in python sort gcc xz; do
  cmd=${workloads[$name]}
  set -- -n plain "$cmd >/dev/null" \
    -n heap_tracker "LD_PRELOAD=$lib HEAP_TRACKER_OPTIONS='-log $work/ht.%n.%p.log' $cmd >/dev/null" \
    -n heaptrack "heaptrack -o $work/heaptrack.$name $cmd >/dev/null"
  [ $massif = 1 ] && set -- "$@" -n massif \
    "valgrind --tool=massif --trace-children=yes --massif-out-file=$work/massif.%p $cmd >/dev/null"
  hyperfine -r "$runs" -w 1 --style basic --export-json "$results/$name.json" \
    --prepare "rm -f $work/ht.* $work/heaptrack.* $work/massif.*" "$@" >/dev/null
done
python3 - "$results" <<'PY'
import json, os, sys
print(f"{'workload':10} {'plain s':>9} {'heap_tracker':>13} {'heaptrack':>10} {'massif':>8}")
for name in ("python", "sort", "gcc", "xz"):
    r = {x["command"]: x for x in json.load(open(os.path.join(sys.argv[1], name + ".json")))["results"]}
    base = r["plain"]["mean"]
    cells = [f"{r[t]['mean'] / base:.2f}x" if t in r else "-" for t in ("heap_tracker", "heaptrack", "massif")]
    print(f"{name:10} {base:9.3f} {cells[0]:>13} {cells[1]:>10} {cells[2]:>8}")
PY

if [ $profile = 1 ] && command -v perf >/dev/null; then
  echo
  echo "where the tracker's time goes (python workload, perf, self time by library and symbol):"
  LD_PRELOAD=$lib HEAP_TRACKER_OPTIONS="-log $work/ht.%n.%p.log" \
    perf record -q -o perf.data -F 2000 -g python3 script.py >/dev/null 2>&1 || true
  perf report -i perf.data --no-children --sort dso,symbol --stdio 2>/dev/null |
    grep -E '^ +[0-9]' | head -25
fi
