# SPDX-License-Identifier: Apache-2.0
"""Exports of a report to the viewers heap profilers already have: massif's out format (ms_print,
massif-visualizer) and folded stacks (flamegraph.pl, inferno, speedscope)."""
import heap_profile  # noqa: F401 (puts heap_log on the path)
import heap_log  # noqa: E402

# Massif's tree lists a place's callers under it; those below this share of the snapshot are
# summed into one "in N places" line, as massif does.
MASSIF_THRESHOLD = 0.01


def _frame_text(entry):
    text = heap_log.label(entry)
    at = heap_log.where(entry)
    return f"{text} ({at})" if at else text


def folded(processes, measure="leaked_bytes"):
    """Lines "outer;...;inner value" (frames outermost first), one per distinct stack with a
    value; with several processes the program is the outermost frame."""
    sums = {}
    for proc in processes:
        top = [heap_log.short_module(proc.program)] if len(processes) > 1 else []
        for site in proc.sites.values():
            value = site.values[measure]
            if value:
                names = top + [heap_log.label(e).replace(";", ":") for e in site.stack]
                key = ";".join(names) or "(no call stack)"
                sums[key] = sums.get(key, 0) + value
    return "".join(f"{k} {v}\n" for k, v in sorted(sums.items(), key=lambda kv: -kv[1]))


def _write_node(out, depth, value, text, stacks, total):
    """One node of massif's tree and, under it, its callers (stacks: innermost-first entries
    with bytes), largest first, the small ones as one "in N places" line."""
    groups = {}
    for entries, v in stacks:
        if entries:
            group = groups.setdefault(_frame_text(entries[0]), [0, []])
            group[0] += v
            group[1].append((entries[1:], v))
    big = sorted((g for g in groups.items() if g[1][0] >= MASSIF_THRESHOLD * total),
                 key=lambda g: -g[1][0])
    small = [g[0] for g in groups.values() if g[0] < MASSIF_THRESHOLD * total]
    out.append(f"{' ' * depth}n{len(big) + (1 if small else 0)}: {value} {text}\n")
    for key, (child_value, rest) in big:
        _write_node(out, depth + 1, child_value, key, rest, total)
    if small:
        out.append(f"{' ' * (depth + 1)}n0: {sum(small)} in {len(small)} "
                   f"place{'s' if len(small) > 1 else ''}, below massif's threshold "
                   f"({MASSIF_THRESHOLD * 100:.2f}%)\n")


def massif(proc):
    """Massif's out format: one snapshot per timeline point, the peak's detailed with the sites
    that held its bytes. Without samples it has the peak (or the end) alone."""
    out = [f"desc: heap-report of {proc.path}\n", f"cmd: {proc.program}\n", "time_unit: ms\n"]
    points = proc.timeline()
    if not points:
        # No timeline in the log: the peak, then the end, as far as the summary gives them.
        end = _int(proc.summary.get("current_bytes"))
        points = [(0, proc.peak["bytes"], None, 0)] if proc.peak["bytes"] else []
        points.append((len(points), end, None, 0))
    peak_index = None
    if proc.peak["bytes"]:
        peak_index = max(range(len(points)), key=lambda i: (points[i][1] == proc.peak["bytes"],
                                                            points[i][1]))
    # Each site held at the peak, its stack innermost first as massif's tree reads it.
    held = [(list(reversed(s.stack)), s.values["peak_bytes"]) for s in proc.sites.values()
            if s.values["peak_bytes"]]
    for n, (time_ms, current, _, _) in enumerate(points):
        out += ["#-----------\n", f"snapshot={n}\n", "#-----------\n", f"time={time_ms}\n",
                f"mem_heap_B={current}\n", "mem_heap_extra_B=0\n", "mem_stacks_B=0\n"]
        if n == peak_index:
            out.append("heap_tree=peak\n")
            tree = []
            _write_node(tree, 0, current, "(heap allocation functions) malloc/new/new[], "
                        "--alloc-fns, etc.", _fitted(held, current), max(current, 1))
            out += tree
        else:
            out.append("heap_tree=empty\n")
    return "".join(out)


def _fitted(held, total):
    """The sites' bytes at the peak, with what no site accounts for (sites left out of the
    log) as one unnamed place, so that the tree adds up to the snapshot."""
    rest = total - sum(v for _, v in held)
    if rest > 0:
        unlisted = {"function": "(sites the log does not list at the peak)", "file": None,
                    "line": None, "module": "", "offset": 0}
        held = held + [([unlisted], rest)]
    return held


def _int(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        return 0
