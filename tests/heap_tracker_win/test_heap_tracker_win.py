#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The Windows heap tracker under Wine: a fixture with known allocations, bad frees, a program
ended by TerminateProcess, the launcher's options and refusals, and real programs (Lua built
with mingw, Wine's reg, cmd and xcopy) that must keep their output and exit code.
One case per run: test_heap_tracker_win.py --case NAME --launcher ... (see CMakeLists.txt)."""
import argparse
import glob
import os
import re
import shutil
import struct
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


def win(path):
    """A Linux path as Wine's Z: drive names it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def unix(path):
    """A Z: path of the log back on Linux; None for Wine's own drive."""
    return path[2:].replace("\\", "/") if path[:2].upper() == "Z:" else None


def wine(argv, workdir, env=None, timeout=240):
    full = dict(os.environ)
    full.pop("HEAP_TRACKER_OPTIONS", None)
    full["WINEPREFIX"] = os.path.join(os.path.dirname(os.path.dirname(ARGS.launcher)),
                                      "wineprefix")
    full.update(env or {})
    return subprocess.run([ARGS.wine_run] + argv, capture_output=True, cwd=workdir,
                          env=full, timeout=timeout)


def tracked(argv, workdir, options=""):
    opts = ["-log", win(workdir) + "\\ht.%n.%p.log"] + (options.split() if options else [])
    return wine([ARGS.launcher] + opts + ["--"] + argv, workdir)


def logs(workdir, complete=True):
    """Every log the run left, each validated against the schema (a log cut short by the
    process's end is validated once closed)."""
    found = sorted(p for p in glob.glob(os.path.join(workdir, "ht.*.log*"))
                   if not p.endswith(".closed"))
    readable = []
    for path in found:
        text = open(path, encoding="utf-8").read()
        if not complete and "</log>" not in text:
            path = path + ".closed"
            with open(path, "w", encoding="utf-8") as f:
                f.write(text + "</log>\n")
        v = subprocess.run(["xmllint", "--noout", "--schema", ARGS.schema, path],
                           capture_output=True, text=True)
        check(v.returncode == 0, f"{path} does not validate: {v.stderr}")
        readable.append(path)
    return readable


def marks(source):
    """The line of each "site:NAME" mark in a fixture source."""
    result = {}
    for number, line in enumerate(open(os.path.join(ARGS.source, source)), 1):
        if m := re.search(r"site:(\w+)", line):
            result[m.group(1)] = number
    return result


def modules_of(messages):
    return {m.args["module"]: m.args for m in heap_log.of_type(messages, "HEAP_MODULE")}


def name_frame(frame, modules):
    """(file basename, line) of a frame with addr2line on the module's file: the link base
    (ImageBase) plus the frame's offset."""
    info = modules.get(frame.module)
    path = unix(frame.module or "")
    if not info or not path:
        return None
    # A return address: the call is the instruction before it.
    address = int(info["link_base"], 16) + frame.offset - 1
    out = subprocess.run([ARGS.addr2line, "-e", path, f"{address:x}"], capture_output=True,
                         text=True).stdout.strip()
    m = re.match(r"(.*):(\d+)", out)
    return (os.path.basename(m.group(1)), int(m.group(2))) if m else None


def named_leaks(messages, source):
    """LEAK messages whose first frame is in `source`: {line: (blocks, bytes)}."""
    modules = modules_of(messages)
    result = {}
    for m in heap_log.of_type(messages, "LEAK"):
        frames = m.stacks.get("allocation", [])
        named = name_frame(frames[0], modules) if frames else None
        if named and named[0] == source:
            check(named[1] not in result, f"two LEAK sites on line {named[1]}")
            result[named[1]] = (int(m.args["blocks"]), int(m.args["bytes"]))
    return result


def by_program(found):
    result = {}
    for path in found:
        messages = heap_log.read(path)
        start = heap_log.of_type(messages, "HEAP_TRACKER_START")[0].args
        result.setdefault(int(start["pid"]), (start, messages))
    return result


# --- cases ------------------------------------------------------------------------------------

def case_fixture(workdir):
    r = tracked([win(ARGS.fixture), "all"], workdir)
    check(r.returncode == 3, f"status {r.returncode}, stderr {r.stderr!r}")
    check(r.stdout.decode().split() == ["plugin", "1", "child", "5"], f"output {r.stdout!r}")
    found = logs(workdir)
    check(len(found) == 2, f"one log per process: {found}")
    processes = by_program(found)
    parent = [p for p, (start, _) in processes.items() if int(start["parent_pid"]) not in processes]
    check(len(parent) == 1, "one parent")
    start, messages = processes[parent[0]]
    at = marks("fixture.c")
    expected = {at["malloc"]: (3, 300), at["calloc"]: (1, 100), at["realloc"]: (1, 30),
                at["strdup"]: (1, 6), at["aligned"]: (1, 64), at["heap"]: (2, 96),
                at["heaprealloc"]: (1, 32), at["thread"]: (7, 168), at["getproc"]: (1, 55)}
    check(named_leaks(messages, "fixture.c") == expected,
          f"fixture leaks {named_leaks(messages, 'fixture.c')} != {expected}")
    # The DLL was unloaded before the end: its HEAP_MODULE still names its frame.
    plugin = named_leaks(messages, "fixture_plugin.c")
    check(plugin == {marks("fixture_plugin.c")["plugin"]: (1, 77)}, f"plugin leak {plugin}")
    summary = heap_log.of_type(messages, "HEAP_SUMMARY")[-1].args
    check(summary["reason"] == "exit" and summary["bad_frees"] == "0", f"summary {summary}")
    # Every site's figures: the loop that frees each block at once is all temporary.
    modules = modules_of(messages)
    sites = {}
    stacks = {}
    for m in messages:
        if m.type in ("LEAK", "HEAP_SITE", "HEAP_PEAK_SITE") and "allocation" in m.stacks:
            stacks[m.args["site"]] = m.stacks["allocation"]
        if m.type == "HEAP_SITE":
            sites[m.args["site"]] = m.args
    check(set(sites) <= set(stacks), "every HEAP_SITE has its stack in the log")
    by_line = {}
    for site, args in sites.items():
        named = name_frame(stacks[site][0], modules)
        if named and named[0] == "fixture.c":
            by_line[named[1]] = args
    loop = by_line.get(at["malloc"])
    check(loop and loop["allocations"] == "3" and loop["leaked_bytes"] == "300" and
          loop["peak_bytes"] == "300", f"HEAP_SITE of the malloc loop: {loop}")
    temporary = [a for a in by_line.values() if a["allocations"] == "10"]
    check(any(a["temporary"] == "10" and a["leaked_blocks"] == "0" for a in temporary),
          f"the malloc-free loop is temporary: {temporary}")
    # At the peak the producer held every block it handed over.
    peak = heap_log.of_type(messages, "HEAP_PEAK")[0].args
    check(int(peak["peak_bytes"]) >= 8000, f"peak {peak}")
    peak_sites = heap_log.of_type(messages, "HEAP_PEAK_SITE")
    held = [(m.args["blocks"], m.args["bytes"]) for m in peak_sites if int(m.args["blocks"]) >= 100]
    check(held == [("1000", "8000")], f"the handed blocks at the peak: {held}")
    check(sum(int(m.args["blocks"]) for m in heap_log.of_type(messages, "HEAP_PEAK_SITE"))
          == int(peak["peak_blocks"]), "the peak's sites hold its blocks")
    check(sum(int(m.args["bytes"]) for m in heap_log.of_type(messages, "HEAP_PEAK_SITE"))
          == int(peak["peak_bytes"]), "the peak's sites add up to the peak")
    check(len(heap_log.of_type(messages, "HEAP_SAMPLE")) >= 1, "a sample at exit")
    # The child: its own log, its parent named, its leak.
    child = [v for p, v in processes.items() if p != parent[0]][0]
    check(int(child[0]["parent_pid"]) == parent[0], "the child names its parent")
    check(named_leaks(child[1], "fixture.c") == {at["child"]: (1, 4242)},
          f"child leaks {named_leaks(child[1], 'fixture.c')}")


def case_bad_frees(workdir):
    r = tracked([win(ARGS.fixture), "bad"], workdir)
    check(r.returncode == 0 and r.stdout.decode().strip() == "bad frees done",
          f"status {r.returncode}, output {r.stdout!r}")
    messages = heap_log.read(logs(workdir)[0])
    bad = [(m.args["function"], m.args["reason"]) for m in heap_log.of_type(messages, "BAD_FREE")]
    check(bad == [("free", "double free"), ("free", "stack address"), ("free", "inside a block"),
                  ("HeapFree", "not allocated"), ("realloc", "stack address")], f"bad frees {bad}")
    first = heap_log.of_type(messages, "BAD_FREE")[0]
    check("free" in first.stacks and "allocation" in first.stacks,
          "a double free shows where it was freed and allocated")
    check(heap_log.of_type(messages, "HEAP_SUMMARY")[-1].args["bad_frees"] == "5", "counted")


def case_terminate(workdir):
    r = tracked([win(ARGS.fixture), "terminate"], workdir, "-summary-interval 1")
    check(r.returncode == 9, f"status {r.returncode}")
    messages = heap_log.read(logs(workdir, complete=False)[0])
    reasons = [m.args["reason"] for m in heap_log.of_type(messages, "HEAP_SUMMARY")]
    check(reasons and set(reasons) == {"interval"}, f"periodic summaries only: {reasons}")
    check(int(heap_log.of_type(messages, "HEAP_SUMMARY")[-1].args["current_bytes"]) >= 1000,
          "the summary holds the block")


def case_busy_exit(workdir):
    # exit() while a thread allocates: the report is written before ExitProcess ends it,
    # so every log is complete and the process ends with its status every time.
    complete = 0
    for _ in range(5):
        r = tracked([win(ARGS.fixture), "busy_exit"], workdir)
        check(r.returncode == 7, f"status {r.returncode}: {r.stderr!r}")
    found = logs(workdir, complete=False)
    check(len(found) == 5, f"a log per run: {found}")
    for path in found:
        messages = heap_log.read(path)
        summaries = heap_log.of_type(messages, "HEAP_SUMMARY")
        if summaries and summaries[-1].args["reason"] == "exit":
            complete += 1
            check(heap_log.of_type(messages, "HEAP_PEAK"), "a complete report has its peak")
    check(complete == 5, f"{complete} of 5 reports complete")


def case_options(workdir):
    r = wine([ARGS.launcher, "-depth", "many", "--", win(ARGS.fixture), "child"], workdir)
    check(r.returncode == 2, f"a wrong option: status {r.returncode}")
    check(b"-depth" in r.stderr, f"the message names the option: {r.stderr!r}")
    check(not glob.glob(os.path.join(workdir, "*.log*")), "the program did not run")
    r = wine([ARGS.launcher, "-help"], workdir)
    check(r.returncode == 0, f"-help: status {r.returncode}")
    for name in ("-summary-interval", "-max-leak-sites", "-sample-interval", "-log"):
        check(name.encode() in r.stdout, f"-help lists {name}")
    r = wine([ARGS.launcher], workdir)
    check(r.returncode == 2 and b"usage" in r.stderr, "no program: usage")
    r = tracked([win(ARGS.fixture), "child"], workdir, "-depth 1 -sample-interval 0 -max-sites 0")
    check(r.returncode == 5, f"status {r.returncode}")
    messages = heap_log.read(logs(workdir)[0])
    check(all(len(m.stacks.get("allocation", [])) == 1 for m in heap_log.of_type(messages, "LEAK")),
          "-depth 1 keeps one frame")
    check(not heap_log.of_type(messages, "HEAP_SAMPLE") and
          not heap_log.of_type(messages, "HEAP_SITE"), "samples and site figures off")
    r = wine([ARGS.launcher, "--", win(os.path.join(workdir, "missing.exe"))], workdir)
    check(r.returncode == 127, f"a missing program: status {r.returncode}")


def case_refuses_64_bit(workdir):
    # The headers of an x86-64 program are what the launcher reads.
    path = os.path.join(workdir, "sixty_four.exe")
    dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 64)
    with open(path, "wb") as f:
        f.write(dos + b"PE\0\0" + struct.pack("<HH", 0x8664, 1) + b"\0" * 512)
    r = wine([ARGS.launcher, "--", win(path)], workdir)
    check(r.returncode == 2, f"status {r.returncode}")
    check(b"only 32-bit programs" in r.stderr, f"message {r.stderr!r}")


def case_channel(workdir):
    # kz_channel_ctl asks the running program for its live blocks.
    channel = os.path.join(workdir, "channel")
    os.makedirs(channel)
    marker = os.path.join(workdir, "go")
    full = dict(os.environ, WINEPREFIX=os.path.join(os.path.dirname(os.path.dirname(
        ARGS.launcher)), "wineprefix"))
    log = win(workdir) + "\\ht.%n.%p.log"
    run = subprocess.Popen([ARGS.wine_run, ARGS.launcher, "-log", log, "-channel", win(channel),
                            "--", win(ARGS.fixture), "wait", win(marker)], cwd=workdir, env=full,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        command_file = os.path.join(channel, "tvqcmds.dat")
        for _ in range(400):
            if os.path.exists(command_file):
                break
            time.sleep(0.05)
        check(os.path.exists(command_file), "the command file appears")
        ctl = os.path.join(os.path.dirname(ARGS.launcher), "kz_channel_ctl.exe")
        r = wine([ctl, win(channel), "2"], workdir)
        check(r.returncode == 0, f"kz_channel_ctl: {r.returncode} {r.stderr!r}")
        found = []
        for _ in range(400):
            found = glob.glob(os.path.join(workdir, "ht.*.log"))
            if found and "LIVE_SITE" in open(found[0], encoding="utf-8").read():
                break
            time.sleep(0.05)
    finally:
        open(marker, "w").close()
        status = run.wait(timeout=120)
    check(status == 0, f"status {status}")
    messages = heap_log.read(logs(workdir)[0])
    reasons = [m.args["reason"] for m in heap_log.of_type(messages, "HEAP_SUMMARY")]
    check(reasons == ["request", "exit"], f"summaries {reasons}")
    live = {(m.args["blocks"], m.args["bytes"]) for m in heap_log.of_type(messages, "LIVE_SITE")}
    check(("3", "1500") in live, f"the waiting blocks are live: {live}")
    check(not os.path.exists(command_file), "the command file is gone at exit")


def case_imports(workdir):
    # The tool DLL and the launcher need nothing but the library and Windows' own DLLs.
    objdump = re.sub(r"addr2line$", "objdump", ARGS.addr2line)
    allowed = {"vevo_core_std_crt.dll", "kernel32.dll", "msvcrt.dll"}
    bin_dir = os.path.dirname(ARGS.launcher)
    for name in ("kz_heap_tracker.dll", "kz_heap_track.exe"):
        out = subprocess.run([objdump, "-p", os.path.join(bin_dir, name)], capture_output=True,
                             text=True, check=True).stdout
        imports = {m.lower() for m in re.findall(r"DLL Name: (\S+)", out)}
        check(imports and imports <= allowed, f"{name} imports {sorted(imports)}")


def case_script(workdir):
    # scripts/heap-track.sh --windows: the same launcher under Wine, the default log name.
    script = os.path.join(HERE, "..", "..", "scripts", "heap-track.sh")
    env = dict(os.environ, HEAP_TRACKER_WIN_DIR=os.path.dirname(ARGS.launcher))
    env.pop("HEAP_TRACKER_OPTIONS", None)
    r = subprocess.run([script, "--windows", "-depth", "4", "--", win(ARGS.fixture), "child"],
                       cwd=workdir, env=env, capture_output=True, timeout=240)
    check(r.returncode == 5, f"status {r.returncode}: {r.stderr!r}")
    found = glob.glob(os.path.join(workdir, "heap_tracker.kz_heap_win_fixture.exe.*.log"))
    check(len(found) == 1, f"the log in the working directory: {os.listdir(workdir)}")


def same_as_without(argv, workdir, compare=lambda out: out):
    plain = wine(argv, workdir)
    under = tracked(argv, workdir)
    check(under.returncode == plain.returncode,
          f"status {under.returncode} under the tool, {plain.returncode} without")
    check(compare(under.stdout) == compare(plain.stdout), "the output differs under the tool")
    found = logs(workdir)
    check(found, "a log")
    for path in found:
        messages = heap_log.read(path)
        summary = heap_log.of_type(messages, "HEAP_SUMMARY")
        check(summary and summary[-1].args["reason"] == "exit", f"{path} ends with a summary")
        check(summary[-1].args["bad_frees"] == "0", f"{path}: no bad free")
    return [heap_log.read(p) for p in found]


def case_last_error(workdir):
    # Every hook leaves the last error as the real function left it.
    r = tracked([win(ARGS.fixture), "lasterror"], workdir)
    plain = wine([ARGS.fixture, "lasterror"], workdir)
    check(r.returncode == plain.returncode == 0, f"status {r.returncode}")
    check(r.stdout == plain.stdout, f"{r.stdout!r} under the tool, {plain.stdout!r} without")
    check(b"malloc 1234" in r.stdout, f"malloc keeps the last error: {r.stdout!r}")


def case_lua(workdir):
    logs_ = same_as_without([win(ARGS.lua), win(os.path.join(HERE, "workload.lua")), "10"],
                            workdir)
    summary = heap_log.of_type(logs_[0], "HEAP_SUMMARY")[-1].args
    check(int(summary["allocations"]) > 100000, f"Lua's allocations counted: {summary}")


def case_reg(workdir):
    messages = same_as_without(["reg.exe", "query", "HKLM\\Software", "/s"], workdir)[0]
    check(int(heap_log.of_type(messages, "HEAP_SUMMARY")[-1].args["allocations"]) > 1000,
          "reg's allocations counted")


def case_cmd(workdir):
    tree = os.path.join(workdir, "tree")
    for d in ("a", "a/b", "c"):
        os.makedirs(os.path.join(tree, d), exist_ok=True)
        for i in range(5):
            with open(os.path.join(tree, d, f"f{i}.txt"), "w") as f:
                f.write("x" * (i * 100))
    # The free space of the disk moves between two runs, and so may the time shown for "..",
    # the work directory, where the traced run writes its log; everything else must be the same.
    steady = lambda out: re.sub(  # noqa: E731
        rb"[\d,.]+ bytes free|\d{1,2}/\d{1,2}/\d{4} +\d{1,2}:\d\d( [AP]M)?", b"", out)
    same_as_without(["cmd.exe", "/c", "dir", "/s", win(tree)], workdir, steady)


def case_xcopy(workdir):
    source = os.path.join(workdir, "source")
    os.makedirs(os.path.join(source, "sub"))
    for i in range(20):
        with open(os.path.join(source, "sub" if i % 2 else "", f"file{i}.bin"), "wb") as f:
            f.write(bytes(range(256)) * (i + 1))
    target = os.path.join(workdir, "target")
    plain = wine(["xcopy.exe", "/s", "/e", "/i", "/q", win(source), win(target + "0")], workdir)
    under = tracked(["xcopy.exe", "/s", "/e", "/i", "/q", win(source), win(target + "1")],
                    workdir)
    check(plain.returncode == under.returncode == 0, f"status {under.returncode}")
    check(plain.stdout == under.stdout, "xcopy's output differs under the tool")
    for i in range(20):
        rel = os.path.join("sub" if i % 2 else "", f"file{i}.bin")
        check(open(os.path.join(target + "1", rel), "rb").read() ==
              open(os.path.join(source, rel), "rb").read(), f"{rel} copied")
    logs(workdir)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("case", "launcher", "fixture", "lua", "wine-run", "addr2line", "schema",
                 "source"):
        parser.add_argument("--" + name, required=True)
    ARGS = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="heap_tracker_win.")
    try:
        globals()["case_" + ARGS.case](workdir)
    except Failure as f:
        print(f"FAILED {ARGS.case}: {f}")
        print(f"(files kept in {workdir})")
        return 1
    shutil.rmtree(workdir, ignore_errors=True)
    print(f"passed {ARGS.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
