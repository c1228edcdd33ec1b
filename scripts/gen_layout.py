#!/usr/bin/env python3
"""Writes the Python package's byte-layout and bound constants from the
public C headers (the command codes of the kv_ interface, the layouts,
bounds and link codes of its kvx_ extensions), so the headers stay the one
place those numbers are defined.

    scripts/python scripts/gen_layout.py           rewrites the constants
    scripts/python scripts/gen_layout.py --check   fails when they are stale

The constants are python/korvantessel/_layout.py, named as in the header
without the KV_ or KVX_ prefix (KVX_PACKET_OVERHEAD is PACKET_OVERHEAD).
"""
from __future__ import annotations

import argparse
import ast
import operator
import re
import sys
from pathlib import Path

from gen_signatures import write_or_check

ROOT = Path(__file__).resolve().parent.parent
HEADERS = (ROOT / "include" / "korvantessel_tamrel.h", ROOT / "include" / "korvantessel_tamrel_ext.h")
TABLE = ROOT / "python" / "korvantessel" / "_layout.py"

DEFINE = re.compile(r"^#define\s+(KVX?_[A-Z0-9_]+)[ \t]+(.+?)\s*$", re.M)
OPS = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul, ast.LShift: operator.lshift}


def value(expr: str, known: dict[str, int]) -> int | None:
    """The integer a macro's text stands for, or None when it is no integer
    constant expression of literals and earlier constants."""
    expr = re.sub(r"/\*.*?\*/", "", expr).strip()
    expr = re.sub(r"\b(0x[0-9A-Fa-f]+|\d+)[uU]?[lL]{0,2}\b", r"\1", expr)
    try:
        tree = ast.parse(expr, mode="eval").body
    except SyntaxError:
        return None

    def ev(node: ast.AST) -> int:
        if isinstance(node, ast.Constant) and type(node.value) is int:
            return node.value
        if isinstance(node, ast.Name) and node.id in known:
            return known[node.id]
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
            return -ev(node.operand)
        if isinstance(node, ast.BinOp) and type(node.op) in OPS:
            return OPS[type(node.op)](ev(node.left), ev(node.right))
        raise ValueError(expr)

    try:
        return ev(tree)
    except ValueError:
        return None


def collect() -> list[tuple[str, int, str]]:
    known: dict[str, int] = {}
    out = []
    for header in HEADERS:
        for m in DEFINE.finditer(header.read_text(encoding="utf-8")):
            name, text = m.group(1), m.group(2)
            v = value(text, known)
            if v is None:
                continue
            known[name] = v
            out.append((re.sub(r"^KVX?_", "", name), v, header.name))
    return out


def render(consts: list[tuple[str, int, str]]) -> str:
    lines = [
        '"""Byte layouts, bounds and codes of the library\'s formats.',
        "",
        "Generated from include/korvantessel_tamrel.h and korvantessel_tamrel_ext.h",
        "by scripts/gen_layout.py; do not edit by hand.",
        '"""',
        "from typing import Final",
        "",
    ]
    for name, v, _ in consts:
        lines.append(f"{name}: Final = {v if abs(v) < 4096 else hex(v)}")
    return "\n".join(lines) + "\n"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true", help="fail when the constants are not what the headers give")
    args = ap.parse_args()
    consts = collect()
    names = [c[0] for c in consts]
    if len(set(names)) != len(names):
        raise SystemExit("two header constants map to the same Python name")
    if "PACKET_OVERHEAD" not in names:
        raise SystemExit("no layout constants found in the public headers")
    return write_or_check(TABLE, render(consts), args.check, f"{len(consts)} constants")


if __name__ == "__main__":
    sys.exit(main())
