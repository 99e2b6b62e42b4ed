#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The heap tracker on programs with known behaviour (fixtures) and on real programs of this
machine. One case per run: test_heap_tracker.py --case NAME --lib ... (see CMakeLists.txt)."""
import argparse
import glob
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "heap_tracker"))
import heap_log  # noqa: E402

ARGS = None


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def run(argv, tool, workdir, options="", stdin=None):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if tool:
        env["LD_PRELOAD"] = ARGS.lib
        env["HEAP_TRACKER_OPTIONS"] = f"-log {workdir}/ht.%n.%p.log {options}"
    source = open(stdin, "rb") if stdin else subprocess.DEVNULL
    try:
        return subprocess.run(argv, env=env, stdin=source, capture_output=True, cwd=workdir,
                              timeout=120)
    finally:
        if stdin:
            source.close()


def logs(workdir):
    """Every log the run left, each validated against the schema."""
    found = sorted(glob.glob(os.path.join(workdir, "ht.*.log*")))
    for path in found:
        v = subprocess.run(["xmllint", "--noout", "--schema", ARGS.schema, path],
                           capture_output=True, text=True)
        check(v.returncode == 0, f"{path} does not validate: {v.stderr}")
    return found


def leaks_in(messages, module):
    """LEAK messages whose innermost frame lies in `module`: (function, blocks, bytes)."""
    result = []
    for m in heap_log.of_type(messages, "LEAK"):
        frames = m.stacks.get("allocation", [])
        if frames and frames[0].module == module:
            result.append((heap_log.functions(frames[:1])[0], int(m.args["blocks"]),
                           int(m.args["bytes"])))
    return sorted(result)


def fixture(mode, workdir, options=""):
    r = run([ARGS.fixtures, mode], True, workdir, options)
    found = logs(workdir)
    return r, found


def one_log(found):
    check(len(found) == 1, f"expected one log, found {found}")
    return heap_log.read(found[0])


# --- fixtures ------------------------------------------------------------------------------------

def case_leaks(workdir):
    r, found = fixture("leaks", workdir)
    check(r.returncode == 0, f"status {r.returncode}")
    messages = one_log(found)
    leaks = [(heap_log.functions(m.stacks["allocation"][:1])[0], m.args["blocks"], m.args["bytes"])
             for m in heap_log.of_type(messages, "LEAK")]
    check(sorted(leaks) == [("leak_page", "1", "4096"), ("leak_small", "3", "300")],
          f"leaks {leaks}")
    summary = heap_log.of_type(messages, "HEAP_SUMMARY")[-1].args
    check(summary["reason"] == "exit" and summary["current_bytes"] == "4396"
          and summary["current_blocks"] == "4", f"summary {summary}")
    check(not heap_log.of_type(messages, "BAD_FREE"), "no bad free")
    # the options: a minimum leak size leaves the small site out; -no-leaks leaves all out
    for options, expected in (("-min-leak 301", 1), ("-no-leaks", 0), ("-max-leak-sites 1", 1)):
        sub = os.path.join(workdir, options.replace(" ", "_"))
        os.mkdir(sub)
        _, found = fixture("leaks", sub, options)
        got = len(heap_log.of_type(one_log(found), "LEAK"))
        check(got == expected, f"{options}: {got} leak sites")


def case_cpp(workdir):
    r = run([ARGS.cpp], True, workdir)
    check(r.returncode == 0, f"status {r.returncode}")
    messages = one_log(logs(workdir))
    leaks = leaks_in(messages, ARGS.cpp)
    check(leaks == [("make_array(int)", 1, 100), ("make_node()", 1, 48)], f"leaks {leaks}")
    check(not heap_log.of_type(messages, "BAD_FREE"), "no bad free")


def case_bad_frees(workdir):
    r, found = fixture("bad_frees", workdir)
    check(r.returncode == 0, f"status {r.returncode}")
    bad = heap_log.of_type(one_log(found), "BAD_FREE")
    check([m.args["reason"] for m in bad] == ["double free", "stack address"],
          f"reasons {[m.args for m in bad]}")
    double, stack = bad
    check(heap_log.functions(double.stacks["free"][:1]) == ["free_twice"], "double free's stack")
    check(heap_log.functions(double.stacks["allocation"][:1]) == ["alloc_it"],
          "the freed block's allocation stack")
    check(heap_log.functions(stack.stacks["free"][:1]) == ["free_stack"], "stack free's stack")
    check(heap_log.functions(stack.stacks["free"][1:2]) == ["bad_frees"], "its caller")


def case_threads(workdir):
    r, found = fixture("threads", workdir)
    check(r.returncode == 0, f"status {r.returncode}")
    messages = one_log(found)
    check(leaks_in(messages, ARGS.fixtures) == [], "no leak in the fixture")
    s = heap_log.of_type(messages, "HEAP_SUMMARY")[-1].args
    check(int(s["allocations"]) >= 160000 and s["bad_frees"] == "0", f"summary {s}")
    # a thread with the smallest stack still starts under the tool
    sub = os.path.join(workdir, "small")
    os.mkdir(sub)
    r, found = fixture("small_stack", sub)
    check(r.returncode == 0, f"small stack: status {r.returncode}")


def case_fork(workdir):
    r, found = fixture("fork", workdir)
    check(r.returncode == 0, f"status {r.returncode}")
    check(len(found) == 2, f"logs {found}")
    by_pid = {}
    for path in found:
        messages = heap_log.read(path)
        start = heap_log.of_type(messages, "HEAP_TRACKER_START")[0].args
        by_pid[int(start["pid"])] = (start, messages)
    parent = [p for p, (s, _) in by_pid.items() if str(s["parent_pid"]) not in map(str, by_pid)]
    check(len(parent) == 1, "one parent log")
    child = [p for p in by_pid if p != parent[0]][0]
    check(by_pid[child][0]["parent_pid"] == str(parent[0]), "the child names its parent")
    parent_leaks = leaks_in(by_pid[parent[0]][1], ARGS.fixtures)
    child_leaks = leaks_in(by_pid[child][1], ARGS.fixtures)
    check(parent_leaks == [("parent_after", 1, 333), ("parent_before", 1, 111)],
          f"parent {parent_leaks}")
    # the child inherits what the parent held at the fork and frees the shared block itself
    check(child_leaks == [("child_leak", 1, 222), ("parent_before", 1, 111)],
          f"child {child_leaks}")
    for _, messages in by_pid.values():
        check(not heap_log.of_type(messages, "BAD_FREE"), "no bad free")


def one_leak_left(mode, workdir, expected):
    """The fixture's mode ends well and leaves exactly `expected` behind, with no bad free."""
    r, found = fixture(mode, workdir)
    check(r.returncode == 0, f"status {r.returncode} (the fixture checks its own results)")
    messages = one_log(found)
    leaks = leaks_in(messages, ARGS.fixtures)
    check(leaks == [expected], f"leaks {leaks}")
    check(not heap_log.of_type(messages, "BAD_FREE"), "no bad free")


def case_realloc(workdir):
    one_leak_left("realloc", workdir, ("grow_and_keep", 1, 5000))


def case_aligned(workdir):
    one_leak_left("aligned", workdir, ("keep_aligned", 1, 1000))


def case_signal(workdir):
    r, found = fixture("signal", workdir)
    check(r.returncode == -signal.SIGTERM, f"status {r.returncode}: ended by SIGTERM as without")
    messages = one_log(found)
    check(heap_log.of_type(messages, "HEAP_SUMMARY")[-1].args["reason"] == "signal", "summary")
    check(leaks_in(messages, ARGS.fixtures) == [("leak_small", 1, 100)], "the leak")


def case_dlopen(workdir):
    # the plugin's leak is named by the plugin whether it is still loaded at the end or not, and
    # the log identifies it (HEAP_MODULE with its build-id) before any frame names it
    build_id = build_id_of(ARGS.plugin)
    for close in ("", "close"):
        sub = os.path.join(workdir, close or "open")
        os.mkdir(sub)
        r = run([ARGS.fixtures, "dlopen", ARGS.plugin] + ([close] if close else []), True, sub)
        check(r.returncode == 0, f"status {r.returncode}")
        messages = one_log(logs(sub))
        leaks = [(m.stacks["allocation"][0].module, m.args["bytes"])
                 for m in heap_log.of_type(messages, "LEAK") if m.args["bytes"] == "77"]
        check(leaks == [(ARGS.plugin, "77")], f"{close or 'open'}: {leaks}")
        modules = [m.args for m in heap_log.of_type(messages, "HEAP_MODULE")
                   if m.args["module"] == ARGS.plugin]
        check(len(modules) == 1 and modules[0]["build_id"] == build_id,
              f"{close or 'open'}: module records {modules} (build-id {build_id})")
        first_module = [m.type for m in messages].index("HEAP_MODULE")
        check(first_module < [m.type for m in messages].index("LEAK"), "modules come first")


def case_ends(workdir):
    # every way the process ends leaves a complete, valid log with its final summary and leaks
    for argv, status in ((["quick_exit", "_exit"], 3), (["quick_exit", "_Exit"], 4),
                         (["close_all", "loop"], 0), (["close_all", "closefrom"], 0),
                         (["close_all", "close_range"], 0), (["close_all", "dup2"], 0)):
        sub = os.path.join(workdir, "_".join(argv))
        os.mkdir(sub)
        r = run([ARGS.fixtures] + argv, True, sub)
        check(r.returncode == status, f"{argv}: status {r.returncode}")
        messages = one_log(logs(sub))
        check(heap_log.of_type(messages, "HEAP_SUMMARY")[-1].args["reason"] == "exit",
              f"{argv}: final summary")
        check(("leak_small", 1, 100) in leaks_in(messages, ARGS.fixtures), f"{argv}: the leak")
        if argv[0] == "close_all":
            mine = open(os.path.join(sub, "mine.txt")).read()
            check(mine == "mine\n", f"{argv}: the program's own file holds {mine!r}")
    # an exec that fails after the log ended: a second log takes over and ends at the exit
    sub = os.path.join(workdir, "exec_fails")
    os.mkdir(sub)
    r = run([ARGS.fixtures, "exec_fails"], True, sub)
    check(r.returncode == 0, f"exec_fails: status {r.returncode}")
    found = logs(sub)
    check(len(found) == 2, f"exec_fails: logs {found}")
    reasons = [heap_log.of_type(heap_log.read(p), "HEAP_SUMMARY")[-1].args["reason"]
               for p in sorted(found, key=len)]
    check(reasons == ["exec", "exit"], f"exec_fails: reasons {reasons}")
    check(leaks_in(heap_log.read(sorted(found, key=len)[1]), ARGS.fixtures)
          == [("leak_small", 1, 100)], "exec_fails: the leak in the second log")
    # the execl calls end the log before the image goes, as the other exec calls do
    for call in ("execl", "execlp", "execle"):
        sub = os.path.join(workdir, call)
        os.mkdir(sub)
        r = run([ARGS.fixtures, "exec_list", call], True, sub)
        check(r.returncode == 0, f"{call}: status {r.returncode}")
        found = logs(sub)
        reasons = sorted(heap_log.of_type(heap_log.read(p), "HEAP_SUMMARY")[-1].args["reason"]
                         for p in found)
        check(reasons == ["exec", "exit"], f"{call}: logs {found}, reasons {reasons}")
    # exit while other threads allocate, a few times over
    for i in range(5):
        sub = os.path.join(workdir, f"busy{i}")
        os.mkdir(sub)
        r = run([ARGS.fixtures, "exit_while_busy"], True, sub)
        check(r.returncode == 0, f"exit_while_busy: status {r.returncode}")
        summary = heap_log.of_type(one_log(logs(sub)), "HEAP_SUMMARY")[-1].args
        check(summary["reason"] == "exit", f"exit_while_busy: {summary}")


def by_function(messages, kind):
    """Messages of one kind keyed by the innermost function of their site's stack, wherever in
    the log that stack was written (site ids join them)."""
    stacks = {}
    for m in messages:
        if "allocation" in m.stacks and "site" in m.args:
            stacks.setdefault(m.args["site"], m.stacks["allocation"])
    result = {}
    for m in heap_log.of_type(messages, kind):
        frames = stacks.get(m.args["site"], [])
        if frames and frames[0].module == ARGS.fixtures:
            result[heap_log.functions(frames[:1])[0]] = m.args
    return result


def case_figures(workdir):
    # allocations, bytes, temporary blocks, what is left and each site's own peak, and the
    # snapshot at the process's peak; each site's stack is written once in the log
    r, found = fixture("figures", workdir)
    check(r.returncode == 0, f"status {r.returncode}")
    messages = one_log(found)
    sites = by_function(messages, "HEAP_SITE")
    expected = {"fig_a": ("10", "1000", "10", "0", "0", "100"),
                "fig_b": ("5", "5000", "1", "0", "0", "5000"),
                "fig_c": ("3", "192", "0", "3", "192", "192")}
    fields = ("allocations", "allocated_bytes", "temporary", "leaked_blocks", "leaked_bytes",
              "peak_bytes")
    for function, figures in expected.items():
        got = tuple(sites.get(function, {}).get(f) for f in fields)
        check(got == figures, f"{function}: {dict(zip(fields, got))}")
    peak = heap_log.of_type(messages, "HEAP_PEAK")
    check(len(peak) == 1, "one HEAP_PEAK")
    summary = heap_log.of_type(messages, "HEAP_SUMMARY")[-1].args
    check(peak[0].args["peak_bytes"] == summary["peak_bytes"], f"peak {peak[0].args} {summary}")
    at_peak = heap_log.of_type(messages, "HEAP_PEAK_SITE")
    check(sum(int(m.args["bytes"]) for m in at_peak) == int(peak[0].args["peak_bytes"]) and
          sum(int(m.args["blocks"]) for m in at_peak) == int(peak[0].args["peak_blocks"]),
          "the peak's sites add up to the peak")
    held = by_function(messages, "HEAP_PEAK_SITE")
    check(held.get("fig_b", {}).get("bytes") == "5000" and "fig_a" not in held
          and "fig_c" not in held, f"at the peak: {held}")
    # one stack per site in the whole log, after the message that first names the site
    written = [m.args["site"] for m in messages if "allocation" in m.stacks and "site" in m.args]
    check(len(written) == len(set(written)), f"stacks written twice: {written}")
    leak_c = by_function(messages, "LEAK")["fig_c"]["site"]
    check(sites["fig_c"]["site"] == leak_c, "LEAK and HEAP_SITE share the site id")


def case_table(workdir):
    # random allocations and frees of many sizes: the figures at the end are the program's own
    r, found = fixture("random_blocks", workdir, "-max-leak-sites 1 -max-sites 1")
    check(r.returncode == 0, f"status {r.returncode} (the fixture checks usable sizes)")
    blocks, held = open(os.path.join(workdir, "expected.txt")).read().split()
    summary = heap_log.of_type(one_log(found), "HEAP_SUMMARY")[-1].args
    check(summary["current_blocks"] == blocks and summary["current_bytes"] == held
          and summary["bad_frees"] == "0", f"summary {summary}, the program holds {blocks} {held}")


def case_samples(workdir):
    # a sample every interval while the heap grows, one at exit, none with an interval of 0
    r, found = fixture("grow", workdir, "-sample-interval 20")
    check(r.returncode == 0, f"status {r.returncode}")
    messages = one_log(found)
    samples = [m.args for m in heap_log.of_type(messages, "HEAP_SAMPLE")]
    times = [int(s["time_ms"]) for s in samples]
    check(len(samples) >= 5 and times == sorted(times), f"samples at {times}")
    summary = heap_log.of_type(messages, "HEAP_SUMMARY")[-1].args
    check(max(int(s["current_bytes"]) for s in samples) <= int(summary["peak_bytes"]),
          "no sample above the peak")
    check(max(int(s["current_bytes"]) for s in samples) >= 100 * 1024, "the growth is seen")
    check(samples[-1]["current_bytes"] == summary["current_bytes"] and
          samples[-1]["current_blocks"] == summary["current_blocks"], "the last one is the end")
    check(all(int(s["tool_bytes"]) > 0 for s in samples), "the tool's memory")
    sub = os.path.join(workdir, "off")
    os.mkdir(sub)
    _, found = fixture("grow", sub, "-sample-interval 0")
    check(not heap_log.of_type(one_log(found), "HEAP_SAMPLE"), "no samples when off")


def case_noise(workdir):
    # a C++ program without leaks: no LEAK, and the run times' own blocks held apart
    r = run([ARGS.cpp_clean], True, workdir)
    check(r.returncode == 0 and r.stdout == b"entries 200, caught 100\ndone\n",
          f"status {r.returncode} {r.stdout!r}")
    messages = one_log(logs(workdir))
    check(not heap_log.of_type(messages, "LEAK"),
          f"leaks {[m.args for m in heap_log.of_type(messages, 'LEAK')]}")
    held = [int(m.args["bytes"]) for m in heap_log.of_type(messages, "RUNTIME_HELD")]
    check(held and sum(held) == int(heap_log.of_type(messages, "HEAP_SUMMARY")[-1]
                                    .args["current_bytes"]), f"held by the run time: {held}")
    # a suppression file: module patterns in the tracker, function patterns in the report
    sub = os.path.join(workdir, "suppressed")
    os.mkdir(sub)
    rules = os.path.join(sub, "rules.txt")
    with open(rules, "w") as f:
        f.write("# the plugin's leaks are known\nmodule:*kz_heap_plugin*\n\nfunction:leak_page\n")
    r = run([ARGS.fixtures, "dlopen", ARGS.plugin], True, sub, f"-suppressions {rules}")
    check(r.returncode == 0, f"status {r.returncode}")
    text = open(logs(sub)[0]).read()
    check("<type>LEAK</type>" not in text and "left out by the suppression file" in text,
          "the plugin's leak is left out")
    sub = os.path.join(workdir, "report")
    os.mkdir(sub)
    _, found = fixture("leaks", sub)
    report = subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "tools",
                                                          "heap_tracker", "heap_report.py"),
                             found[0], "--suppressions", rules], capture_output=True, text=True)
    check(report.returncode == 0 and "leak_small" in report.stdout
          and "leak_page" not in report.stdout, f"report: {report.stdout} {report.stderr}")
    # a line that is neither kind stops the launcher's check
    with open(rules, "a") as f:
        f.write("frobnicate:x\n")
    env = dict(os.environ, HEAP_TRACKER_OPTIONS=f"-suppressions {rules}", HEAP_TRACKER_CHECK="1",
               LD_PRELOAD=ARGS.lib)
    r = subprocess.run(["/bin/true"], env=env, capture_output=True, text=True, cwd=workdir)
    check(r.returncode == 2 and "rules.txt:5" in r.stderr, f"bad rule: {r.returncode} {r.stderr}")


LAUNCHER = os.path.join(HERE, "..", "..", "scripts", "heap-track.sh")


def case_refuse(workdir):
    # what the tracker cannot trace is refused before it runs: one line on standard error,
    # status 2, no log, and the program never started
    marker = os.path.join(workdir, "ran")
    src = os.path.join(workdir, "marker.c")
    with open(src, "w") as f:
        f.write('#include <stdio.h>\nint main(void) { return fopen("%s", "w") == 0; }\n' % marker)
    static = os.path.join(workdir, "static_prog")
    subprocess.run(["gcc", "-static", "-O1", src, "-o", static], check=True)
    fake32 = os.path.join(workdir, "prog32")  # an ELF header that says 32-bit
    with open(ARGS.deep, "rb") as f:
        image = bytearray(f.read())
    image[4] = 1
    with open(fake32, "wb") as f:
        f.write(image)
    os.chmod(fake32, 0o755)
    plain = os.path.join(workdir, "plain.txt")
    with open(plain, "w") as f:
        f.write("data\n")
    script = os.path.join(workdir, "script.sh")
    with open(script, "w") as f:
        f.write(f"#!{static}\n")
    os.chmod(script, 0o755)
    env = dict(os.environ, HEAP_TRACKER_LIB=ARGS.lib)
    for program, says in ((os.path.join(workdir, "missing"), "no such program"),
                          ("no-such-program-anywhere", "no such program"),
                          (static, "statically linked"), (script, "statically linked"),
                          (fake32, "32-bit"), (plain, "not executable")):
        r = subprocess.run([LAUNCHER, "-log", f"{workdir}/ht.%n.%p.log", "--", program],
                           capture_output=True, text=True, cwd=workdir, env=env)
        check(r.returncode == 2, f"{program}: status {r.returncode}")
        lines = r.stderr.splitlines()
        check(len(lines) == 1 and says in lines[0] and lines[0].startswith("heap-track.sh: "),
              f"{program}: {r.stderr!r}")
        check(not os.path.exists(marker) and not glob.glob(os.path.join(workdir, "ht.*")),
              f"{program}: it ran")
    # a program it can trace runs as before
    r = subprocess.run([LAUNCHER, "-log", f"{workdir}/ht.%n.%p.log", "--", "true"],
                       capture_output=True, text=True, cwd=workdir, env=env)
    check(r.returncode == 0 and r.stderr == "" and logs(workdir), f"true: {r.returncode}")


def build_id_of(path):
    out = subprocess.run(["readelf", "-n", path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Build ID:" in line:
            return line.split("Build ID:")[1].strip()
    return ""


def symbol_ranges(path):
    """Function symbols of an executable: name -> (start, end), link-time addresses."""
    out = subprocess.run(["nm", "-S", "--defined-only", path], capture_output=True,
                         text=True).stdout
    ranges = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "tT":
            start, size = int(fields[0], 16), int(fields[1], 16)
            ranges[fields[3]] = (start, start + size)
    return ranges


DEEP_CALLERS = ["d6", "d5", "d4", "d3", "d2", "d1", "main"]


def case_deep(workdir):
    # a leak six calls deep in -O2 code: every frame, from the unwind tables with or without
    # frame pointers, and along the frame pointers where the code keeps them; each frame's
    # module!offset lies inside the function the fixture's own symbols say
    for program, unwind in ((ARGS.deep, "tables"), (ARGS.deep_fp, "tables"), (ARGS.deep_fp, "fp")):
        sub = os.path.join(workdir, f"{os.path.basename(program)}.{unwind}")
        os.mkdir(sub)
        r = run([program], True, sub, f"-unwind {unwind}")
        check(r.returncode == 0, f"status {r.returncode}")
        messages = one_log(logs(sub))
        leaks = [m for m in heap_log.of_type(messages, "LEAK") if m.args["bytes"] == "666"]
        check(len(leaks) == 1, f"{program} {unwind}: leaks {[m.args for m in leaks]}")
        frames = leaks[0].stacks["allocation"]
        check(len(frames) >= len(DEEP_CALLERS), f"{program} {unwind}: {len(frames)} frames")
        ranges = symbol_ranges(program)
        base = {m.args["module"]: int(m.args["link_base"], 16)
                for m in heap_log.of_type(messages, "HEAP_MODULE")}
        for frame, function in zip(frames, DEEP_CALLERS):
            check(frame.module == program, f"{program} {unwind}: frame {frame} not in it")
            address = base[program] + frame.offset - 1  # the call, just before the return
            start, end = ranges[function]
            check(start <= address < end, f"{program} {unwind}: {address:#x} not in {function}")
        check(heap_log.functions(frames[:7]) == DEEP_CALLERS,
              f"{program} {unwind}: {heap_log.functions(frames[:7])}")
        # outer frames are code of a loaded object, never a stray value
        for frame in frames:
            check(frame.module is not None, f"{program} {unwind}: stray frame {frame}")
    # frame pointers through code without them: a short stack, but only code in it
    r = run([ARGS.deep], True, workdir, "-unwind fp")
    check(r.returncode == 0, f"fp without frame pointers: status {r.returncode}")
    for m in heap_log.of_type(one_log(logs(workdir)), "LEAK"):
        for frame in m.stacks.get("allocation", []):
            check(frame.module is not None, f"fp without frame pointers: stray frame {frame}")


def case_channel(workdir):
    # a controller asks the running program for a summary and its live blocks; the channel's
    # heartbeat writes summaries meanwhile
    env = dict(os.environ, LD_PRELOAD=ARGS.lib,
               HEAP_TRACKER_OPTIONS=f"-log {workdir}/ht.%n.%p.log -channel {workdir} "
                                    "-summary-interval 1")
    program = subprocess.Popen([ARGS.fixtures, "serve"], env=env, cwd=workdir)
    try:
        command_file = os.path.join(workdir, "tvqcmds.dat")
        for _ in range(1000):
            if os.path.exists(command_file):
                break
            time.sleep(0.01)
        r = subprocess.run([ARGS.ctl, workdir, "1", "2,10"], capture_output=True, text=True)
        check(r.returncode == 0, f"controller: {r.returncode} {r.stderr}")
        log = None
        for _ in range(1000):
            found = glob.glob(os.path.join(workdir, "ht.*.log"))
            if found and "LIVE_SITE" in open(found[0]).read():
                log = found[0]
                break
            time.sleep(0.01)
        check(log, "the snapshot arrived")
        time.sleep(1.5)  # a heartbeat
    finally:
        open(os.path.join(workdir, "stop"), "w").close()
        program.wait(timeout=60)
    check(program.returncode == 0, f"status {program.returncode}")
    messages = one_log(logs(workdir))
    reasons = [m.args["reason"] for m in heap_log.of_type(messages, "HEAP_SUMMARY")]
    check("request" in reasons and "interval" in reasons and reasons[-1] == "exit",
          f"summaries {reasons}")
    live = [(heap_log.functions(m.stacks["allocation"][:1])[0], m.args["bytes"])
            for m in heap_log.of_type(messages, "LIVE_SITE")]
    check(("serve_block", "4321") in live, f"live sites {live}")
    check(not os.path.exists(command_file), "the command file is gone at the end")


def case_options(workdir):
    env = dict(os.environ, HEAP_TRACKER_OPTIONS="-depth 12abc", HEAP_TRACKER_CHECK="1",
               LD_PRELOAD=ARGS.lib)
    r = subprocess.run(["/bin/true"], env=env, capture_output=True, text=True, cwd=workdir)
    check(r.returncode == 2 and "-depth" in r.stderr, f"bad option: {r.returncode} {r.stderr}")
    env["HEAP_TRACKER_OPTIONS"] = "-help"
    r = subprocess.run(["/bin/true"], env=env, capture_output=True, text=True, cwd=workdir)
    check(r.returncode == 0 and "-min-leak" in r.stdout and "-summary-interval" in r.stdout,
          f"help: {r.stdout}")
    # a periodic summary while the program runs
    r = run(["sleep", "2.5"], True, workdir, "-summary-interval 1")
    reasons = [m.args["reason"] for m in heap_log.of_type(one_log(logs(workdir)), "HEAP_SUMMARY")]
    check(reasons.count("interval") >= 1 and reasons[-1] == "exit", f"summaries {reasons}")


# --- real programs -------------------------------------------------------------------------------

PYTHON_SCRIPT = (
    "import json, collections\n"
    "d = {str(i): [i] * (i % 50) for i in range(60000)}\n"
    "s = json.dumps(d)\n"
    "c = collections.Counter(s)\n"
    "print(len(s), sorted(c.items())[:5], sum(len(v) for v in json.loads(s).values()))\n")


def same_as_without(argv, workdir, stdin=None):
    plain = run(argv, False, workdir, stdin=stdin)
    traced = run(argv, True, workdir, stdin=stdin)
    check(traced.returncode == plain.returncode, f"status {traced.returncode} != {plain.returncode}")
    check(traced.stdout == plain.stdout, "standard output differs")
    check(traced.stderr == plain.stderr, f"standard error differs: {traced.stderr[-400:]!r}")
    found = logs(workdir)
    check(found, "a log")
    for path in found:
        check(heap_log.of_type(heap_log.read(path), "HEAP_SUMMARY"), f"{path} has a summary")
    return found


def case_python(workdir):
    same_as_without(["python3", "-c", PYTHON_SCRIPT], workdir)


def case_sort(workdir):
    data = os.path.join(workdir, "input.txt")
    with open(data, "w") as f:
        for i in range(600000):  # about 10 MB
            f.write(f"{(i * 2654435761) % 1000003:07d} line {i}\n")
    same_as_without(["sort", data], workdir)


def case_gcc(workdir):
    same_as_without(["gcc", "--version"], workdir)
    src = os.path.join(workdir, "hello.c")
    with open(src, "w") as f:
        f.write('int main(void) { return 3; }\n')
    for path in glob.glob(os.path.join(workdir, "ht.*")):
        os.remove(path)
    # gcc runs cc1, as and collect2/ld: one log per program it starts
    found = same_as_without(["gcc", "-c", src, "-o", os.path.join(workdir, "hello.o")], workdir)
    check(len(found) >= 3, f"logs of gcc's programs: {found}")


def case_exec(workdir):
    # the shell's log ends at the exec (its search of PATH leaves no log per attempt), and the
    # program it becomes writes its own
    found = same_as_without(["sh", "-c", "echo hi; exec ls /nonexistent"], workdir)
    names = sorted(os.path.basename(p).split(".")[1] for p in found)
    check(len(found) == 2 and names[1] == "ls", f"logs {found}")
    reasons = [heap_log.of_type(heap_log.read(p), "HEAP_SUMMARY")[-1].args["reason"]
               for p in sorted(found, key=lambda p: ".ls." in p)]
    check(reasons == ["exec", "exit"], f"reasons {reasons}")


def case_dash(workdir):
    # a dash script whose command substitutions and pipelines fork children that end with
    # _exit: the output is the script's own and every process leaves a complete log
    script = os.path.join(workdir, "script.sh")
    with open(script, "w") as f:
        f.write('x=$(echo a | tr a b)\nfor i in 1 2 3; do y=$(printf "%s" "$i$x"); echo "$y"; done\n'
                'echo "$(echo nested $(echo inner))" | wc -c\n(echo sub; exit 3); echo "status $?"\n')
    found = same_as_without(["dash", script], workdir)
    check(len(found) >= 6, f"logs of the script's processes: {found}")
    for path in found:
        reason = heap_log.of_type(heap_log.read(path), "HEAP_SUMMARY")[-1].args["reason"]
        check(reason in ("exit", "exec"), f"{path}: ends with {reason}")


def case_threaded(workdir):
    data = os.path.join(workdir, "input.bin")
    with open(data, "wb") as f:
        f.write(b"".join(b"%d some words %d\n" % (i, i * i) for i in range(200000)))
    same_as_without(["xz", "-T4", "-3", "-c"], workdir, stdin=data)


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--lib", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--cpp", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--ctl", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--deep", required=True)
    parser.add_argument("--deep-fp", required=True)
    parser.add_argument("--cpp-clean", required=True)
    ARGS = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="heap_tracker_") as workdir:
        try:
            CASES[ARGS.case](workdir)
        except Failure as e:
            print(f"FAILED {ARGS.case}: {e}")
            for path in sorted(glob.glob(os.path.join(workdir, "ht.*"))):
                print(f"--- {path}\n" + open(path).read()[-3000:])
            return 1
    print(f"passed {ARGS.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
