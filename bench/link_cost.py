"""What the link layer costs on a link that loses nothing.

The main job's fleet (fixed seed) goes through the batch pipeline and the
decompression twice in the same run: with bare packets (kv.batch,
kv.decompress) and through the link layer (LinkSender.send,
LinkReceiver.accept), each pass on fresh contexts. Prints wire bytes per
reading and CPU time (of this process) per reading of both, the fastest of --passes passes,
and the ratios; then the receiver's own work with the decompression
replaced by a no-op; with --refresh N also the bytes of a one-way sender that
sends a FULL packet at least every N packets.

    PYTHONPATH=python python3.13 bench/link_cost.py --module build/release/korvantessel_tamrel.cpython-313-x86_64-linux-gnu.so
"""
from __future__ import annotations

import argparse
import itertools
import random
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "examples")]
import korvantessel as kv  # noqa: E402
import demo  # noqa: E402
from korvantessel import link as link_module  # noqa: E402

_ctx = itertools.count(500)


def rounds_of(sources: int, sensors: int, rounds: int, seed: int) -> list[list[tuple[int, kv.Fact]]]:
    rng = random.Random(seed)
    fleet = demo.make_fleet(rng, sources, sensors)
    out = []
    for _ in range(rounds):
        fleet = [demo.step(rng, f) for f in fleet]
        out.append([(1000 + i, f) for i, f in enumerate(fleet)])
    return out


def one_pass(comp: kv.Compressor, data: list[list[tuple[int, kv.Fact]]], link: bool,
             refresh: int | None = None) -> tuple[float, float, int]:
    """Send and receive seconds and wire bytes of the whole fleet."""
    tx, rx = next(_ctx), next(_ctx)
    sender = kv.LinkSender(ctx_id=tx, refresh_every=refresh, rng=random.Random(1))
    receiver = kv.LinkReceiver(ctx_id=rx)
    send_s = recv_s = 0.0
    wire = 0
    for items in data:
        t0 = time.process_time()
        sent = sender.send(comp, items) if link else kv.batch(comp, items, ctx_id=tx)
        t1 = time.process_time()
        for p in sent:
            assert p is not None
            if link:
                assert receiver.accept(p).exact
            else:
                kv.decompress(p, ctx_id=rx)
            wire += len(p)
        recv_s += time.process_time() - t1
        send_s += t1 - t0
    return send_s, recv_s, wire


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--module", help="path of the library file (default: found by the package)")
    ap.add_argument("--sources", type=int, default=100)
    ap.add_argument("--sensors", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--passes", type=int, default=5)
    ap.add_argument("--refresh", type=int, action="append", default=[], metavar="N")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    kv.load(args.module) if args.module else kv.load()
    data = rounds_of(args.sources, args.sensors, args.rounds, args.seed)
    n = args.sources * args.rounds
    with kv.Compressor(precision=4, seconds_to_ms=True, units=demo.UNITS, statuses=demo.STATUSES) as comp:
        best: dict[bool, tuple[float, float, int]] = {}
        for _ in range(args.passes):
            for layered in (False, True):   # interleaved, so load changes hit both alike
                s, r, w = one_pass(comp, data, layered)
                old = best.get(layered)
                best[layered] = (min(s, old[0]), min(r, old[1]), w) if old else (s, r, w)
        refresh = {k: one_pass(comp, data, True, k)[2] for k in args.refresh}
        sender = kv.LinkSender(ctx_id=next(_ctx))
        envelopes = [e for items in data for e in sender.send(comp, items)]
    # The receiver's own work alone: the library call replaced by a no-op.
    real, link_module.decompress = link_module.decompress, lambda packet, **_: {}   # type: ignore[assignment]
    alone = []
    for _ in range(args.passes):
        receiver = kv.LinkReceiver(ctx_id=next(_ctx))
        t0 = time.process_time()
        for e in envelopes:
            receiver.accept(e)
        alone.append(time.process_time() - t0)
    link_module.decompress = real
    (bs, br, bw), (ls, lr, lw) = best[False], best[True]
    print(f"fleet: {args.sources} sources x {args.rounds} readings, {args.sensors} sensors, "
          f"best of {args.passes} passes")
    print("| | bytes/reading | send us/reading | receive us/reading |")
    print("|---|---:|---:|---:|")
    print(f"| bare packets | {bw / n:.1f} | {bs / n * 1e6:.1f} | {br / n * 1e6:.1f} |")
    print(f"| link layer | {lw / n:.1f} | {ls / n * 1e6:.1f} | {lr / n * 1e6:.1f} |")
    print(f"| ratio | {lw / bw:.3f}x | {ls / bs:.3f}x | {lr / br:.3f}x |")
    print(f"| link layer receive, its own work alone | | | {min(alone) / n * 1e6:.1f} |")
    for k, w in refresh.items():
        print(f"| link layer, one-way, FULL every {k} | {w / n:.1f} | | |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
