#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what building and testing both targets needs on a Debian machine, once: the mingw-w64
# cross compiler, Wine with its 32-bit half, GoogleTest's sources, Google Benchmark, libxml2's
# xmllint, and the allocators the benchmarks compare with. Does nothing when all is there.
set -euo pipefail

packages=(
  cmake g++ clang libclang-rt-dev python3 googletest libbenchmark-dev libxml2-utils libxml2-dev
  pkg-config
  libunwind-dev  # the heap tracker unwinds the stacks of the programs it traces
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64  # builds a 64-bit image for the PE header tests
)
if [ "${KZ_WITH_BENCH_PEERS:-0}" = 1 ]; then
  packages+=(libjemalloc-dev libmimalloc-dev libgoogle-perftools-dev)
  packages+=(libtbb-dev libabsl-dev)  # the hash table's peers
  packages+=(libspdlog-dev)  # the log's peer
  packages+=(libroaring-dev libconcurrentqueue-dev)  # the sets' and the queue's peers
  packages+=(heaptrack valgrind linux-perf)  # the heap tracker's peers and the profiler
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
