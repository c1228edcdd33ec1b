"""The main job's fleet through this package and through an earlier one.

Runs the fleet of ``examples/demo.py`` (same generator, same options) and
sends and decodes every round through this tree's package and through the
package of an earlier commit (extracted by ``scripts/bench.sh before``), in
one process: the earlier package over this tree's library file (what the
package's own work gained) and, given that commit's library file too, over
its own (what the main job as a whole gained). The sides take turns, so a
change in the machine's pace (a build on the other core, a neighbour on the
host) falls on all alike; timing them as separate runs gave pairwise ratios
that swung by a factor of two.

    scripts/bench.sh before [--commit REV] [--sources N] [--rounds N] [--sensors N] [--turn N]

Each side has its own sender and receiver contexts, and the packets of all
must be the same bytes and decode to equal dicts, which is checked between
turns. As in the demo, a round's results are rebound in the timed loop, so
freeing the last round's dicts counts, and CPU time of the thread is used.
A turn is --turn rounds of one side (1: the sides alternate round by round);
the sides take turns at going first.
"""

from __future__ import annotations

import argparse
import hashlib
import importlib
import json
import statistics
import sys
import time
from pathlib import Path
from types import ModuleType
from typing import Any, Callable

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "examples"))
import demo  # noqa: E402
import korvantessel as kv  # noqa: E402


class Side:
    """One package on one library file, with its own contexts and times."""

    def __init__(self, name: str, pkg: ModuleType, ctx_ids: tuple[int, int], options: dict[str, Any]) -> None:
        self.name, self.pkg = name, pkg
        self.comp = pkg.Compressor(**options)
        self.tx, self.rx = pkg.Context(ctx_id=ctx_ids[0]), pkg.Context(ctx_id=ctx_ids[1])
        self.send: list[float] = []
        self.recv: list[float] = []
        self.digests: list[str] = []

    def facts(self, fleet: list[kv.Fact]) -> list[Any]:
        if self.pkg is kv:
            return fleet
        old = self.pkg
        return [old.Fact(f.device_id, f.status, f.timestamp, [old.Sensor(s.id, s.status, s.value, s.unit)
                                                               for s in f.sensors]) for f in fleet]

    def run(self, block: list[list[kv.Fact]], check: Callable[[list[kv.Fact], list[dict]], str | None]) -> str | None:
        """Sends and decodes the rounds of one turn; the first problem found, if any."""
        readings = None
        for fleet in block:
            items = [(1000 + i, f) for i, f in enumerate(self.facts(fleet))]
            t0 = time.thread_time()
            packets = self.tx.batch(self.comp, items)
            t1 = time.thread_time()
            # Rebinding frees the last round's dicts inside the timed call.
            readings = [self.rx.decompress(p) for p in packets]
            t2 = time.thread_time()
            self.send.append(t1 - t0)
            self.recv.append(t2 - t1)
            # What the sides must agree on, kept as a digest so that no
            # other name holds the dicts into the next round's timed call.
            self.digests.append(hashlib.sha1(b"".join(packets) + json.dumps(readings).encode()).hexdigest())
            if problem := check(fleet, readings):
                return problem
        return None


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", required=True, help="this tree's library file")
    ap.add_argument("--before", required=True, metavar="DIR",
                    help="directory holding the earlier package as korvantessel_before/ (and, with "
                         "--before-module, again as korvantessel_before_all/)")
    ap.add_argument("--before-module", metavar="FILE", help="the earlier commit's library file")
    ap.add_argument("--label", default="the earlier package", help="what to call the earlier package")
    ap.add_argument("--sources", type=demo.count(1, 100_000), default=200)
    ap.add_argument("--rounds", type=demo.count(2, 100_000), default=60)
    ap.add_argument("--sensors", type=demo.count(1, 64), default=6)
    ap.add_argument("--turn", type=demo.count(1, 100_000), default=1, help="rounds per turn (default 1)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    sys.path.insert(0, args.before)
    kv.load(args.module)
    old = importlib.import_module("korvantessel_before")
    old.load(args.module)
    options = dict(precision=4, seconds_to_ms=True, units=demo.UNITS, statuses=demo.STATUSES)
    sides = [Side("this package", kv, (2, 3), options), Side("earlier package", old, (4, 5), options)]
    if args.before_module:
        whole = importlib.import_module("korvantessel_before_all")
        whole.load(args.before_module)
        sides.append(Side("earlier package and library", whole, (6, 7), options))
    print(f"library : {kv.version()}; this package{' (accelerated)' if kv._native.accel else ''} "
          f"against {args.label}, {args.turn} round(s) per turn, in one process")

    import random
    rng = random.Random(args.seed)
    fleet = demo.make_fleet(rng, args.sources, args.sensors)

    def check(fleet: list[kv.Fact], readings: list[dict]) -> str | None:
        for fact, reading in zip(fleet, readings):
            if problem := demo.check(reading, fact):
                return f"{fact.device_id}: {problem}"
        return None

    for start in range(0, args.rounds, args.turn):
        block = []
        for _ in range(min(args.turn, args.rounds - start)):
            fleet = [demo.step(rng, f) for f in fleet]
            block.append(fleet)
        # Whichever side goes later finds some caches warmer (the same
        # packets, code just run), so the sides take turns at going first.
        first = (start // args.turn) % len(sides)
        for side in sides[first:] + sides[:first]:
            if problem := side.run(block, check):
                print(f"{side.name}: {problem}", file=sys.stderr)
                return 1
        if any(side.digests != sides[0].digests for side in sides):
            print("the packages sent different packets or decoded different dicts", file=sys.stderr)
            return 1
    for side in sides:
        side.comp.close()

    # The first round teaches every side its templates (FULL packets).
    n = args.sources * (args.rounds - 1)
    this = sides[0]
    for name, times in (("batch send", lambda s: s.send[1:]), ("decompress to dict", lambda s: s.recv[1:])):
        print(f"{name}: {n / sum(times(this)):,.0f} readings/s with this package")
        for side in sides[1:]:
            ratio = sum(times(side)) / sum(times(this))
            per_round = statistics.median(o / t for o, t in zip(times(side), times(this)) if t > 0)
            print(f"  {n / sum(times(side)):>9,.0f} with the {side.name}: {ratio:.1f}x "
                  f"(median of the rounds {per_round:.1f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
