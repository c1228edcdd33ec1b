"""Each accelerator mechanism turned off alone, against all of them on.

Runs the host benchmark (bench/host_bench.py) and the main job
(examples/demo.py) once per configuration and repetition, the
configurations interleaved (their order rotated each repetition), each in a
fresh process with KORVANTESSEL_ACCEL_OFF naming the mechanism turned off.
Prints the median of each row per configuration and its change against
all-on.

    scripts/python bench/accel_mechanisms.py --module LIBRARY_FILE [--reps 5]
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CONFIGS = ["", "reuse", "watchers", "prefetch", "prefetch_dicts", "method", "onepass", "shapes", "slots",
           "presize", "textcache"]
HOST_ROWS = {
    "send": "kv.batch (batches of 500), Fact -> packets [accelerator]",
    "recv": "kv.decompress -> dict [accelerator]",
    "durable recv": "DurableContext.decompress, level group [accelerator]",
}


def run(cmd: list[str], off: str) -> str:
    env = dict(os.environ, KORVANTESSEL_ACCEL_OFF=off)
    return subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout


def host(module: str, off: str, passes: int) -> dict[str, float]:
    out = run([sys.executable, str(ROOT / "bench/host_bench.py"), "--module", module, "--passes", str(passes)], off)
    got = {}
    for key, row in HOST_ROWS.items():
        m = re.search(re.escape(row) + r"\s+([0-9.]+)", out)
        assert m, out
        got[key] = float(m.group(1))
    return got


def demo(module: str, off: str, rounds: int) -> dict[str, float]:
    out = run([sys.executable, str(ROOT / "examples/demo.py"), "--module", module, "--rounds", str(rounds)], off)
    m = re.search(r"batch send ([0-9,]+) readings/s, decompress to dict ([0-9,]+) readings/s", out)
    assert m, out
    # As CPU microseconds per reading, like the host rows.
    return {"demo send": 1e6 / float(m.group(1).replace(",", "")),
            "demo recv": 1e6 / float(m.group(2).replace(",", ""))}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--module", required=True)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--passes", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--configs", default=",".join(c or "none" for c in CONFIGS))
    args = ap.parse_args()
    configs = ["" if c == "none" else c for c in args.configs.split(",")]
    samples: dict[str, dict[str, list[float]]] = {c: {} for c in configs}
    for rep in range(args.reps):
        order = configs[rep % len(configs):] + configs[:rep % len(configs)]
        for off in order:
            got = host(args.module, off, args.passes) | demo(args.module, off, args.rounds)
            for k, v in got.items():
                samples[off].setdefault(k, []).append(v)
            print(f"rep {rep} off={off or '-'}: " + ", ".join(f"{k} {v:.3f}" for k, v in got.items()),
                  file=sys.stderr, flush=True)
    keys = list(samples[configs[0]])
    base = {k: statistics.median(samples[""][k]) for k in keys} if "" in samples else None
    print(f"CPU us per reading, median of {args.reps}; in brackets the time saved by the mechanism, "
          "(off - on) / off")
    print(f"{'off':<16}" + "".join(f"{k:>22}" for k in keys))
    for off in configs:
        cells = []
        for k in keys:
            med = statistics.median(samples[off][k])
            gain = f" ({(med - base[k]) / med:+.1%})" if base and off else ""
            cells.append(f"{med:.3f}{gain}")
        print(f"{off or 'none (all on)':<16}" + "".join(f"{c:>22}" for c in cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
