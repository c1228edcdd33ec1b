#!/usr/bin/env python3
"""Writes the ctypes signature table of every exported entry point from the
public C headers (the kv_ interface and its kvx_ extensions), so the headers
stay the one place the interface is declared.

    scripts/python scripts/gen_signatures.py           rewrites the table
    scripts/python scripts/gen_signatures.py --check   fails when it is stale

The table is python/korvantessel/_signatures.py; the package declares the
entry points from it, and the host tests load the same file on their own.
"""
from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HEADERS = (ROOT / "include" / "korvantessel_tamrel.h", ROOT / "include" / "korvantessel_tamrel_ext.h")
TABLE = ROOT / "python" / "korvantessel" / "_signatures.py"

# C parameter and result types of the header, as ctypes spells them. Byte
# buffers are char pointers: ctypes passes bytes objects and string buffers
# without a copy.
CTYPES = {
    "void": "None",
    "int32_t": "ctypes.c_int32",
    "uint32_t": "ctypes.c_uint32",
    "double": "ctypes.c_double",
    "int64_t": "ctypes.c_int64",
    "uint64_t": "ctypes.c_uint64",
    "size_t": "ctypes.c_size_t",
    "uint8_t*": "ctypes.c_char_p",
    "char*": "ctypes.c_char_p",
    "uint64_t*": "ctypes.POINTER(ctypes.c_uint64)",
    "int32_t*": "ctypes.POINTER(ctypes.c_int32)",
    "uint32_t*": "ctypes.POINTER(ctypes.c_uint32)",
}

DECL = re.compile(r"KV_API\s+(?P<ret>[\w\s\*]+?)\s*(?P<name>kvx?_\w+)\s*\((?P<args>[^)]*)\)\s*KV_NOEXCEPT\s*;")


def ctype(c: str) -> str:
    c = re.sub(r"\bconst\b", "", c)
    c = re.sub(r"\s+", "", c)
    if c not in CTYPES:
        raise SystemExit(f"no ctypes spelling for the C type {c!r} in the public headers")
    return CTYPES[c]


def parse(text: str) -> list[tuple[str, str, list[str]]]:
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    out = []
    for m in DECL.finditer(text):
        args = m.group("args").strip()
        params = [] if args in ("", "void") else [
            ctype(re.sub(r"\w+$", "", a.strip())) for a in args.split(",")]
        out.append((m.group("name"), ctype(m.group("ret")), params))
    return out


def render(decls: list[tuple[str, str, list[str]]]) -> str:
    lines = [
        '"""The result and argument types of every exported entry point.',
        "",
        "Generated from include/korvantessel_tamrel.h and korvantessel_tamrel_ext.h",
        "by scripts/gen_signatures.py; do not edit by hand.",
        '"""',
        "import ctypes",
        "",
        "SIGNATURES = {",
    ]
    for name, ret, params in decls:
        lines.append(f'    "{name}": ({ret}, [{", ".join(params)}]),')
    lines.append("}")
    return "\n".join(lines) + "\n"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true", help="fail when the table is not what the header gives")
    args = ap.parse_args()
    decls = [d for h in HEADERS for d in parse(h.read_text(encoding="utf-8"))]
    if not decls:
        raise SystemExit("no KV_API declarations found in the public headers")
    return write_or_check(TABLE, render(decls), args.check, f"{len(decls)} entry points")


def write_or_check(table: Path, text: str, check: bool, what: str) -> int:
    """Writes a generated file, or with ``check`` tells whether it is current
    (non-zero when not); the generators of the package's tables share it."""
    if check:
        if not table.exists() or table.read_text(encoding="utf-8") != text:
            print(f"{table.relative_to(ROOT)} is stale: run scripts/python scripts/{Path(sys.argv[0]).name}",
                  file=sys.stderr)
            return 1
        print(f"{what}, table current")
        return 0
    table.write_text(text, encoding="utf-8")
    print(f"wrote {table.relative_to(ROOT)}: {what}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
