"""Each accelerator mechanism turned off alone, against all of them on.

One process, one fleet (host_bench's generator: 200 sources with 8
sensors); the configurations take turns, in a new random order every turn, so
that a change of pace on a shared machine hits them alike. Per turn and
configuration, CPU time per reading of:

  send      kv.batch in batches of 500 (the host benchmark's send row)
  recv      kv.decompress(packet, ctx_id=...), each answer dropped at once
            (the host benchmark's receive row)
  recv job  Context.decompress with a round's answers kept until the next
            round (the main job's receive loop, examples/demo.py)

Every pass starts from fresh contexts. Prints the median over the turns per
configuration and the share of the time each mechanism saves,
(off - on) / off.

    scripts/python bench/accel_mechanisms.py --module LIBRARY_FILE [--turns 15]
"""

from __future__ import annotations

import argparse
import random
import statistics
import sys
import time
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import korvantessel as kv  # noqa: E402
from korvantessel import _native, context  # noqa: E402
from host_bench import BATCH, STATUSES, UNITS, fleet  # noqa: E402

CONFIGS = ["", "reuse", "watchers", "prefetch", "prefetch_dicts", "method", "onepass", "shapes", "slots",
           "presize", "textcache"]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--module", required=True)
    ap.add_argument("--turns", type=int, default=15)
    ap.add_argument("--sources", type=int, default=200)
    ap.add_argument("--readings", type=int, default=30)
    ap.add_argument("--configs", default=",".join(c or "none" for c in CONFIGS))
    args = ap.parse_args()
    configs = ["" if c == "none" else c for c in args.configs.split(",")]
    kv.load(args.module)
    acc = _native.accelerator()
    assert acc is not None and _native.accel is not None, "the accelerator is not in use"
    c_method = kv.Context.decompress
    assert type(c_method).__name__ == "ContextDecompress"

    rounds = fleet(args.sources, args.readings, 8, 7)
    count = args.sources * args.readings
    items = [(1000 + s, f) for row in rounds for s, f in enumerate(row)]
    chunks = [items[i:i + BATCH] for i in range(0, count, BATCH)]
    ctx = iter(range(1000, 1 << 30))
    with kv.Compressor(precision=4, seconds_to_ms=True, units=UNITS, statuses=STATUSES) as comp:
        sender = kv.Context(next(ctx))
        per_round = [sender.batch(comp, [(1000 + s, f) for s, f in enumerate(row)]) for row in rounds]
        packets = [p for row in per_round for p in row]

        def send() -> None:
            c = next(ctx)
            for chunk in chunks:
                kv.batch(comp, chunk, ctx_id=c)

        def recv() -> None:
            c = next(ctx)
            for p in packets:
                kv.decompress(p, ctx_id=c)

        def recv_job() -> None:
            rx = kv.Context(next(ctx))
            readings = None
            for row in per_round:
                readings = [rx.decompress(p) for p in row]  # noqa: F841 - held until the next round
            del readings

        passes: dict[str, Callable[[], None]] = {"send": send, "recv": recv, "recv job": recv_job}
        samples: dict[str, dict[str, list[float]]] = {c: {k: [] for k in passes} for c in configs}
        for turn in range(-1, args.turns):  # the first turn warms up and is not counted
            # A shuffled order: a configuration's passes are affected by the
            # one before it (memory it let go of), which must not always be
            # the same one.
            order = list(configs)
            random.Random(turn).shuffle(order)
            for off in order:
                acc._mechanisms_off(off)
                kv.Context.decompress = context._decompress if off == "method" else c_method  # type: ignore[method-assign]
                for name, fn in passes.items():
                    t0 = time.process_time()
                    fn()
                    if turn >= 0:
                        samples[off][name].append((time.process_time() - t0) / count * 1e6)
        acc._mechanisms_off("")
        kv.Context.decompress = c_method  # type: ignore[method-assign]

    base = {k: statistics.median(v) for k, v in samples[""].items()} if "" in samples else None
    print(f"{count} readings per pass, CPU us per reading, median of {args.turns} turns; in brackets "
          "the time the mechanism saves, (off - on) / off")
    print(f"{'off':<16}" + "".join(f"{k:>20}" for k in passes))
    for off in configs:
        cells = []
        for k in passes:
            med = statistics.median(samples[off][k])
            cells.append(f"{med:.3f}" + (f" ({(med - base[k]) / med:+.1%})" if base and off else ""))
        print(f"{off or 'none (all on)':<16}" + "".join(f"{c:>20}" for c in cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
