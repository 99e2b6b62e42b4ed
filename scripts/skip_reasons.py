#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints why each test of a build's last ctest run was skipped, one line per test:

    scripts/skip_reasons.py build/windows
    skipped: XmlWriter.AFailedCloseLeavesNoStreamBehind: no device that is always full

ctest shows a skipped test's output nowhere; it keeps it in Testing/Temporary/LastTest.log, where
GoogleTest's "file:line: Skipped" line is followed by the reason the test gave.
"""
import os
import re
import sys

TEST = re.compile(r'^[0-9]+/[0-9]+ Test: (\S+)$')
SKIPPED_AT = re.compile(r': Skipped$')


def reasons(log_text):
    found = []
    test, reason = None, None
    lines = log_text.splitlines()
    for i, line in enumerate(lines):
        m = TEST.match(line)
        if m:
            test, reason = m.group(1), None
        elif test and SKIPPED_AT.search(line) and reason is None:
            text = []
            for follow in lines[i + 1:]:
                if follow.startswith("[  SKIPPED ]"):
                    break
                text.append(follow.strip())
            reason = " ".join(t for t in text if t) or "(no reason given)"
        elif test and line.startswith("Skip regular expression found in output"):
            found.append((test, reason or "(no reason given)"))
            test = None
    return found


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "."
    path = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as e:
        print(f"skip_reasons.py: {path}: {e.strerror}", file=sys.stderr)
        return 2
    for test, reason in reasons(text):
        print(f"skipped: {test}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
