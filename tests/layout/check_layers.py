#!/usr/bin/env python3
"""Checks that every source folder includes only what the layering table of
docs/development.md allows, so the picture a maintainer reads stays the
code's own.

    scripts/python tests/layout/check_layers.py

Reads the table under "Calls go one way" in docs/development.md (row, folders, the
folders they may include, or "any" for every folder on a lower row) and
every project include in src/ outside src/python/. Prints each include
that goes where the table does not allow and exits non-zero.
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TABLE_FILE = ROOT / "docs" / "development.md"


def layering() -> dict[str, tuple[int, set[str] | None]]:
    """folder -> (row, allowed folders, or None for every lower row)."""
    text = TABLE_FILE.read_text(encoding="utf-8")
    start = text.index("| row | folders | include from below |")
    rows: dict[str, tuple[int, set[str] | None]] = {}
    for line in text[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        row = int(cells[0])
        folders = re.findall(r"`(\w+)`", cells[1])
        allowed = None if cells[2] == "any" else set(re.findall(r"`(\w+)`", cells[2]))
        for f in folders:
            rows[f] = (row, allowed)
    return rows


def main() -> int:
    rows = layering()
    bad = []
    seen = set()
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".h", ".cpp") or "python" in path.relative_to(ROOT / "src").parts:
            continue
        folder = path.relative_to(ROOT / "src").parts[0]
        seen.add(folder)
        if folder not in rows:
            bad.append(f"{path.relative_to(ROOT)}: folder {folder} is not in the layering table of {TABLE_FILE.relative_to(ROOT)}")
            continue
        row, allowed = rows[folder]
        for m in re.finditer(r'^#include "(\w+)/', path.read_text(encoding="utf-8"), re.M):
            target = m.group(1)
            if target == folder:
                continue
            ok = target in rows and rows[target][0] < row and (allowed is None or target in allowed)
            if not ok:
                bad.append(f"{path.relative_to(ROOT)}: includes {target}/, which {folder}/ may not")
    for folder in sorted(set(rows) - seen):
        bad.append(f"{TABLE_FILE.relative_to(ROOT)}: the layering table names {folder}, which is not a folder of src/")
    for line in bad:
        print(line)
    print(f"{len(seen)} folders checked, {len(bad)} problems")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
