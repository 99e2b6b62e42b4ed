#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds both targets and runs every test: Linux natively (AddressSanitizer and
# UndefinedBehaviorSanitizer), the 32-bit Windows DLL under Wine, then both again as plain Release
# builds (a user's build), the stress tests under ThreadSanitizer and the fuzz corpora. Exits
# non-zero on any failure. JOBS bounds the parallel builds (default: every processor); tests run
# twice as many at once. Every skipped test is listed with its reason; no Wine process is left.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh all

jobs=${JOBS:-$(nproc)}
# The failures and skips of a ctest log (passes and start lines left out), then why each skipped
# test skipped.
show() {
  grep -vE '^ +Start |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^Total Test time' "$2" || true
  python3 scripts/skip_reasons.py "$1"
}
targets=(linux windows linux-release windows-release)
cleanup() {
  for dir in build/windows build/windows-release; do
    WINEPREFIX=$PWD/$dir/wineprefix wineserver -k >/dev/null 2>&1 || true
  done
}
trap cleanup EXIT

status=0
summaries=()
for target in "${targets[@]}"; do
  echo "=== $target: configure and build"
  cmake --preset "$target" >/dev/null
  cmake --build --preset "$target" -j "$jobs" >/dev/null ||
    { cmake --build --preset "$target" -j1; exit 1; }
done
for target in "${targets[@]}"; do
  echo "=== $target: tests"
  log=build/$target/ctest.log
  ctest --preset "$target" -j "$((jobs * 2))" >"$log" 2>&1 || status=1
  show "build/$target" "$log"
  summaries+=("$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" || echo 'no test summary')")
done

# The stress tests once more under ThreadSanitizer (Linux), so that a race in a locking path is
# found even when the run happens to get the right answer.
echo "=== linux-tsan: stress tests under ThreadSanitizer"
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j "$jobs" --target kz_stress_tests >/dev/null ||
  { cmake --build --preset linux-tsan -j1 --target kz_stress_tests; exit 1; }
log=build/tsan/ctest.log
ctest --preset linux-tsan -R Stress >"$log" 2>&1 || status=1
show build/tsan "$log"
echo "stress tests under ThreadSanitizer: $(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" || echo 'no test summary')"

# Every fuzz target's corpus replayed once (clang, AddressSanitizer and UndefinedBehaviorSanitizer).
echo "=== linux-fuzz: replay the fuzz corpora"
cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j "$jobs" >/dev/null ||
  { cmake --build --preset linux-fuzz -j1; exit 1; }
log=build/fuzz/ctest.log
ctest --preset linux-fuzz >"$log" 2>&1 || status=1
show build/fuzz "$log"
echo "fuzz corpora replayed: $(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" || echo 'no test summary')"

# Both targets' counts; ctest's own closing line (the Windows run's) last.
echo "=== summary"
for i in "${!targets[@]}"; do
  [ "$i" -eq 1 ] && continue
  printf '%-16s %s\n' "${targets[$i]}:" "${summaries[$i]}"
done
echo "windows (the DLL under Wine, sanitizer-free debug build):"
echo "${summaries[1]}"
exit $status
