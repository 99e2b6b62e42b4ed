#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The out-of-memory sweep in full: every host-request ordinal of every scenario, failed once and
# from there on, on both targets (the test run samples the large scenarios). Builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh all
status=0
for target in linux windows; do
  cmake --preset "$target" >/dev/null
  cmake --build --preset "$target" -j "${JOBS:-$(nproc)}" --target memory_oom_sweep_test >/dev/null
  echo "=== $target"
  KZ_OOM_SWEEP_FULL=1 ctest --preset "$target" -R OutOfMemorySweep --timeout 7200 -V |
    grep -E 'host requests|tests passed|Failed|FAILED' || status=1
done
exit $status
