"""The package's bound functions (korvantessel/_bounds.py) give what the
header's inline functions of the same name give, for a table of inputs: the
Python copy is written by hand, so this is what keeps the two together."""

from __future__ import annotations

import os
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

from korvantessel import _bounds as b  # noqa: E402
from c_program import build_and_run  # noqa: E402

TEXTS = [b"", b"n.1|", b"dev1.U.AYvP5WgA|t1>U.C:TVK|", b"a|" + b"s>U:1|" * 12, b">" * 120]
UNITS = ["", "unknown", "Cel", "m/s", "kg/m/s2", "\u00b5g/m3"]


def cases() -> list[tuple[str, str, int]]:
    """(label, C expression, the Python value) for every input of the table."""
    out = []
    for n in range(4):
        for name in ("packet_source_at", "packet_tid_at", "packet_timestamp_at", "packet_body_at", "packet_min_len"):
            out.append((f"{name}({n})", f"kvx_{name}({n})", getattr(b, name)(n)))
    for r in (0, 1, 15, 16, 40, 1000, 16368, 16400, 100000):
        out.append((f"run_bound({r})", f"kvx_run_bound({r}u)", b.run_bound(r)))
    for i, t in enumerate(TEXTS):
        lit = "".join(f"\\x{c:02x}" for c in t)
        out.append((f"render_bound(text {i})", f'kvx_render_bound((const uint8_t *)"{lit}", {len(t)})', b.render_bound(t)))
    for d, s, m in ((0, 0, 0), (4, 2, 1), (64, 0, 9)):
        out.append((f"head({d},{s},{m})", f"kvx_fact_text_bound_head({d}, {s}, {m})", b.fact_text_bound_head(d, s, m)))
    for u in UNITS:
        raw = u.encode()
        lit = "".join(f"\\x{c:02x}" for c in raw)
        for m in (0, 3, 40):
            unit = b.fact_text_bound_unit(u, m)
            out.append((f"unit({u!r},{m})", f'kvx_fact_text_bound_unit("{lit}", {len(raw)}, {m})', unit))
            out.append((f"sensor({u!r},{m})", f'kvx_fact_text_bound_sensor(2, 3, "{lit}", {len(raw)}, {m}, 1)',
                        b.fact_text_bound_sensor(2, 3, unit, 1)))
    for which in range(3):
        for n in range(8):
            out.append((f"optional({which},{n})", f"kvx_fact_text_bound_optional({which}, {n})",
                        b.fact_text_bound_optional(which, n)))
    for r, um, sm in ((0, 0, 0), (33, 4, 2), (5000, 0, 12)):
        out.append((f"unread({r},{um},{sm})", f"kvx_fact_text_bound_unread({r}, {um}, {sm})",
                    b.fact_text_bound_unread(r, um, sm)))
    for t in (0, 1, 100, 70000):
        out.append((f"batch_entry_bound({t})", f"kvx_batch_entry_bound({t})", b.batch_entry_bound(t)))
    return out


class BoundsMirrorTest(unittest.TestCase):
    def test_python_bounds_equal_the_header_functions(self) -> None:
        module_file = os.environ.get("KV_MODULE_FILE", "")
        if not module_file:
            self.skipTest("KV_MODULE_FILE is not set (the generated version header lives beside it)")
        table = cases()
        body = "\n".join(f'    printf("%llu\\n", (unsigned long long)({expr}));' for _, expr, _ in table)
        program = ("#include <stdio.h>\n#include <string.h>\n#include \"korvantessel_tamrel_ext.h\"\n"
                   f"int main(void) {{\n{body}\n    return 0;\n}}\n")
        with tempfile.TemporaryDirectory() as d:
            cc, run = build_and_run(program, module_file, Path(d), "bounds")
        self.assertEqual(cc.returncode, 0, cc.stderr)
        self.assertEqual(run.returncode, 0, run.stderr)
        got = [int(x) for x in run.stdout.split()]
        self.assertEqual(len(got), len(table))
        wrong = [f"{label}: header {c}, package {p}" for (label, _, p), c in zip(table, got) if c != p]
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()
