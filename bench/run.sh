#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs every benchmark suite with 5 repetitions, interleaved at random so that a busy spell of
# the machine falls on all implementations alike, keeps each suite's JSON in build/bench/results
# and prints the ratio table (bench/ratios.py). Extra arguments go to every suite, e.g.
#   bench/run.sh --benchmark_filter='threads'
set -e
cd "$(dirname "$0")/.."
bin=${KZ_BENCH_BIN:-build/bench/bin}
out=${KZ_BENCH_OUT:-build/bench/results}
mkdir -p "$out"
for suite in bench_locks memory_bench containers_hash_bench containers_bench bench_log memory_per_entry_bench; do
    [ -x "$bin/$suite" ] || { echo "$bin/$suite missing: cmake --build --preset linux-bench" >&2; exit 1; }
    "$bin/$suite" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
        --benchmark_min_time=${KZ_BENCH_MIN_TIME:-0.1} \
        --benchmark_out="$out/$suite.json" --benchmark_out_format=json "$@" >"$out/$suite.txt" 2>&1
done
bench/ratios.py "$out"/*.json
