#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""How long heap-report takes to write a report and chromium to open it: on logs of real
programs under the tracker (python3 running a script, gcc -O2 -c of a large file) and on a log of
100,000 sites whose frames are real code addresses of cc1, python3 and the C library (names from
their symbol tables and, for the C library, its build-id debug file), so that naming costs what
it costs on a real program with that many sites.
    bench/heap_tracker/report_bench.py [--sites N] [--depth D]   (builds the tracker first)"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
REPORT = os.path.join(REPO, "tools", "heap_report", "heap-report")
BROWSER = os.path.join(REPO, "tests", "heap_tracker", "report", "browser_check.js")
MODULES = ["/usr/lib/gcc/x86_64-linux-gnu/12/cc1", "/usr/bin/python3.11",
           "/lib/x86_64-linux-gnu/libc.so.6"]
sys.path.insert(0, os.path.join(REPO, "tools", "heap_tracker"))
import heap_log  # noqa: E402


def code_range(module):
    out = subprocess.run(["readelf", "-lW", module], capture_output=True, text=True).stdout
    loads = [line.split() for line in out.splitlines() if line.split()[:1] == ["LOAD"]]
    first = int(loads[0][2], 16) & ~0xFFF
    code = next(f for f in loads if "E" in f[6:-1])
    return int(code[2], 16) - first, int(code[5], 16)


def synthetic(path, sites, depth):
    """A log of `sites` sites, `depth` frames each, shaped like a call tree (stacks share their
    outer frames, each stack's innermost frames are its own)."""
    rng = random.Random(1)
    ranges = [(m, *code_range(m)) for m in MODULES]
    records = {m: heap_log._elf_facts(m) for m in MODULES}
    out = ["<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<log version='2.0' "
           "source='heap_tracker'>\n"]
    seq = [0]

    def msg(kind, **args):
        seq[0] += 1
        out.append(f"<msg id='{seq[0]}' source='heap_tracker'><type>{kind}</type><severity>INFO"
                   "</severity>" + "".join(f"<arg name='{k}'>{v}</arg>" for k, v in args.items())
                   + "</msg>\n")
    msg("HEAP_TRACKER_START", program="/usr/bin/synthetic", pid=1, parent_pid=0)
    for m in MODULES:
        msg("HEAP_MODULE", module=m, base="7F0000000000", size=0, build_id=records[m][1],
            link_base=f"{records[m][0]:x}")
    frame_of = {}
    for i in range(sites):
        out.append("")
        figures = [rng.randrange(1, 1 << 16) for _ in range(4)]
        msg("HEAP_SITE", site=i + 1, allocations=figures[0], allocated_bytes=figures[1] * 4,
            temporary=figures[0] // 3, leaked_blocks=1, leaked_bytes=figures[1],
            peak_bytes=figures[2])
        out.append("<!-- Frames of allocation call stack: -->\n")
        for d in range(depth - 1, -1, -1):  # innermost first
            key = (d, i >> (depth - 1 - d))
            if key not in frame_of:
                m, start, size = ranges[hash(key) % len(ranges)]
                frame_of[key] = (m, start + rng.randrange(size))
            m, offset = frame_of[key]
            out.append(f"<!-- => {m}!{offset:016X} ({0x7F0000000000 + offset:016X}) -->\n")
    msg("HEAP_PEAK", time_ms=10, peak_bytes=1, peak_blocks=1)
    out.append("</log>\n")
    with open(path, "w") as f:
        f.write("".join(out))
    return len(frame_of)


def timed_report(logs, page):
    start = time.monotonic()
    subprocess.run([sys.executable, REPORT] + logs + ["-o", page], check=True,
                   stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def open_ms(page, work):
    env = dict(os.environ, NODE_PATH=os.path.join(REPO, "tools", "heap_report", "node_modules"))
    r = subprocess.run(["node", BROWSER, page, work, "bench"], capture_output=True, text=True,
                       env=env, check=True)
    return json.loads(r.stdout)["open_ms"]


def sites_in(logs):
    return sum(len({m.args.get("site") for m in heap_log.read(p) if "site" in m.args})
               for p in logs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sites", type=int, default=100000)
    parser.add_argument("--depth", type=int, default=20)
    args = parser.parse_args()
    subprocess.run(["cmake", "--build", "--preset", "linux", "-j", "5", "--target",
                    "heap_tracker"], cwd=REPO, check=True, stdout=subprocess.DEVNULL)
    lib = os.path.join(REPO, "build", "linux", "bin", "libheap_tracker.so")
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "script.py"), "w") as f:
            f.write("import json, collections\nd = {str(i): [i] * (i % 50) for i in "
                    "range(60000)}\ns = json.dumps(d)\nprint(len(collections.Counter(s)))\n")
        with open(os.path.join(work, "large.c"), "w") as f:
            for i in range(3000):
                f.write(f"int f{i}(int *a, int n) {{ int s = {i}; for (int j = 0; j < n; j++) "
                        f"s += a[j] * {i % 7 + 1} + (s >> {i % 5 + 1}); return s; }}\n")
        programs = {"python3 script.py": ["python3", "script.py"],
                    "gcc -O2 -c large.c": ["gcc", "-O2", "-c", "large.c", "-o", "large.o"]}
        print(f"{'log':28} {'sites':>8} {'report s':>9} {'s/100k sites':>13} {'open ms':>8}")
        for name, argv in programs.items():
            logdir = os.path.join(work, name.split()[0])
            os.makedirs(logdir)
            env = dict(os.environ, LD_PRELOAD=lib,
                       HEAP_TRACKER_OPTIONS=f"-log {logdir}/ht.%n.%p.log -depth 64")
            subprocess.run(argv, cwd=work, env=env, check=True, stdout=subprocess.DEVNULL)
            logs = [os.path.join(logdir, p) for p in sorted(os.listdir(logdir))]
            page = os.path.join(work, "report.html")
            seconds = timed_report([logdir], page)
            n = sites_in(logs)
            print(f"{name:28} {n:>8} {seconds:>9.2f} {seconds / max(n, 1) * 1e5:>13.1f} "
                  f"{open_ms(page, work):>8}")
        log = os.path.join(work, "synthetic.log")
        distinct = synthetic(log, args.sites, args.depth)
        page = os.path.join(work, "synthetic.html")
        seconds = timed_report([log], page)
        print(f"{'synthetic, ' + str(distinct) + ' frames':28} {args.sites:>8} {seconds:>9.2f} "
              f"{seconds / args.sites * 1e5:>13.1f} {open_ms(page, work):>8}  "
              f"({os.path.getsize(page) / 1e6:.1f} MB)")


if __name__ == "__main__":
    main()
