#!/usr/bin/env bash
# Builds both targets and runs every test: Linux natively (AddressSanitizer and
# UndefinedBehaviorSanitizer), the 32-bit Windows DLL under Wine. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
prefix=$PWD/build/windows/wineprefix
cleanup() { WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT

status=0
for target in linux windows; do
  echo "=== $target: configure and build"
  cmake --preset "$target" >/dev/null
  cmake --build --preset "$target" -j "$jobs" >/dev/null || { cmake --build --preset "$target" -j1; exit 1; }
done
for target in linux windows; do
  echo "=== $target: tests"
  ctest --preset "$target" -j "$((jobs * 2))" | grep -vE '^ +Start |^[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' || status=1
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
done

# The stress tests once more under ThreadSanitizer (Linux), so that a race in a locking path is
# found even when the run happens to get the right answer.
echo "=== linux-tsan: stress tests under ThreadSanitizer"
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j "$jobs" >/dev/null || { cmake --build --preset linux-tsan -j1; exit 1; }
ctest --preset linux-tsan -R Stress | grep -vE '^ +Start |^[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' || status=1
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
exit $status
