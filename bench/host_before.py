"""The main job's fleet through this package and through an earlier one.

Runs the fleet of ``examples/demo.py`` (same generator, same options) and
sends and decodes every round twice in one process: once with this tree's
package and once with the package of an earlier commit (extracted by
``scripts/bench.sh before``), both over the same library file. The two take
turns round by round, so a change in the machine's pace (a build on the
other core, a neighbour on the host) falls on both alike; timing the two as
separate runs gave pairwise ratios that swung by a factor of two.

    scripts/bench.sh before [--commit REV] [--sources N] [--rounds N] [--sensors N]

Each side has its own sender and receiver contexts, and the packets of both
must be the same bytes and decode to equal dicts, which is checked between
rounds. As in the demo, a round's results are rebound in the timed loop, so
freeing the last round's dicts counts, and CPU time of the thread is used.
The two take turns at going first within a round.
"""

from __future__ import annotations

import argparse
import importlib
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "examples"))
import demo  # noqa: E402
import korvantessel as kv  # noqa: E402


def as_old(old, fact: kv.Fact):
    return old.Fact(fact.device_id, fact.status, fact.timestamp,
                    [old.Sensor(s.id, s.status, s.value, s.unit) for s in fact.sensors])


def in_turns(new_first: bool, new, old) -> tuple[float, float]:
    """Runs both calls, this package's first or the earlier one's; the CPU
    seconds of each as (new, old)."""
    spent = {}
    for side, fn in ((("new", new), ("old", old)) if new_first else (("old", old), ("new", new))):
        t0 = time.thread_time()
        fn()
        spent[side] = time.thread_time() - t0
    return spent["new"], spent["old"]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", required=True, help="the library file both packages load")
    ap.add_argument("--before", required=True, metavar="DIR",
                    help="directory holding the earlier package as korvantessel_before/")
    ap.add_argument("--label", default="earlier package", help="what to call the earlier package")
    ap.add_argument("--sources", type=demo.count(1, 100_000), default=200)
    ap.add_argument("--rounds", type=demo.count(2, 100_000), default=60)
    ap.add_argument("--sensors", type=demo.count(1, 64), default=6)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    sys.path.insert(0, args.before)
    old = importlib.import_module("korvantessel_before")
    kv.load(args.module)
    old.load(args.module)
    print(f"library : {kv.version()}; this package{' (accelerated)' if kv._native.accel else ''} "
          f"against the {args.label}, round by round in one process")

    import random
    rng = random.Random(args.seed)
    fleet = demo.make_fleet(rng, args.sources, args.sensors)
    options = dict(precision=4, seconds_to_ms=True, units=demo.UNITS, statuses=demo.STATUSES)
    with kv.Compressor(**options) as comp, old.Compressor(**options) as old_comp:
        tx, rx = kv.Context(ctx_id=2), kv.Context(ctx_id=3)
        old_tx, old_rx = old.Context(ctx_id=4), old.Context(ctx_id=5)
        send = {"new": [], "old": []}
        recv = {"new": [], "old": []}
        # A round's results, replaced inside the timed calls: rebinding frees
        # the last round's dicts there, as in the demo.
        got = {}

        def into(key, fn, *args):
            def run():
                got[key] = fn(*args)
            return run

        def decode(ctx, packets):
            return [ctx.decompress(p) for p in packets]

        facts = 0
        for r in range(args.rounds):
            fleet = [demo.step(rng, f) for f in fleet]
            items = [(1000 + i, f) for i, f in enumerate(fleet)]
            old_items = [(aid, as_old(old, f)) for aid, f in items]

            # Whichever side goes second finds the caches warmer (the same
            # packets, the code just run), so the two take turns at going first.
            new_first = r % 2 == 0
            dt, old_dt = in_turns(new_first, into("packets", tx.batch, comp, items),
                                  into("old_packets", old_tx.batch, old_comp, old_items))
            send["new"].append(dt)
            send["old"].append(old_dt)
            packets = got["packets"]
            if packets != got["old_packets"]:
                print("the two packages sent different packets", file=sys.stderr)
                return 1

            dt, old_dt = in_turns(new_first, into("readings", decode, rx, packets),
                                  into("old_readings", decode, old_rx, packets))
            recv["new"].append(dt)
            recv["old"].append(old_dt)
            # No other name may hold the results, or freeing them would leave
            # the timed calls.
            if got["readings"] != got["old_readings"]:
                print("the two packages decoded different dicts", file=sys.stderr)
                return 1
            for fact, reading in zip(fleet, got["readings"]):
                if problem := demo.check(reading, fact):
                    print(f"{fact.device_id}: {problem}", file=sys.stderr)
                    return 1
            facts += len(items)

    # The first round teaches both sides their templates (FULL packets).
    for name, times in (("batch send", send), ("decompress to dict", recv)):
        new, was = sum(times["new"][1:]), sum(times["old"][1:])
        n = facts - facts // args.rounds
        per_round = statistics.median(o / t for o, t in zip(times["old"][1:], times["new"][1:]) if t > 0)
        print(f"{name:18}: {n / new:>11,.0f} readings/s against {n / was:>9,.0f} ({was / new:.1f}x; "
              f"median of the rounds {per_round:.1f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
