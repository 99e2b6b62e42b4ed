#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a program under the heap tracker:  scripts/heap-track.sh [tool options] -- program args...
# The program's output, exit status and signals are its own; the tracker writes its XML log to
# heap_tracker.<program>.<pid>.log in the current directory (-log to change it), one per process.
# scripts/heap-track.sh -help lists the tool options; HEAP_TRACKER_LIB names another build of the
# preload library. Without the launcher: LD_PRELOAD=libheap_tracker.so HEAP_TRACKER_OPTIONS=...
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# --windows: a 32-bit Windows program under Wine, through the Windows tracker's launcher
# (HEAP_TRACKER_WIN_DIR names another build's bin/); the same options, the program's exit code.
if [ "${1:-}" = "--windows" ]; then
  shift
  bin=${HEAP_TRACKER_WIN_DIR:-$repo/build/windows/bin}
  if [ ! -e "$bin/kz_heap_track.exe" ]; then
    (cd "$repo" && cmake --preset windows >/dev/null &&
      cmake --build --preset windows -j "$(nproc)" --target kz_heap_track >/dev/null)
  fi
  exec "$repo/cmake/wine-run.sh" "$bin/kz_heap_track.exe" "$@"
fi
lib=${HEAP_TRACKER_LIB:-$repo/build/linux/bin/libheap_tracker.so}
if [ ! -e "$lib" ]; then
  (cd "$repo" && cmake --preset linux >/dev/null &&
    cmake --build --preset linux -j "$(nproc)" --target heap_tracker >/dev/null)
fi

options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
# One option text for the tool; a value with blanks is quoted for its splitter.
text=""
for o in "${options[@]+"${options[@]}"}"; do
  case "$o" in *[[:space:]]*) o="'$o'" ;; esac
  text="$text${text:+ }$o"
done

# Options are checked before the program starts: -help prints them, a bad one ends here (2).
status=0
HEAP_TRACKER_OPTIONS="$text" HEAP_TRACKER_CHECK=1 LD_PRELOAD="$lib" /bin/true || status=$?
if [ $status -ne 0 ] || [ $# -eq 0 ]; then
  [ $# -eq 0 ] && [ $status -eq 0 ] && case " $text " in *" -help "*) ;; *)
    echo "usage: scripts/heap-track.sh [tool options] -- program args... (-help: the options)" >&2
    status=2 ;; esac
  exit $status
fi
export HEAP_TRACKER_OPTIONS="$text"
export LD_PRELOAD="$lib${LD_PRELOAD:+:$LD_PRELOAD}"
exec "$@"
