# SPDX-License-Identifier: Apache-2.0
"""Writes the report's one self-contained HTML file: the pinned pictures libraries (d3,
d3-flame-graph, uPlot) and the page's own script inlined, the figures as JSON, nothing fetched at
view time."""
import html
import itertools
import json
import os
import re

import heap_profile  # puts heap_log on the path
import heap_log  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# The libraries' files as npm installs them (tools/heap_report/node_modules) and as the install
# rule copies them (assets/, flat).
ASSETS = {
    "d3.min.js": "d3/dist/d3.min.js",
    "d3-flamegraph.min.js": "d3-flame-graph/dist/d3-flamegraph.min.js",
    "d3-flamegraph-colorMapper.min.js": "d3-flame-graph/dist/d3-flamegraph-colorMapper.min.js",
    "d3-flamegraph.css": "d3-flame-graph/dist/d3-flamegraph.css",
    "uPlot.iife.min.js": "uplot/dist/uPlot.iife.min.js",
    "uPlot.min.css": "uplot/dist/uPlot.min.css",
}
VIEWS = (("leaked", "Leaked bytes"), ("peak", "Bytes at the peak"),
         ("allocations", "Allocations"), ("temporary", "Temporary"),
         ("timeline", "Timeline"), ("sites", "Sites"))


# Nothing but what the file holds: the page must work, and stay, offline.
CSP = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:"


class MissingAsset(Exception):
    pass


def asset(name):
    for path in (os.path.join(HERE, "assets", name),
                 os.path.join(HERE, "node_modules", ASSETS[name])):
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                return f.read()
    raise MissingAsset(f"{name} is not installed: run `npm ci` in {HERE} "
                       "(scripts/install-deps.sh does)")


def _script(text):
    # A script element ends at "</script": keep the inlined text from closing it ("<\\/" reads
    # as "</" in the strings and expressions where that can occur).
    return re.sub(r"</(script)", r"<\\/\1", text, flags=re.IGNORECASE)


class Frames:
    """The distinct named frames of a page, each [label, file:line, module] once."""

    def __init__(self):
        self.index, self.rows, self.seen = {}, [], {}

    def id(self, entry):
        # Named entries are shared by every frame at one address (symbolise).
        known = self.seen.get(id(entry))
        if known is not None and known[0] is entry:
            return known[1]
        function, module = entry["function"], entry["module"]
        key = (function, entry["file"], entry["line"], module,
               None if function else entry["offset"])
        if key not in self.index:
            self.index[key] = len(self.rows)
            self.rows.append([heap_log.label(entry), heap_log.where(entry),
                              heap_log.short_module(module)])
        self.seen[id(entry)] = (entry, self.index[key])
        return self.index[key]


def process_data(proc):
    frames = Frames()
    # A logged frame's page frames (its inlined calls outermost first), once per logged frame.
    ids = {f: [frames.id(e) for e in reversed(named)] for f, named in proc.named.items()}
    sites = []
    for site in proc.sites.values():
        v = site.values
        stack = list(itertools.chain.from_iterable(map(ids.__getitem__, reversed(site.frames))))
        sites.append([heap_profile._int(site.id), stack] + [v[m] for m in heap_profile.MEASURES])
    points = proc.timeline()
    # An image that exec'd another keeps its pid: the tree shows each image, says which.
    then = ", then exec" if proc.summary.get("reason") == "exec" else ""
    label = f"{heap_log.short_module(proc.program)} (pid {proc.pid}{then})"
    return {"key": f"p{proc.pid}", "label": label, "program": proc.program,
            "path": proc.path, "pid": proc.pid, "parent": proc.parent, "has": sorted(proc.has),
            "peak": proc.peak, "summary": proc.summary, "tool_peak": proc.tool_peak,
            "leaked_total": proc.leaked_total(), "runtime_held": proc.runtime_held_total(),
            "frames": frames.rows, "sites": sites,
            "timeline": [[p[i] for p in points] for i in range(4)]}


def report_data(processes):
    data = [process_data(p) for p in processes]
    seen = {}
    for d in data:  # pids repeat across machines' runs gathered in one directory
        seen[d["key"]] = seen.get(d["key"], 0) + 1
        if seen[d["key"]] > 1:
            d["key"] += f"-{seen[d['key']]}"
    return {"kind": "report", "processes": data}


def diff_data(a_name, a_processes, b_name, b_processes):
    """The sites of B against those of A, matched by program and named call stack (site ids
    differ from run to run): rows that changed and rows that did not."""
    frames = Frames()

    def figures(processes):
        result = {}
        for proc in processes:
            program = heap_log.short_module(proc.program)
            for site in proc.sites.values():
                key = (program,) + tuple(heap_profile.frame_key(e) for e in site.stack)
                row = result.setdefault(key, [[frames.id(e) for e in site.stack], 0, 0])
                row[1] += site.values["leaked_bytes"]
                row[2] += site.values["peak_bytes"]
        return result

    a, b = figures(a_processes), figures(b_processes)
    rows, same = [], []
    for key in list(a) + [k for k in b if k not in a]:
        stack = (a.get(key) or b.get(key))[0]
        la, pa = (a[key][1], a[key][2]) if key in a else (0, 0)
        lb, pb = (b[key][1], b[key][2]) if key in b else (0, 0)
        (same if (la, pa) == (lb, pb) else rows).append([stack, la, lb, pa, pb])
    rows.sort(key=lambda r: -abs(r[2] - r[1]) - abs(r[4] - r[3]))
    return {"kind": "diff", "a": a_name, "b": b_name, "frames": frames.rows, "rows": rows,
            "same": same}


def write(path, data, title):
    styles = asset("d3-flamegraph.css") + asset("uPlot.min.css")
    with open(os.path.join(HERE, "page.css"), encoding="utf-8") as f:
        styles += f.read()
    with open(os.path.join(HERE, "page.js"), encoding="utf-8") as f:
        app = f.read()
    libraries = "".join(f"<script>{_script(asset(n))}</script>\n" for n in (
        "d3.min.js", "d3-flamegraph.min.js", "d3-flamegraph-colorMapper.min.js",
        "uPlot.iife.min.js"))
    # Texts of the log (program names, paths, function names) are data: no "<" of theirs can
    # open or close an element of the page.
    figures = json.dumps(data, separators=(",", ":")).replace("<", "\\u003c")
    views = "".join(f'<button data-view="{v}">{html.escape(t)}</button>' for v, t in VIEWS)
    sections = "".join(f'<section class="view" id="view-{v}"></section>' for v, _ in VIEWS)
    text = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="{CSP}">
<title>{html.escape(title)}</title>
<style>{styles}</style>
{libraries}</head><body>
<header><h1>{html.escape(title)}</h1><span class="figures" id="figures"></span></header>
<div id="layout"><aside id="processes"></aside><main>
<nav class="views">{views}<input id="search" type="search" placeholder="search frames"></nav>
{sections}
</main></div>
<script type="application/json" id="report-data">{figures}</script>
<script>{_script(app)}</script>
</body></html>
"""
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
