"""Durable contexts through the package: state, positions and the sender's
outbox survive a reopen at every level, failures raise with the directory,
and the accelerator and the pure-Python path give the same results."""

from __future__ import annotations

import json
import os
import random
import stat
import tempfile
import threading
import unittest
from pathlib import Path
from typing import Any, Callable

from test_accel import ACCEL, fleet_items, damaged, outcome, pure

import korvantessel as kv
from korvantessel import DurableContext, DurableError, OutboxFullError

UNITS = {"cel": "C"}
LEVELS = ("none", "group", "each")
CTX = iter(range(900_000, 1 << 40))


def fact(value: float, sensors: int = 3, dev: str = "dev1") -> kv.Fact:
    return kv.Fact(dev, "ok", 1700000000.0, [kv.Sensor(f"t{k}", "ok", value + k, "Cel") for k in range(sensors)])


class DurableTest(unittest.TestCase):
    def setUp(self) -> None:
        self._tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self._tmp.cleanup)
        self.tmp = Path(self._tmp.name)

    def folder(self, name: str) -> str:
        return str(self.tmp / name)

    def test_state_and_position_survive_reopen_at_every_level(self) -> None:
        # A sender and a receiver, each durable, against plain in-memory
        # contexts fed the same calls: same packets and dicts before and
        # after the reopen, and the position of the last call read back.
        for level in LEVELS:
            for accel in ([True, False] if ACCEL else [False]):
                with self.subTest(level=level, accel=accel), kv.Compressor(seconds_to_ms=True, units=UNITS) as comp:
                    was = kv._native.enable(accel)
                    try:
                        plain_tx, plain_rx = kv.Context(next(CTX)), kv.Context(next(CTX))
                        tx_dir, rx_dir = self.folder(f"tx-{level}-{accel}"), self.folder(f"rx-{level}-{accel}")
                        values = [20.0, 20.0, 21.5, 21.5, 30.0]
                        for i, v in enumerate(values):
                            # Reopened between every step.
                            with DurableContext(tx_dir, durability=level) as tx, \
                                    DurableContext(rx_dir, durability=level) as rx:
                                if i:
                                    self.assertEqual(tx.position, b"tx%d" % (i - 1))
                                    self.assertEqual(rx.position, b"rx%d" % (i - 1))
                                items = [(7, fact(v)), (8, fact(v, 2, "dev2"))]
                                packets = tx.batch(comp, items, position=b"tx%d" % i)
                                self.assertEqual(packets, plain_tx.batch(comp, items))
                                for p in packets:
                                    assert p is not None
                                    self.assertEqual(rx.decompress(p, position=b"rx%d" % i), plain_rx.decompress(p))
                                text = comp.compress(fact(v, 1, "dev3"))
                                self.assertEqual(tx.run("9;" + text, position=b"tx%d" % i),
                                                 plain_tx.run("9;" + text))
                            self.assertEqual(packets[0][0] if packets[0] else None,
                                             {0: 63, 1: 127, 2: 170, 3: 127, 4: 170}[i])
                    finally:
                        kv._native.enable(was)

    def test_accelerator_and_pure_path_agree(self) -> None:
        # A random fleet (refused facts, malformed records, damaged packets)
        # through two durable pairs: one with the accelerator, one without.
        if ACCEL is None:
            self.skipTest("the accelerator is not built beside the library file")
        rng = random.Random(3)
        with kv.Compressor(4, True, {"cel": "C", "kpa": "P"}, {"ok": "U"}) as comp, \
                DurableContext(self.folder("a-tx"), durability="none") as a_tx, \
                DurableContext(self.folder("a-rx"), durability="none") as a_rx, \
                DurableContext(self.folder("p-tx"), durability="none") as p_tx, \
                DurableContext(self.folder("p-rx"), durability="none") as p_rx:
            for n, items in enumerate(fleet_items(17, 5, 30)):
                pos = b"%d" % n
                got = a_tx.batch(comp, items, position=pos)
                self.assertEqual(got, pure(lambda: p_tx.batch(comp, items, position=pos)))
                self.assertEqual([r.packet for r in a_tx.batch_results(comp, items)],
                                 [r.packet for r in pure(lambda: p_tx.batch_results(comp, items))])
                for packet in (damaged(rng, p) if rng.random() < 0.15 else p for p in got if p is not None):
                    a = outcome(lambda: a_rx.decompress(packet, position=pos))
                    self.assertEqual(a, outcome(lambda: pure(lambda: p_rx.decompress(packet, position=pos))))
            self.assertEqual(a_rx.status.sources, p_rx.status.sources)
            self.assertEqual(a_rx.position, p_rx.position)

    def test_large_diff_answer_is_read_back_without_applying_twice(self) -> None:
        # DIFFs whose answers outgrow the first buffer (a fresh thread has
        # none kept) are applied once, journaled once, and rendered again
        # through a HEART of the same source.
        raw = "9;n.AYvP5Wh7|t>" + "p" * 200_000 + ":1|"
        tx = kv.Context(next(CTX))
        packets = [tx.run(raw), tx.run(raw.replace(":1", ":2")), tx.run(raw.replace(":1", ":3"))]
        plain = kv.Context(next(CTX))
        want = [outcome(lambda: plain.decompress(p)) for p in packets]
        self.assertEqual([w[1]["__packet_meta__"]["cmd"] for w in want], [63, 170, 170])
        for accel in [True, False] if ACCEL else [False]:
            with DurableContext(self.folder(f"rx{accel}"), durability="none") as rx:
                results: list[Any] = []
                call = lambda: results.extend(outcome(lambda: rx.decompress(p)) for p in packets)  # noqa: E731
                worker = threading.Thread(target=call if accel else lambda: pure(call))
                worker.start()
                worker.join()
                self.assertEqual(results, want)
                self.assertEqual(rx.status.written_seq, 3)

    def test_sender_outbox_survives_reopen_and_confirm(self) -> None:
        folder = self.folder("sender")
        made: list[bytes] = []
        with kv.Compressor(seconds_to_ms=True, units=UNITS) as comp:
            for v in (1.0, 2.0, 2.0):
                with DurableContext(folder, role="sender") as tx:
                    made += [p for p in tx.batch(comp, [(7, fact(v)), (8, fact(v, 1, "d8"))]) if p]
            with DurableContext(folder, role="sender") as tx:
                pending = tx.pending()
                self.assertEqual([p.packet for p in pending], made)
                self.assertEqual([p.seq for p in pending], list(range(1, len(made) + 1)))
                self.assertEqual(tx.pending(from_seq=3, max_packets=2), pending[2:4])
                tx.confirm(4)
                st = tx.status
                self.assertEqual((st.outbox_first, st.outbox_next, st.outbox_packets),
                                 (5, len(made) + 1, len(made) - 4))
                with self.assertRaises(DurableError):
                    tx.confirm(len(made) + 1)
                tx.compact()
            with DurableContext(folder, role="sender") as tx:
                self.assertEqual(tx.pending(), pending[4:])

    def test_full_outbox_refuses_and_changes_nothing(self) -> None:
        folder = self.folder("full")
        with kv.Compressor(seconds_to_ms=True, units=UNITS) as comp, \
                DurableContext(folder, role="sender", outbox_max_bytes=1) as tx:
            first = tx.batch(comp, [(7, fact(1.0))])
            for call in (lambda: tx.batch(comp, [(7, fact(2.0))]), lambda: tx.run("7;" + comp.compress(fact(2.0)))):
                with self.assertRaises(OutboxFullError) as caught:
                    call()
                self.assertEqual(caught.exception.directory, folder)
            self.assertEqual(tx.pending(), [kv.Pending(1, first[0])])
            tx.confirm(1)
            # The refused calls left the state alone: this is the first DIFF.
            diff = tx.batch(comp, [(7, fact(2.0))])[0]
        plain = kv.Context(next(CTX))
        with kv.Compressor(seconds_to_ms=True, units=UNITS) as comp:
            self.assertEqual([first[0], diff], plain.batch(comp, [(7, fact(1.0)), (7, fact(2.0))]))

    def test_transaction_is_one_record_and_abort_forgets(self) -> None:
        with kv.Compressor(seconds_to_ms=True, units=UNITS) as comp, \
                DurableContext(self.folder("txn"), durability="each") as tx:
            with tx.transaction(b"batch 1"):
                a = tx.batch(comp, [(7, fact(1.0))])
                b = tx.run("8;" + comp.compress(fact(1.0, 1, "d8")))
                self.assertTrue(tx.status.in_transaction)
            self.assertEqual((tx.status.written_seq, tx.position), (1, b"batch 1"))
            with self.assertRaises(ZeroDivisionError), tx.transaction(b"batch 2"):
                tx.batch(comp, [(7, fact(5.0))])
                1 / 0
            self.assertEqual((tx.status.written_seq, tx.position, tx.status.in_transaction), (1, b"batch 1", False))
            again = tx.batch(comp, [(7, fact(5.0))])
        plain = kv.Context(next(CTX))
        with kv.Compressor(seconds_to_ms=True, units=UNITS) as comp:
            self.assertEqual(plain.batch(comp, [(7, fact(1.0)), (7, fact(5.0))]), [a[0], again[0]])
            self.assertEqual(b[0], 63)

    def test_failures_name_the_directory_and_the_cause(self) -> None:
        blocker = self.tmp / "file"
        blocker.write_bytes(b"")
        cases = [(str(blocker / "sub"), "Not a directory")]
        if os.geteuid() != 0:  # root writes anywhere
            ro = self.tmp / "ro"
            ro.mkdir()
            ro.chmod(stat.S_IRUSR | stat.S_IXUSR)
            self.addCleanup(ro.chmod, stat.S_IRWXU)
            cases.append((str(ro / "sub"), "Permission denied"))
        for folder, cause in cases:
            with self.subTest(folder=folder), self.assertRaises(DurableError) as caught:
                DurableContext(folder)
            self.assertEqual(caught.exception.directory, folder)
            self.assertIn(folder, str(caught.exception))
            self.assertIn(cause, str(caught.exception))
        # One directory, one context.
        with DurableContext(self.folder("once")):
            with self.assertRaises(DurableError) as caught:
                DurableContext(self.folder("once"))
            self.assertIn("lock", str(caught.exception))
        ctx = DurableContext(self.folder("once"))
        ctx.close()
        ctx.close()
        with self.assertRaises(kv.ClosedError):
            ctx.decompress(b"")
        for bad, error in (({"durability": "fast"}, ValueError), ({"role": "both"}, ValueError),
                           ({"group_ms": -1}, OverflowError), ({"compact_ms": 1.5}, TypeError)):
            with self.subTest(bad=bad), self.assertRaises(error):
                DurableContext(self.folder("bad"), **bad)

    def test_refused_readings_and_bad_packets_raise_as_on_plain_contexts(self) -> None:
        cases: list[Callable[[Any], Any]] = [
            lambda c: c.run("7;dev1.ok.AYvP5WgA|t1>ok.C:" + "x" * 300),   # FULL first
            lambda c: c.run("7;dev1.ok.AYvP5WgA|t1>ok.C:" + "y" * 300),   # a DIFF cannot carry it
            lambda c: c.run("7;dev1.ok.short|t1>ok.C:1"),                # a timestamp no packet carries
            lambda c: c.run("not a reading"),
            lambda c: c.decompress(b"\x01\x02"),
            lambda c: c.decompress(kv.build_packet(127, 99, 24, 0)),
        ]
        plain = kv.Context(next(CTX))
        paths = [(True, DurableContext(self.folder("accel"))), (False, DurableContext(self.folder("pure")))]
        for ctx in paths:
            self.addCleanup(ctx[1].close)
        for i, case in enumerate(cases):
            with self.subTest(case=i):
                want = outcome(lambda: case(plain))
                got = [outcome(lambda: case(c)) if on else pure(lambda: outcome(lambda: case(c))) for on, c in paths]
                self.assertEqual(got[0], got[1])
                # The same exception, named by the durable entry point.
                self.assertEqual(got[0][:3], want[:3])
                self.assertEqual(got[0][3:], tuple(t.replace("kv_fusion_run_json_v1", "kvx_durable_run_json_v1")
                                                   for t in want[3:]))
        with self.assertRaises(ValueError):
            paths[0][1].run("7;dev1.ok.AYvP5WgA|t1>ok.C:1", position=b"x" * 65537)

if __name__ == "__main__":
    unittest.main()


class AnswerOverflowTest(unittest.TestCase):
    """A DIFF whose reading is larger than the first buffer offered: it is
    applied (and journaled) once, and its reading still comes back whole,
    with the DIFF's own packet meta."""

    def test_large_diff_reading_is_applied_once(self) -> None:
        # 60 sensors with long names: the reading's answer is far past the
        # buffer a HEART or DIFF starts with, and a DIFF can still carry it.
        names = [f"s{i}" + "x" * 1500 for i in range(60)]

        def reading(v: int) -> str:
            return "7;n.AAAAAAAB|" + "".join(f"{name}>U:{v if i == 0 else 1}|" for i, name in enumerate(names))
        sender = kv.Context(next(CTX))
        full, diff = sender.run(reading(1)), sender.run(reading(2))
        self.assertEqual((full[0], diff[0]), (kv.Command.FULL, kv.Command.DIFF))
        # What the library answers when the buffer is large enough at once.
        ctx = next(CTX)
        lib = kv._loader.resolve(None)

        def direct(packet: bytes) -> Any:
            req = kv.service.decompress_request(packet, ctx, None)
            return json.loads(kv._loader.call(lib.c.kv_fusion_decompress_json_v1, (), req, 1 << 20,
                                              kv._loader.Rule.ONCE))
        direct(full)
        expected = direct(diff)
        self.assertGreater(len(json.dumps(expected)), kv._layout.ANSWER_START)
        self.assertEqual(expected["__packet_meta__"]["cmd"], kv.Command.DIFF)
        with tempfile.TemporaryDirectory() as tmp:
            for accel in ([True, False] if ACCEL else [False]):
                with self.subTest(accel=accel):
                    was = kv._native.enable(accel)
                    try:
                        with DurableContext(os.path.join(tmp, str(accel)), durability="none") as rx:
                            rx.decompress(full)
                            before = rx.status.written_seq
                            # On a thread of its own, whose buffers start
                            # small (a thread keeps the ones it grew).
                            got: list[Any] = []
                            t = threading.Thread(target=lambda: got.append(rx.decompress(diff, position=b"p")))
                            t.start()
                            t.join()
                            self.assertEqual(got, [expected])
                            self.assertEqual(rx.status.written_seq, before + 1)
                            self.assertEqual(rx.position, b"p")
                    finally:
                        kv._native.enable(was)
