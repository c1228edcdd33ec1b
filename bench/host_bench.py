"""The Python host's cost per reading, next to JSON + zstd from Python.

One run, one fleet (200 sources with 8 sensors, values moving with
probability 0.3 per reading, statuses changing rarely, a reading every 5 s,
fixed seed), generated before anything is measured.  Every row is CPU time
per reading, the fastest of the passes; each pass starts from fresh library
contexts.  The package rows are measured twice, with the native accelerator
and with the pure-Python path, in the same process.  The durable rows run
the same batch and decompression on durable contexts at level group (one
journal record per batch and per state-changing packet, synced by the
library's group-commit thread), and the decompression once more with one
record per 500 packets (a transaction, as a stream consumer would commit
per fetched batch), in a fresh directory per pass, below
``--dir`` (default: a temporary folder, removed at the end); closing them
(the compaction) is not timed.

    scripts/bench.sh host [--sources N] [--readings N] [--passes N]

The peer is what a Python program would otherwise do: ``json.dumps`` of the
fact as a dict and zstd level 3 (libzstd through ctypes), and on the way back
zstd decompression and ``json.loads``; once with one reused zstd context per
direction (the stronger peer) and once with the one-shot calls
``ZSTD_compress`` / ``ZSTD_decompress``, which set up a context every time.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import json
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import korvantessel as kv  # noqa: E402
from korvantessel import _native  # noqa: E402

UNITS = {"cel": "C", "kpa": "P", "%": "H", "lx": "L", "ppm": "M", "v": "V", "a": "A", "db": "D"}
STATUSES = {"ok": "U", "warn": "W", "fail": "F"}
KINDS = [("temp", "Cel", 21.0, 0.2), ("pres", "kPa", 101.3, 0.05), ("hum", "%", 45.0, 0.5),
         ("light", "lx", 300.0, 5.0), ("co2", "ppm", 420.0, 3.0), ("volt", "V", 3.3, 0.01),
         ("amp", "A", 0.5, 0.01), ("noise", "dB", 40.0, 1.0)]
BATCH = 500
SEND_PEER = "json.dumps + zstd -3"
RECV_PEER = "zstd decompress + json.loads"
ONE_SHOT = " (one-shot zstd calls)"


def fleet(sources: int, readings: int, sensors: int, seed: int) -> list[list[kv.Fact]]:
    """rounds[r][s]: reading r of source s."""
    rng = random.Random(seed)
    state = [[(f"{KINDS[k % 8][0]}{k}", "ok", round(KINDS[k % 8][2] + rng.uniform(-1, 1), 2), KINDS[k % 8][1])
              for k in range(sensors)] for _ in range(sources)]
    rounds = []
    for r in range(readings):
        row = []
        for s in range(sources):
            cur = []
            for k, (sid, st, v, u) in enumerate(state[s]):
                if rng.random() < 0.3:
                    v = round(v + rng.gauss(0, KINDS[k % 8][3]), 2)
                if rng.random() < 0.002:
                    st = rng.choice(["ok", "warn", "fail"])
                cur.append((sid, st, v, u))
            state[s] = cur
            row.append(kv.Fact(f"node{s:04d}", "ok", 1700000000.0 + 5 * r,
                               [kv.Sensor(sid, st, v, u) for sid, st, v, u in cur]))
        rounds.append(row)
    return rounds


class Zstd:
    """libzstd through ctypes, with one reused context and buffer per direction."""

    def __init__(self) -> None:
        name = ctypes.util.find_library("zstd") or "libzstd.so.1"
        z = ctypes.CDLL(name)
        z.ZSTD_createCCtx.restype = ctypes.c_void_p
        z.ZSTD_createDCtx.restype = ctypes.c_void_p
        z.ZSTD_compressCCtx.restype = ctypes.c_size_t
        z.ZSTD_compressCCtx.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                        ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
        z.ZSTD_decompressDCtx.restype = ctypes.c_size_t
        z.ZSTD_decompressDCtx.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                          ctypes.c_char_p, ctypes.c_size_t]
        z.ZSTD_compress.restype = ctypes.c_size_t
        z.ZSTD_compress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
        z.ZSTD_decompress.restype = ctypes.c_size_t
        z.ZSTD_decompress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
        z.ZSTD_isError.restype = ctypes.c_uint
        z.ZSTD_isError.argtypes = [ctypes.c_size_t]
        self.z = z
        self.cctx = z.ZSTD_createCCtx()
        self.dctx = z.ZSTD_createDCtx()
        self.buf = ctypes.create_string_buffer(1 << 16)

    def compress(self, data: bytes, one_shot: bool = False) -> bytes:
        if one_shot:  # the simple call: a fresh context inside libzstd every time
            n = self.z.ZSTD_compress(self.buf, len(self.buf), data, len(data), 3)
        else:
            n = self.z.ZSTD_compressCCtx(self.cctx, self.buf, len(self.buf), data, len(data), 3)
        if self.z.ZSTD_isError(n):
            raise RuntimeError("zstd compression failed")
        return ctypes.string_at(self.buf, n)

    def decompress(self, data: bytes, one_shot: bool = False) -> bytes:
        if one_shot:
            n = self.z.ZSTD_decompress(self.buf, len(self.buf), data, len(data))
        else:
            n = self.z.ZSTD_decompressDCtx(self.dctx, self.buf, len(self.buf), data, len(data))
        if self.z.ZSTD_isError(n):
            raise RuntimeError("zstd decompression failed")
        return ctypes.string_at(self.buf, n)


def as_dict(f: kv.Fact) -> dict[str, Any]:
    return {"id": f.device_id, "s": f.status, "ts": f.timestamp,
            "sensors": [{"id": s.id, "s": s.status, "v": s.value, "u": s.unit} for s in f.sensors]}


def best(passes: int, run: Callable[[int], None], count: int) -> float:
    """Fastest pass in microseconds of CPU time per reading."""
    times = []
    for p in range(passes):
        t0 = time.process_time()
        run(p)
        times.append(time.process_time() - t0)
    return min(times) / count * 1e6


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--module", help="library file (default: found by the package)")
    ap.add_argument("--sources", type=int, default=200)
    ap.add_argument("--readings", type=int, default=100, help="readings per source (100)")
    ap.add_argument("--sensors", type=int, default=8)
    ap.add_argument("--passes", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--dir", help="where the durable rows' directories go (default: a temporary folder)")
    args = ap.parse_args()
    kv.load(args.module) if args.module else kv.load()

    rounds = fleet(args.sources, args.readings, args.sensors, args.seed)
    flat = [f for row in rounds for f in row]
    count = len(flat)
    items = [(1000 + s, f) for row in rounds for s, f in enumerate(row)]
    chunks = [items[i:i + BATCH] for i in range(0, count, BATCH)]
    z = Zstd()
    dicts = [as_dict(f) for f in flat]
    blobs = [z.compress(json.dumps(d, separators=(",", ":")).encode()) for d in dicts]
    ctx = iter(range(1000, 1 << 30))
    rows: dict[str, float] = {}

    def peer_send(one_shot: bool) -> Callable[[int], None]:
        def run(_: int) -> None:
            for d in dicts:
                z.compress(json.dumps(d, separators=(",", ":")).encode(), one_shot)
        return run

    def peer_recv(one_shot: bool) -> Callable[[int], None]:
        def run(_: int) -> None:
            for b in blobs:
                json.loads(z.decompress(b, one_shot))
        return run

    rows[SEND_PEER] = best(args.passes, peer_send(False), count)
    rows[RECV_PEER] = best(args.passes, peer_recv(False), count)
    rows[SEND_PEER + ONE_SHOT] = best(args.passes, peer_send(True), count)
    rows[RECV_PEER + ONE_SHOT] = best(args.passes, peer_recv(True), count)
    wire = 0
    base = tempfile.mkdtemp(prefix="kv-host-bench-", dir=args.dir)
    opened: list[kv.DurableContext] = []

    def durable() -> kv.DurableContext:
        opened.append(kv.DurableContext(tempfile.mkdtemp(dir=base), durability="group"))
        return opened[-1]

    with kv.Compressor(precision=4, seconds_to_ms=True, units=UNITS, statuses=STATUSES) as comp:
        for label, on in (("accelerator", True), ("pure Python", False)):
            if on and _native.accelerator() is None:
                print("accelerator: not built or not found; its rows are left out")
                continue
            _native.enable(on)
            packets: list[bytes] = []

            def send(_: int) -> None:
                c = next(ctx)
                packets.clear()
                for chunk in chunks:
                    packets.extend(kv.batch(comp, chunk, ctx_id=c))

            def to_bytes(_: int) -> None:
                for f in flat:
                    f.to_bytes()

            def recv(_: int) -> None:
                c = next(ctx)
                for p in packets:
                    kv.decompress(p, ctx_id=c)

            rows[f"kv.batch (batches of {BATCH}), Fact -> packets [{label}]"] = best(args.passes, send, count)
            rows[f"Fact.to_bytes() alone [{label}]"] = best(args.passes, to_bytes, count)
            rows[f"kv.decompress -> dict [{label}]"] = best(args.passes, recv, count)
            wire = sum(map(len, packets))

            def durable_send(_: int) -> None:
                sender = durable()
                for chunk in chunks:
                    sender.batch(comp, chunk)

            def durable_recv(_: int) -> None:
                receiver = durable()
                for p in packets:
                    receiver.decompress(p)

            def durable_recv_txn(_: int) -> None:
                receiver = durable()
                for i in range(0, len(packets), BATCH):
                    with receiver.transaction(b"%d" % i):
                        for p in packets[i:i + BATCH]:
                            receiver.decompress(p)

            rows[f"DurableContext.batch, level group [{label}]"] = best(args.passes, durable_send, count)
            rows[f"DurableContext.decompress, level group [{label}]"] = best(args.passes, durable_recv, count)
            rows[f"DurableContext.decompress, transactions of {BATCH} [{label}]"] = best(
                args.passes, durable_recv_txn, count)
            for d in opened:
                d.close()
            opened.clear()
        _native.enable(True)
    shutil.rmtree(base)

    print(f"{count} readings ({args.sources} sources x {args.readings}, {args.sensors} sensors), "
          f"CPU us per reading, fastest of {args.passes} passes")
    print(f"wire bytes per reading: packets {wire / count:.1f}, JSON + zstd -3 {sum(map(len, blobs)) / count:.1f}")
    width = max(map(len, rows))
    for name, us in rows.items():
        print(f"  {name:<{width}}  {us:8.2f}")
    for label in ("accelerator", "pure Python"):
        send = rows.get(f"DurableContext.batch, level group [{label}]")
        recv = rows.get(f"DurableContext.decompress, level group [{label}]")
        txn = rows.get(f"DurableContext.decompress, transactions of {BATCH} [{label}]")
        if send is not None and recv is not None and txn is not None:
            plain_send = rows[f"kv.batch (batches of {BATCH}), Fact -> packets [{label}]"]
            plain_recv = rows[f"kv.decompress -> dict [{label}]"]
            print(f"durable [{label}]: send {send / plain_send:.2f}x, receive {recv / plain_recv:.2f}x "
                  f"(a record per packet), {txn / plain_recv:.2f}x (a record per {BATCH}) the in-memory "
                  "cost (group commit; target <= 2.0)")
    for label in ("accelerator", "pure Python"):
        send = rows.get(f"kv.batch (batches of {BATCH}), Fact -> packets [{label}]")
        recv = rows.get(f"kv.decompress -> dict [{label}]")
        if send is None or recv is None:
            continue
        for peer in ("", ONE_SHOT):
            print(f"ratios [{label}] against zstd{peer or ' (reused contexts)'}: send "
                  f"{send / rows[SEND_PEER + peer]:.3f} (target <= 0.2), receive "
                  f"{recv / rows[RECV_PEER + peer]:.3f} (target <= 0.333)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
