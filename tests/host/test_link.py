"""The link layer: sequence envelope, gap tracking, resync requests and refresh.

Each test talks to the library on context ids of its own (9000 and up), so
no two tests share receiver or sender state.
"""

from __future__ import annotations

import ctypes
import itertools
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import tracemalloc
import unittest
from pathlib import Path
from typing import Iterator

import kvlib

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "examples"))
if kvlib.MODULE_FILE:
    os.environ["KORVANTESSEL_LIBRARY"] = kvlib.MODULE_FILE

import korvantessel as kv  # noqa: E402

kv.load()
import demo  # noqa: E402  (the main job's fleet, link simulation and checks)

_ctx = itertools.count(9000)
AID = 7


def comp() -> kv.Compressor:
    return kv.Compressor(precision=4, seconds_to_ms=True, units=demo.UNITS, statuses=demo.STATUSES)


def fact(t: float, temp: float, hum: float = 45.0, status: str = "ok") -> kv.Fact:
    return kv.Fact("n7", status, 1700000000.0 + t, [kv.Sensor("t", "ok", temp, "Cel"), kv.Sensor("h", "ok", hum, "%")])


class Pair:
    """A sender and a receiver on fresh contexts, and the facts sent so far."""

    def __init__(self, c: kv.Compressor, **sender: object) -> None:
        self.c = c
        self.sender = kv.LinkSender(ctx_id=next(_ctx), **sender)  # type: ignore[arg-type]
        self.receiver = kv.LinkReceiver(ctx_id=next(_ctx))
        self.t = 0.0

    def send(self, temp: float, hum: float = 45.0, status: str = "ok") -> tuple[bytes, kv.Fact]:
        self.t += 5
        f = fact(self.t, temp, hum, status)
        out = self.sender.send(self.c, [(AID, f)])[0]
        assert out is not None
        return out, f

    def kind(self, envelope: bytes) -> int:
        return kv.unwrap(envelope).packet[0]


class EnvelopeTest(unittest.TestCase):
    PACKET = kv.build_packet(int(kv.Command.HEART), AID, 24, 1700000000000, b"")

    def test_layout_and_round_trip(self) -> None:
        data = kv.wrap(0x01020304, self.PACKET)
        self.assertEqual(data, b"\x01\x01\x02\x03\x04" + self.PACKET)
        self.assertEqual(len(data) - len(self.PACKET), kv.ENVELOPE_OVERHEAD)
        self.assertEqual(kv.unwrap(data), kv.Envelope(0x01020304, self.PACKET))
        self.assertEqual(kv.packet_source(self.PACKET), (127, AID, 24))
        req = kv.ResyncRequest((7, 0xFFFFFFFF))
        self.assertEqual(req.to_bytes(), bytes.fromhex("01 00000002 00000007 FFFFFFFF"))
        self.assertEqual(kv.ResyncRequest.from_bytes(req.to_bytes()), req)
        self.assertFalse(kv.ResyncRequest.from_bytes(b"\x01\x00\x00\x00\x00"))

    def test_the_senders_bytes_are_what_the_library_writes(self) -> None:
        # The receiving rules are the library's; the package still writes
        # envelopes and requests itself on the hot sending path.
        c = kv.LinkReceiver(ctx_id=next(_ctx)).library.c
        out = ctypes.create_string_buffer(64)
        n = c.kvx_link_envelope_wrap_v1(0x01020304, self.PACKET, len(self.PACKET), out, len(out))
        self.assertEqual(out.raw[:n], kv.wrap(0x01020304, self.PACKET))
        ids = (ctypes.c_uint32 * 2)(7, 0xFFFFFFFF)
        n = c.kvx_link_resync_write_v1(ids, 2, out, len(out))
        self.assertEqual(out.raw[:n], kv.ResyncRequest((7, 0xFFFFFFFF)).to_bytes())

    def test_bad_input_gets_a_clear_error(self) -> None:
        cases = [
            (lambda: kv.unwrap(b""), "truncated: 0 bytes"),
            (lambda: kv.unwrap(b"\x01\x00\x00"), "truncated: 3 bytes"),
            (lambda: kv.unwrap(b"\x01\x00\x00\x00\x05"), "truncated: 5 bytes"),
            (lambda: kv.unwrap(b"\x02\x00\x00\x00\x05" + self.PACKET), "unknown envelope version 2"),
            (lambda: kv.wrap(1 << 32, self.PACKET), "modulo 2**32"),
            (lambda: kv.wrap(-1, self.PACKET), "does not fit"),
            (lambda: kv.wrap(1, b""), "needs a packet"),
            (lambda: kv.ResyncRequest.from_bytes(b"\x01\x00\x00"), "truncated: 3 bytes"),
            (lambda: kv.ResyncRequest.from_bytes(b"\x09\x00\x00\x00\x00"), "unknown resync request version 9"),
            (lambda: kv.ResyncRequest.from_bytes(bytes.fromhex("01 00000002 00000007")),
             "names 2 sources, which take 13 bytes, but it has 9"),
            (lambda: kv.ResyncRequest((1 << 32,)).to_bytes(), "outside"),
            (lambda: kv.LinkReceiver(ctx_id=next(_ctx)).accept(self.PACKET, sequence=-1), "outside"),
        ]
        for call, text in cases:
            with self.subTest(text), self.assertRaises(kv.EnvelopeError) as cm:
                call()
            self.assertIn(text, str(cm.exception))
            self.assertIsInstance(cm.exception, ValueError)

    def test_sequence_wraps_around(self) -> None:
        with comp() as c:
            p = Pair(c, first_sequence=0xFFFFFFFE)
            got = []
            for i in range(4):
                data, _ = p.send(21.0 + i)
                got.append(p.receiver.accept(data))
            self.assertEqual([g.sequence for g in got], [0xFFFFFFFE, 0xFFFFFFFF, 0, 1])
            self.assertEqual([g.outcome for g in got], [kv.Outcome.EXACT] * 4)
            self.assertEqual([g.gap for g in got], [0] * 4)
            # Behind the wrap: the packet before 0 is a duplicate, not newer.
            again = kv.wrap(0xFFFFFFFF, kv.unwrap(p.send(30.0)[0]).packet)
            self.assertEqual(p.receiver.accept(again).outcome, kv.Outcome.DUPLICATE)


class ReceiverTest(unittest.TestCase):
    def assertReading(self, got: kv.Received, f: kv.Fact, outcome: kv.Outcome) -> None:
        self.assertEqual(got.outcome, outcome)
        assert got.reading is not None
        self.assertIsNone(demo.check(got.reading, f))

    def test_lost_diff_marks_stale_and_one_round_trip_recovers(self) -> None:
        with comp() as c:
            p = Pair(c)
            self.assertReading(p.receiver.accept(p.send(21.0)[0]), fact(5, 21.0), kv.Outcome.EXACT)
            p.send(22.0)                       # a DIFF, lost
            data, f = p.send(22.0, hum=46.0)   # a DIFF of the other value
            got = p.receiver.accept(data)
            self.assertEqual((got.outcome, got.gap), (kv.Outcome.STALE, 1))
            assert got.reading is not None
            self.assertIsNotNone(demo.check(got.reading, f))   # the temperature really is old
            request = p.receiver.take_resync()
            self.assertEqual(request.sources, (AID,))
            self.assertFalse(p.receiver.take_resync())          # asked once
            p.sender.apply_resync(request.to_bytes())
            data, f = p.send(22.0, hum=46.0)
            self.assertEqual(p.kind(data), kv.Command.FULL)
            self.assertReading(p.receiver.accept(data), f, kv.Outcome.EXACT)
            data, f = p.send(23.0, hum=46.0)
            self.assertEqual(p.kind(data), kv.Command.DIFF)
            self.assertReading(p.receiver.accept(data), f, kv.Outcome.EXACT)

    def test_duplicates_and_late_packets_never_roll_values_back(self) -> None:
        with comp() as c:
            p = Pair(c)
            first = p.send(21.0)[0]
            self.assertTrue(p.receiver.accept(first).exact)
            older, _ = p.send(22.0)
            newer, f = p.send(23.0)
            self.assertReading(p.receiver.accept(newer), f, kv.Outcome.STALE)
            self.assertEqual(p.receiver.accept(older).outcome, kv.Outcome.LATE)
            self.assertEqual(p.receiver.accept(newer).outcome, kv.Outcome.DUPLICATE)
            self.assertEqual(p.receiver.accept(first).outcome, kv.Outcome.DUPLICATE)
            heart, f = p.send(23.0)
            self.assertEqual(p.kind(heart), kv.Command.HEART)
            self.assertReading(p.receiver.accept(heart), f, kv.Outcome.STALE)   # 23.0, not 22.0

    def test_lost_full_of_a_new_template_is_refused_then_requested(self) -> None:
        with comp() as c:
            p = Pair(c)
            self.assertTrue(p.receiver.accept(p.send(21.0)[0]).exact)
            full, _ = p.send(21.0, status="warn")   # another template: a FULL, lost
            self.assertEqual(p.kind(full), kv.Command.FULL)
            got = p.receiver.accept(p.send(21.5, status="warn")[0])
            self.assertEqual((got.outcome, got.gap), (kv.Outcome.REFUSED, 1))
            self.assertIsInstance(got.error, kv.ReceiveApplyFailedError)
            # Back on the old template, whose values the receiver still holds
            # but cannot vouch for after the gap.
            got = p.receiver.accept(p.send(21.5)[0])
            self.assertEqual(got.outcome, kv.Outcome.STALE)
            p.sender.apply_resync(p.receiver.take_resync())
            data, f = p.send(21.5)
            self.assertReading(p.receiver.accept(data), f, kv.Outcome.EXACT)

    def test_damaged_packet_is_refused_and_shows_as_a_gap(self) -> None:
        with comp() as c:
            p = Pair(c)
            self.assertTrue(p.receiver.accept(p.send(21.0)[0]).exact)
            data = bytearray(p.send(22.0)[0])
            data[-3] ^= 0xFF   # inside the packet, under its CRC-16
            got = p.receiver.accept(bytes(data))
            self.assertEqual(got.outcome, kv.Outcome.REFUSED)
            self.assertIsInstance(got.error, kv.CrcMismatchError)
            self.assertFalse(p.receiver.take_resync())   # its source cannot be trusted
            got = p.receiver.accept(p.send(22.0)[0])
            self.assertEqual((got.outcome, got.gap), (kv.Outcome.STALE, 1))
            short = p.receiver.accept(b"\x01\x00\x00\x00\x09\x3f\x01")
            self.assertEqual((short.outcome, short.aid), (kv.Outcome.REFUSED, None))

    def test_transport_counter_and_new_sender_run(self) -> None:
        with comp() as c:
            p = Pair(c, envelope=False)
            base = (5 << 32) + 100   # a 64-bit transport counter
            self.assertTrue(p.receiver.accept(p.send(21.0)[0], sequence=base).exact)
            got = p.receiver.accept(p.send(22.0)[0], sequence=base + 1)
            self.assertEqual((got.outcome, got.sequence), (kv.Outcome.EXACT, 100 + 1))
            base += 1
            tracemalloc.start()   # a jump costs no memory in proportion to its size
            self.addCleanup(tracemalloc.stop)
            for jump in (100, (1 << 31) - 1):   # far past what the duplicate bitmap covers
                base += jump
                data = p.send(22.5)[0]
                tracemalloc.reset_peak()
                got = p.receiver.accept(data, sequence=base)
                self.assertLess(tracemalloc.get_traced_memory()[1], 1 << 20)
                self.assertEqual((got.outcome, got.gap), (kv.Outcome.STALE, jump - 1))
                behind = p.receiver.accept(p.send(22.5)[0], sequence=base - 70)
                self.assertEqual(behind.outcome, kv.Outcome.LATE)
            # A sender that starts again far behind the window: a new run,
            # whose readings are stale until a FULL packet.
            got = p.receiver.accept(p.send(23.0)[0], sequence=base - 5000)
            self.assertEqual((got.outcome, got.new_run), (kv.Outcome.STALE, True))
            p.sender.apply_resync(p.receiver.take_resync())
            self.assertTrue(p.receiver.accept(p.send(23.0)[0], sequence=base - 4999).exact)

    def test_restarted_receiver_recovers_through_requests(self) -> None:
        with comp() as c, tempfile.TemporaryDirectory() as reg:
            sender = kv.LinkSender(ctx_id=next(_ctx))
            f = fact(5, 21.0)
            first = kv.LinkReceiver(ctx_id=next(_ctx), registry_root=reg)
            for i, temp in enumerate((21.0, 21.5, 22.0)):
                f = fact(5 * i, temp)
                self.assertTrue(first.accept(sender.send(c, [(AID, f)])[0]).exact)  # type: ignore[arg-type]
            for restarted, outcome in ((kv.LinkReceiver(ctx_id=next(_ctx)), kv.Outcome.REFUSED),
                                       (kv.LinkReceiver(ctx_id=next(_ctx), registry_root=reg), kv.Outcome.STALE)):
                # Without its registry it knows no template; with it, it
                # cannot know what it missed while it was down.
                with self.subTest(registry=restarted.registry_root is not None):
                    f = fact(20, f.sensors[0].value + 0.5)
                    got = restarted.accept(sender.send(c, [(AID, f)])[0])  # type: ignore[arg-type]
                    self.assertEqual((got.outcome, got.new_run), (outcome, True))
                    sender.apply_resync(restarted.take_resync())
                    f = fact(25, f.sensors[0].value + 0.5)
                    got = restarted.accept(sender.send(c, [(AID, f)])[0])  # type: ignore[arg-type]
                    self.assertEqual(got.outcome, kv.Outcome.EXACT)
                    assert got.reading is not None
                    self.assertIsNone(demo.check(got.reading, f))

    def test_retry_only_after_retry_seconds(self) -> None:
        with comp() as c:
            now = [0.0]
            p = Pair(c)
            p.receiver = kv.LinkReceiver(ctx_id=next(_ctx), retry_seconds=10, clock=lambda: now[0])
            p.receiver.accept(p.send(21.0)[0])
            p.send(22.0)   # lost
            p.receiver.accept(p.send(23.0)[0])
            self.assertEqual(p.receiver.take_resync().sources, (AID,))
            for t, asked in ((5.0, ()), (10.0, (AID,))):
                now[0] = t   # the request went unanswered
                self.assertEqual(p.receiver.accept(p.send(23.5 + t)[0]).outcome, kv.Outcome.STALE)
                self.assertEqual(p.receiver.take_resync().sources, asked)


class RestartTest(unittest.TestCase):
    """A sender killed after its registry files were saved but before its
    packets went out: the files hold a state no receiver got."""

    def test_restarted_sender_never_passes_an_unknown_base_off_as_exact(self) -> None:
        # Two templates (the device status is part of the template).
        def a(t: float, temp: float) -> kv.Fact:
            return fact(t, temp)

        def b(t: float, temp: float) -> kv.Fact:
            return fact(t, temp, status="warn")

        F, H, D = kv.Command.FULL, kv.Command.HEART, kv.Command.DIFF
        E, S = kv.Outcome.EXACT, kv.Outcome.STALE
        rows = (("envelope", "batch", [F, F, D, D], [E] * 4),
                ("counter", "batch", [F, F, D, D], [E] * 4),   # the transport's numbering runs on, no gap
                ("counter", "run", [F, F, D, D], [E] * 4),
                # A restarted host that numbers bare batch packets itself: the
                # receiver sees a new run and trusts none of its templates.
                ("envelope", "bare batch", [H, H, D, D], [S] * 4))
        for transport, api, kinds, outcomes in rows:
            with self.subTest(transport=transport, api=api), comp() as c, tempfile.TemporaryDirectory() as reg:
                receiver = kv.LinkReceiver(ctx_id=next(_ctx))
                counter = itertools.count(100)

                numbers: dict[int, Iterator[int]] = {}   # per sender context: what a bare host numbers with

                def start(first: int) -> kv.LinkSender:
                    # A new context reads the source's files, as a new process does.
                    sender = kv.LinkSender(ctx_id=next(_ctx), registry_root=reg, envelope=transport == "envelope",
                                           first_sequence=first)
                    numbers[sender.ctx_id] = itertools.count(first)
                    return sender

                def send(sender: kv.LinkSender, facts: list[kv.Fact]) -> list[bytes]:
                    if api == "run":
                        return [sender.run(f"{AID};" + c.compress(f)) for f in facts]
                    if api == "bare batch":
                        packets = kv.batch(c, [(AID, f) for f in facts], ctx_id=sender.ctx_id, registry_root=reg)
                        return [kv.wrap(next(numbers[sender.ctx_id]), p) for p in packets]  # type: ignore[arg-type]
                    out = sender.send(c, [(AID, f) for f in facts])
                    assert all(o is not None for o in out)
                    return out  # type: ignore[return-value]

                def deliver(data: list[bytes], facts: list[kv.Fact]) -> list[kv.Outcome]:
                    got_all = []
                    for d, f in zip(data, facts):
                        got = receiver.accept(d) if transport == "envelope" else receiver.accept(d, sequence=next(counter))
                        if got.exact:   # never for a reading that differs from its fact
                            assert got.reading is not None
                            self.assertIsNone(demo.check(got.reading, f), (f, got.reading))
                        got_all.append(got.outcome)
                    return got_all

                old = start(1000)
                sent = [a(5, 21.0), b(10, 30.0), a(15, 21.5)]
                self.assertEqual(deliver(send(old, sent), sent), [E] * 3)
                send(old, [a(20, 22.0), b(25, 31.0)])   # saved, never handed out: the process is killed
                new = start(50_000)   # anywhere but just after the old run's 1000..1004
                # The values the files hold (HEARTs against them), then changes
                # of both templates in one call.
                facts = [a(20, 22.0), b(25, 31.0), a(30, 22.5), b(35, 31.5)]
                data = send(new, facts[:2]) + send(new, facts[2:])
                self.assertEqual(deliver(data, facts), outcomes)
                self.assertEqual([(d if transport == "counter" else kv.unwrap(d).packet)[0] for d in data], kinds)

    def test_first_item_of_a_template_sent_again_with_the_source_later_items(self) -> None:
        with comp() as c, tempfile.TemporaryDirectory() as reg:
            old = kv.LinkSender(ctx_id=next(_ctx), registry_root=reg)
            old.send(c, [(AID, fact(5, 21.0)), (AID, fact(10, 30.0, status="warn"))])
            new = kv.LinkSender(ctx_id=next(_ctx), registry_root=reg)
            receiver = kv.LinkReceiver(ctx_id=next(_ctx))
            # The first item is a FULL of a new template; the second would be
            # a HEART of a template this sender never sent, the third a DIFF
            # of the first one, which must follow the second's FULL.
            facts = [fact(15, 21.0, status="fail"), fact(20, 30.0, status="warn"), fact(25, 22.0, status="fail"),
                     fact(30, 30.5, status="warn")]
            data = new.send(c, [(AID, f) for f in facts])
            self.assertEqual([kv.unwrap(d).packet[0] for d in data],  # type: ignore[arg-type]
                             [kv.Command.FULL, kv.Command.FULL, kv.Command.FULL, kv.Command.FULL])
            for d, f in zip(data, facts):
                got = receiver.accept(d)  # type: ignore[arg-type]
                self.assertTrue(got.exact)
                assert got.reading is not None
                self.assertIsNone(demo.check(got.reading, f))
            # Every template has now been sent FULL: the next ones are DIFFs
            # that the receiver rebuilds from them.
            more = [fact(35, 22.5, status="fail"), fact(40, 31.0, status="warn")]
            for d, f in zip(new.send(c, [(AID, f) for f in more]), more):
                self.assertEqual(kv.unwrap(d).packet[0], kv.Command.DIFF)  # type: ignore[arg-type]
                got = receiver.accept(d)  # type: ignore[arg-type]
                self.assertTrue(got.exact)
                assert got.reading is not None
                self.assertIsNone(demo.check(got.reading, f))


class SenderTest(unittest.TestCase):
    def test_refresh_policy(self) -> None:
        F, D = kv.Command.FULL, kv.Command.DIFF
        for options, expected in (({"refresh_every": 3}, [F, D, D, F, D, D, F]),
                                  ({"refresh_seconds": 12.0}, [F, D, D, F, D, D, F]),
                                  ({"refresh_every": 1}, [F] * 7),
                                  ({}, [F] + [D] * 6)):
            with self.subTest(options), comp() as c:
                now = [0.0]
                p = Pair(c, clock=lambda: now[0], **options)
                kinds = []
                for i in range(7):
                    now[0] = 5.0 * i   # 0, 5, 10, 15, ...
                    kinds.append(p.kind(p.send(21.0 + i)[0]))
                self.assertEqual(kinds, expected)

    def test_request_full_through_batch_and_json_run(self) -> None:
        with comp() as c:
            p = Pair(c, first_sequence=10)
            p.send(21.0)
            p.sender.request_full(AID)
            data = p.sender.send(c, [(AID, fact(10, 21.0)), (AID, fact(15, 21.0))])
            self.assertEqual([kv.unwrap(d).packet[0] for d in data], [kv.Command.FULL, kv.Command.HEART])  # type: ignore[arg-type]
            self.assertEqual([kv.unwrap(d).sequence for d in data], [11, 12])  # type: ignore[arg-type]
            text = "9;n.AYvP5Wh7|t>ok.C:TVK|"
            self.assertEqual(kv.unwrap(p.sender.run(text)).packet[0], kv.Command.FULL)
            self.assertEqual(kv.unwrap(p.sender.run(text)).packet[0], kv.Command.HEART)
            p.sender.request_full(9)
            envelope = kv.unwrap(p.sender.run(text))
            self.assertEqual((envelope.sequence, envelope.packet[0]), (12, kv.Command.FULL))
            self.assertEqual(kv.packet_source(envelope.packet)[1], 9)


def longest_unrecovered(fate: dict[tuple[int, int], str]) -> int:
    """The longest run of one source's consecutive readings that arrived in
    order (stale or refused) without being exact."""
    longest = run = 0
    last = None
    for (aid, _), outcome in sorted(fate.items()):
        run = run + 1 if outcome in ("stale", "refused") and aid == last else int(outcome in ("stale", "refused"))
        last = aid
        longest = max(longest, run)
    return longest


class FleetTest(unittest.TestCase):
    """A seeded fleet over simulated links: nothing is ever passed off as exact
    that is not, and requests bring each source back within one round trip."""

    def run_fleet(self, loss: float, dup: float, reorder: float, recovery: str) -> demo.LinkRun:
        rng = random.Random(5)
        fleet = demo.make_fleet(rng, 30, 4)
        chan = demo.Channel(random.Random(11), loss, dup, reorder)
        with comp() as c:
            return demo.simulate_link(c, rng, fleet, chan, 40, recovery, kv.Context(next(_ctx)),
                                      kv.Context(next(_ctx)), refresh=8, seed=3)

    def test_counts_for_loss_duplicate_and_reorder(self) -> None:
        for loss, dup, reorder in ((0.0, 0.0, 0.0), (0.01, 0.0, 0.0), (0.05, 0.0, 0.0), (0.0, 0.1, 0.0),
                                   (0.0, 0.0, 0.1), (0.05, 0.05, 0.05), (0.2, 0.1, 0.1)):
            for recovery in ("requests", "one-way"):
                with self.subTest(loss=loss, duplicate=dup, reorder=reorder, recovery=recovery):
                    run = self.run_fleet(loss, dup, reorder, recovery)
                    tally = run.tally()
                    self.assertEqual(sum(tally.values()), 30 * 40)
                    self.assertEqual(tally["silently wrong"], 0)
                    self.assertLessEqual(set(tally), {"exact", "stale", "refused", "late", "lost"})
                    if not (loss or reorder):
                        self.assertEqual(tally["exact"], 30 * 40)   # duplicates alone cost nothing
                        self.assertEqual(run.copies > 0, dup > 0)
                        continue
                    # The marking does real work: some stale readings differ.
                    self.assertGreater(run.stale_wrong, 0)
                    # Readings that arrived in order but were not exact come in
                    # short runs: the request's FULL answer is the next packet,
                    # and a refresh FULL comes at least every 8 packets.
                    self.assertLessEqual(longest_unrecovered(run.fate), 1 if recovery == "requests" else 7)
                    if recovery == "requests":
                        self.assertGreater(run.answers_arrived, 0)
                        self.assertEqual(run.answered, run.answers_arrived)
                    else:
                        self.assertEqual(run.asked, 0)

    def test_without_the_link_layer_readings_are_silently_wrong(self) -> None:
        tally = self.run_fleet(0.05, 0.05, 0.05, "none").tally()
        self.assertGreater(tally["silently wrong"], 0)

    def test_main_job_fails_on_silently_wrong_readings_with_or_without_the_link_layer(self) -> None:
        for extra, status, copies in ((["--unprotected"], 1, "decoded again"), ([], 0, "dropped")):
            with self.subTest(extra=extra):
                r = subprocess.run([sys.executable, demo.__file__, "--module", kvlib.MODULE_FILE, "--sources", "20",
                                    "--rounds", "30", "--sensors", "2", "--loss", "0.05", "--duplicate", "0.1", *extra],
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, status, r.stderr)
                found = re.search(r"silently wrong (\d+),.*; (\d+) duplicate copies ([a-z ]+)$", r.stdout, re.M)
                assert found is not None, r.stdout
                wrong = int(found[1])
                self.assertEqual((wrong > 0, found[3]), (status == 1, copies))
                self.assertGreater(int(found[2]), 0)
                self.assertEqual(f"FAILED: {wrong} readings were silently wrong" in r.stderr, status == 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
