#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the libFuzzer targets: scripts/fuzz.sh [seconds per target (60)] [target names...].
# New inputs go to build/fuzz/found/<name>/; those that add coverage are merged into the seed
# corpus fuzz/corpus/<name>/ at the end. Exits non-zero when a target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
scripts/install-deps.sh fuzz
cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j "${JOBS:-$(nproc)}" >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do n=${f##*/}; names+=("${n%_fuzz.cpp}"); done
fi
status=0
for name in "${names[@]}"; do
  found=build/fuzz/found/$name corpus=fuzz/corpus/$name
  mkdir -p "$found" "$corpus"
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build/fuzz/crash-$name-")
  [ -f "fuzz/$name.dict" ] && args+=(-dict="fuzz/$name.dict")
  echo "=== $name: ${seconds}s"
  "build/fuzz/bin/fuzz_$name" "${args[@]}" "$found" "$corpus" 2>"build/fuzz/$name.log" ||
    { status=1; tail -40 "build/fuzz/$name.log"; }
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)|cov: ' "build/fuzz/$name.log" | tail -3
  # Edge coverage only, so that the seed corpus stays small enough to replay in seconds.
  "build/fuzz/bin/fuzz_$name" -merge=1 -use_counters=0 "$corpus" "$found" >/dev/null 2>&1 || true
done
exit $status
