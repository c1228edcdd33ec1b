"""Argument checks of the package and the reasons it gives for refusals."""

from __future__ import annotations

import math
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import kvlib

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
if kvlib.MODULE_FILE:
    os.environ["KORVANTESSEL_LIBRARY"] = kvlib.MODULE_FILE

import korvantessel as kv  # noqa: E402

LIB = kv.load()
FIELDS = ("device_id", "status", "sensors[0].id", "sensors[0].status", "sensors[0].unit", "geohash")


def fact_with(field: str, text: str, value: float = 21.5, ts: float = 1700000000.0) -> kv.Fact:
    parts = {"device_id": "dev", "status": "ok", "sensors[0].id": "t", "sensors[0].status": "ok",
             "sensors[0].unit": "C", "geohash": "gh"}
    parts[field] = text
    sensor = kv.Sensor(parts["sensors[0].id"], parts["sensors[0].status"], value, parts["sensors[0].unit"])
    return kv.Fact(parts["device_id"], parts["status"], ts, [sensor], geohash=parts["geohash"])


def library_accepts(comp: kv.Compressor, fact: kv.Fact) -> bool:
    record = fact.to_bytes()
    return LIB.c.kv_compress_fact_v1(comp.handle, record, len(record), None, 0) != 0


class FactRefusalTest(unittest.TestCase):
    def test_package_names_exactly_what_the_library_refuses(self) -> None:
        # Field x character: the package's reason and the library's answer
        # agree; a code that replaces the character makes it acceptable.
        chars = ["|", "@", ";", "\x01", ".", ">", ":", "#", "&", "{TS}", "/", " "]
        refused: set[tuple[str, str]] = set()
        with kv.Compressor(statuses={"o.k": "U"}, units={"c|x": "C"}) as comp:
            for field in FIELDS:
                for ch in chars:
                    for text in (ch + "b", "a" + ch + "b"):
                        with self.subTest(field=field, text=text):
                            fact = fact_with(field, text)
                            refusal = comp.refusal(fact)
                            self.assertEqual(refusal is None, library_accepts(comp, fact))
                            if refusal is None:
                                self.assertIsInstance(comp.compress(fact), str)
                                continue
                            self.assertIsInstance(refusal, kv.FactRefusedError)
                            assert isinstance(refusal, kv.FactRefusedError)
                            self.assertEqual((refusal.field, refusal.char), (field, ch))
                            refused.add((field, text))
                            with self.assertRaises(kv.FactRefusedError) as cm:
                                comp.compress(fact)
                            self.assertIsInstance(cm.exception, ValueError)
                            self.assertIn(field, str(cm.exception))
        # The places where a byte is a separator, and only those.
        self.assertEqual({(f, t) for f, t in refused if t[0] == "a"},
                         {(f, "a" + c + "b") for f in FIELDS for c in "|@;\x01"}
                         | {(f, "a" + c + "b") for f in FIELDS[:2] for c in (".", "{TS}")}
                         | {("sensors[0].status", "a.b"), ("sensors[0].id", "a>b")})
        self.assertLessEqual({("sensors[0].id", "#b"), ("sensors[0].id", "&b")}, refused)
        self.assertNotIn(("geohash", "#b"), refused)
        with kv.Compressor(statuses={"o.k": "U"}, units={"c|x": "C"}) as comp:
            for field, text in (("status", "O.K"), ("sensors[0].status", "o.k"), ("sensors[0].unit", "C|X")):
                with self.subTest(coded=text):
                    self.assertIsNone(comp.refusal(fact_with(field, text)))

    def test_values_and_timestamps_that_do_not_fit(self) -> None:
        cases = [
            (4, False, 21.5, 1700000000000.0, None),
            (4, False, 9.2e14, 0.0, None),
            (4, False, 9.3e14, 0.0, "does not fit precision 4"),
            (18, False, 21.5, 0.0, "does not fit precision 18"),
            (4, False, math.nan, 0.0, "is not finite"),
            (4, False, -math.inf, 0.0, "is not finite"),
            (4, False, 1.0, -5.0, "is negative"),
            (4, True, 1.0, -5.0, "is negative"),
            (4, False, 1.0, math.nan, "is not finite"),
            (4, False, 1.0, float(2 ** 48), "past what a packet carries"),
            (4, False, 1.0, float(2 ** 48 - 1), None),
        ]
        for precision, secs, value, ts, why in cases:
            with self.subTest(precision=precision, value=value, ts=ts):
                with kv.Compressor(precision, secs) as comp:
                    fact = fact_with("device_id", "dev", value, ts)
                    self.assertEqual(library_accepts(comp, fact), why is None)
                    refusal = comp.refusal(fact)
                    if why is None:
                        self.assertIsNone(refusal)
                    else:
                        self.assertIn(why, str(refusal))

    def test_codes_holding_separators_are_refused_at_creation(self) -> None:
        for kwargs, word in [({"units": {"w": "W|x"}}, "'|'"), ({"statuses": {"err": "E.x"}}, "'.'"),
                             ({"statuses": {"s": "{TS}"}}, "{TS}"), ({"units": {"w": "W\x01"}}, "0x01")]:
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(ValueError) as cm:
                    kv.Compressor(**kwargs)  # type: ignore[arg-type]
                self.assertIn(word, str(cm.exception))
        with kv.Compressor(units={"w": "W.x:>"}) as comp:  # fine inside a unit
            self.assertEqual(comp.precision, 4)


class ArgumentTypeTest(unittest.TestCase):
    def test_wrong_types_name_the_parameter(self) -> None:
        reading = "7;n.AYvP5Wh7|t>ok.C:TVK|"
        comp = kv.Compressor()
        self.addCleanup(comp.close)
        good = fact_with("device_id", "dev")
        state = kv.FusionState()
        self.addCleanup(state.close)
        packet = kv.build_packet(63, 7, 24, 0, b"7;n.AAAAAAAB|")
        cases = [
            (lambda: kv.run(reading, ctx_id=1.5), TypeError, "ctx_id"),  # type: ignore[arg-type]
            (lambda: kv.run(reading, ctx_id="2"), TypeError, "ctx_id"),  # type: ignore[arg-type]
            (lambda: kv.run(reading, ctx_id=True), TypeError, "ctx_id"),
            (lambda: kv.run(reading, ctx_id=-1), OverflowError, "ctx_id"),
            (lambda: kv.run(reading, ctx_id=1 << 64), OverflowError, "ctx_id"),
            (lambda: kv.run(reading, src_aid=7.9), TypeError, "src_aid"),  # type: ignore[arg-type]
            (lambda: kv.run(reading, src_aid=1 << 32), OverflowError, "src_aid"),
            (lambda: kv.run(7), TypeError, "raw_input"),  # type: ignore[arg-type]
            (lambda: kv.run(reading, strategy=1), TypeError, "strategy"),  # type: ignore[arg-type]
            (lambda: kv.run(reading, registry_root=3), TypeError, "registry_root"),  # type: ignore[arg-type]
            (lambda: kv.decompress("abc"), TypeError, "packet"),  # type: ignore[arg-type]
            (lambda: kv.Compressor(precision=4.7), TypeError, "precision"),  # type: ignore[arg-type]
            (lambda: kv.Compressor(precision=True), TypeError, "precision"),
            (lambda: kv.Compressor(precision=19), ValueError, "precision"),
            (lambda: kv.Compressor(units={"c": 1}), TypeError, "units"),  # type: ignore[dict-item]
            (lambda: comp.compress({"device_id": "x"}), TypeError, "fact"),  # type: ignore[arg-type]
            (lambda: comp.compress(kv.Fact(1, "ok", 0.0)), TypeError, "device_id"),  # type: ignore[arg-type]
            (lambda: comp.compress(kv.Fact("d", "ok", "0")), TypeError, "timestamp"),  # type: ignore[arg-type]
            (lambda: comp.compress(kv.Fact("d", "ok", 0.0, [kv.Sensor(2.0, "ok", 1.0)])),  # type: ignore[arg-type]
             TypeError, "sensors[0].id"),
            (lambda: comp.compress(kv.Fact("d", "ok", 0.0, [kv.Sensor("t", "ok", "21.5")])),  # type: ignore[arg-type]
             TypeError, "sensors[0].value"),
            (lambda: comp.compress(kv.Fact("d", "ok", 0.0, ["t"])), TypeError, "sensors[0]"),  # type: ignore[list-item]
            (lambda: kv.batch(None, []), TypeError, "compressor"),  # type: ignore[arg-type]
            (lambda: kv.batch(comp, None), TypeError, "items"),  # type: ignore[arg-type]
            (lambda: kv.batch(comp, [(7.0, good)]), TypeError, "items[0].aid"),  # type: ignore[list-item]
            (lambda: kv.batch(comp, [(7, good), 7]), TypeError, "items[1]"),  # type: ignore[list-item]
            (lambda: kv.batch(comp, [(7, {"a": 1})]), TypeError, "items[0]: fact must be a Fact"),  # type: ignore[list-item]
            (lambda: kv.batch(comp, [(7, good), (8, kv.Fact("d", "ok", "0"))]), TypeError,  # type: ignore[arg-type]
             "items[1]: timestamp must be"),
            (lambda: kv.FusionState().apply(1.5, b"x.{TS}|", []), TypeError, "aid"),  # type: ignore[arg-type]
            # A flag is not a number, a float is not an int, and a text that
            # is not what it claims never decodes to 0.
            (lambda: comp.compress(fact_with("device_id", "d", value=True)), TypeError, "sensors[0].value"),
            (lambda: comp.compress(fact_with("device_id", "d", ts=True)), TypeError, "timestamp"),
            (lambda: kv.batch(comp, [(7, fact_with("device_id", "d", value=False))]), TypeError,
             "items[0]: sensors[0].value"),
            (lambda: kv.batch(comp, [(7, good, "no")]), TypeError, "items[0].full"),  # type: ignore[list-item]
            (lambda: kv.timestamp_value("!!!!!!!!"), ValueError, "text '!!!!!!!!'"),
            (lambda: kv.timestamp_value("AAAAAA=="), ValueError, "text 'AAAAAA=='"),
            (lambda: kv.timestamp_value(b"AAAAAAAB"), TypeError, "text"),  # type: ignore[arg-type]
            (lambda: kv.timestamp_text(1.5), TypeError, "timestamp"),  # type: ignore[arg-type]
            (lambda: kv.timestamp_text(True), TypeError, "timestamp"),
            (lambda: kv.build_packet(63, True, 24, 0), TypeError, "aid"),
            (lambda: kv.build_packet(63, 7, 24.0, 0), TypeError, "tid"),  # type: ignore[arg-type]
            (lambda: kv.build_packet(63, 7, 24, 0, 5), TypeError, "body"),  # type: ignore[arg-type]
            (lambda: kv.crc16(5), TypeError, "data"),  # type: ignore[arg-type]
            (lambda: kv.crc8(b"1", True), TypeError, "poly"),
            (lambda: kv.cmd_is_data(63.0), TypeError, "cmd"),  # type: ignore[arg-type]
            (lambda: kv.b62_encode(True), TypeError, "value"),
            (lambda: kv.session_key(1.5, 2), TypeError, "a"),  # type: ignore[arg-type]
            (lambda: kv.xor_payload(b"ab", b"k", True), TypeError, "offset"),
            (lambda: kv.decompose(5), TypeError, "raw"),  # type: ignore[arg-type]
            (lambda: state.apply(1, b"x\x01", [5]), TypeError, "values[0]"),  # type: ignore[list-item]
            (lambda: state.receive_apply(1, 127.0, 24, "AAAAAAAB"), TypeError, "cmd"),  # type: ignore[arg-type]
            (lambda: kv.wrap(True, packet), TypeError, "sequence"),
            (lambda: kv.LinkReceiver().accept(packet, sequence=1.5), TypeError, "sequence"),  # type: ignore[arg-type]
            (lambda: kv.LinkReceiver().accept(packet, sequence=True), TypeError, "sequence"),
            (lambda: kv.LinkReceiver(retry_seconds="1"), TypeError, "retry_seconds"),  # type: ignore[arg-type]
            (lambda: kv.LinkSender(refresh_every=2.5), TypeError, "refresh_every"),  # type: ignore[arg-type]
            (lambda: kv.LinkSender(refresh_seconds=True), TypeError, "refresh_seconds"),
            (lambda: kv.LinkSender().request_full("7"), TypeError, "aid"),  # type: ignore[arg-type]
            (lambda: kv.ResyncRequest((True,)), TypeError, "sources[0]"),
        ]
        for call, cls, name in cases:
            with self.subTest(name=name, cls=cls.__name__):
                with self.assertRaises(cls) as cm:
                    call()
                self.assertIn(name, str(cm.exception))


class ReasonTest(unittest.TestCase):
    def test_batch_keeps_none_and_offers_reasons(self) -> None:
        with kv.Compressor(seconds_to_ms=True) as comp:
            good = fact_with("device_id", "dev")
            items = [(1, good), (2, fact_with("device_id", "node|1")), (3, b"\x00"),
                     (4, fact_with("device_id", "dev", math.inf)), (1, good)]
            plain = kv.batch(comp, items, ctx_id=301)
            self.assertEqual([p is None for p in plain], [False, True, True, True, False])
            results = kv.batch_results(comp, items, ctx_id=302)
            self.assertEqual([r.packet is None for r in results], [p is None for p in plain])
            self.assertIsNone(results[0].reason)
            self.assertIn("device_id 'node|1' holds '|'", results[1].reason or "")
            self.assertIn("malformed", results[2].reason or "")
            self.assertIn("sensors[0].value inf is not finite", results[3].reason or "")
            self.assertIsInstance(results[3].error, kv.FactRefusedError)

    def test_refusals_after_the_compression_say_why(self) -> None:
        # Changes a DIFF cannot carry (past the first 128 values, longer
        # than 255 bytes) travel FULL instead of being refused.
        values = "|".join(f"s{i}>ok:{i}" for i in range(130))
        kv.run(f"5;n.AYvP5Wh7|{values}|", ctx_id=303)
        self.assertEqual(kv.run(f"5;n.AYvP5Wh7|{values.replace('s129>ok:129', 's129>ok:x')}|", ctx_id=303)[0], 63)
        kv.run("6;n.AYvP5Wh7|t>ok:1|", ctx_id=303)
        self.assertEqual(kv.run("6;n.AYvP5Wh7|t>ok:" + "9" * 300 + "|", ctx_id=303)[0], 63)
        with self.assertRaises(kv.CallFailedError) as cm:
            kv.run("6;n.AYv|t>ok:1|", ctx_id=303)
        self.assertIn("timestamp text 'AYv'", str(cm.exception))

        with self.assertRaises(kv.ReceiveApplyFailedError) as rcm:
            kv.decompress(kv.build_packet(127, 99, 24, 0), ctx_id=304)
        self.assertEqual((rcm.exception.aid, rcm.exception.tid, rcm.exception.code), (99, 24, "fusion_receive_apply_failed"))
        self.assertIn("this context has no template 24 for source 99", str(rcm.exception))
        self.assertIn("ask the sender for a full packet", str(rcm.exception))


class RegistryRootTest(unittest.TestCase):
    def test_root_must_be_or_become_a_writable_directory(self) -> None:
        reading = "7;n.AYvP5Wh7|t>ok.C:TVK|"
        with tempfile.TemporaryDirectory() as d:
            afile = Path(d) / "file"
            afile.write_text("x")
            for ctx, root in ((305, afile), (306, afile / "below"), (307, "/proc/kv-registry")):
                with self.subTest(root=str(root)):
                    with self.assertRaises(kv.RegistryRootError) as cm:
                        kv.run(reading, ctx_id=ctx, registry_root=root)
                    self.assertIsInstance(cm.exception, OSError)
                    self.assertIn(str(root), str(cm.exception))
            with kv.Compressor() as comp, self.assertRaises(kv.RegistryRootError):
                kv.batch(comp, [(7, fact_with("device_id", "dev"))], ctx_id=305, registry_root=afile)
            fresh = Path(d) / "a" / "b"
            self.assertEqual(kv.run(reading, ctx_id=308, registry_root=fresh)[0], 63)
            self.assertTrue((fresh / "00" / "00" / "7.json").is_file())


class ExampleOptionsTest(unittest.TestCase):
    def run_example(self, *args: str) -> subprocess.CompletedProcess[str]:
        env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), KORVANTESSEL_LIBRARY=LIB.path.as_posix())
        return subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, timeout=120)

    def test_bad_options_and_inputs_give_one_line(self) -> None:
        demo = str(ROOT / "examples" / "demo.py")
        receiver = str(ROOT / "examples" / "python" / "receiver.py")
        with tempfile.TemporaryDirectory() as d:
            damaged = Path(d) / "damaged.txt"
            damaged.write_bytes(b"not base64!\n")
            afile = Path(d) / "file"
            afile.write_text("x")
            cases = [
                ((demo, "--sources", "0"), 2, "--sources: 0 is outside 1..1000000"),
                ((demo, "--sensors", "-3"), 2, "--sensors: -3 is outside 1..64"),
                ((demo, "--rounds", "many"), 2, "--rounds: 'many' is not a whole number"),
                ((demo, "--rounds", "1", "--registry", str(afile)), 2, "is not a writable directory"),
                ((demo, "--refresh", "5"), 2, "--refresh N needs --one-way"),
                ((demo, "--one-way", "--unprotected"), 2, "--unprotected sends bare packets without the link layer"),
                ((receiver, str(Path(d) / "missing.txt")), 1, "No such file or directory"),
                ((receiver, str(damaged)), 1, "line 1 is not a Base64 packet"),
            ]
            for args, code, text in cases:
                with self.subTest(args=args[1:]):
                    r = self.run_example(*args)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertIn(text, r.stderr)
                    self.assertNotIn("Traceback", r.stderr)
                    self.assertNotIn("registry in", r.stdout)
            r = self.run_example(receiver, str(damaged))
            self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
