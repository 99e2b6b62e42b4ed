#!/usr/bin/env bash
# Runs a Windows test program under Wine, in the build's own prefix, quietly and fast: the first
# call creates the prefix (once, under a lock), and a persistent wineserver spares every later
# program the server's start-up.
set -euo pipefail
prog=$1
shift
: "${WINEPREFIX:=$(cd "$(dirname "$prog")/.." && pwd)/wineprefix}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's server and services outlive this program: start them with no descriptor of ours, or the
# test runner would wait for them to close its output pipes.
detached() {
  (
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-" 2>/dev/null
    done
    exec "$@" </dev/null >/dev/null 2>&1
  )
}
# The marker is written only once the prefix is complete (wineboot writes its files early).
if [ ! -f "$WINEPREFIX.ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX.ready" ]; then
      detached wineboot -i || true
      touch "$WINEPREFIX.ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
detached wineserver -p || true
exec wine "$prog" "$@"
