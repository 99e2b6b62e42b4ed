#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The API reference, read from the public headers: one Markdown page per subsystem header in
docs/api/, and a check that every exported function is documented where it is declared.

    scripts/api_reference.py            write docs/api/*.md
    scripts/api_reference.py --check    fail (exit 1) naming every export whose contract is
                                        incomplete, and every page that is not what the
                                        headers give

A doc comment is the comment that ends on the line just before a declaration; it documents the
declarations that follow it up to the next blank line or comment, so one comment may describe a
family of functions that share a contract. A comment with a blank line after it is a section
comment: it appears in the page and holds for every declaration below it up to the next banner.
Section banners become the pages' headings. An export's contract, in its doc comment or in a
comment that holds for it (its section's; for the three lines also its header's opening
comment), says which threads may call it (a "Threads:" or "Threads and start-up:" paragraph),
what it logs ("Logs:"), what is fatal ("Fatal:"), each of its arguments by name and, unless it
returns void, its result.
"""
import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UMBRELLA = os.path.join(ROOT, "include", "vevo_core_std_crt.h")
OUT = os.path.join(ROOT, "docs", "api")
EXPORT = re.compile(r"KZ_API\b[^;{]*?\b(__\w+)\s*\(", re.S)


def headers():
    """The subsystem headers in the umbrella's order."""
    text = open(UMBRELLA, encoding="utf-8").read()
    names = re.findall(r'^#include "vevo_core_std_crt/(\w+)\.h"', text, flags=re.M)
    # The native host last: not part of the library's exports, but a tool's first dependency.
    return [(n, os.path.join(ROOT, "include", "vevo_core_std_crt", n + ".h")) for n in names] + [
        ("native_host", os.path.join(ROOT, "include", "vevo_native_host.h"))]


def comment_text(lines):
    """The words of a comment block, without its markers and leading stars."""
    body = "\n".join(lines)
    body = re.sub(r"^\s*/\*+", "", body)
    body = re.sub(r"\*+/\s*$", "", body)
    out = []
    for line in body.split("\n"):
        line = re.sub(r"^\s*\* ?", "", line) if line.lstrip().startswith("*") else line.strip()
        out.append(line.strip())
    return "\n".join(out).strip()


def parse(path):
    """Blocks of a header: ('title', text, doc), ('banner', title, text), ('entry', doc, code)."""
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks, i, pending = [], 0, None  # pending: a comment waiting for its declarations
    title = None
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if "SPDX-License-Identifier" in stripped:
            i += 1  # the licence line is not part of the reference
            continue
        if stripped.startswith("/*"):
            j = i
            while "*/" not in lines[j]:
                j += 1
            block = lines[i:j + 1]
            i = j + 1
            if block[0].startswith("/* ----"):
                text = comment_text([l for l in block if "-----" not in l])
                first, _, rest = text.partition("\n")
                head, dot, tail = first.partition(". ")
                if dot:
                    rest = (tail + "\n" + rest).strip()
                blocks.append(("banner", head.rstrip("."), rest))
                pending = None
            elif title is None and block[0] == "/*":
                title = comment_text(block)
                blocks.append(("title", title, ""))
            elif stripped.startswith("/*") and "*/" in line and line.split("*/", 1)[1].strip():
                pending = None  # a comment in the middle of code: part of the code
            elif i < len(lines) and not lines[i].strip():
                # A comment with a blank line after it opens a section: its words are kept and
                # hold for the declarations below it, up to the next section or banner.
                blocks.append(("section", comment_text(block), ""))
                pending = None
            else:
                pending = comment_text(block)
            continue
        if not stripped:
            pending = None
            i += 1
            continue
        if stripped.startswith(("#ifndef VEVO", "#define VEVO", "#endif /* VEVO", "#include",
                                "#ifdef __cplusplus", 'extern "C" {', "#endif")) or stripped == "}":
            i += 1
            continue
        # Code: up to the next blank line or the next comment that starts a line.
        j = i
        while j < len(lines) and lines[j].strip() and not lines[j].lstrip().startswith("/*"):
            j += 1
        blocks.append(("entry", pending, "\n".join(lines[i:j])))
        pending = None
        i = j
    return blocks


# What every exported function's contract says, in its own doc comment or in a comment that
# holds for it (its section's, or its header's opening comment): which threads may call it, what
# it logs, and what is fatal; its arguments by name, and, unless it returns void, its result.
CONTRACT_LINES = ("Threads", "Logs:", "Fatal:")
RESULT = re.compile(r"\b([Rr]eturns?|[Rr]esults?|[Gg]ives?|[Nn]ull|[Zz]ero|[Nn]onzero|true|false|"
                    r"handle|pointer|value|count|number|index|id)\b|\b-?[01] (when|if|for|on)\b")
DECLARATION = re.compile(r"KZ_API\s+(?P<result>[^;{]*?)\bKZ_CALL\s+(?P<name>__\w+)\s*"
                         r"\((?P<params>[^;{]*)\)\s*;", re.S)


def parameter_names(params):
    names, depth, part = [], 0, ""
    for ch in params + ",":
        if ch == "," and depth == 0:
            part = re.sub(r"\[[^\]]*\]", "", part).strip()
            pointer = re.search(r"\(\s*\*\s*(\w+)\s*\)", part)
            if pointer:
                names.append(pointer.group(1))
            elif part not in ("", "void", "...") and len(re.findall(r"\w+", part)) > 1:
                names.append(re.findall(r"\w+", part)[-1])
            part = ""
            continue
        depth += ch == "("
        depth -= ch == ")"
        part += ch
    return names


def contract_faults(blocks):
    """(function, what its contract lacks) for every export of a header's blocks."""
    faults = []
    title = next((a for k, a, _ in blocks if k == "title"), "")
    section = ""
    for kind, doc, code in blocks:
        if kind == "banner":
            section = code
        elif kind == "section":
            section += "\n" + doc  # every section comment under a banner holds
        elif kind == "entry":
            for m in DECLARATION.finditer(code):
                name = m.group("name")
                own = doc or ""
                held = "\n".join((own, section, title))
                lacks = []
                if not own:
                    lacks.append("a doc comment")
                lacks += [f"its '{key}' line" for key in CONTRACT_LINES
                          if not re.search(rf"^{key}( and start-up)?:" if key == "Threads"
                                           else rf"^{key}", held, re.M)]
                local = own + "\n" + section
                lacks += [f"argument {p}" for p in parameter_names(m.group("params"))
                          if not re.search(rf"\b{p}\b", local)]
                if m.group("result").split() != ["void"] and not RESULT.search(local):
                    lacks.append("its result")
                if lacks:
                    faults.append((name, lacks))
    return faults


def page(name, blocks):
    header = "vevo_native_host.h" if name == "native_host" else f"vevo_core_std_crt/{name}.h"
    out = [f"# `{header}`", ""]
    for kind, a, b in blocks:
        if kind == "title":
            paragraphs = [p for p in a.split("\n\n") if "umbrella header" not in p]
            out += [paragraphs[0].split(": ", 1)[-1], ""]
            out += [p + "\n" for p in paragraphs[1:]]
        elif kind == "banner":
            out += [f"## {a}", ""]
            if b.strip():
                out += [b.strip(), ""]
        elif kind == "section":
            out += [a, ""]
        else:
            if a:
                out += [a, ""]
            out += ["```c", b, "```", ""]
    return "\n".join(out).rstrip() + "\n"


def index(pages):
    out = ["# API reference", "",
           "Generated from the public headers by `scripts/api_reference.py`; the headers are the",
           "source. A tool includes the umbrella header `vevo_core_std_crt.h`, which includes all",
           "of these.", "", "| header | exports | what it holds |", "|---|---|---|"]
    for name, blocks, count in pages:
        title = next((a for k, a, _ in blocks if k == "title"), "")
        what = title.split("\n\n", 1)[0].split(": ", 1)[-1].replace("\n", " ")
        header = "vevo_native_host.h" if name == "native_host" else f"{name}.h"
        exports = "(static library)" if name == "native_host" else count
        out.append(f"| [{header}]({name}.md) | {exports} | {what} |")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    pages, missing, files = [], [], {}
    for name, path in headers():
        blocks = parse(path)
        count = sum(len(EXPORT.findall(code)) for kind, _, code in blocks if kind == "entry")
        missing += [f"{name}.h: {fn} lacks {', '.join(lacks)}"
                    for fn, lacks in contract_faults(blocks)]
        pages.append((name, blocks, count))
        files[f"{name}.md"] = page(name, blocks)
    files["README.md"] = index(pages)
    if args.check:
        stale = [f for f, text in files.items()
                 if not os.path.exists(os.path.join(OUT, f))
                 or open(os.path.join(OUT, f), encoding="utf-8").read() != text]
        for m in missing:
            print(f"incomplete contract: {m}")
        for f in stale:
            print(f"docs/api/{f} is not what the headers give: run scripts/api_reference.py")
        total = sum(c for _, _, c in pages)
        print(f"{total} exports, {len(missing)} with an incomplete contract, "
              f"{len(stale)} stale pages")
        return 1 if missing or stale else 0
    os.makedirs(OUT, exist_ok=True)
    for f, text in files.items():
        with open(os.path.join(OUT, f), "w", encoding="utf-8") as out:
            out.write(text)
    if missing:
        print("\n".join(f"incomplete contract: {m}" for m in missing))
    return 0


if __name__ == "__main__":
    sys.exit(main())
