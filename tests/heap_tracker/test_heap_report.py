#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""heap-report on fixture logs with known figures (report/*.log.in, whose frames are filled in
with return addresses of the fixture module) and on a log of today's tracker: the page in a real
browser, the diff, the massif and folded exports. One case per run:
    test_heap_report.py --case NAME --module libkz_report_fixture.so --artifacts DIR"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.join(HERE, "..", "..")
REPORT = os.path.join(REPO, "tools", "heap_report", "heap-report")
sys.path.insert(0, os.path.join(REPO, "tools", "heap_tracker"))
import heap_log  # noqa: E402
FIXTURES = os.path.join(HERE, "report")
ARGS = None

# The fixture logs' figures.
LEAKED_A, PEAK_A, PEAK_B = 7656, 11132, 18812
LEAKING_STACKS_A = {"make_table", "scratch", "copy_word", "grow_list"}


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def return_addresses(module, objdump="objdump"):
    """'caller>callee' -> the address (link-time) of the return address after caller's first
    call of callee."""
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", module], capture_output=True,
                         text=True, check=True).stdout
    found, function, previous = {}, None, None
    for line in out.splitlines():
        if m := re.match(r"^[0-9a-f]+ <(\w+)>:$", line):
            function = m.group(1)
        elif m := re.match(r"^\s*([0-9a-f]+):\s+(\w+)\s*(.*)$", line):
            address = int(m.group(1), 16)
            if previous:
                found.setdefault(previous, address)
                previous = None
            if m.group(2).startswith("call") and (c := re.search(r"<(\w+)(?:@plt)?>",
                                                                  m.group(3))):
                previous = f"{function}>{c.group(1)}"
    return found


def fixture(name, workdir):
    """A fixture log with its placeholders filled in for this build of the fixture module."""
    offsets = return_addresses(ARGS.module)
    with open(os.path.join(FIXTURES, name + ".log.in")) as f:
        text = f.read().replace("@MODULE@", os.path.abspath(ARGS.module))

    def fill(m):
        offset = offsets[m.group(2)]
        return f"{0x7F0000000000 + offset if m.group(1) else offset:016X}"
    path = os.path.join(workdir, name + ".log")
    with open(path, "w") as f:
        f.write(re.sub(r"@(A:)?(\w+>\w+)@", fill, text))
    return path


def heap_report(*argv):
    r = subprocess.run([sys.executable, REPORT] + list(argv), capture_output=True, text=True,
                       timeout=300)
    check(r.returncode == 0, f"heap-report {' '.join(argv)}: {r.returncode} {r.stderr}")
    return r


def browse(page, prefix, hover=None):
    env = dict(os.environ, NODE_PATH=os.path.join(REPO, "tools", "heap_report", "node_modules"))
    r = subprocess.run(["node", os.path.join(FIXTURES, "browser_check.js"), page, ARGS.artifacts,
                        prefix] + ([hover] if hover else []), capture_output=True, text=True,
                       env=env, timeout=240)
    check(r.returncode == 0, f"browser: {r.stderr}")
    seen = json.loads(r.stdout)
    check(seen["errors"] == [], f"console errors: {seen['errors']}")
    check(seen["requests"] == [], f"the page fetched {seen['requests']}")
    return seen


def leaf_functions(leaves):
    return {re.sub(r"\s.*", "", name) for name in leaves}


def case_report(workdir):
    logs = os.path.join(workdir, "tree")
    os.makedirs(logs, exist_ok=True)
    fixture("run_a", logs)
    child = fixture("child", logs)
    # A program whose name is markup: the page shows it as text.
    hostile = "/bin/</script><script>window.injected=1</script><!--<script>"
    with open(child) as f:
        text = f.read().replace("/bin/sh", hostile.replace("<", "&lt;").replace(">", "&gt;"))
    with open(os.path.join(logs, "hostile.log"), "w") as f:
        f.write(text.replace(">4101<", ">4102<"))
    page = os.path.join(workdir, "report.html")
    heap_report(logs, "-o", page)
    seen = browse(page, "report", hover="make_table")
    check(not seen["injected"], "a program's name ran as a script")
    check([hostile.rsplit("/", 1)[-1] + " (pid 4102)", "report_fixture (pid 4100)"] in seen["tree"],
          f"the program's name as text: {seen['tree']}")
    views = seen["views"]
    leaked = views["leaked"]
    check(len(leaked["leaves"]) == len(LEAKING_STACKS_A), f"leaves {leaked['leaves']}")
    check(leaf_functions(leaked["leaves"]) == LEAKING_STACKS_A, f"leaves {leaked['leaves']}")
    check(re.search(r"make_table\s+\S*report_fixture\.c:\d+", leaked.get("hover", "")),
          f"hovering make_table shows {leaked.get('hover')!r}")
    check(leaked.get("found") == ["make_table", "make_table"], f"search {leaked.get('found')}")
    # The stack the run times hold for themselves is at the peak, not among the leaks.
    check("libstdc++.so.6+0xa1f00" in views["peak"]["leaves"], f"peak {views['peak']['leaves']}")
    check("libgone.so+0x1234" in views["temporary"]["leaves"], "a frame of a module that is gone")
    timeline = views["timeline"]
    check(timeline["timeline_max"] == PEAK_A, f"timeline's max {timeline['timeline_max']}")
    check(timeline["peak_marks"] == [PEAK_A], f"peak marked {timeline['peak_marks']}")
    check(timeline["tool"] == 1441792, "the tool's memory beside the heap")
    rows = views["sites"]["rows"]
    check(len(rows) == 6 and rows[0][0] == "1", f"sites table {rows}")
    check("make_table" in seen.get("stack", "") and "report_main" in seen["stack"],
          f"a site's link shows its stack: {seen.get('stack')!r}")
    check(["sh (pid 4101)", "report_fixture (pid 4100)"] in seen["tree"], f"tree {seen['tree']}")


def case_diff(workdir):
    a, b = fixture("run_a", workdir), fixture("run_b", workdir)
    page = os.path.join(workdir, "diff.html")
    heap_report("--diff", a, b, "-o", page)
    seen = browse(page, "diff", hover="grow_list")
    rows = seen["views"]["sites"]["rows"]
    check(len(rows) == 1 and rows[0][-1].startswith("grow_list"), f"diff rows {rows}")
    check(rows[0][2] == "+7.5 KiB" and rows[0][5] == "+7.5 KiB", f"growth {rows[0]}")
    check(seen["views"]["leaked"]["leaves"], "the differential flame graph")
    check("change +7.5 KiB" in seen["views"]["leaked"].get("hover", ""), "hover shows the change")


def ms_print_peak(massif):
    """The total of the snapshot ms_print details as the peak."""
    out = subprocess.run(["ms_print", massif], capture_output=True, text=True, check=True).stdout
    rows = re.findall(r"^\s+(\d+)\s+([\d,]+)\s+([\d,]+)\s+([\d,]+)\s+([\d,]+)\s+([\d,]+)$", out,
                      re.M)
    peak = re.search(r"Detailed snapshots: \[([\d, ]*?)(\d+) \(peak\)", out)
    check(rows and peak, f"ms_print output:\n{out}")
    totals = {int(r[0]): int(r[2].replace(",", "")) for r in rows}
    return totals[int(peak.group(2))], max(totals.values()), out


def folded_sum(path):
    with open(path) as f:
        return sum(int(line.rsplit(" ", 1)[1]) for line in f if line.strip())


def case_exports(workdir):
    a = fixture("run_a", workdir)
    massif, folded = os.path.join(workdir, "massif.out"), os.path.join(workdir, "a.folded")
    heap_report(a, "--massif", massif, "--folded", folded, "-o", "-")
    peak, highest, out = ms_print_peak(massif)
    check(peak == PEAK_A and highest == PEAK_A, f"ms_print's peak {peak}, highest {highest}")
    # The peak's tree: each site at the peak under its innermost frame, callers nested below.
    check(re.search(r"^->\d+\.\d+% \(4,096B\) make_table \(\S*report_fixture\.c:\d+\)$", out,
                    re.M), f"the peak's tree names its sites:\n{out}")
    check(re.search(r"^->\S+ \(1,000B\) copy_word .*\n\| ->\S+ \(1,000B\) keep_name ", out, re.M),
          "an inlined call and its caller in the peak's tree")
    check(folded_sum(folded) == LEAKED_A, f"folded sums to {folded_sum(folded)}")
    with open(folded) as f:
        lines = f.read().splitlines()
    check(len(lines) == len(LEAKING_STACKS_A), f"folded {lines}")
    check("report_main;keep_name;copy_word 1000" in lines, f"inlined frames in {lines}")


def case_old_log(workdir):
    """A log of today's tracker: no samples, peak sites or per-site figures."""
    log = os.path.join(FIXTURES, "old_tracker.log")
    page = os.path.join(workdir, "old.html")
    massif, folded = os.path.join(workdir, "old.massif"), os.path.join(workdir, "old.folded")
    heap_report(log, "-o", page, "--massif", massif, "--folded", folded)
    seen = browse(page, "old")
    check(len(seen["views"]["leaked"]["leaves"]) == 2, f"leaves {seen['views']['leaked']}")
    check("no samples" in seen["views"]["timeline"]["text"], "timeline says it has none")
    check("has no allocations" in seen["views"]["allocations"]["text"], "no allocation counts")
    check(folded_sum(folded) == 1057, "folded sums to the leaks")
    peak, _, _ = ms_print_peak(massif)
    check(peak == 5316, f"ms_print's peak {peak}")
    # Cut short inside its second leak (a process killed while it wrote): the first one is read.
    with open(log) as f:
        text = f.read()
    cut = os.path.join(workdir, "cut.log")
    with open(cut, "w") as f:
        f.write(text[:text.rindex("<arg name='bytes'>33")])
    heap_report(cut, "--folded", folded, "-o", "-")
    check(folded_sum(folded) == 1024, f"a log cut short: {folded_sum(folded)}")
    not_a_log = os.path.join(workdir, "notes.txt")
    with open(not_a_log, "w") as f:
        f.write("just text\n")
    r = subprocess.run([sys.executable, REPORT, not_a_log], capture_output=True, text=True)
    check(r.returncode == 1 and "not a heap tracker log" in r.stderr, f"not a log: {r.stderr}")


def case_live(workdir):
    """A log the tracker of this build writes: a fixture with two leaks of known size and place."""
    env = dict(os.environ, LD_PRELOAD=ARGS.lib,
               HEAP_TRACKER_OPTIONS=f"-log {workdir}/ht.%n.%p.log")
    for old in os.listdir(workdir):
        if old.startswith("ht."):
            os.remove(os.path.join(workdir, old))
    r = subprocess.run([ARGS.fixtures, "leaks"], env=env, capture_output=True, timeout=120)
    check(r.returncode == 0, f"fixture status {r.returncode}")
    page, folded = os.path.join(workdir, "live.html"), os.path.join(workdir, "live.folded")
    heap_report(workdir, "-o", page, "--folded", folded)
    check(folded_sum(folded) == 4396, f"folded sums to {folded_sum(folded)}")
    seen = browse(page, "live", hover="leak_page")
    leaves = seen["views"]["leaked"]["leaves"]
    check(sorted(leaves) == ["leak_page", "leak_small"], f"leaves {leaves}")
    check(re.search(r"leak_page\s+\S*fixtures\.c:\d+", seen["views"]["leaked"].get("hover", "")),
          f"hover {seen['views']['leaked'].get('hover')!r}")


# --- naming frames ------------------------------------------------------------------------------

def source_line(text):
    """The line of the fixture's source that holds `text`."""
    with open(os.path.join(FIXTURES, "report_fixture.c")) as f:
        return next(n for n, line in enumerate(f, 1) if text in line)


# The fixture's frames and their names, innermost inlined call first: (function, line's text).
KNOWN = {
    "make_table>malloc": [("make_table", "void **table = malloc")],
    "make_table>scratch": [("make_table", "table[i] = scratch(i)")],
    "keep_name>malloc": [("copy_word", "char *copy = malloc(n)"),
                         ("keep_name", "char *copy = copy_word(name)")],
    "report_main>grow_list": [("report_main", "void *l = grow_list")],
}


def frames_of(module, path_in_log, calls, base=0):
    return [heap_log.Frame(path_in_log, calls[k] - base, 0x7F0000000000 + calls[k] - base)
            for k in KNOWN]


def named_as(result):
    return [[(e["function"], os.path.basename(e["file"] or ""), e["line"]) for e in frame]
            for frame in result]


def expected(suffix=""):
    return [[(f"{function}{suffix}", "report_fixture.c", source_line(text))
             for function, text in KNOWN[k]] for k in KNOWN]


def case_names(workdir):
    """DWARF of the module, of its debug file by build id, and of a module no longer on disk."""
    calls = return_addresses(ARGS.module)
    frames = frames_of(ARGS.module, ARGS.module, calls)
    check(named_as(heap_log.symbolise(frames)) == expected(),
          f"names {named_as(heap_log.symbolise(frames))} != {expected()}")
    # A stripped copy, with its debug information in a build-id tree.
    stripped = os.path.join(workdir, "stripped.so")
    debug_root = os.path.join(workdir, "debug")
    build_id = heap_log._elf_facts(ARGS.module)[1]
    check(build_id, "the fixture module has a build id")
    debug = os.path.join(debug_root, ".build-id", build_id[:2], build_id[2:] + ".debug")
    os.makedirs(os.path.dirname(debug), exist_ok=True)
    subprocess.run(["objcopy", "--only-keep-debug", ARGS.module, debug], check=True)
    subprocess.run(["strip", "--strip-all", "-o", stripped, ARGS.module], check=True)
    frames = frames_of(stripped, stripped, calls)
    got = named_as(heap_log.symbolise(frames, {}, [debug_root]))
    check(got == expected(), f"through the build-id debug file: {got}")
    # Closed and deleted before the report: its record's build id still finds the debug file.
    gone = os.path.join(workdir, "gone", "libclosed.so")
    record = {"module": gone, "base": "7F0000000000", "size": "16384", "build_id": build_id,
              "link_base": "0"}
    got = named_as(heap_log.symbolise(frames_of(gone, gone, calls), {gone: record}, [debug_root]))
    check(got == expected(), f"a module closed before the report: {got}")
    # The file on disk is another build than the one that ran, and there is no debug file.
    record = dict(record, module=stripped, build_id="00" * 20)
    got = heap_log.symbolise(frames, {stripped: record}, [])
    check(all(e["function"] is None for frame in got for e in frame), f"another build: {got}")


def case_names_stripped(workdir):
    """A stripped module: only a symbol whose extent holds the address names it."""
    calls = return_addresses(ARGS.module)
    stripped = os.path.join(workdir, "stripped.so")
    subprocess.run(["strip", "--strip-all", "-o", stripped, ARGS.module], check=True)
    symbols = {}
    for line in subprocess.run(["nm", "-S", ARGS.module], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        f = line.split()
        if len(f) == 4:
            symbols[f[3]] = (int(f[0], 16), int(f[1], 16))
    start, size = symbols["report_main"]
    cases = [  # (offset, function expected)
        (calls["make_table>malloc"], "make_table"),     # exported: in the dynamic symbols
        (calls["scratch>calloc"], None),                # static, before the first export
        (calls["last_scratch>malloc"], None),           # static: the symbol below is another
        (start + size + 1, None),                       # past the end of the last export
        (start + 1, "report_main"),
    ]
    frames = [heap_log.Frame(stripped, o, o) for o, _ in cases]
    got = [frame[0]["function"] for frame in heap_log.symbolise(frames, {}, [])]
    check(got == [f for _, f in cases], f"stripped names {got}")
    check(all(frame[0]["file"] is None for frame in heap_log.symbolise(frames, {}, [])),
          "no file:line without a line table")
    check(heap_log.names(frames[1:2]) == [f"stripped.so+{calls['scratch>calloc']:#x}"],
          "shown as module+offset")


def case_names_pe(workdir):
    """A Windows module (mingw's DWARF) named by its Windows path, as a log written under Wine
    has it."""
    gcc = shutil.which("i686-w64-mingw32-gcc-posix") or shutil.which("i686-w64-mingw32-gcc")
    check(gcc, "the mingw compiler")
    dll = os.path.join(workdir, "report_fixture.dll")
    subprocess.run([gcc, "-O2", "-g", "-shared", "-o", dll,
                    os.path.join(FIXTURES, "report_fixture.c")], check=True)
    image_base = heap_log._pe_image_base(dll)
    calls = {k.replace("_", "", 1).replace(">_", ">"): v
             for k, v in return_addresses(dll, "i686-w64-mingw32-objdump").items()}
    windows_path = "Z:" + dll.replace("/", "\\")
    frames = [heap_log.Frame(windows_path, calls[k] - image_base, calls[k]) for k in KNOWN]
    got = named_as(heap_log.symbolise(frames, {}, []))
    check(got == expected(), f"PE names {got} != {expected()}")
    stripped = os.path.join(workdir, "stripped.dll")
    subprocess.run(["i686-w64-mingw32-strip", "-o", stripped, dll], check=True)
    frames = [f._replace(module="Z:" + stripped.replace("/", "\\")) for f in frames]
    got = heap_log.symbolise(frames, {}, [])
    check(all(e["function"] is None for frame in got for e in frame), f"stripped DLL: {got}")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--lib", help="the tracker (live)")
    parser.add_argument("--fixtures", help="the tracker's fixture program (live)")
    ARGS = parser.parse_args()
    workdir = os.path.join(ARGS.artifacts, ARGS.case)
    os.makedirs(workdir, exist_ok=True)
    try:
        globals()["case_" + ARGS.case](workdir)
    except Failure as e:
        print(f"FAIL {ARGS.case}: {e}")
        return 1
    print(f"ok {ARGS.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
