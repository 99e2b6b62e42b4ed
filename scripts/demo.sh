#!/usr/bin/env bash
# Builds the library and runs the demo tool on Linux; with --windows, the 32-bit DLL under Wine.
# The tool runs in the caller's directory, where it writes its log, demo_tool.log. Further
# arguments go to the tool (try -help).
set -euo pipefail
here=$PWD
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh"
target=linux
[ "${1:-}" = "--windows" ] && { target=windows; shift; }
(cd "$repo" && cmake --preset "$target" >/dev/null &&
  cmake --build --preset "$target" -j "$(nproc)" --target kz_demo_tool >/dev/null)
cd "$here"
if [ "$target" = windows ]; then
  status=0
  "$repo/cmake/wine-run.sh" "$repo/build/windows/bin/kz_demo_tool.exe" "$@" || status=$?
  WINEPREFIX=$repo/build/windows/wineprefix wineserver -k >/dev/null 2>&1 || true
  exit $status
fi
exec "$repo/build/linux/bin/kz_demo_tool" "$@"
