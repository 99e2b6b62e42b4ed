#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a program under the heap tracker:  scripts/heap-track.sh [tool options] -- program args...
# The program's output, exit status and signals are its own; the tracker writes its XML log to
# heap_tracker.<program>.<pid>.log in the current directory (-log to change it), one per process.
# -h, -help or --help lists the tool options, --version prints the version; a bad option is one
# line on standard error and status 2, before the program starts. HEAP_TRACKER_LIB names another
# build of the preload library (installed, the launcher uses the one beside it in ../lib).
# Without the launcher: LD_PRELOAD=libheap_tracker.so HEAP_TRACKER_OPTIONS=...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
# --windows: a 32-bit Windows program under Wine, through the Windows tracker's launcher
# (HEAP_TRACKER_WIN_DIR names another build's bin/); the same options, the program's exit code.
if [ "${1:-}" = "--windows" ]; then
  shift
  bin=${HEAP_TRACKER_WIN_DIR:-$repo/build/windows/bin}
  if [ ! -e "$bin/kz_heap_track.exe" ]; then
    (cd "$repo" && cmake --preset windows >/dev/null &&
      cmake --build --preset windows -j "${JOBS:-$(nproc)}" --target kz_heap_track >/dev/null)
  fi
  exec "$repo/cmake/wine-run.sh" "$bin/kz_heap_track.exe" "$@"
fi
usage="usage: ${0##*/} [tool options] -- program args... (-help: the options)"
if [ -n "${HEAP_TRACKER_LIB:-}" ]; then
  lib=$HEAP_TRACKER_LIB
elif [ -e "$repo/lib/libheap_tracker.so" ] && [ ! -e "$repo/CMakePresets.json" ]; then
  lib=$repo/lib/libheap_tracker.so  # an installed launcher
else
  lib=$repo/build/linux/bin/libheap_tracker.so
  if [ ! -e "$lib" ]; then
    (cd "$repo" && cmake --preset linux >/dev/null &&
      cmake --build --preset linux -j "${JOBS:-$(nproc)}" --target heap_tracker >/dev/null)
  fi
fi

options=()
help=0
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    -h|-help|--help) help=1 ;;
    --version) HEAP_TRACKER_CHECK=version LD_PRELOAD="$lib" /bin/true; exit ;;
    *) options+=("$1") ;;
  esac
  shift
done
separator=0
[ "${1:-}" = "--" ] && { separator=1; shift; }
if [ $help = 1 ]; then
  echo "$usage"
  HEAP_TRACKER_OPTIONS=-help HEAP_TRACKER_CHECK=1 LD_PRELOAD="$lib" /bin/true
  exit
fi
# One option text for the tool; a value with blanks is quoted for its splitter.
text=""
for o in "${options[@]+"${options[@]}"}"; do
  case "$o" in *[[:space:]]*) o="'$o'" ;; esac
  text="$text${text:+ }$o"
done

# Options are checked before the program starts; a bad one ends here with its reason (2). A word
# that is no option, with no -- anywhere, is a program whose -- was forgotten.
status=0
reason=$(HEAP_TRACKER_OPTIONS="$text" HEAP_TRACKER_CHECK=1 LD_PRELOAD="$lib" /bin/true 2>&1) ||
  status=$?
if [ $status -ne 0 ]; then
  word=$(printf '%s\n' "$reason" |
    sed -n 's/.*Bad command line option: \(.*\) used with tool: .*/\1/p')
  if [ $separator = 0 ] && [ -n "$word" ]; then
    echo "${0##*/}: $word is not a tracker option; put -- before the program to run:" \
      "${0##*/} [tool options] -- $word ..." >&2
  else
    printf '%s\n' "$reason" >&2
  fi
  exit $status
fi
if [ $# -eq 0 ]; then
  echo "${0##*/}: no program to run; $usage" >&2
  exit 2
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
