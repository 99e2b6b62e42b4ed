#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the library and runs the heap tracker on a small program that forgets blocks at two
# places, then prints the log's summary and leaks with the log viewer, and the leaks' call stacks
# by function and line. The log is written in the caller's directory.
#   scripts/demo.sh --tool [args]     the demo tool instead (logs to demo_tool.log; try -help)
#   scripts/demo.sh --windows [args]  the demo tool as the 32-bit DLL under Wine
set -euo pipefail
# Installs what its target needs first (the Linux tools alone, unless --windows); JOBS bounds
# the build.
here=$PWD
repo=$(cd "$(dirname "$0")/.." && pwd)
target=linux mode=tracker
case "${1:-}" in
  --windows) target=windows mode=tool; shift ;;
  --tool) mode=tool; shift ;;
esac
"$repo/scripts/install-deps.sh" "$target"
# Every program the README shows for this target.
targets="kz_demo_tool kz_channel_ctl"
[ "$target" = linux ] && targets="$targets heap_tracker kz_heap_demo kz_log_view"
(cd "$repo" && cmake --preset "$target" >/dev/null &&
  cmake --build --preset "$target" -j "${JOBS:-$(nproc)}" --target $targets >/dev/null)
cd "$here"
if [ "$mode" = tracker ]; then
  log=heap_tracker.demo.$$.log
  echo "\$ scripts/heap-track.sh -log $log -- build/linux/bin/kz_heap_demo"
  "$repo/scripts/heap-track.sh" -log "$log" -- "$repo/build/linux/bin/kz_heap_demo"
  echo
  echo "\$ build/linux/bin/kz_log_view -t HEAP_SUMMARY,LEAK $log"
  "$repo/build/linux/bin/kz_log_view" -t HEAP_SUMMARY,LEAK "$log"
  echo
  echo "\$ tools/heap_tracker/heap_report.py $log"
  exec python3 "$repo/tools/heap_tracker/heap_report.py" "$log"
fi
if [ "$target" = windows ]; then
  status=0
  "$repo/cmake/wine-run.sh" "$repo/build/windows/bin/kz_demo_tool.exe" "$@" || status=$?
  WINEPREFIX=$repo/build/windows/wineprefix wineserver -k >/dev/null 2>&1 || true
  exit $status
fi
exec "$repo/build/linux/bin/kz_demo_tool" "$@"
