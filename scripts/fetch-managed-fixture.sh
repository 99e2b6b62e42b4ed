#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Puts a real managed (.NET) executable where the tests look for one: mcs.exe, taken from
# Debian's mono-mcs package with apt-get download and dpkg -x, so nothing of mono is installed.
# Usage: fetch-managed-fixture.sh DIR (creates DIR/mcs.exe). Never fails: when the package cannot
# be had, it says so and the tests that need the file skip.
set -uo pipefail
dir=${1:?usage: fetch-managed-fixture.sh DIR}
[ -s "$dir/mcs.exe" ] && exit 0
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if (cd "$work" && apt-get download -qq mono-mcs >/dev/null 2>&1) &&
   dpkg -x "$work"/mono-mcs_*.deb "$work/root" &&
   exe=$(find "$work/root" -name mcs.exe -type f | head -n 1) && [ -n "$exe" ]; then
  cp "$exe" "$dir/mcs.exe.part" && mv "$dir/mcs.exe.part" "$dir/mcs.exe"
  echo "managed fixture: $dir/mcs.exe"
else
  echo "managed fixture: mono-mcs could not be downloaded; tests that need mcs.exe will skip"
fi
exit 0
