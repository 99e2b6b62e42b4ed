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
# Under one lock: create the prefix once (the marker is written only when it is complete; wineboot
# writes its files early), then make sure a persistent server runs. When this call had to start
# the server, the prefix's services are booted here too, detached, so that no test program ever
# starts them with its own output pipes.
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX.ready" ]; then
    detached wineboot -i || true
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    touch "$WINEPREFIX.ready"
  fi
  if detached wineserver -p; then
    detached wineboot || true
  fi
) 9>"$WINEPREFIX.lock"
exec wine "$prog" "$@"
