# SPDX-License-Identifier: Apache-2.0
"""Reads a heap tracker log: its messages with their arguments and the call stacks logged after
them, and names the frames offline (symbolise). Used by heap_report.py, heap-report and the
tracker's tests. Knows nothing of the system the log came from: Linux (ELF) and Windows (PE)
modules are told apart by their files."""
import bisect
import collections
import concurrent.futures
import functools
import html
import os
import re
import shutil
import struct
import subprocess

Frame = collections.namedtuple("Frame", "module offset address")
Message = collections.namedtuple("Message", "type severity args stacks")



# In the comments after a message: its call stacks and their frames.
_STACK_HEAD = re.compile(r"<!--\s*Frames of (.*?) call stack:\s*-->")
_FRAMES = re.compile(r"<!--\s*=> (?:(.*?)!([0-9A-F]+) \(([0-9A-F]+)\)|([0-9A-F]+))\s*-->")
_ARG = re.compile(r"<arg name=(?:'([^']*)'|\"([^\"]*)\")>([^<]*)</arg>")
_TEXT = {tag: re.compile(rf"<{tag}>([^<]*)</{tag}>") for tag in ("type", "severity")}


def _unescape(text):
    return html.unescape(text) if "&" in text else text


def _frame(found):
    module, offset, address, bare = found
    if bare:
        return Frame(None, None, int(bare, 16))
    return Frame(_unescape(module), int(offset, 16), int(address, 16))


def read(path):
    """The log's messages in order; each message's stacks map a stack's name to its frames.
    A log cut short (a process killed before it could end its log) gives what it has."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    messages, frames = [], {}
    # The library writes each message as one <msg ...>...</msg> element, its call stacks as the
    # comments after it: split there rather than parse, a log has millions of frames.
    for chunk in text.split("<msg ")[1:]:
        body, end, after = chunk.partition("</msg>")
        if not end:
            break  # cut short inside a message
        if "&" in body:
            args = {_unescape(a or b): _unescape(v) for a, b, v in _ARG.findall(body)}
        else:
            args = {a or b: v for a, b, v in _ARG.findall(body)}
        kind, severity = (_TEXT[t].search(body) for t in ("type", "severity"))
        stacks = {}
        messages.append(Message(_unescape(kind.group(1)) if kind else None,
                                severity.group(1) if severity else None, args, stacks))
        if "Frames of" in after:
            parts = _STACK_HEAD.split(after)
            for name, part in zip(parts[1::2], parts[2::2]):
                # Frame lines repeat from stack to stack: each distinct line is parsed once.
                lines = part.split("\n")
                for new in set(lines).difference(frames):
                    m = _FRAMES.search(new)
                    frames[new] = _frame(m.groups()) if m else None
                stacks.setdefault(name, []).extend(filter(None, map(frames.__getitem__, lines)))
    return messages


def of_type(messages, kind):
    return [m for m in messages if m.type == kind]


def modules_of(messages):
    """The HEAP_MODULE records of a log by module path (empty for logs written before them)."""
    return {m.args.get("module", ""): m.args for m in of_type(messages, "HEAP_MODULE")}


# --- naming frames -------------------------------------------------------------------------------
#
# A frame is named from the module's DWARF (addr2line -i: the function, file and line, with the
# inlined calls at that address) or, where the module has no line table, from its symbol tables,
# but only when the address lies inside a symbol's extent: the nearest symbol below an address in
# a stripped module is usually some other function, so such a frame stays module+offset.

DEBUG_DIRS = ("/usr/lib/debug",)
_LOCATION = re.compile(r"^(.*):(\d+|\?)(?: \(discriminator \d+\))?$")
_ADDRESS = re.compile(r"^0x[0-9a-fA-F]+$")
_DRIVE = re.compile(r"^([A-Za-z]):[\\/](.*)$")
_CODE_SYMBOL = set("TtWwi")


def _read(path, offset, size):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(size)


def _elf_facts(path):
    """(first PT_LOAD's p_vaddr, build id hex or "") of an ELF file; None if it is not one."""
    head = _read(path, 0, 64)
    if len(head) < 52 or head[:4] != b"\x7fELF" or head[5] not in (1, 2):
        return None
    wide, order = head[4] == 2, "<" if head[5] == 1 else ">"
    if wide:
        phoff, = struct.unpack_from(order + "Q", head, 0x20)
        phentsize, phnum = struct.unpack_from(order + "HH", head, 0x36)
    else:
        phoff, = struct.unpack_from(order + "I", head, 0x1C)
        phentsize, phnum = struct.unpack_from(order + "HH", head, 0x2A)
    table = _read(path, phoff, phentsize * min(phnum, 256))
    link_base, build_id = None, ""
    for i in range(len(table) // phentsize if phentsize else 0):
        entry = table[i * phentsize:(i + 1) * phentsize]
        if wide:
            kind, _, offset, vaddr, _, filesz = struct.unpack_from(order + "IIQQQQ", entry)
        else:
            kind, offset, vaddr, _, filesz = struct.unpack_from(order + "IIIII", entry)
        if kind == 1 and link_base is None:
            link_base = vaddr
        elif kind == 4 and not build_id:
            notes, at = _read(path, offset, min(filesz, 1 << 16)), 0
            while at + 12 <= len(notes):
                namesz, descsz, note = struct.unpack_from(order + "III", notes, at)
                name_at = at + 12
                desc_at = name_at + (namesz + 3) // 4 * 4
                if note == 3 and notes[name_at:name_at + namesz] == b"GNU\0":
                    build_id = notes[desc_at:desc_at + descsz].hex()
                    break
                at = desc_at + (descsz + 3) // 4 * 4
    return (link_base or 0), build_id


def _has_line_table(path):
    """Whether an ELF file has DWARF line information (a section .debug_line); addr2line on a
    large module without it takes seconds to answer "??" for every address."""
    try:
        head = _read(path, 0, 64)
        wide, order = head[4] == 2, "<" if head[5] == 1 else ">"
        if wide:
            shoff, = struct.unpack_from(order + "Q", head, 0x28)
            shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", head, 0x3A)
        else:
            shoff, = struct.unpack_from(order + "I", head, 0x20)
            shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", head, 0x2E)
        table = _read(path, shoff, shentsize * shnum)
        fmt = order + ("IIQQQQ" if wide else "IIIIII")

        def section(i):
            return struct.unpack_from(fmt, table, i * shentsize)
        names = section(shstrndx)
        strings = _read(path, names[4], names[5])
        for i in range(shnum):
            start = section(i)[0]
            name = strings[start:strings.index(b"\0", start)]
            if name in (b".debug_line", b".zdebug_line"):
                return True
        return False
    except (OSError, struct.error, ValueError, IndexError):
        return True  # not known: let addr2line say


def _pe_has_line_table(path):
    """Whether a PE file has DWARF line information (mingw's .debug_line section, whose long
    name is kept in the COFF string table)."""
    try:
        at, = struct.unpack_from("<I", _read(path, 0x3C, 4))
        coff = _read(path, at + 4, 20)
        sections, symbols_at, symbols, optional = struct.unpack_from("<2xH4xIIH", coff)
        table = _read(path, at + 24 + optional, 40 * sections)
        strings_at = symbols_at + 18 * symbols
        for i in range(sections):
            name = table[40 * i:40 * i + 8].rstrip(b"\0")
            if name.startswith(b"/") and name[1:].isdigit() and symbols_at:
                text = _read(path, strings_at + int(name[1:]), 64)
                name = text[:text.find(b"\0")] if b"\0" in text else text
            if name == b".debug_line":
                return True
        return False
    except (OSError, struct.error, ValueError):
        return True  # not known: let addr2line say


def _pe_image_base(path):
    """The ImageBase of a PE file, None if it is not one."""
    head = _read(path, 0, 64)
    if len(head) < 64 or head[:2] != b"MZ":
        return None
    at, = struct.unpack_from("<I", head, 0x3C)
    header = _read(path, at, 24 + 32)
    if len(header) < 56 or header[:4] != b"PE\0\0":
        return None
    magic, = struct.unpack_from("<H", header, 24)
    if magic == 0x10B:
        return struct.unpack_from("<I", header, 24 + 28)[0]
    if magic == 0x20B:
        return struct.unpack_from("<Q", header, 24 + 24)[0]
    return None


def local_path(module):
    """Where a module of the log is on this machine: a Windows path (drive letter) of a log
    written under Wine is looked for through Wine's drives (Z: is the root)."""
    m = _DRIVE.match(module)
    if not m or os.path.exists(module):
        return module
    drive, rest = m.group(1).lower(), m.group(2).replace("\\", "/")
    if drive == "z":
        return "/" + rest
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    return os.path.join(prefix, "dosdevices", drive + ":", rest)


class _Module:
    """What naming needs of one module: the file to read, its link base and its tools."""

    def __init__(self, path, record, debug_dirs):
        self.names = {}
        self.symbols = None
        self.file, self.link_base, self.pe = None, 0, False
        # Absolute, so that no path of a log can read as an option of nm or addr2line.
        local = os.path.abspath(local_path(path))
        record = record or {}
        wanted = (record.get("build_id") or "").lower()
        try:
            facts = _elf_facts(local) if os.path.isfile(local) else None
            image_base = None if facts or not os.path.isfile(local) else _pe_image_base(local)
        except OSError:
            facts = image_base = None
        if facts:
            self.link_base, found = facts
            # A file that is no longer the module that ran (rebuilt, updated) would give wrong
            # names; its debug file by build id still fits.
            if not wanted or wanted == found:
                self.file = local
            wanted = wanted or found
        elif image_base is not None:
            self.file, self.link_base, self.pe = local, image_base, True
        if wanted and not self.pe:
            for d in debug_dirs:
                debug = os.path.abspath(os.path.join(d, ".build-id", wanted[:2],
                                                     wanted[2:] + ".debug"))
                if os.path.isfile(debug):
                    self.file = debug
                    break
        try:
            if record.get("link_base"):
                self.link_base = int(record["link_base"], 16)
        except ValueError:
            pass  # a record that says nothing usable: the file's own
        if not self.pe:
            self.link_base &= ~0xFFF
        prefix = "i686-w64-mingw32-" if self.pe else ""
        self.addr2line = shutil.which(prefix + "addr2line")
        self.nm = shutil.which(prefix + "nm")

    def _symbol_table(self):
        """Code symbols with a size, (start, end, name) sorted, from .symtab and .dynsym."""
        if self.symbols is None:
            self.symbols = []
            for extra in ([], ["-D"]):
                try:
                    out = subprocess.run([self.nm, "-S", "-C", "--defined-only"] + extra +
                                         [self.file], capture_output=True, text=True,
                                         timeout=300).stdout
                except (OSError, subprocess.SubprocessError, TypeError):
                    continue
                for line in out.splitlines():
                    fields = line.split(" ", 3)
                    if len(fields) == 4 and fields[2] in _CODE_SYMBOL:
                        try:
                            start, size = int(fields[0], 16), int(fields[1], 16)
                        except ValueError:
                            continue
                        if size:
                            self.symbols.append((start, start + size, fields[3]))
            self.symbols.sort()
            self.starts = [s[0] for s in self.symbols]
        return self.symbols

    def _symbol_at(self, address):
        symbols = self._symbol_table()

        i = bisect.bisect_right(self.starts, address)
        for start, end, name in reversed(symbols[max(0, i - 8):i]):
            if start <= address < end:
                return name
        return None

    def _addr2line(self, queries):
        """addr2line's answers for link-time addresses: address -> [(function, file, line)]."""
        answers = {}
        try:
            out = subprocess.run([self.addr2line, "-a", "-i", "-f", "-C", "-e", self.file],
                                 input="".join(f"{q:#x}\n" for q in queries),
                                 capture_output=True, text=True, timeout=600).stdout
        except (OSError, subprocess.SubprocessError):
            return answers
        current, lines, i = None, out.splitlines(), 0
        while i < len(lines):
            if _ADDRESS.match(lines[i]):
                current = answers.setdefault(int(lines[i], 16), [])
                i += 1
                continue
            function, location = lines[i], lines[i + 1] if i + 1 < len(lines) else "??:0"
            i += 2
            if current is None:
                continue
            m = _LOCATION.match(location)
            file, line = (m.group(1), m.group(2)) if m else ("??", "?")
            file = None if file.startswith("??") else file
            line = int(line) if line.isdigit() and file and int(line) else None
            current.append((None if function == "??" else function, file, line))
        return answers

    def name(self, path, offsets, pool):
        """Fills self.names[offset] with the frame's innermost-first named entries."""
        todo = sorted(o for o in set(offsets) if o not in self.names)
        if not todo:
            return
        answers = {}
        lines = _pe_has_line_table if self.pe else _has_line_table
        if self.file and self.addr2line and lines(self.file):
            queries = [self.link_base + max(o - 1, 0) for o in todo]
            # Large batches are split among several addr2line processes.
            chunk = max(4096, len(queries) // _PROCESSES + 1)
            for part in pool.map(self._addr2line, [queries[i:i + chunk]
                                                   for i in range(0, len(queries), chunk)]):
                answers.update(part)
        for o in todo:
            q = self.link_base + max(o - 1, 0)
            found = [e for e in answers.get(q, []) if e[0] or e[1]]
            if not (found and found[0][1]):
                # No line table: only a symbol whose extent holds the address names it.
                found = [(self._symbol_at(q) if self.file and not self.pe else None, None, None)]
            self.names[o] = [{"function": function, "file": file, "line": line, "module": path,
                              "offset": o} for function, file, line in found]


_modules = {}
# At most this many addr2line processes at a time.
_PROCESSES = 8


def symbolise(frames, modules=None, debug_dirs=DEBUG_DIRS):
    """Names of the frames, one list per frame (innermost first), each of dicts
    {"function", "file", "line", "module", "offset"}; a frame expands to several dicts where calls
    were inlined at its address, innermost first. "function" is None where the module does not
    say which function holds the address: show such a frame as module+0xoffset. `modules` are
    the log's HEAP_MODULE records by path (modules_of); debug files are looked for by build id
    under `debug_dirs`. Return addresses point after the call, so the line asked for is one byte
    earlier. The lists of one frame are shared between calls: read them, do not change them."""
    modules = modules or {}
    by_module = collections.defaultdict(list)
    for f in frames:
        if f.module:
            by_module[f.module].append(f.offset)
    named = {}
    # Modules are named side by side, each module's addresses in batches of the second pool
    # (whose jobs wait for nothing, so the first pool's waits always end).
    workers = min(os.cpu_count() or 1, _PROCESSES)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool, \
            concurrent.futures.ThreadPoolExecutor(workers) as batches:
        jobs = []
        for path, offsets in by_module.items():
            record = modules.get(path) or {}
            key = (path, tuple(sorted(record.items())), tuple(debug_dirs))
            if key not in _modules:
                _modules[key] = _Module(path, record, debug_dirs)
            named[path] = _modules[key]
            jobs.append(pool.submit(named[path].name, path, offsets, batches))
        for job in jobs:
            job.result()
    result = []
    for f in frames:
        if f.module:
            result.append(named[f.module].names[f.offset])
        else:
            result.append([{"function": None, "file": None, "line": None, "module": "",
                            "offset": f.address}])
    return result


@functools.lru_cache(maxsize=4096)
def short_module(module):
    return re.split(r"[\\/]", module)[-1] if module else "?"


def label(entry):
    """How a named frame is shown: its function, or module+0xoffset."""
    if entry["function"]:
        return entry["function"]
    if entry["module"]:
        return f"{short_module(entry['module'])}+{entry['offset']:#x}"
    return f"{entry['offset']:#x}"


def where(entry):
    """file:line of a named frame, "" when unknown."""
    if not entry["file"]:
        return ""
    return f"{entry['file']}:{entry['line']}" if entry["line"] else entry["file"]


def names(frames, modules=None):
    """'function (file:line)' for each frame (its innermost inlined call), or module+0xoffset."""
    result = []
    for named in symbolise(frames, modules):
        e = named[0]
        at = where(e)
        result.append(f"{label(e)} ({short_module(at)})" if e["function"] and at else label(e))
    return result


def functions(frames, modules=None):
    """Just the function names of the frames (None where the module does not say)."""
    return [named[0]["function"] for named in symbolise(frames, modules)]
