#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a program under the heap tracker:  scripts/heap-track.sh [tool options] -- program args...
# The program's output, exit status and signals are its own; the tracker writes its XML log to
# heap_tracker.<program>.<pid>.log in the current directory (-log to change it), one per process.
# scripts/heap-track.sh -help lists the tool options; HEAP_TRACKER_LIB names another build of the
# preload library. Without the launcher: LD_PRELOAD=libheap_tracker.so HEAP_TRACKER_OPTIONS=...
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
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
# What the tracker cannot trace is refused before it runs: a missing program, a static one (no
# loader to preload the tracker) or one that is not 64-bit x86-64. A script is judged by the
# interpreter its first line names.
refuse() { echo "heap-track.sh: $1" >&2; exit 2; }
check_program() {  # $1: a path or a name to look up in PATH; $2: how the user named it
  local path=$1
  case "$path" in */*) ;; *) path=$(type -P -- "$path" 2>/dev/null || true) ;; esac
  [ -n "$path" ] && [ -f "$path" ] || refuse "$2: no such program"
  [ -x "$path" ] || refuse "$2: not executable"
  local magic
  magic=$(head -c 4 -- "$path" | od -An -tx1 | tr -d ' \n')
  if [ "$magic" = 7f454c46 ]; then
    local class machine
    class=$(head -c 5 -- "$path" | tail -c 1 | od -An -tu1 | tr -d ' ')
    machine=$(head -c 20 -- "$path" | tail -c 2 | od -An -tx1 | tr -d ' \n')
    [ "$class" = 2 ] || refuse "$2 is a 32-bit program; the tracker traces 64-bit x86-64 programs"
    [ "$machine" = 3e00 ] || refuse "$2 is not an x86-64 program; the tracker traces x86-64 ones"
    if command -v readelf >/dev/null && ! LC_ALL=C readelf -lW -- "$path" 2>/dev/null |
        grep -q "program interpreter"; then
      refuse "$2 is statically linked; the tracker is preloaded and cannot enter it"
    fi
  elif [ "${magic:0:4}" = 2321 ]; then  # "#!"
    local interpreter
    read -r interpreter _ < <(head -n 1 -- "$path" | cut -c3-)
    [ "${3:-0}" -lt 4 ] || refuse "$2: too many interpreters in a row"
    check_program "$interpreter" "$2's interpreter $interpreter" $(( ${3:-0} + 1 ))
  else
    refuse "$2: not a program (neither an executable nor a script)"
  fi
}
check_program "$1" "$1"

export HEAP_TRACKER_OPTIONS="$text"
export LD_PRELOAD="$lib${LD_PRELOAD:+:$LD_PRELOAD}"
exec "$@"
