#!/usr/bin/env bash
# Builds the library and runs the demo tool on Linux; with --windows, the 32-bit DLL under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
target=linux
[ "${1:-}" = "--windows" ] && { target=windows; shift; }
cmake --preset "$target" >/dev/null
cmake --build --preset "$target" -j "$(nproc)" --target kz_demo_tool >/dev/null
if [ "$target" = windows ]; then
  exec cmake/wine-run.sh build/windows/bin/kz_demo_tool.exe "$@"
fi
exec build/linux/bin/kz_demo_tool "$@"
