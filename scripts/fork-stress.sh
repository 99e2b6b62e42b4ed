#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fork stress test in full: 1,000 forks of a process whose threads allocate and log (the test
# run forks 200 times), on the Linux build and under ThreadSanitizer. Builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${KZ_FORK_ROUNDS:-1000}
status=0
for preset in linux linux-tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)" --target fork_test >/dev/null
  echo "=== $preset: $rounds forks"
  KZ_FORK_ROUNDS=$rounds ctest --preset "$preset" -R ForkStress --timeout 3600 \
    --output-on-failure || status=1
done
exit $status
