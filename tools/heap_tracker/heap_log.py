# SPDX-License-Identifier: Apache-2.0
"""Reads a heap tracker log: its messages with their arguments and the call stacks logged after
them, and names the frames with addr2line. Used by heap_report.py and by the tracker's tests."""
import collections
import re
import subprocess
import xml.etree.ElementTree as ET

Frame = collections.namedtuple("Frame", "module offset address")
Message = collections.namedtuple("Message", "type severity args stacks")

_FRAME = re.compile(r"=> (?:(.*)!([0-9A-F]+) \(([0-9A-F]+)\)|([0-9A-F]+))$")
_STACK = re.compile(r"Frames of (.*) call stack:$")


def read(path):
    """The log's messages in order; each message's stacks map a stack's name to its frames."""
    parser = ET.XMLParser(target=ET.TreeBuilder(insert_comments=True))
    root = ET.parse(path, parser).getroot()
    messages, stack = [], None
    for node in root:
        if node.tag == "msg":
            args = {a.get("name"): a.text or "" for a in node.findall("arg")}
            messages.append(Message(node.findtext("type"), node.findtext("severity"), args, {}))
            stack = None
        elif node.tag is ET.Comment and messages:
            text = (node.text or "").strip()
            if m := _STACK.match(text):
                stack = messages[-1].stacks.setdefault(m.group(1), [])
            elif stack is not None and (m := _FRAME.match(text)):
                if m.group(1) is not None:
                    stack.append(Frame(m.group(1), int(m.group(2), 16), int(m.group(3), 16)))
                else:
                    stack.append(Frame(None, None, int(m.group(4), 16)))
    return messages


def of_type(messages, kind):
    return [m for m in messages if m.type == kind]


_names = {}
_bases = {}


def _link_base(module):
    """The link-time address of a module's first loaded segment, which its log offsets count
    from (0 for shared objects and position-independent programs)."""
    if module not in _bases:
        _bases[module] = 0
        try:
            out = subprocess.run(["readelf", "-lW", module], capture_output=True, text=True,
                                 timeout=60).stdout
            for line in out.splitlines():
                fields = line.split()
                if fields and fields[0] == "LOAD":
                    _bases[module] = int(fields[2], 16) & ~0xFFF
                    break
        except (OSError, subprocess.SubprocessError, ValueError):
            pass
    return _bases[module]


def names(frames):
    """'function (file:line)' for each frame, from addr2line; the module!offset where it knows
    nothing. Return addresses point after the call, so the line asked for is one byte earlier."""
    by_module = collections.defaultdict(set)
    for f in frames:
        if f.module and (f.module, f.offset) not in _names:
            by_module[f.module].add(f.offset)
    for module, offsets in by_module.items():
        offsets = sorted(offsets)
        try:
            base = _link_base(module)
            out = subprocess.run(["addr2line", "-f", "-C", "-e", module] +
                                 [hex(base + o - 1) for o in offsets],
                                 capture_output=True, text=True, timeout=60).stdout.splitlines()
        except (OSError, subprocess.SubprocessError):
            out = []
        for i, offset in enumerate(offsets):
            function = out[2 * i] if 2 * i < len(out) else "??"
            where = out[2 * i + 1].split(" ")[0] if 2 * i + 1 < len(out) else "??:0"
            _names[(module, offset)] = (function, where)
    result = []
    for f in frames:
        function, where = _names.get((f.module, f.offset), ("??", "??:0"))
        if function == "??":
            short = f.module.rsplit("/", 1)[-1] if f.module else "?"
            result.append(f"{short}!{f.offset:#x}" if f.module else f"{f.address:#x}")
        elif where.startswith("??"):
            result.append(function)
        else:
            result.append(f"{function} ({where.rsplit('/', 1)[-1]})")
    return result


def functions(frames):
    """Just the function names of the frames (None where addr2line has none)."""
    names(frames)
    return [_names.get((f.module, f.offset), ("??",))[0] if f.module else None for f in frames]
