#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The soak for longer:
#   scripts/soak.sh [seconds (600)] [threads (16)] [targets (linux windows tsan)]
# Threads log, allocate in shared and own categories and share a hash table; every figure is
# checked exactly at the end. Builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
threads=${2:-16}
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(linux windows linux-tsan)
scripts/install-deps.sh all
status=0
for target in "${targets[@]}"; do
  cmake --preset "$target" >/dev/null
  cmake --build --preset "$target" -j "${JOBS:-$(nproc)}" --target soak_test >/dev/null
  echo "=== $target: ${seconds}s, $threads threads"
  KZ_SOAK_SECONDS=$seconds KZ_SOAK_THREADS=$threads \
    ctest --preset "$target" -R SoakStress --timeout $((seconds * 4 + 300)) -V |
    grep -E '^[0-9]+: soak:|tests passed|Failure|FAILED' || status=1
done
exit $status
