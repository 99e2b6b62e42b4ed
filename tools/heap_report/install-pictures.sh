#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs heap-report's pinned npm packages (d3, d3-flame-graph, uPlot; puppeteer-core for the
# tests) from the npm registry into tools/heap_report/node_modules, exactly as package-lock.json
# says, once: nothing is fetched when the page is viewed. Run by scripts/install-deps.sh and by
# the report tests' setup.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stamp=$here/node_modules/.kz-lock
if [ -f "$stamp" ] && cmp -s "$stamp" "$here/package-lock.json"; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "install-pictures.sh: npm is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
# One install at a time (parallel test runs share the folder).
exec 9>"$here/.npm-install.lock"
flock 9
if [ -f "$stamp" ] && cmp -s "$stamp" "$here/package-lock.json"; then
  exit 0
fi
(cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
cp "$here/package-lock.json" "$stamp"
