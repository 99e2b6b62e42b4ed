#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a Windows test program under Wine, in the build's own prefix, quietly and fast: the first
# call creates the prefix (once, under a lock), and a lingering wineserver spares every later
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
# writes its files early), then make sure a server runs that outlives each program by
# KZ_WINESERVER_LINGER seconds (15): long enough to serve a whole test run, and gone soon after
# it, so that no Wine process is left behind. When this call had to start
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
  if detached wineserver "-p${KZ_WINESERVER_LINGER:-15}"; then
    detached wineboot || true
  fi
) 9>"$WINEPREFIX.lock"
# Wine 8 itself sometimes dies by a signal (SIGSEGV, SIGKILL, SIGABRT) after a program has
# already ended, which a Windows program's own fault never gives (Wine turns that into an
# exception and a Windows exit status). A test program is then judged by the report it left
# behind: GoogleTest's JSON report, complete and without a failure.
case " $* " in
  *" --gtest_output"*) exec wine "$prog" "$@" ;;
  *" --gtest_"*) ;;
  *) exec wine "$prog" "$@" ;;
esac
report=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX.json")
trap 'rm -f "$report"' EXIT
status=0
wine "$prog" "$@" "--gtest_output=json:Z:$report" || status=$?
if [ "$status" -eq 134 ] || [ "$status" -eq 137 ] || [ "$status" -eq 139 ]; then
  if python3 - "$report" <<'PY'
import json, sys
try:
    report = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    sys.exit(1)
# A listing has no outcome; a run counts its failures and errors.
sys.exit(0 if report.get("failures", 0) == 0 and report.get("errors", 0) == 0 else 1)
PY
  then
    echo "wine-run.sh: Wine ended by signal $((status - 128)) after the program's complete, passing report" >&2
    status=0
  fi
fi
exit "$status"
