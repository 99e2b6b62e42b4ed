# SPDX-License-Identifier: Apache-2.0
"""A heap tracker log as figures a report shows: the process, its sites (figures and named call
stack, outermost frame first), the timeline and the peak. Logs that lack the per-site figures, the
samples or the peak (older trackers, a process ended by a signal) give what they have, and say so
through the `has` set."""
import glob
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "heap_tracker"))
import heap_log  # noqa: E402

# Per-site figures, in the order of Site.values and of the page's columns.
MEASURES = ("leaked_bytes", "leaked_blocks", "peak_bytes", "allocations", "temporary",
            "allocated_bytes", "max_bytes")


class Site:
    def __init__(self, ident):
        self.id = ident
        self.frames = []          # parsed frames, innermost first, as logged
        self.named = None         # the process's names of frames (load)
        self.values = dict.fromkeys(MEASURES, 0)
        self.runtime_held = 0

    @property
    def stack(self):
        """Named entries, outermost first, inlined calls expanded."""
        return [e for f in reversed(self.frames) for e in reversed(self.named[f])]


class Process:
    def __init__(self, path):
        self.path = path
        messages = heap_log.read(path)
        self.messages = len(messages)
        start = heap_log.of_type(messages, "HEAP_TRACKER_START")
        args = start[0].args if start else {}
        self.program = args.get("program", os.path.basename(path))
        self.pid = _int(args.get("pid"), 0)
        self.parent = _int(args.get("parent_pid"), 0)
        self.modules = heap_log.modules_of(messages)
        self.has = set()
        self.sites = {}
        summaries = heap_log.of_type(messages, "HEAP_SUMMARY")
        self.summary = summaries[-1].args if summaries else {}
        for m in messages:
            site_id = m.args.get("site")
            if site_id is None or m.type not in ("LEAK", "HEAP_SITE", "HEAP_PEAK_SITE",
                                                 "RUNTIME_HELD", "LIVE_SITE"):
                continue
            site = self.sites.get(site_id) or self.sites.setdefault(site_id, Site(site_id))
            if not site.frames and m.stacks.get("allocation"):
                site.frames = m.stacks["allocation"]
            v = site.values
            if m.type == "LEAK":
                self.has.add("leaks")
                v["leaked_bytes"] = _int(m.args.get("bytes"))
                v["leaked_blocks"] = _int(m.args.get("blocks"))
            elif m.type == "HEAP_SITE":
                self.has.update(("sites", "leaks"))
                v["allocations"] = _int(m.args.get("allocations"))
                v["allocated_bytes"] = _int(m.args.get("allocated_bytes"))
                v["temporary"] = _int(m.args.get("temporary"))
                v["max_bytes"] = _int(m.args.get("peak_bytes"))
                v["leaked_bytes"] = v["leaked_bytes"] or _int(m.args.get("leaked_bytes"))
                v["leaked_blocks"] = v["leaked_blocks"] or _int(m.args.get("leaked_blocks"))
            elif m.type == "HEAP_PEAK_SITE":
                v["peak_bytes"] = _int(m.args.get("bytes"))
            elif m.type == "RUNTIME_HELD":
                site.runtime_held = _int(m.args.get("bytes"))
        # What the run times keep for their lifetime is not the program's leak.
        for site in self.sites.values():
            if site.runtime_held:
                site.values["leaked_bytes"] = site.values["leaked_blocks"] = 0
        peaks = heap_log.of_type(messages, "HEAP_PEAK")
        if peaks:
            self.has.add("peak")
            p = peaks[-1].args
            self.peak = {"time_ms": _int(p.get("time_ms")), "bytes": _int(p.get("peak_bytes")),
                         "blocks": _int(p.get("peak_blocks"))}
        else:
            self.peak = {"time_ms": None, "bytes": _int(self.summary.get("peak_bytes")),
                         "blocks": None}
        self.samples = [(_int(m.args.get("time_ms")), _int(m.args.get("current_bytes")),
                         _int(m.args.get("current_blocks")), _int(m.args.get("tool_bytes")))
                        for m in heap_log.of_type(messages, "HEAP_SAMPLE")]
        if self.samples:
            self.has.add("samples")
        categories = heap_log.of_type(messages, "MEMORY_CATEGORY")
        totals = [c for c in categories if c.args.get("category") == "total"]
        self.tool_peak = _int(totals[-1].args.get("peak_bytes")) if totals else 0

    def timeline(self):
        """(time_ms, current_bytes, current_blocks, tool_bytes) in time order, with the peak's own
        snapshot among them so that the curve reaches the peak the log reports."""
        points = list(self.samples)
        if self.peak["time_ms"] is not None:
            tool = max((s[3] for s in points if s[0] <= self.peak["time_ms"]), default=0)
            points.append((self.peak["time_ms"], self.peak["bytes"], self.peak["blocks"], tool))
        points.sort(key=lambda p: (p[0], -p[1]))
        return points

    def leaked_total(self):
        return sum(s.values["leaked_bytes"] for s in self.sites.values())

    def runtime_held_total(self):
        return sum(s.runtime_held for s in self.sites.values())


def _int(text, default=0):
    try:
        return int(text, 0) if isinstance(text, str) else int(text)
    except (TypeError, ValueError):
        return default


def logs_of(path):
    """The logs a path names: the file, or every heap tracker log of a directory."""
    if os.path.isdir(path):
        found = sorted(p for p in glob.glob(os.path.join(path, "*.log*")) if os.path.isfile(p))
        return [p for p in found if _is_heap_log(p)]
    return [path]


def _is_heap_log(path):
    try:
        with open(path, "rb") as f:
            return b"heap_tracker" in f.read(4096)
    except OSError:
        return False


def load(paths, debug_dirs=heap_log.DEBUG_DIRS):
    """The processes of the logs, their sites' stacks named (all frames of a module at once)."""
    processes = [Process(p) for path in paths for p in logs_of(path)]
    for proc in processes:
        # Each distinct frame is named once (frames of a log are shared objects).
        frames = list({f: None for s in proc.sites.values() for f in s.frames})
        proc.named = dict(zip(frames, heap_log.symbolise(frames, proc.modules, debug_dirs)))
        for site in proc.sites.values():
            site.named = proc.named
    return processes


def frame_key(entry):
    """What makes two frames the same frame in a merged tree: the name and the place."""
    return (heap_log.label(entry), heap_log.where(entry))
