"""Checks every src/ folder's project includes against docs/ARCHITECTURE.md, so the document is the rule.

Usage: include_check.py [SOURCE_DIR]   (default: the current directory)

The "Layers" section holds a drawing (a code block, top layer first; one line a layer, a line
naming several folders puts them on one layer) and a table whose "may include" column lists
what each folder may include: folder names (each exactly that folder: `clients/store` does
not cover `clients/store/sqlite`), "nothing of the project", or "everything". A folder always
includes its own files. The check fails, naming
each fault, when
  - a folder of src/ holding sources has no row or no place in the drawing,
  - a row's folder lets a folder include one on its own layer or above it in the drawing,
  - a `#include "..."` of a project header names a folder its row does not allow.
Exit status 0 when all hold, 1 with one line a fault otherwise."""

import os
import re
import sys

SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cc")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.MULTILINE)


def layers_section(doc):
    start = doc.index("\n## Layers")
    end = doc.find("\n## ", start + 1)
    return doc[start:end if end >= 0 else len(doc)]


def parse_drawing(section):
    """Each folder's layer: 0 for the top line of the drawing, rising downwards."""
    block = re.search(r"```\n(.*?)```", section, re.DOTALL).group(1)
    layer_of = {}
    # A line that starts with a space continues the description of the line before it.
    for layer, line in enumerate(l for l in block.splitlines() if l.strip() and not l[0].isspace()):
        for token in line.split():  # "inspector, ops  the memory ..." names two folders
            layer_of[token.rstrip(",")] = layer
            if not token.endswith(","):
                break
    return layer_of


def parse_table(section):
    """Each src/ folder's row: its "may include" cell as written."""
    rows = {}
    header = None
    for line in section.splitlines():
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if header is None:
            header = [c.lower() for c in cells]
            continue
        if set(cells[0]) <= set("-: "):
            continue
        folder = cells[0].strip("`").rstrip("/")
        if folder.startswith("src/"):
            rows[folder[len("src/"):]] = cells[header.index("may include")]
    return rows


def allowed_folders(folder, cell, layer_of):
    """The folders a row allows."""
    cell = cell.replace("`", "").strip()
    if cell == "nothing of the project":
        return set()
    if cell == "everything":
        return {name for name in layer_of if name != folder}
    return {part.strip() for part in re.split(r",|\band\b", cell) if part.strip()}


def source_folders(src):
    """Every folder under src/ that holds a source file, as a path relative to src/."""
    found = {}
    for root, _, files in os.walk(src):
        sources = sorted(f for f in files if f.endswith(SOURCE_SUFFIXES))
        if sources:
            found[os.path.relpath(root, src)] = [os.path.join(root, f) for f in sources]
    return found


def check(source_dir):
    src = os.path.join(source_dir, "src")
    with open(os.path.join(source_dir, "docs", "ARCHITECTURE.md"), encoding="utf-8") as f:
        section = layers_section(f.read())
    layer_of = parse_drawing(section)
    rows = parse_table(section)
    folders = source_folders(src)
    top_level = {name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name))}
    faults = []

    allowed = {}
    for folder in sorted(set(folders) | set(rows)):
        if folder not in rows:
            faults.append(f"src/{folder}/ has no row in the table of docs/ARCHITECTURE.md")
            continue
        if folder not in layer_of:
            faults.append(f"src/{folder}/ is not in the layer drawing of docs/ARCHITECTURE.md")
            continue
        allowed[folder] = allowed_folders(folder, rows[folder], layer_of)
        for entry in sorted(allowed[folder]):
            if entry not in layer_of:
                faults.append(f"src/{folder}/ may include '{entry}', which the drawing does not name")
            elif layer_of[entry] <= layer_of[folder]:
                faults.append(f"src/{folder}/ may include '{entry}', which the drawing puts "
                              "on its own layer or above it")

    for folder, files in sorted(folders.items()):
        if folder not in allowed:
            continue
        for path in files:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                included = match.group(1)
                if "/" not in included or included.split("/")[0] not in top_level:
                    continue  # not a project header by its path from src/
                target = os.path.dirname(included)
                if target == folder or target in allowed[folder]:
                    continue
                line = text.count("\n", 0, match.start()) + 1
                faults.append(f"{os.path.relpath(path, source_dir)}:{line}: includes \"{included}\", "
                              f"but src/{folder}/ may include only: {rows[folder]}")
    return faults


def main():
    source_dir = sys.argv[1] if len(sys.argv) > 1 else "."
    faults = check(source_dir)
    for fault in faults:
        print(fault)
    if faults:
        print(f"include check: {len(faults)} fault(s); fix the include or the table in docs/ARCHITECTURE.md")
        return 1
    print("include check: every folder's includes match docs/ARCHITECTURE.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
