#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every tool's command line as a user meets it: -h, -help and --help print the help on standard
output, --version the library's version, and a mistake is one plain line on standard error with
the tool's usage status.

    test_command_lines.py --version-text 13.7 [--emulator WINE-RUNNER] NAME=COMMAND...

NAME is demo, tracker, viewer or controller; COMMAND the program (or launcher) to run.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HELP = ["-h", "-help", "--help"]

# What each tool's help shows, and its bad command lines: arguments, status, the line's text.
TOOLS = {
    "demo": {
        "name": "kz_demo_tool",
        "help": r"demo_tool tool options are the following",
        "bad": [
            (["-depth", "12abc"], 2, r"^demo_tool: Bad integer value: 12abc for command line "
                                     r"option: -depth \(-help lists the options\)$"),
            (["-frob"], 2, r"^demo_tool: Invalid command line option: -frob used with tool"),
            (["-depth"], 2, r"^demo_tool: No arguments for command line option: -depth"),
            (["-mode", "zz"], 2, r"^demo_tool: Bad value: zz for command line option: -mode "
                                 r"\(fast, full or safe\)"),
            (["-dbg", "qq"], 2, r"^demo_tool: Bad debug channel list: qq"),
        ],
    },
    "tracker": {
        "name": "heap_tracker",
        "help": r"usage: heap-track.sh .*\n(.*\n)*.*-depth +Call-stack frames kept per "
                r"allocation site \(1 to (\d+)\)",
        "bad": [
            (["-depth", "x", "--", "true"], 2,
             r"^heap_tracker: Bad integer value: x for command line option: -depth"),
            (["-depth", "0", "--", "true"], 2,
             r"^heap_tracker: Out of range value: 0 for command line option: -depth \(1 to "),
            (["-depth", "LIMIT+1", "--", "true"], 2,
             r"^heap_tracker: Out of range value: \d+ for command line option: -depth"),
            (["-frob", "--", "true"], 2, r"^heap_tracker: Invalid command line option: -frob"),
            # a forgotten --: the program's name is taken for an option
            (["ls", "-l"], 2, r"^heap-track.sh: ls is not a tracker option; put -- before the "
                              r"program to run"),
            (["-depth", "4", "ls"], 2, r"^heap-track.sh: ls is not a tracker option"),
            (["-depth", "4"], 2, r"^heap-track.sh: no program to run; usage:"),
        ],
        "good": [(["-depth", "LIMIT", "--", "true"], 0)],
    },
    "viewer": {
        "name": "kz_log_view",
        "help": r"usage: kz_log_view \[options\] LOGFILE",
        "bad": [
            (["--bogus", "x.log"], 2, r"^kz_log_view: unknown option --bogus \(--help lists"),
            (["-w", "x", "x.log"], 2, r"^kz_log_view: not a column count: x"),
            (["-s"], 2, r"^kz_log_view: no value for option -s"),
            ([], 2, r"^kz_log_view: no log file given"),
        ],
    },
    # The controller's statuses are its interface for scripts: 1 is a bad command line.
    "controller": {
        "name": "kz_channel_ctl",
        "help": r"usage: kz_channel_ctl \[options\] DIRECTORY \[RECORD...\]",
        "bad": [
            (["--bogus", "."], 1, r"^kz_channel_ctl: unknown option --bogus \(try --help\)$"),
            ([".", "12x"], 1, r"^kz_channel_ctl: bad record 12x"),
            ([], 1, r"^kz_channel_ctl: no directory given"),
        ],
    },
}


def run(command, args, cwd):
    r = subprocess.run(command + args, capture_output=True, cwd=cwd, timeout=120)
    # Wine may turn line feeds into CR LF.
    return (r.returncode, r.stdout.decode(errors="replace").replace("\r\n", "\n"),
            r.stderr.decode(errors="replace").replace("\r\n", "\n"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version-text", required=True)
    parser.add_argument("--emulator")
    parser.add_argument("tools", nargs="+")
    args = parser.parse_args()
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as work:
        for entry in args.tools:
            key, program = entry.split("=", 1)
            program = os.path.abspath(program)
            tool = TOOLS[key]
            command = [program]
            if args.emulator and program.endswith(".exe"):
                command = [args.emulator, program]
            limit = None
            for flag in HELP:
                status, out, err = run(command, [flag], work)
                match = re.search(tool["help"], out)
                check(status == 0 and match, f"{key} {flag}: status {status}\n{out}{err}")
                if match and match.groups() and match.group(match.lastindex):
                    limit = int(match.group(match.lastindex))
            status, out, err = run(command, ["--version"], work)
            check(status == 0 and out == f"{tool['name']} (vevo_core_std_crt) "
                  f"{args.version_text}\n", f"{key} --version: status {status} {out!r} {err!r}")
            # Values that name the limit of the help text: the check and the text agree.
            def resolve(words):
                return [str(limit) if w == "LIMIT" else str(limit + 1) if w == "LIMIT+1" else w
                        for w in words]
            for words, expected, line in tool["bad"]:
                status, out, err = run(command, resolve(words), work)
                lines = err.splitlines()
                check(status == expected and len(lines) == 1 and re.search(line, lines[0]),
                      f"{key} {' '.join(words)}: status {status}, stderr {err!r}")
            for words, expected in tool.get("good", []):
                status, out, err = run(command, resolve(words), work)
                check(status == expected, f"{key} {' '.join(words)}: status {status} {err!r}")
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
