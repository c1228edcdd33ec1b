"""The package's native accelerator against its pure-Python path.

Both paths must give the same packets, the same dicts and the same
exceptions; the accelerator must keep no library state (ctypes calls and
package calls share the library's contexts), read an answer against the
source's last one exactly as json.loads reads it, leak no references or
memory, and run beside the pure path on other threads.
"""

from __future__ import annotations

import ctypes
import dataclasses
import json
import os
import random
import string
import sys
import tempfile
import threading
import unittest
from pathlib import Path
from typing import Any, Callable

import kvlib

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
if kvlib.MODULE_FILE:
    os.environ["KORVANTESSEL_LIBRARY"] = kvlib.MODULE_FILE

import korvantessel as kv  # noqa: E402
from korvantessel import _loader, _native, context, pipeline, service  # noqa: E402

LIB = kv.load()
ACCEL = _native.accelerator()
UNITS = {"cel": "C", "kpa": "P", "%": "H", "m/s2": "A"}
STATUSES = {"ok": "U", "warn": "W"}
_ctx = iter(range(40_000, 1 << 40))


def fresh_ctx() -> int:
    return next(_ctx)


def pure(fn: Callable[[], Any]) -> Any:
    """Runs fn with the accelerator off (the whole process, so not in threads)."""
    was = _native.enable(False)
    try:
        return fn()
    finally:
        _native.enable(was)


def outcome(fn: Callable[[], Any]) -> Any:
    """The result, or the exception's type, code and text."""
    try:
        return ("ok", fn())
    except Exception as e:  # noqa: BLE001 - every exception is compared
        return ("raised", type(e), getattr(e, "code", None), str(e))


def rand_text(rng: random.Random, short: bool = False) -> str:
    alphabet = string.ascii_letters + string.digits + "_-é😀\"\\/\t" + "\x7f"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0 if not short else 1, 6)))


def rand_fact(rng: random.Random, dev: str) -> kv.Fact:
    sensors = []
    for k in range(rng.randint(0, 9)):
        unit = rng.choice(["Cel", "kPa", "%", "m/s2", "unknown", "", "1500W", rand_text(rng)])
        value: float | int = rng.choice([round(rng.uniform(-500, 500), 4), rng.randint(-10**6, 10**6), 0.0, 1e-4])
        sensors.append(kv.Sensor(f"s{k}" if rng.random() < 0.8 else rand_text(rng), rng.choice(["ok", "warn", "x"]),
                                 value, unit))
    opt = lambda: None if rng.random() < 0.6 else rand_text(rng)  # noqa: E731
    return kv.Fact(dev, rng.choice(["ok", "warn"]), 1700000000.0 + rng.randint(0, 10**6), sensors,
                   opt(), opt(), opt())


def fleet_items(seed: int, rounds: int, sources: int) -> list[list[Any]]:
    rng = random.Random(seed)
    devs = [f"n{s}" if s % 3 else rand_text(rng, short=True) + str(s) for s in range(sources)]
    batches = []
    for _ in range(rounds):
        items: list[Any] = []
        for s in range(sources):
            fact = rand_fact(rng, devs[s])
            shape = rng.random()
            if shape < 0.6:
                items.append((100 + s, fact))
            elif shape < 0.75:
                items.append(kv.BatchItem(100 + s, fact, rng.random() < 0.5))
            elif shape < 0.9:
                items.append((100 + s, fact.to_bytes(), rng.random() < 0.2))
            else:
                items.append((100 + s, rng.choice([b"", b"\x00" * 7, fact.to_bytes()[:-1]])))
        batches.append(items)
    return batches


def damaged(rng: random.Random, packet: bytes) -> bytes:
    b = bytearray(packet)
    choice = rng.randrange(4)
    if choice == 0 and b:
        b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
    elif choice == 1:
        del b[rng.randrange(len(b) + 1):]
    elif choice == 2 and b:
        b[0] = rng.choice([1, 63, 127, 170, 200])
    else:
        b = bytearray(kv.build_packet(127, rng.randrange(10**6, 10**7), 24, 0))
    return bytes(b)


@unittest.skipIf(ACCEL is None, "the accelerator is not built beside the library file")
class SamePathsTest(unittest.TestCase):
    def test_random_fleet_gives_same_packets_dicts_and_errors(self) -> None:
        rng = random.Random(5)
        send_a, send_p, recv_a, recv_p = (fresh_ctx() for _ in range(4))
        # Context.decompress is the accelerator's own method; it must read
        # as the module's function and the pure path do.
        recv_c = kv.Context(fresh_ctx())
        with kv.Compressor(4, True, UNITS, STATUSES) as comp:
            for items in fleet_items(11, 6, 40):
                got = kv.batch(comp, items, ctx_id=send_a)
                self.assertEqual(got, pure(lambda: kv.batch(comp, items, ctx_id=send_p)))
                self.assertEqual(len(got), len(items))
                received = [damaged(rng, p) if rng.random() < 0.15 else p for p in got if p is not None]
                for packet in received:
                    a = outcome(lambda: kv.decompress(packet, ctx_id=recv_a))
                    p = outcome(lambda: pure(lambda: kv.decompress(packet, ctx_id=recv_p)))
                    self.assertEqual(a, p, packet.hex())
                    self.assertEqual(outcome(lambda: recv_c.decompress(packet)), p, packet.hex())
                    if a[0] == "ok":
                        self.assertEqual([type(v) for v in a[1].values()], [type(v) for v in p[1].values()])

    def test_context_decompress_takes_the_package_path_for_everything_unusual(self) -> None:
        self.assertEqual(type(kv.Context.decompress).__name__, "ContextDecompress")
        self.assertEqual(kv.Context.decompress.__name__, "decompress")
        self.assertIn("on this context", kv.Context.decompress.__doc__)

        class Sub(kv.Context):
            __slots__ = ()

        tx = fresh_ctx()
        packets = [kv.run(f"7;n.ok.AYvP5Wh7|t>ok.C:TV{c}|", ctx_id=tx) for c in "KLMN"]
        with tempfile.TemporaryDirectory() as root:
            receivers = [lambda ctx, _: kv.Context(ctx), lambda ctx, d: kv.Context(ctx, d),
                         lambda ctx, _: kv.Context(ctx, library=LIB), lambda ctx, _: Sub(ctx)]
            for i, make in enumerate(receivers):
                expected = pure(lambda: [kv.decompress(p, ctx_id=c) for c in [fresh_ctx()] for p in packets])
                folder = Path(root, str(i))
                ctx = make(fresh_ctx(), folder)
                got = [ctx.decompress(p) for p in packets[:2]]
                # The receiver's context went to its directory.
                self.assertEqual(any(folder.rglob("*.json")), ctx.registry_root is not None)
                got += [kv.Context.decompress(ctx, packets[2]), ctx.decompress(packet=packets[3])]
                self.assertEqual(got, expected)
                was = _native.enable(False)
                try:
                    self.assertEqual(outcome(lambda: ctx.decompress(packets[0])),
                                     outcome(lambda: kv.decompress(packets[0], ctx_id=ctx.ctx_id)))
                finally:
                    _native.enable(was)
        ctx = kv.Context(fresh_ctx())
        for args in [(), (b"", b""), ("7",), (bytearray(packets[0]),), (b"\x00",)]:
            self.assertEqual(outcome(lambda: ctx.decompress(*args)),
                             outcome(lambda: pure(lambda: ctx.decompress(*args))), repr(args))
        for ctx_id in [-1, 1 << 64, "3", 2.0]:
            odd = kv.Context(ctx_id)   # type: ignore[arg-type]
            self.assertEqual(outcome(lambda: odd.decompress(packets[0])),
                             outcome(lambda: pure(lambda: odd.decompress(packets[0]))), repr(ctx_id))
        # Turned off, the accelerator is not used; on again, it is.
        package_calls: list[Any] = []
        real = context.decompress_at
        context.decompress_at = lambda *a: package_calls.append(a) or real(*a)  # type: ignore[assignment]
        try:
            ctx = kv.Context(fresh_ctx())
            ctx.decompress(packets[0])
            pure(lambda: ctx.decompress(packets[1]))
            ctx.decompress(packets[2])
        finally:
            context.decompress_at = real  # type: ignore[assignment]
        self.assertEqual([a[0] for a in package_calls], [packets[1]])

    def test_names_the_accelerator_reads_are_checked_at_import(self) -> None:
        # The method reads _native.accel and _loader._default by name, the
        # packing the record classes' fields by name: both are checked when
        # the package imports (so with the package's own names they passed),
        # and anything without those names is refused there.
        assert ACCEL is not None
        for native, loader in [({}, vars(_loader)), (vars(_native), {})]:
            with self.assertRaises(ImportError):
                ACCEL.context_decompress(context._decompress, service._settle, native, loader, kv.Context)

        @dataclasses.dataclass(frozen=True, slots=True)
        class Renamed:
            aid: int
            record: bytes
            full: bool = False

        with self.assertRaisesRegex(TypeError, "fact"):
            ACCEL.setup(kv.Fact, kv.Sensor, Renamed)
        # Refused, it changed nothing: the package's classes are still packed.
        fact = kv.Fact("d", "ok", 1.0, [kv.Sensor("t", "ok", 2.5, "Cel")])
        self.assertEqual(ACCEL.pack_fact(fact), pure(fact.to_bytes))

    def test_records_match_and_odd_input_raises_the_same(self) -> None:
        rng = random.Random(9)
        for _ in range(300):
            fact = rand_fact(rng, rand_text(rng))
            self.assertEqual(fact.to_bytes(), pure(fact.to_bytes))
        odd_facts = [kv.Fact("d", "ok", 1.0, [kv.Sensor("t", "ok", "1.5", "C")]),    # type: ignore[arg-type]
                     kv.Fact(5, "ok", 1.0), kv.Fact("d\ud800", "ok", 1.0),          # type: ignore[arg-type]
                     kv.Fact("d", "ok", 10**400), kv.Fact("d", "ok", True, geohash=b"g"),  # type: ignore[arg-type]
                     kv.Fact("d", "ok", 1.0, [("t", "ok", 1.0, "C")])]               # type: ignore[list-item]
        for fact in odd_facts:
            self.assertEqual(outcome(fact.to_bytes), outcome(lambda: pure(fact.to_bytes)), repr(fact))
        # A bool is refused as a number on both paths, naming the field.
        for fact, name in ((kv.Fact("d", "ok", True), "timestamp"),
                           (kv.Fact("d", "ok", 1.0, [kv.Sensor("t", "ok", False, "C")]), "sensors[0].value")):
            got = outcome(fact.to_bytes)
            self.assertEqual(got, outcome(lambda: pure(fact.to_bytes)))
            self.assertEqual(got[1:3], (TypeError, None))
            self.assertIn(f"{name} must be an int or float, not bool", got[3])
            odd_facts.append(fact)
        good = kv.Fact("d", "ok", 1.0, [kv.Sensor("t", "ok", 1.5, "C")])
        odd_items = [[(2**32, good)], [(-1, good)], [("7", good)], [(True, good)], [(7,)], [(7, good, True, 1)],
                     [(7, bytearray(good.to_bytes()))], [(7, memoryview(good.to_bytes()))], [[7, good]],
                     [(7, good, None)], [(7, good, "yes")], [object()], [(7, good, 2)]] + [[(7, f)] for f in odd_facts]
        with kv.Compressor(4, True) as comp:
            for items in odd_items:
                a = outcome(lambda: kv.batch(comp, items, ctx_id=fresh_ctx()))
                p = outcome(lambda: pure(lambda: kv.batch(comp, items, ctx_id=fresh_ctx())))
                self.assertEqual(a, p, repr(items))
            # A handle freed behind the package's back: the library answers 0.
            comp2 = kv.Compressor(4)
            LIB.c.kv_compressor_free_v1(comp2.handle)
            a = outcome(lambda: kv.batch(comp2, [(7, good)]))
            self.assertEqual(a, outcome(lambda: pure(lambda: kv.batch(comp2, [(7, good)]))))
            self.assertIs(a[1], kv.CallFailedError)

    def test_answers_with_escapes_and_odd_texts_become_equal_dicts(self) -> None:
        # FULL packets whose texts the rendering copies into JSON strings that
        # need escapes, non-ASCII, and keys beyond nine sensors.
        bodies = ["7;n\x01\"\\é😀.ok.AYvP5Wh7|t\x1f>ok.C:TVK|",
                  "7;a.b.c.d|x>a:b:c|x>a.b:c:1|&ge\\o|#YS9i@aGk",
                  "7;" + "|".join(f"s{i}>ok.u\u2028:{i}" for i in range(14)),
                  "7;h|a>b:ZZZZZZZZZZZ|c>d:-|e>f:-TVK", "7;", "7;node.", "7;\x7f/.\x00.AYvP5Wh7|"]
        for body in bodies:
            packet = kv.build_packet(63, 7, 30, 1700000000123, body.encode())
            a = kv.decompress(packet, ctx_id=fresh_ctx())
            p = pure(lambda: kv.decompress(packet, ctx_id=fresh_ctx()))
            self.assertEqual(a, p, body)
            self.assertEqual(json.dumps(a), json.dumps(p))

    def test_answer_reader_agrees_with_json_loads(self) -> None:
        assert ACCEL is not None
        texts = [b'{"a":1,"b":-0,"c":-0.0,"d":1E5,"e":2.5e-3,"f":123456789012345678901234567890,"g":1e400}',
                 b' {"k" : [1, [], {}, "x", true, false, null] , "k":2}\t\n',
                 b'{"s":"\\u00e9\\ud83d\\ude00\\ud800x\\udc00\\/\\b\\f\\n\\r\\t\\"\\\\"}',
                 '{"\u00e9\U0001f600":"\u2028 raw"}'.encode(), b"[]", b'"text"', b"-12", b"{}"]
        left = [b'{"a":01}', b'{"a":1,}', b'{"a":NaN}', b'{"a":Infinity}', b'{"a":"\x01"}', b'{"a":"\\x"}',
                b'{"a":1} x', b"", b'{"a"', b'{"a":"\xff"}', b"[" * 100 + b"]" * 100, b'{"a":1.}', b'{"a":.5}']
        for text in texts:
            got = ACCEL.read_answer(text)
            self.assertEqual(got, json.loads(text), text)
            self.assertEqual(repr(got), repr(json.loads(text)), text)
        for text in left:
            self.assertEqual(ACCEL.read_answer(text), text, text)
        rng = random.Random(3)
        for _ in range(300):
            value = {rand_text(rng): rng.choice([rand_text(rng), rng.uniform(-1e9, 1e9), rng.randint(-2**70, 2**70),
                                                 None, True, [rand_text(rng)]]) for _ in range(rng.randint(0, 12))}
            text = json.dumps(value, ensure_ascii=rng.random() < 0.5).encode()
            self.assertEqual(repr(ACCEL.read_answer(text)), repr(json.loads(text)), text)

    def test_answer_too_large_for_the_first_buffer_is_settled_the_same(self) -> None:
        # DIFFs whose answers outgrow the first buffer (a fresh thread has
        # none kept) were applied once; both paths render them again through
        # a HEART of the same source.
        raw = "9;n.AYvP5Wh7|t>" + "p" * 200_000 + ":1|"
        tx = kv.Context(fresh_ctx())
        full = tx.run(raw)
        packets = [tx.run(raw.replace(":1", ":2")), tx.run(raw.replace(":1", ":3")), b"\x00",
                   tx.run(raw.replace(":1", ":3"))]
        self.assertEqual([full[0]] + [p[0] for p in packets], [63, 170, 170, 0, 127])
        results: list[Any] = []
        for accelerated in (True, False):
            rx = fresh_ctx()
            kv.decompress(full, ctx_id=rx)
            call = lambda: results.append([outcome(lambda: kv.decompress(p, ctx_id=rx)) for p in packets])  # noqa: E731
            worker = threading.Thread(target=call if accelerated else lambda: pure(call))
            worker.start()
            worker.join()
        got, expected = results
        self.assertEqual(got, expected)
        self.assertEqual([r[1]["s1_v"] for r in got if r[0] == "ok"], [0.0002, 0.0003, 0.0003])
        self.assertEqual([r[1]["__packet_meta__"]["cmd"] for r in got if r[0] == "ok"], [170, 170, 127])
        self.assertEqual(len(got[0][1]["s1_s"]), 200_000)
        self.assertIs(got[2][1], kv.PacketTooShortError)


class Reader:
    """Runs a read when it is freed."""

    def __init__(self, read: Callable[[], Any]) -> None:
        self.read = read

    def __del__(self) -> None:
        self.read()


@unittest.skipIf(ACCEL is None, "the accelerator is not built beside the library file")
class LastAnswerTest(unittest.TestCase):
    """Answers read against the last one under the same key (per context and
    source) must read exactly as json.loads reads them, whatever changed."""

    _key = iter(range(1 << 20, 1 << 40))

    def read_all(self, texts: list[bytes]) -> None:
        assert ACCEL is not None
        key = next(self._key)
        for text in texts:
            got = ACCEL.read_answer(text, key)
            # What the general reader gives: the value, or the text back when
            # it leaves it to json.loads.
            self.assertEqual(repr(got), repr(ACCEL.read_answer(text)), text)
            if not isinstance(got, bytes):
                self.assertEqual(repr(got), repr(json.loads(text)), text)
            if isinstance(got, dict):
                # Results are the caller's to change: the next read must not see it.
                got["added"] = 1
                for v in got.values():
                    if isinstance(v, dict):
                        v.clear()

    def test_changes_of_every_kind_read_as_json_loads(self) -> None:
        base = b'{"__packet_meta__":{"cmd":170,"tid":5},"id":"n1","s1_v":20.27,"s2_v":3,"t_raw":1700000005000}'
        steps = [
            base, base,                                                               # the same text again
            base.replace(b"20.27", b"20.275").replace(b"170", b"127"),                # grows, nested change
            base.replace(b"20.27", b"2").replace(b'"n1"', b'"node\\"1\\u00e9"'),      # shrinks, escapes
            base.replace(b":3,", b':"3",').replace(b"20.27", b"null"),                # other types
            base.replace(b":3,", b":true,").replace(b"20.27", b"-0.0"),
            base.replace(b"20.27", b"1e400").replace(b":3,", b":123456789012345678901234567890,"),
            base.replace(b'"id"', b'"ix"'),                                           # another key
            base.replace(b'"s1_v":20.27,"s2_v":3', b'"s2_v":3,"s1_v":20.27'),         # another order
            base.replace(b',"t_raw":1700000005000', b""),                             # one member fewer
            base.replace(b'"t_raw":1700000005000', b'"t_raw":17,"x":1'),              # one more
            base.replace(b'"s2_v":3', b'"s2_v":[3]'),                                 # an array
            base.replace(b'"s2_v":3', b'"s2_v":{"a":3}'),                             # an object for a value
            base.replace(b'{"cmd":170,"tid":5}', b"170"),                             # a value for an object
            base.replace(b'{"cmd":170,"tid":5}', b'{"cmd":170}'),                     # nested member fewer
            base.replace(b'"s2_v":3', b'"s2_v" : 3'), base,                           # white space
            base.replace(b"20.27", b"NaN"), base.replace(b"20.27", b"01"),           # left to json.loads
            base[:-1], base + b"x", base.replace(b"20.27", b"20.27 "), base,          # cut, trailing bytes
            b'{"a":1,"a":2}', b'{"a":3,"a":2}', b'{"a":1,"a":2}',                     # a key repeated
            b"{}", b"{}", b'{"a":{}}', b'{"a":{"b":{}}}', b'{"a":{"b":{"c":[]}}}', b"[1]", b'"t"', b"7",
            base, base.replace(b'"n1"', b'"' + b"n" * 9000 + b'"'), base.replace(b'"n1"', b'"' + b"m" * 9000 + b'"'),
            base,                                                                     # longer than a slot keeps
        ]
        self.read_all(steps)

    def test_changed_numbers_read_as_json_loads(self) -> None:
        # Changed numbers are read on their own: every form json.loads
        # takes (or refuses) around the limits of that reading.
        rng = random.Random(3)
        tokens = ["0", "-0", "0.0", "-0.0", "7", "-7", "0.1", "0.3", "2.675", "1.005", "12.30", "1.0",
                  "999999999999999999", "-999999999999999999", "1234567890123456789", "9007199254740993",
                  "99999999999999.9", "999999999999999.9", "123456789012345", "0.00000000000001",
                  "0.000000000000001", "1.7976931348623157", "1e5", "1.5e3", "1.", ".5", "01", "-", "--1",
                  "-.5", "1.5.5", "0x10", "1_000"]
        for _ in range(300):
            digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 17)))
            cut = rng.randint(0, len(digits))
            whole = digits[:cut].lstrip("0") or "0"
            tokens.append(rng.choice(["", "-"]) + whole + ("." + digits[cut:] if cut < len(digits) else ""))
        texts = [b'{"a":{"v":%s},"v":%s,"t":1}' % (t.encode(), t.encode()) for t in tokens]
        self.read_all([texts[0]] + [t for pair in zip(texts, texts[1:]) for t in pair])

    def test_random_sequences_read_as_json_loads(self) -> None:
        rng = random.Random(11)

        def value() -> Any:
            return rng.choice([rand_text(rng), round(rng.uniform(-1e4, 1e4), rng.randint(0, 6)),
                               rng.randint(-2**66, 2**66), rng.randint(-9, 99), None, True, False])

        for _ in range(40):
            doc: dict[str, Any] = {"k" + rand_text(rng): value() for _ in range(rng.randint(0, 8))}
            doc["m"] = {rand_text(rng): value() for _ in range(rng.randint(0, 4))}
            texts = []
            for _ in range(25):
                # Mostly changed values, now and then a key more or fewer.
                target = doc if rng.random() < 0.7 else doc["m"]
                keys = [k for k in target if k != "m" or target is not doc]
                r = rng.random()
                if keys and r < 0.8:
                    target[rng.choice(keys)] = value()
                elif r < 0.9:
                    target["k" + rand_text(rng)] = value()
                elif keys:
                    del target[rng.choice(keys)]
                texts.append(json.dumps(doc, ensure_ascii=rng.random() < 0.5, separators=(",", ":")).encode())
            self.read_all(texts)

    def test_answers_let_go_and_held_ones_read_right(self) -> None:
        # A read may hand out again an answer its host has let go of. Whatever
        # the host did with it before (changed, grew, shrank it, kept a part
        # of it), every answer must read as json.loads reads it, and an
        # answer or a part still held must never change under its holder.
        assert ACCEL is not None
        rng = random.Random(5)
        key = next(self._key)
        doc = {"__packet_meta__": {"cmd": 170, "tid": 5}, "id": "n1", "s1_v": 20.25, "s2_v": 3, "t_raw": 17}
        held: list[tuple[int, Any, Any]] = []   # (until which read, object, what it held when taken)
        for step in range(600):
            doc["t_raw"] += 1
            doc[rng.choice(["s1_v", "s2_v"])] = round(rng.uniform(-50, 50), 2)
            if rng.random() < 0.1:
                doc["__packet_meta__"]["cmd"] = rng.choice([127, 170])
            got = ACCEL.read_answer(json.dumps(doc, separators=(",", ":")).encode(), key)
            self.assertEqual(got, doc, step)
            for _, obj, was in held:
                self.assertEqual(obj, was, step)
            held = [h for h in held if h[0] > step]
            until = step + rng.randint(1, 3)
            mode = rng.randrange(8) if step >= 100 else 0
            if mode == 1:      # keeps it a while
                held.append((until, got, json.loads(json.dumps(got))))
            elif mode == 2:    # keeps only a part
                held.append((until, got["__packet_meta__"], dict(got["__packet_meta__"])))
            elif mode == 3:    # changes it, then lets go
                rng.choice([lambda d: d.update(s1_v="x"), lambda d: d.pop("id"), lambda d: d.update(extra=1),
                            lambda d: d["__packet_meta__"].update(cmd=0), lambda d: d.clear(),
                            lambda d: d.update({"__packet_meta__": {}})])(got)
            elif mode == 4:    # changes a part it keeps
                part = got["__packet_meta__"]
                part["tid"] = -1
                held.append((until, part, dict(part)))
            elif mode == 5:    # leaves in it something that reads this slot again when freed
                got["x"] = Reader(lambda: ACCEL.read_answer(b'{"other":1}', key))
            del got

    def test_sources_sharing_a_slot_decode_as_the_pure_path(self) -> None:
        # Sources 7 and 7 + 4096 meet in the same slot; their readings differ
        # in sensors and keys, and one changes its template on the way.
        raws = {7: "7;n.ok.AYvP5Wh7|t>ok.C:TVK|h>ok.%:2|", 4103: "4103;m.ok.AYvP5Wh7|x>w.P:1|"}
        steps = [(7, ":TVK", ":TVL"), (4103, ":1|", ":2|"), (7, ":TVL", ":TVM"), (7, "h>ok", "h>w"),
                 (4103, "x>w", "x>ok"), (7, "|h>w.%:2|", "|"), (4103, ":2|", ":3|"), (7, ":TVM", ":TVN")]

        def run() -> list[Any]:
            tx, rx = fresh_ctx(), fresh_ctx()
            cur = dict(raws)
            got = [kv.decompress(kv.run(r, ctx_id=tx), ctx_id=rx) for r in cur.values()]
            for aid, old, new in steps:
                cur[aid] = cur[aid].replace(old, new)
                packet = kv.run(cur[aid], ctx_id=tx)
                got.append(outcome(lambda: kv.decompress(packet, ctx_id=rx)))
                got.append(outcome(lambda: kv.decompress(packet, ctx_id=rx)))   # the same packet again
            return got

        got = run()
        self.assertEqual(got, pure(run))
        self.assertEqual(got[-1][0], "ok")
        self.assertEqual(got[-1][1]["s1_v"], 21.5003)


@unittest.skipIf(ACCEL is None, "the accelerator is not built beside the library file")
class NoKeptStateTest(unittest.TestCase):
    """Where threads run Python code side by side (a free-threaded
    interpreter) the accelerator keeps nothing between calls: no answer read
    against the last one, none reused. Forced here: every way of decoding
    must give the dicts and exceptions of the usual path."""

    @staticmethod
    def without_kept_state(fn: Callable[[], Any]) -> Any:
        assert ACCEL is not None
        was = ACCEL._shared_state(False)
        try:
            return fn()
        finally:
            ACCEL._shared_state(was)

    def test_every_way_of_decoding_gives_the_usual_dicts(self) -> None:
        rng = random.Random(9)
        with kv.Compressor(4, True, UNITS, STATUSES) as comp:
            tx = fresh_ctx()
            packets = [p for items in fleet_items(31, 5, 30) for p in kv.batch(comp, items, ctx_id=tx)
                       if p is not None]
        packets = [damaged(rng, p) if rng.random() < 0.1 else p for p in packets]

        # Each answer is written down and let go of at once (so that the
        # usual path reuses it), except where a round of them is held.
        def function() -> list[str]:
            rx = fresh_ctx()
            return [repr(outcome(lambda: kv.decompress(p, ctx_id=rx))) for p in packets]

        def method() -> list[str]:
            ctx = kv.Context(fresh_ctx())
            return [repr(outcome(lambda: ctx.decompress(p))) for p in packets]

        def held() -> list[str]:
            # The main job's loop: a round of answers kept until the next.
            ctx = kv.Context(fresh_ctx())
            out: list[str] = []
            for i in range(0, len(packets), 30):
                round_ = [outcome(lambda: ctx.decompress(p)) for p in packets[i:i + 30]]
                out += map(repr, round_)
            return out

        def durable() -> list[str]:
            with tempfile.TemporaryDirectory() as d:
                ctx = kv.DurableContext(d)
                try:
                    return [repr(outcome(lambda: ctx.decompress(p))) for p in packets]
                finally:
                    ctx.close()

        def texts() -> list[str]:
            key = next(LastAnswerTest._key)
            base = b'{"__packet_meta__":{"cmd":170},"id":"n1","s1_v":%d,"s2_v":"a","t_raw":%d}'
            docs = [base % (v, 1700 + i) for i, v in enumerate([1, 1, 2, 30000, -4, -4, 5])]
            docs[3] = docs[3].replace(b'"a"', b'"b\\u00e9"')
            return [repr(ACCEL.read_answer(t, key)) for t in docs + [b'{"x":1}', docs[0]]]

        for name, decode in [("kv.decompress", function), ("Context.decompress", method),
                             ("answers held", held), ("DurableContext.decompress", durable)]:
            usual = decode()
            self.assertEqual(self.without_kept_state(decode), usual, name)
            self.assertEqual(pure(decode), usual, name)
        self.assertGreater(sum(r.startswith("('ok'") for r in function()), len(packets) // 2)
        self.assertEqual(self.without_kept_state(texts), texts())

    def test_nothing_holds_an_answer_once_handed_out(self) -> None:
        # What shows that no state is kept: the accelerator holds no
        # reference to an answer it handed out (normally the slot does).
        assert ACCEL is not None
        text = b'{"id":"n1","v":%d}'

        def extra_refs() -> int:
            key = next(LastAnswerTest._key)
            answers = [ACCEL.read_answer(text % i, key) for i in range(3)]
            return sys.getrefcount(answers[-1]) - 2   # less the list's and the call's
        self.assertEqual(self.without_kept_state(extra_refs), 0)
        self.assertEqual(extra_refs(), 1)
        # Turning it back on answers the previous setting.
        self.assertTrue(ACCEL._shared_state(True))


@unittest.skipIf(ACCEL is None, "the accelerator is not built beside the library file")
class OneStateTest(unittest.TestCase):
    def test_ctypes_and_package_share_contexts(self) -> None:
        ctx = fresh_ctx()
        raw = "7;n.ok.AYvP5Wh7|t>ok.C:TVK|"
        req = json.dumps({"ctx_id": ctx, "raw_input": raw}).encode()
        buf = ctypes.create_string_buffer(256)
        n = LIB.c.kv_fusion_run_json_v1(req, len(req), buf, 256)
        full = buf.raw[:n]
        self.assertEqual(full[0], 63)
        # The receiver learns the template through ctypes, the accelerated
        # package decodes the HEART on the same context.
        rx = fresh_ctx()
        rreq = json.dumps({"ctx_id": rx, "packet_b64": __import__("base64").b64encode(full).decode()}).encode()
        self.assertGreater(LIB.c.kv_fusion_decompress_json_v1(rreq, len(rreq), buf, 256), 0)
        heart = kv.run(raw, ctx_id=ctx)
        self.assertEqual(heart[0], 127)
        self.assertEqual(kv.decompress(heart, ctx_id=rx)["s1_v"], 21.5)


    def test_subinterpreter_takes_the_pure_path(self) -> None:
        # The accelerator's caches belong to the first interpreter: another
        # one gets ImportError from it and runs the pure path.
        try:
            import _interpreters
        except ImportError:
            self.skipTest("no _interpreters module")
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "out.txt"
            script = (f"import sys; sys.path.insert(0, {str(ROOT / 'python')!r})\n"
                      "import korvantessel as kv\n"
                      f"kv.load({str(LIB.path)!r})\n"
                      "from korvantessel import _native\n"
                      "packet = kv.run('7;n.ok.AYvP5Wh7|t>ok.C:TVK|', ctx_id=77001)\n"
                      "r = kv.decompress(packet, ctx_id=77002)\n"
                      f"open({str(out)!r}, 'w').write(repr((_native.accel, r['s1_v'])))\n")
            interp = _interpreters.create("legacy")
            try:
                self.assertIsNone(_interpreters.run_string(interp, script))
            finally:
                _interpreters.destroy(interp)
            self.assertEqual(out.read_text(), "(None, 21.5)")


@unittest.skipIf(ACCEL is None, "the accelerator is not built beside the library file")
class StabilityTest(unittest.TestCase):
    @staticmethod
    def rss_kib() -> int:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    def test_long_loop_keeps_references_and_memory_flat(self) -> None:
        fact = kv.Fact("dev", "ok", 1700000000.0, [kv.Sensor("t", "ok", 21.5, "Cel"), kv.Sensor("h", "w", 3, "%")],
                       "gh", "https://x", "m")
        watched = [fact, fact.device_id, fact.sensors, fact.sensors[0], fact.sensors[0].unit, fact.timestamp]
        bad = b"\x3f\x01\x00"
        with kv.Compressor(4, True, UNITS, STATUSES) as comp:
            tx, rx = fresh_ctx(), fresh_ctx()
            receiver = kv.Context(rx)
            watched.append(receiver)

            def loop(n: int) -> None:
                for i in range(n):
                    f = kv.Fact(fact.device_id, "ok", fact.timestamp + i, fact.sensors, fact.geohash)
                    items = [(7, f), kv.BatchItem(8, fact), (9, b"\x00")]
                    for packet in kv.batch(comp, items, ctx_id=tx):
                        if packet is not None:
                            kv.decompress(packet, ctx_id=rx) if i % 2 else receiver.decompress(packet)
                    fact.to_bytes()
                    with self.assertRaises(kv.PacketTooShortError):
                        kv.decompress(bad, ctx_id=rx)
                    with self.assertRaises(kv.PacketTooShortError):
                        receiver.decompress(bad)

            loop(2000)
            refs = [sys.getrefcount(o) for o in watched]
            rss = self.rss_kib()
            loop(20000)
            self.assertEqual([sys.getrefcount(o) for o in watched], refs)
            # AddressSanitizer holds freed memory back on purpose.
            if not os.environ.get("KV_UNDER_ASAN"):
                self.assertLess(self.rss_kib() - rss, 2048, "resident memory grew over the loop")


@unittest.skipIf(ACCEL is None, "the accelerator is not built beside the library file")
class ThreadsTest(unittest.TestCase):
    def test_both_paths_on_many_threads_give_the_single_thread_results(self) -> None:
        batches = fleet_items(23, 5, 12)
        with kv.Compressor(4, True, UNITS, STATUSES) as comp:
            def work(accelerated: bool) -> list[Any]:
                tx, rx = fresh_ctx(), fresh_ctx()
                out: list[Any] = []
                for items in batches:
                    items = list(items)
                    if accelerated:
                        packets = kv.batch(comp, items, ctx_id=tx)
                    else:
                        packets = pipeline._batch_pure(comp, items, comp.handle, tx, b"")
                    for packet in packets:
                        if packet is None:
                            continue
                        if accelerated:
                            out.append(outcome(lambda: kv.decompress(packet, ctx_id=rx)))
                        else:
                            out.append(outcome(lambda: service._decompress_pure(packet, rx, None, LIB)))
                    out.append(packets)
                return out

            expected = work(True)
            results: dict[int, list[Any]] = {}

            def run(i: int) -> None:
                results[i] = work(i % 2 == 0)

            threads = [threading.Thread(target=run, args=(i,)) for i in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(len(results), 6)
            for i in range(6):
                self.assertEqual(results[i], expected, f"thread {i}")


if __name__ == "__main__":
    unittest.main()
