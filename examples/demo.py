"""Main job: a simulated sensor fleet through the batch pipeline and back.

Every round, each source reports one fact (a few sensors whose values drift
as small random walks, statuses that change now and then, a timestamp every
5 s). The facts of a round go through one batch call on the sender's
context; every packet is then decoded on a separate receiver context and the
rendered reading is checked against the fact it came from. At the end the
job prints what was sent (packets by kind), what it cost on the wire next to
the same facts as compact JSON text, and how fast both sides ran.
"""
from __future__ import annotations

import argparse
import json
import random
import sys
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import korvantessel as kv  # noqa: E402

UNITS = {"cel": "C", "kpa": "P", "%": "H", "lx": "L", "ppm": "M"}
STATUSES = {"ok": "U", "warn": "W", "fail": "F"}
SENSOR_KINDS = [("temp", "Cel", 21.0, 0.2), ("pres", "kPa", 101.3, 0.05), ("hum", "%", 45.0, 0.5),
                ("light", "lx", 300.0, 5.0), ("co2", "ppm", 420.0, 3.0), ("volt", "V", 3.3, 0.01)]


def make_fleet(rng: random.Random, sources: int, sensors: int) -> list[kv.Fact]:
    fleet = []
    for s in range(sources):
        readings = []
        for k in range(sensors):
            name, unit, base, _ = SENSOR_KINDS[k % len(SENSOR_KINDS)]
            readings.append(kv.Sensor(f"{name}{k}", "ok", round(base + rng.uniform(-1, 1), 2), unit))
        fleet.append(kv.Fact(f"node{s:04d}", "ok", 1700000000.0, readings))
    return fleet


def step(rng: random.Random, fact: kv.Fact) -> kv.Fact:
    sensors = []
    for k, sen in enumerate(fact.sensors):
        value, status = sen.value, sen.status
        if rng.random() < 0.3:
            value = round(value + rng.gauss(0, SENSOR_KINDS[k % len(SENSOR_KINDS)][3]), 2)
        if rng.random() < 0.01:
            status = rng.choice(["ok", "warn", "fail"])
        sensors.append(kv.Sensor(sen.id, status, value, sen.unit))
    return kv.Fact(fact.device_id, fact.status, fact.timestamp + 5.0, sensors)


def as_json(fact: kv.Fact) -> str:
    return json.dumps({"id": fact.device_id, "s": fact.status, "ts": fact.timestamp,
                       "sensors": [{"id": s.id, "s": s.status, "v": s.value, "u": s.unit} for s in fact.sensors]},
                      separators=(",", ":"))


def check(reading: dict, fact: kv.Fact) -> str | None:
    """Compares a rendered reading with the fact it came from; None when equal."""
    if reading.get("id") != fact.device_id or reading.get("s") != STATUSES.get(fact.status, fact.status):
        return "header"
    if reading.get("t_raw") != int(fact.timestamp * 1000):
        return "timestamp"
    for n, sen in enumerate(fact.sensors, start=1):
        if reading.get(f"s{n}_id") != sen.id or reading.get(f"s{n}_s") != STATUSES.get(sen.status, sen.status):
            return f"sensor {n} name or status"
        if reading.get(f"s{n}_u") != UNITS.get(sen.unit.lower(), sen.unit):
            return f"sensor {n} unit"
        if abs(reading.get(f"s{n}_v", float("nan")) - sen.value) > 5e-5:
            return f"sensor {n} value"
    return None


class Progress:
    """A line on stderr every few seconds while a long fleet runs; short runs print nothing."""

    def __init__(self, total: int, every: float = 3.0) -> None:
        self.total, self.every = total, every
        self.start = self.last = time.monotonic()

    def update(self, done: int) -> None:
        now = time.monotonic()
        if now - self.last >= self.every:
            self.last = now
            print(f"progress: round {done}/{self.total} ({done / self.total:.0%}, {now - self.start:.0f} s)",
                  file=sys.stderr, flush=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--module", help="path of the library file (default: found by the package)")
    ap.add_argument("--sources", type=int, default=200, help="sensor nodes in the fleet (200)")
    ap.add_argument("--sensors", type=int, default=6, help="sensors per node (6)")
    ap.add_argument("--rounds", type=int, default=60, help="readings per node (60)")
    ap.add_argument("--seed", type=int, default=1, help="random seed (1)")
    ap.add_argument("--registry", help="persist both contexts' sources below this directory "
                    "(default: memory only; every changed reading then rewrites a file)")
    args = ap.parse_args()

    kv.load(args.module) if args.module else kv.load()
    print(f"library : {kv.version()}  ({kv.abi_info()})")
    rng = random.Random(args.seed)
    fleet = make_fleet(rng, args.sources, args.sensors)

    with kv.Compressor(precision=4, seconds_to_ms=True, units=UNITS, statuses=STATUSES) as comp:
        root = Path(args.registry) if args.registry else None
        sender = kv.Context(ctx_id=2, registry_root=str(root / "tx") if root else None)
        receiver = kv.Context(ctx_id=3, registry_root=str(root / "rx") if root else None)
        kinds: Counter[str] = Counter()
        wire = json_bytes = facts = 0
        send_s = recv_s = 0.0
        names = {kv.Command.FULL: "FULL", kv.Command.DIFF: "DIFF", kv.Command.HEART: "HEART"}
        progress = Progress(args.rounds)
        for done in range(args.rounds):
            progress.update(done)
            fleet = [step(rng, f) for f in fleet]
            items = [(1000 + i, f) for i, f in enumerate(fleet)]
            t0 = time.thread_time()
            packets = sender.batch(comp, items)
            t1 = time.thread_time()
            send_s += t1 - t0
            for (aid, fact), packet in zip(items, packets):
                if packet is None:
                    print(f"source {aid}: no packet", file=sys.stderr)
                    return 1
                t2 = time.thread_time()
                reading = receiver.decompress(packet)
                recv_s += time.thread_time() - t2
                problem = check(reading, fact)
                if problem:
                    print(f"source {aid}: rendered reading differs ({problem}): {reading}", file=sys.stderr)
                    return 1
                kinds[names.get(packet[0], str(packet[0]))] += 1
                wire += len(packet)
                json_bytes += len(as_json(fact))
                facts += 1

    print(f"facts   : {facts} ({args.sources} sources x {args.rounds} rounds, {args.sensors} sensors each), "
          "every reading rendered back and checked" + (f", registry in {args.registry}" if args.registry else ""))
    print("packets : " + ", ".join(f"{k} {kinds[k]} ({kinds[k] / facts:.1%})" for k in ("FULL", "DIFF", "HEART")))
    print(f"wire    : {wire / facts:.1f} bytes per reading; the same facts as compact JSON text "
          f"{json_bytes / facts:.1f} bytes ({json_bytes / wire:.1f}x more)")
    # CPU time of this thread: the library runs on it, and on a busy machine
    # the wall clock would mostly measure the wait for a core.
    print(f"speed   : batch send {facts / send_s:,.0f} readings/s, decompress to dict {facts / recv_s:,.0f} "
          f"readings/s (CPU time, Python host{', accelerated' if kv._native.accel else ''})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
