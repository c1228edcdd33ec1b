"""Main job: a simulated sensor fleet through the batch pipeline and back.

Every round, each source reports one fact (a few sensors whose values drift
as small random walks, statuses that change now and then, a timestamp every
5 s). The facts of a round go through one batch call on the sender's
context; every packet is then decoded on a separate receiver context and the
rendered reading is checked against the fact it came from. At the end the
job prints what was sent (packets by kind), what it cost on the wire next to
the same facts as compact JSON text, and how fast both sides ran.

With --loss, --duplicate or --reorder the packets travel over a simulated
link that drops, repeats or delays them, numbered per source by the
package's link layer. The receiver marks what may be stale and asks for FULL
packets (or, with --one-way, the sender refreshes every source on its own),
and the job counts every reading as exact, marked stale, silently wrong,
refused, late or lost; a silently wrong reading fails the job. With
--unprotected the packets travel bare, without the link layer, to show what
goes wrong: the same counts are printed, and the silently wrong readings
that bare packets let through fail the job too.
"""
from __future__ import annotations

import argparse
import json
import random
import sys
import time
from collections import Counter
from dataclasses import dataclass, field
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


def count(low: int, high: int):
    """An argparse type: an int from low to high, else a usage error."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is outside {low}..{high}")
        return value
    return parse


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
    ap.add_argument("--sources", type=count(1, 1_000_000), default=200, help="sensor nodes in the fleet (200)")
    # Two values per sensor; a DIFF reaches the first 128 values.
    ap.add_argument("--sensors", type=count(1, 64), default=6, help="sensors per node, 1 to 64 (6)")
    ap.add_argument("--rounds", type=count(1, 10_000_000), default=60, help="readings per node (60)")
    ap.add_argument("--seed", type=int, default=1, help="random seed (1)")
    ap.add_argument("--registry", help="persist both contexts' sources below this directory "
                    "(default: memory only; every changed reading then rewrites a file)")
    link = ap.add_argument_group("lossy link")
    link.add_argument("--loss", type=probability, default=0.0, metavar="P",
                      help="drop each packet with probability P (0)")
    link.add_argument("--duplicate", type=probability, default=0.0, metavar="P",
                      help="deliver a packet twice with probability P (0)")
    link.add_argument("--reorder", type=probability, default=0.0, metavar="P",
                      help="delay a packet behind the next round's with probability P (0)")
    link.add_argument("--one-way", action="store_true",
                      help="no resync requests: the sender sends FULL packets every --refresh packets")
    link.add_argument("--refresh", type=int, metavar="N",
                      help="with --one-way, a FULL packet at least every N packets per source (12)")
    link.add_argument("--unprotected", action="store_true",
                      help="send bare packets without the link layer, to show what goes wrong "
                      "(silently wrong readings still fail the job)")
    args = ap.parse_args()
    if args.unprotected and (args.one_way or args.refresh is not None):
        ap.error("--unprotected sends bare packets without the link layer; --one-way and --refresh "
                 "belong to the link layer")
    if args.refresh is not None and not args.one_way:
        ap.error("--refresh N needs --one-way (with resync requests the receiver asks for FULL packets itself)")
    if args.refresh is None:
        args.refresh = 12
    if args.refresh < 1:
        ap.error("--refresh must be at least 1")

    try:
        kv.load(args.module) if args.module else kv.load()
    except kv.LibraryNotFoundError as e:
        ap.error(str(e))
    try:
        return run(args)
    except kv.RegistryRootError as e:
        ap.error(f"--registry: {e}")


def run(args: argparse.Namespace) -> int:
    print(f"library : {kv.version()}  ({kv.abi_info()})")
    rng = random.Random(args.seed)
    fleet = make_fleet(rng, args.sources, args.sensors)
    if args.loss or args.duplicate or args.reorder or args.one_way or args.unprotected:
        return lossy_main(args, rng, fleet)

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
            for (aid, _), packet in zip(items, packets):
                if packet is None:
                    print(f"source {aid}: no packet", file=sys.stderr)
                    return 1
            # The round's packets are decoded in one timed loop and checked
            # after it: reading the thread's CPU clock is a system call that
            # costs a good part of a decode, so timing each call alone would
            # measure the clock as much as the decoder.
            t2 = time.thread_time()
            readings = [receiver.decompress(packet) for packet in packets]
            recv_s += time.thread_time() - t2
            for (aid, fact), packet, reading in zip(items, packets, readings):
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


def probability(text: str) -> float:
    value = float(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"{text} is not a probability from 0 to 1")
    return value


Sent = tuple[int, int, kv.Fact, bytes]   # source, round, the fact, what went on the wire


class Channel:
    """A link that drops, repeats and delays packets, one round at a time.

    A delayed packet arrives after the next round's packets; a repeated one
    arrives right after the first copy or with the delayed ones.
    """

    def __init__(self, rng: random.Random, loss: float, duplicate: float, reorder: float) -> None:
        self.rng, self.loss, self.duplicate, self.reorder = rng, loss, duplicate, reorder
        self.flight: list[tuple[int, int, float, Sent]] = []

    def send(self, now: int, order: int, what: Sent) -> None:
        if self.rng.random() < self.loss:
            return
        delays = [1 if self.rng.random() < self.reorder else 0]
        if self.rng.random() < self.duplicate:
            delays.append(self.rng.choice((0, 1)))
        for n, delay in enumerate(delays):
            self.flight.append((now + delay, delay, order + 0.5 * n, what))

    def deliver(self, now: int) -> list[Sent]:
        due = sorted((f for f in self.flight if f[0] <= now), key=lambda f: f[:3])
        self.flight = [f for f in self.flight if f[0] > now]
        return [f[3] for f in due]


@dataclass
class LinkRun:
    """What became of every reading sent over a simulated lossy link."""

    fate: dict[tuple[int, int], str] = field(default_factory=dict)   # (source, round) -> outcome
    kinds: Counter[str] = field(default_factory=Counter)
    stale_wrong: int = 0       # readings marked stale whose values really differed
    copies: int = 0            # later copies of a packet (dropped by the link layer, decoded again without it)
    asked: int = 0             # sources named in resync requests
    answers_arrived: int = 0   # requested FULL packets that arrived in time
    answered: int = 0          # ... and made their source exact
    delivered: int = 0
    wire: int = 0
    send_s: float = 0.0
    recv_s: float = 0.0

    def tally(self) -> Counter[str]:
        return Counter(self.fate.values())


def simulate_link(comp: kv.Compressor, rng: random.Random, fleet: list[kv.Fact], chan: Channel, rounds: int,
                  recovery: str, tx: kv.Context, rx: kv.Context, refresh: int = 12, seed: int = 1) -> LinkRun:
    """Sends ``rounds`` readings per source over ``chan`` and checks each one.

    ``recovery`` is "requests" (the receiver's resync request reaches the
    sender before the next round), "one-way" (a FULL packet at least every
    ``refresh`` packets per source) or "none" (bare packets, no link layer).
    """
    out = LinkRun()
    clock = [0.0]
    names = {kv.Command.FULL: "FULL", kv.Command.DIFF: "DIFF", kv.Command.HEART: "HEART"}
    sender = kv.LinkSender(ctx_id=tx.ctx_id, registry_root=tx.registry_root, clock=lambda: clock[0],
                           refresh_every=refresh if recovery == "one-way" else None, rng=random.Random(seed))
    receiver = kv.LinkReceiver(ctx_id=rx.ctx_id, registry_root=rx.registry_root, clock=lambda: clock[0])

    def receive(now: int, answers: set[int]) -> None:
        for aid, sent_round, fact, data in chan.deliver(now):
            out.delivered += 1
            t0 = time.thread_time()
            if recovery == "none":
                try:
                    reading, outcome = rx.decompress(data), "exact"
                except kv.KorvantesselError:
                    reading, outcome = None, "refused"
            else:
                got = receiver.accept(data)
                reading, outcome = got.reading, got.outcome.value
            out.recv_s += time.thread_time() - t0
            if out.fate[aid, sent_round] != "lost":
                out.copies += 1
                continue
            if outcome == "exact" and check(reading or {}, fact):
                outcome = "silently wrong"
            out.fate[aid, sent_round] = outcome
            out.stale_wrong += outcome == "stale" and check(reading or {}, fact) is not None
            if sent_round == now and aid in answers and outcome != "late":
                out.answers_arrived += 1
                out.answered += outcome == "exact"

    request = kv.ResyncRequest()
    for r in range(rounds):
        clock[0] = 5.0 * r
        fleet = [step(rng, f) for f in fleet]
        items = [(1000 + i, f) for i, f in enumerate(fleet)]
        # The request taken after the last round reaches the sender, as bytes
        # over the return channel, before this round.
        sender.apply_resync(request.to_bytes())
        t0 = time.thread_time()
        sent = tx.batch(comp, items) if recovery == "none" else sender.send(comp, items)
        out.send_s += time.thread_time() - t0
        for n, ((aid, fact), data) in enumerate(zip(items, sent)):
            if data is None:
                raise RuntimeError(f"source {aid}: no packet")
            packet = data if recovery == "none" else kv.unwrap(data).packet
            out.kinds[names.get(packet[0], str(packet[0]))] += 1
            out.wire += len(data)
            out.fate[aid, r] = "lost"
            chan.send(r, n, (aid, r, fact, data))
        receive(r, set(request.sources))
        if recovery == "requests":
            request = receiver.take_resync()
            out.asked += len(request.sources)
    receive(rounds, set())   # what was still on the way
    return out


def lossy_main(args: argparse.Namespace, rng: random.Random, fleet: list[kv.Fact]) -> int:
    """The fleet over a simulated lossy link; prints what became of the readings."""
    chan = Channel(random.Random(args.seed * 7919 + 17), args.loss, args.duplicate, args.reorder)
    recovery = "none" if args.unprotected else "one-way" if args.one_way else "requests"
    root = Path(args.registry) if args.registry else None
    tx = kv.Context(ctx_id=2, registry_root=str(root / "tx") if root else None)
    rx = kv.Context(ctx_id=3, registry_root=str(root / "rx") if root else None)
    with kv.Compressor(precision=4, seconds_to_ms=True, units=UNITS, statuses=STATUSES) as comp:
        run = simulate_link(comp, rng, fleet, chan, args.rounds, recovery, tx, rx, args.refresh, args.seed)
    facts = len(run.fate)
    tally = run.tally()
    streaks = recovery_streaks(run.fate, args.rounds)
    mode = {"none": "none (bare packets)", "one-way": f"one-way, a FULL packet at least every {args.refresh} "
            "per source", "requests": "resync requests (round trip: one round)"}[recovery]
    print(f"link    : loss {args.loss:.1%}, duplicate {args.duplicate:.1%}, reorder {args.reorder:.1%}; "
          f"recovery: {mode}")
    print(f"readings: {facts} sent ({args.sources} sources x {args.rounds} rounds, {args.sensors} sensors each)")
    # Without the link layer nothing drops a late packet or a second copy: both are decoded.
    copies = "decoded again" if recovery == "none" else "dropped"
    print(f"          exact {tally['exact']}, marked stale {tally['stale']} ({run.stale_wrong} of them really "
          f"differed), silently wrong {tally['silently wrong']}, refused {tally['refused']}, "
          f"late {tally['late']} (dropped), lost {tally['lost']}; {run.copies} duplicate copies {copies}")
    if streaks:
        print(f"recovery: {len(streaks)} runs of readings that were not exact; readings until exact again: "
              f"mean {sum(streaks) / len(streaks):.2f}, max {max(streaks)}")
    if recovery == "requests":
        print(f"requests: {run.asked} FULL packets requested; {run.answered} of the {run.answers_arrived} "
              "answers that arrived made their source exact one round trip later")
    print("packets : " + ", ".join(f"{k} {run.kinds[k]} ({run.kinds[k] / facts:.1%})"
                                   for k in ("FULL", "DIFF", "HEART")))
    print(f"wire    : {run.wire / facts:.1f} bytes per reading"
          + ("" if recovery == "none" else f", {kv.ENVELOPE_OVERHEAD} of them the sequence envelope"))
    print(f"speed   : send {facts / run.send_s:,.0f} readings/s, receive "
          f"{run.delivered / max(run.recv_s, 1e-9):,.0f} packets/s (CPU time, Python host"
          f"{', accelerated' if kv._native.accel else ''})")
    if tally["silently wrong"]:
        why = ("bare packets cannot tell" if recovery == "none"
               else "the link layer passed them off as exact")
        print(f"FAILED: {tally['silently wrong']} readings were silently wrong ({why})", file=sys.stderr)
        return 1
    return 0


def recovery_streaks(fate: dict[tuple[int, int], str], rounds: int) -> list[int]:
    """Per source, the lengths of the runs of readings that were not exact."""
    streaks: list[int] = []
    for aid in sorted({a for a, _ in fate}):
        run = 0
        for r in range(rounds):
            if fate[aid, r] == "exact":
                if run:
                    streaks.append(run)
                run = 0
            else:
                run += 1
        if run:
            streaks.append(run)
    return streaks


if __name__ == "__main__":
    sys.exit(main())
