#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs, on a Debian machine, what one kind of work needs, and nothing else; does nothing when
# all of it is there.
#   scripts/install-deps.sh linux     the Linux library, its tests and tools (the demo needs this)
#   scripts/install-deps.sh windows   the 32-bit Windows DLL and its tests under Wine
#   scripts/install-deps.sh fuzz      the Linux set and clang, for the fuzzers
#   scripts/install-deps.sh all       all of them (what scripts/test-all.sh and CI need)
#   scripts/install-deps.sh SET --list  prints the set's packages and installs nothing
# KZ_WITH_BENCH_PEERS=1 adds Google Benchmark and the peers the benchmarks compare with. When
# another apt or dpkg run holds its lock, this waits for it (up to KZ_APT_WAIT seconds, 900).
set -euo pipefail

what=${1:-all}
common=(cmake make python3 googletest libxml2-utils)  # xmllint checks both targets' logs
linux=(g++ libxml2-dev pkg-config
  libunwind-dev  # the heap tracker unwinds the stacks of the programs it traces
  nodejs npm chromium valgrind binutils)  # heap-report: its pictures, browser tests, ms_print
windows=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64)  # x86-64: a 64-bit image for the PE tests
fuzz=(clang libclang-rt-dev)
case "$what" in
  linux) packages=("${common[@]}" "${linux[@]}") ;;
  windows) packages=("${common[@]}" "${windows[@]}") ;;
  fuzz) packages=("${common[@]}" "${linux[@]}" "${fuzz[@]}") ;;
  all) packages=("${common[@]}" "${linux[@]}" "${windows[@]}" "${fuzz[@]}") ;;
  -h|-help|--help) sed -n '3,12s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "install-deps.sh: unknown set $what (linux, windows, fuzz or all)" >&2; exit 2 ;;
esac
if [ "${KZ_WITH_BENCH_PEERS:-0}" = 1 ]; then
  packages+=(libbenchmark-dev)
  packages+=(libjemalloc-dev libmimalloc-dev libgoogle-perftools-dev)
  packages+=(libtbb-dev libabsl-dev)  # the hash table's peers
  packages+=(libspdlog-dev)  # the log's peer
  packages+=(libroaring-dev libconcurrentqueue-dev)  # the sets' and the queue's peers
  packages+=(heaptrack valgrind linux-perf)  # the heap tracker's peers and the profiler
fi

if [ "${2:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  # A Node.js from elsewhere (nodesource) carries its own npm, which Debian's npm conflicts with.
  [ "$p" = npm ] && command -v npm >/dev/null && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The heap report's pinned npm packages, for the sets that build the Linux tools.
pictures() {
  case "$what" in linux|fuzz|all) "$(dirname "$0")/../tools/heap_report/install-pictures.sh" ;; esac
}
[ ${#missing[@]} -eq 0 ] && { pictures; exit 0; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# apt waits for a lock that another run holds rather than failing at once; where it still fails
# on a lock (an older apt, the lists' lock), the run is tried again until the wait is over.
wait_s=${KZ_APT_WAIT:-900}
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
apt() {
  local deadline=$((SECONDS + wait_s)) status
  while :; do
    status=0
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout="$wait_s" -qq "$@" \
      2>"$errors" || status=$?
    if [ $status -eq 0 ] || [ $SECONDS -ge $deadline ] ||
      ! grep -qE "Could not get lock|Unable to acquire|Unable to lock" "$errors"; then
      cat "$errors" >&2
      return $status
    fi
    echo "install-deps.sh: waiting for another apt run to finish" >&2
    sleep 5
  done
}
echo "installing: ${missing[*]}"
if { [ "$what" = windows ] || [ "$what" = all ]; } && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
apt update
apt install -y "${missing[@]}" >/dev/null
pictures
