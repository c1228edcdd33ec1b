"""The korvantessel host package, through its public API and the built library.

Parts of the library that are still stubs in this build (they answer 0 where
the real entry point never does) are probed once; their tests are skipped
with the reason until the part lands.
"""

from __future__ import annotations

import gc
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Callable, TypeVar

import kvlib

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
if kvlib.MODULE_FILE:
    os.environ["KORVANTESSEL_LIBRARY"] = kvlib.MODULE_FILE

import korvantessel as kv  # noqa: E402
from korvantessel import _loader  # noqa: E402

LIB = kv.load()
HEART = bytes.fromhex("7F0101020304180000000000010099 5A".replace(" ", ""))


def _probe() -> dict[str, bool]:
    c = LIB.c
    have: dict[str, bool] = {}
    h = c.kv_fusion_state_create_v1()
    have["fusion"] = h != 0
    if h:
        c.kv_fusion_state_free_v1(h)
    have["decompose"] = c.kv_auto_decompose_input(b"x.5|", 4, None, 0) != 0
    cfg = struct.pack(">IBII", 2, 0, 0, 0)
    comp = c.kv_compressor_create_v1(cfg, len(cfg))
    have["compress"] = comp != 0
    have["run"] = c.kv_fusion_run_json_v1(b"{}", 2, None, 0) != 0
    have["decompress"] = c.kv_fusion_decompress_json_v1(b"{}", 2, None, 0) != 0
    req = struct.pack(">QQII", comp, 0, 0, 0)
    have["batch"] = comp != 0 and c.kv_pipeline_batch_v1(req, len(req), None, 0) != 0
    if comp:
        c.kv_compressor_free_v1(comp)
    return have


HAVE = _probe()
T = TypeVar("T")


def needs(*parts: str) -> Callable[[T], T]:
    missing = [p for p in parts if not HAVE[p]]
    return unittest.skipUnless(not missing, f"library part not built yet (entry points are stubs): {', '.join(missing)}")


WORKED_COMPRESSOR = dict(precision=2, seconds_to_ms=True, units={"cel": "C", "kpa": "P"}, statuses={"ok": "U"})
WORKED_FACT = kv.Fact("dev1", "OK", 1700000000.0, [
    kv.Sensor("t1", "OK", 21.5, "Cel"), kv.Sensor("p1", "ok", 101.3, "kPa"), kv.Sensor("w1", "OK", 3.0, "1500W"),
    kv.Sensor("a1", "ERR", -0.5, "m/s2"), kv.Sensor("x", "OK", 0.0, "unknown")], "u4pruyd", "https://x/a", "hi")
WORKED_TEXT = "dev1.U.AYvP5WgA|t1>U.C:yG|p1>U.P:2Do|w1>U.2q,daW:4Q|a1>ERR.m/s2:-O|x>U.Z:0|&u4pruyd|#eC9h|@aGk"


class LoaderTest(unittest.TestCase):
    def test_every_header_entry_point_is_declared(self) -> None:
        header = (ROOT / "include" / "korvantessel_tamrel.h").read_text()
        names = set(re.findall(r"\b(kv_[a-z0-9_]+)\s*\(", header))
        ext = (ROOT / "include" / "korvantessel_tamrel_ext.h").read_text()
        # The entry points; the header's static inline helpers are no symbols.
        ext_names = set(re.findall(r"KV_API[^;(]*\b(kvx_[a-z0-9_]+)\s*\(", ext))
        self.assertGreater(len(ext_names), 20)
        self.assertEqual(names | ext_names, set(_loader.SIGNATURES))
        self.assertEqual(len(names), kv._loader.ENTRY_POINT_COUNT)

    def test_search_order_and_clear_failures(self) -> None:
        module = Path(kvlib.MODULE_FILE).resolve()
        self.assertEqual(kv.find_library_file(module), module)
        with self.assertRaises(kv.LibraryNotFoundError):
            kv.find_library_file("/nonexistent/korvantessel_tamrel.so")
        with tempfile.TemporaryDirectory() as tmp:
            # A copy of the package with the module file beside it, found with
            # nothing set; an environment variable naming a missing file fails
            # instead of falling through.
            site = Path(tmp)
            (site / "korvantessel").symlink_to(ROOT / "python" / "korvantessel")
            (site / module.name).symlink_to(module)
            code = "import korvantessel as kv; print(kv.find_library_file()); print(kv.version())"
            env = {k: v for k, v in os.environ.items() if k not in ("KORVANTESSEL_LIBRARY", "PYTHONPATH")}
            env["PYTHONPATH"] = tmp
            out = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp, capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout.split(), [str(site / module.name), "korvantessel_tamrel/1.2.0"])
            env["KORVANTESSEL_LIBRARY"] = str(site / "missing.so")
            out = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp, capture_output=True, text=True)
            self.assertNotEqual(out.returncode, 0)
            self.assertIn("LibraryNotFoundError", out.stderr)
            self.assertIn("KORVANTESSEL_LIBRARY", out.stderr)


class SizeRuleTest(unittest.TestCase):
    """The negotiation helpers, against stand-in entry points that count calls."""

    @staticmethod
    def counting(answers: list[int]) -> tuple[list[int], object]:
        calls: list[int] = []

        def fn(*args: object) -> int:
            calls.append(int(args[-1]))  # the capacity offered
            return answers[len(calls) - 1]
        return calls, fn

    def test_state_changing_call_is_never_repeated(self) -> None:
        calls, fn = self.counting([-100, 100])
        # Buffers are reused per thread, so the offer may exceed the size
        # asked for; it is never smaller, and the error reports the offer.
        with self.assertRaises(kv.ResultSizeError) as cm:
            _loader.call(fn, (), b"x", 10, _loader.Rule.ONCE)  # type: ignore[arg-type]
        self.assertEqual(len(calls), 1)
        self.assertGreaterEqual(calls[0], 10)
        self.assertEqual((cm.exception.offered, cm.exception.needed), (calls[0], 100))

    def test_pure_call_retries_with_the_size_asked_for(self) -> None:
        big = 1 << 23  # beyond any buffer the thread keeps
        calls, fn = self.counting([-big, 0])
        self.assertIsNone(_loader.call(fn, (), b"x", 10, _loader.Rule.PURE))  # type: ignore[arg-type]
        self.assertEqual(len(calls), 2)
        self.assertGreaterEqual(calls[1], big)


class PrimitivesTest(unittest.TestCase):
    def test_checksums_header_and_packets(self) -> None:
        self.assertEqual(kv.crc16(b"123456789"), 0x29B1)
        self.assertEqual(kv.crc8(b"123456789"), 0xF4)
        self.assertEqual(kv.crc16(b""), 0xFFFF)
        h = kv.parse_header(HEART)
        self.assertEqual(h, kv.Header(127, 127, False, 1, 6, 16909060, 24, 1, True))
        self.assertEqual(h.source_aid, 0x01020304)
        secure = kv.parse_header(b"\x80" + HEART[1:])
        self.assertEqual((secure.cmd, secure.base_cmd, secure.secure, secure.crc_ok), (128, 127, True, False))
        with self.assertRaises(ValueError):
            kv.parse_header(HEART[:11])
        self.assertEqual(kv.build_packet(kv.Command.HEART, 0x01020304, 24, 1), HEART)
        p = kv.build_packet(63, (5, 9), 30, kv.timestamp_value("AYvP5Wh7"), b"body")
        self.assertEqual(kv.split_packet(p), kv.Packet(63, (5, 9), 30, 1700000000123, b"body", True))
        self.assertEqual(kv.timestamp_text(1700000000123), "AYvP5Wh7")

    def test_commands(self) -> None:
        for cmd, is_data, base, secure in [(63, True, 63, 64), (64, True, 63, 64), (127, True, 127, 128),
                                          (171, True, 170, 171), (0, False, 0, 0), (200, False, 200, 200)]:
            self.assertEqual(kv.cmd_is_data(cmd), is_data)
            self.assertEqual(kv.cmd_normalize(cmd), base)
            self.assertEqual(kv.cmd_secure_variant(cmd), secure)
        with self.assertRaises(OverflowError):
            kv.cmd_is_data(1 << 31)

    def test_base62(self) -> None:
        for v in (0, 61, 62, -1, 2**63 - 1, -(2**63)):
            self.assertEqual(kv.b62_decode(kv.b62_encode(v)), v)
        self.assertEqual(kv.b62_encode(61), "Z")
        self.assertEqual(kv.b62_decode("zZ"), 2231)
        for bad in ("", "-", "+1", "1.5", "a\x00b"):
            with self.assertRaises(ValueError, msg=bad):
                kv.b62_decode(bad)
        with self.assertRaises(OverflowError):
            kv.b62_encode(2**63)

    def test_session_key_and_masking(self) -> None:
        self.assertEqual(kv.session_key(3, 7), hashlib.sha256(b"21").digest())
        self.assertEqual(kv.session_key(2**32, 2**32), hashlib.sha256(b"0").digest())
        key = kv.session_key(11, 13)
        data = bytes(range(200))
        masked = kv.xor_payload(data, key, 77)
        self.assertEqual(masked, bytes(d ^ 13 ^ key[(13 + i) % 32] for i, d in enumerate(data)))
        self.assertEqual(kv.xor_payload(masked, key, 77 + 32), data)
        self.assertEqual(kv.xor_payload(data, b""), data)
        self.assertEqual(kv.xor_payload(b"", key), b"")
        with self.assertRaises(OverflowError):
            kv.session_key(-1, 1)

    def test_version_module_and_reserved(self) -> None:
        self.assertEqual(kv.version(), "korvantessel_tamrel/1.2.0")
        self.assertTrue(kv.abi_info().startswith("korvantessel_tamrel c-api+"))
        self.assertEqual(kv.standardize_json(b"not json"), {})
        for name in kv.RESERVED_ENTRY_POINTS:
            with self.assertRaises(kv.NotImplementedByLibraryError) as cm:
                kv.call_reserved(name, b"{}")
            self.assertEqual(cm.exception.code, f"{name}_not_implemented")
            self.assertIsInstance(cm.exception, NotImplementedError)
        with self.assertRaises(ValueError):
            kv.call_reserved("kv_crc8")


class ErrorMappingTest(unittest.TestCase):
    def test_fixed_codes_become_typed_exceptions(self) -> None:
        from korvantessel.errors import error_from_answer
        table = {
            "invalid_json": kv.InvalidJsonError, "auto_decompose_failed": kv.DecomposeFailedError,
            "invalid_packet_b64": kv.InvalidPacketB64Error, "Packet too short": kv.PacketTooShortError,
            "Incomplete Binary Header": kv.IncompleteHeaderError, "unknown_command": kv.UnknownCommandError,
            "fusion_receive_apply_failed": kv.ReceiveApplyFailedError,
            "json_encode_failed": kv.JsonEncodeFailedError, "CRC16 mismatch": kv.CrcMismatchError,
            "something_new": kv.ServiceError,
        }
        for code, cls in table.items():
            err = error_from_answer({"error": code})
            self.assertIs(type(err), cls)
            self.assertEqual(err.code, code)
            self.assertIsInstance(err, kv.KorvantesselError)
        crc = error_from_answer({"error": "CRC16 mismatch", "__packet_meta__": {"crc16_ok": False}})
        self.assertEqual(crc.meta, {"crc16_ok": False})  # type: ignore[attr-defined]


class HandleLifetimeTest(unittest.TestCase):
    def check_lifetime(self, make, free_name: str) -> None:
        free = getattr(LIB.c, free_name)
        obj = make()
        handle = obj.handle
        obj.close()
        obj.close()  # harmless
        self.assertTrue(obj.closed)
        self.assertEqual(free(handle), 0, "close released the handle")
        with self.assertRaises(kv.ClosedError) as cm:
            obj.handle
        self.assertIn("closed", str(cm.exception))
        with self.assertRaises(kv.ClosedError):
            with obj:
                pass
        with make() as obj2:
            handle = obj2.handle
        self.assertTrue(obj2.closed)
        self.assertEqual(free(handle), 0, "leaving the with block released the handle")
        obj3 = make()
        handle = obj3.handle
        del obj3
        gc.collect()
        self.assertEqual(free(handle), 0, "the finaliser released the handle")

    @needs("fusion")
    def test_fusion_state(self) -> None:
        self.check_lifetime(kv.FusionState, "kv_fusion_state_free_v1")
        st = kv.FusionState()
        st.close()
        for use in (lambda: st.apply(1, b"x.{TS}|", []), lambda: st.seed(1, []),
                    lambda: st.receive_apply(1, 127, 24, "X")):
            with self.assertRaises(kv.ClosedError):
                use()

    @needs("compress")
    def test_compressor(self) -> None:
        self.check_lifetime(kv.Compressor, "kv_compressor_free_v1")
        comp = kv.Compressor()
        comp.close()
        with self.assertRaises(kv.ClosedError):
            comp.compress(WORKED_FACT)


@needs("fusion")
class FusionStateTest(unittest.TestCase):
    TEMPLATE = b"n.{TS}|t>\x01:\x01|"

    def test_worked_sequence_and_receive(self) -> None:
        with kv.FusionState() as tx, kv.FusionState() as rx:
            frames = [tx.apply(7, self.TEMPLATE, vals) for vals in (["OK", "21.5"], ["OK", "21.5"], ["OK", "21.6"])]
            self.assertEqual([(f.cmd, f.tid, f.flags) for f in frames], [(63, 24, 7), (127, 24, 0), (170, 24, 2)])
            self.assertTrue(frames[0].new_template and frames[0].full and not frames[1].values_changed)
            self.assertEqual(frames[2].payload, b"\x02\x0421.6")
            self.assertEqual(tx.apply(7, self.TEMPLATE, ["OK", "21.6"], full=True).flags, 4)
            rx.seed(7, [kv.SeedTemplate(24, self.TEMPLATE, (b"OK", b"21.5"))])
            self.assertEqual(rx.receive_apply(7, kv.Command.DIFF, 24, "X", frames[2].payload), b"n.X|t>OK:21.6|")
            self.assertEqual(rx.receive_apply(7, kv.Command.HEART_SECURE, 24, "Y"), b"n.Y|t>OK:21.6|")
            with self.assertRaises(kv.CallFailedError):
                rx.receive_apply(8, 127, 24, "X")
            with self.assertRaises(ValueError):
                rx.receive_apply(7, 63, 24, "X")

    def test_largest_diff_frame_is_delivered_once(self) -> None:
        # 128 values of 255 bytes, all changed: the 32794-byte frame, the
        # largest there is.  Delivered on the first call, so the state has
        # advanced once: the same reading again is a HEART.
        template = b"n.{TS}|" + b"s>\x01:\x01|" * 64
        with kv.FusionState() as st:
            st.apply(1, template, [b"a" * 255] * 128)
            diff = st.apply(1, template, [b"b" * 255] * 128)
            self.assertEqual((diff.cmd, len(diff.payload) + 10), (170, kv.FRAME_MAX))
            self.assertEqual(st.apply(1, template, [b"b" * 255] * 128).cmd, 127)
            with self.assertRaises(kv.CallFailedError):
                st.apply(1, template, [b"c" * 256] + [b"b" * 255] * 127)

    def test_diff_whose_text_outgrows_the_first_buffer(self) -> None:
        # The rebuilt text (about 100 kB) is larger than the first buffer: the
        # DIFF is applied once and the text comes from a read-only HEART.
        big = b"n.{TS}|" + b"p" * 100_000 + b"|t>\x01:\x01|"
        with kv.FusionState() as tx, kv.FusionState() as rx:
            tx.apply(3, big, ["OK", "1"])
            rx.seed(3, [(24, big, [b"OK", b"1"])])
            diff = tx.apply(3, big, ["OK", "2"])
            text = rx.receive_apply(3, diff.cmd, diff.tid, "TS", diff.payload)
            self.assertEqual(text, b"n.TS|" + b"p" * 100_000 + b"|t>OK:2|")
            self.assertEqual(rx.receive_apply(3, 127, 24, "U")[-8:], b"|t>OK:2|")


@needs("decompose")
class DecomposeTest(unittest.TestCase):
    def test_decompose(self) -> None:
        d = kv.decompose("gw7;node.812|temp>OK:21.5|hum>OK:40||status")
        self.assertEqual(d, kv.Decomposition(b"node.{TS}|temp>\x01:\x01|hum>\x01:\x01|status|", "812",
                                             ("OK", "21.5", "OK", "40")))
        many = kv.decompose("x.1|" + "".join(f"s{i}>a{i}:b{i}|" for i in range(9)))
        self.assertEqual(len(many.values), 18)
        for bad in ("x.1", "x|a>b:c", b"x.1|\xff>a:b"):
            with self.assertRaises(kv.DecomposeFailedError):
                kv.decompose(bad)


@needs("compress")
class CompressorTest(unittest.TestCase):
    def test_worked_example_and_record_round_trip(self) -> None:
        with kv.Compressor(**WORKED_COMPRESSOR) as comp:  # type: ignore[arg-type]
            self.assertEqual(comp.compress(WORKED_FACT), WORKED_TEXT)
            self.assertEqual(comp.compress(WORKED_FACT.to_bytes()), WORKED_TEXT)
            self.assertEqual(kv.Fact.from_bytes(WORKED_FACT.to_bytes()), WORKED_FACT)
            with self.assertRaises(kv.CallFailedError):
                comp.compress(WORKED_FACT.to_bytes() + b"\x00")
        with self.assertRaises(ValueError):
            kv.Compressor(precision=19)

    def test_text_bound_holds(self) -> None:
        units = ["", "unknown", " Cel ", "W/m2", "a//b", "12", "10m", "2000000Hz", "1e3m", "0.5kg", "info",
                 "1" * 30 + "x" * 200, "/" * 20, "nan/inf/-1e308Pa", "kPa/h2"]
        long_codes = {"pa": "P" * 90, "x": "X" * 300}
        for codes in ({}, long_codes):
            with kv.Compressor(18, True, units=codes, statuses={"ok": "S" * 50}) as comp:
                for unit in units:
                    # -9.2 at precision 18 is the widest value text a fact can have.
                    fact = kv.Fact("d" * 20, "ok", 1e11, [kv.Sensor("s", "ok", v, unit) for v in (-9.2, 9.2, 0.5)],
                                   geohash="g" * 7, url="https://" + "u" * 10, msg="m" * 31)
                    text = comp.compress(fact)
                    self.assertLessEqual(len(text.encode()), comp.text_bound(fact), (unit, text))


@needs("run", "decompress")
class ServiceTest(unittest.TestCase):
    def test_round_trip_through_two_contexts(self) -> None:
        tx, rx = kv.Context(101), kv.Context(102)
        # A fact header is node id, status, timestamp: only with all three
        # parts does the rendering show t_raw.
        full = tx.run("7;n.ok.AYvP5Wh7|t>ok.C:TVK|")
        self.assertEqual((full[0], len(full)), (63, len("7;n.ok.AYvP5Wh7|t>ok.C:TVK|") + 16))
        reading = rx.decompress(full)
        self.assertEqual((reading["id"], reading["s1_v"], reading["t_raw"]), ("n", 21.5, 1700000000123))
        self.assertEqual(reading["__packet_meta__"]["source_aid"], 7)
        heart = tx.run("7;n.ok.AYvP5Wh8|t>ok.C:TVK|")
        self.assertEqual((heart[0], len(heart)), (127, 16))
        self.assertEqual(rx.decompress(heart)["s1_v"], 21.5)
        diff = tx.relay("n.ok.AYvP5Wh9|t>ok.C:-TVK|", src_aid=7)
        self.assertEqual(diff[0], 170)
        self.assertEqual(rx.decompress(diff)["s1_v"], -21.5)

    def test_errors_are_typed(self) -> None:
        with self.assertRaises(kv.DecomposeFailedError):
            kv.run("x", ctx_id=103)
        packet = kv.run("7;n.AYvP5Wh7|t>ok.C:TVK|", ctx_id=103)
        bad = bytearray(packet)
        bad[7] ^= 1
        with self.assertRaises(kv.CrcMismatchError) as cm:
            kv.decompress(bytes(bad), ctx_id=104)
        self.assertEqual(cm.exception.code, "CRC16 mismatch")
        self.assertIs(cm.exception.meta["crc16_ok"], False)
        cases = [(b"", kv.PacketTooShortError), (b"\x3f\x00\x00\x00\x00\x00", kv.IncompleteHeaderError),
                 (kv.build_packet(200, 7, 24, 0), kv.UnknownCommandError),
                 (kv.build_packet(127, 99, 24, 0), kv.ReceiveApplyFailedError)]
        for packet, cls in cases:
            with self.assertRaises(cls, msg=packet.hex()):
                kv.decompress(packet, ctx_id=104)

    def test_large_full_packet_is_sent_once(self) -> None:
        # A 200 kB reading: its FULL packet is far beyond any default buffer.
        # Had the first call come back short and been repeated, the context
        # would answer HEART; the package sizes the buffer up front instead.
        raw = "9;n.AYvP5Wh7|" + "p" * 200_000 + "|t>ok:1|"
        with tempfile.TemporaryDirectory() as reg:
            ctx = kv.Context(105, reg)
            packet = ctx.run(raw)
            self.assertEqual((packet[0], len(packet)), (63, len(raw) + 16))
            self.assertEqual(ctx.run(raw)[0], 127)
            self.assertTrue((Path(reg) / "00" / "00" / "9.json").is_file())
            # The receiver's answer for the DIFF (about 200 kB of JSON) also
            # outgrows the first buffer: the DIFF is applied once, its text
            # read back through a HEART, and the meta is the DIFF's own.
            rx = kv.Context(106)
            rx.decompress(packet)
            diff = ctx.run(raw.replace("ok:1", "ok:2"))
            reading = rx.decompress(diff)
            self.assertEqual(reading["s1_v"], 0.0002)
            self.assertEqual(reading["__packet_meta__"]["cmd"], 170)
            self.assertEqual(rx.decompress(kv.build_packet(127, 9, diff[6], 0))["s1_v"], 0.0002)


@needs("batch")
class BatchTest(unittest.TestCase):
    def test_batch(self) -> None:
        with kv.Compressor(4, True) as comp, tempfile.TemporaryDirectory() as reg:
            fact = kv.Fact("dev", "ok", 1700000000.0, [kv.Sensor("t", "ok", 21.5, "C")])
            big = kv.Fact("big", "ok", 1700000000.0, [kv.Sensor("t", "ok", 1.0, "C")], geohash="g" * 150_000)
            out = kv.batch(comp, [(7, fact), kv.BatchItem(7, fact), (7, b"\x00"), (8, big), (7, fact, True)],
                           ctx_id=107, registry_root=reg)
            self.assertEqual(len(out), 5)
            assert out[0] is not None and out[1] is not None and out[3] is not None and out[4] is not None
            self.assertEqual(out[0][0], 63)
            self.assertTrue(kv.split_packet(out[0]).body.startswith(b"7;dev.ok."))
            self.assertEqual((out[1][0], len(out[1])), (127, 16))
            self.assertIsNone(out[2])
            self.assertEqual(out[3][0], 63)  # 150 kB, delivered on the first call
            self.assertEqual(out[4][0], 63)
            self.assertEqual(kv.batch(comp, [(8, big)], ctx_id=107)[0][0], 127)  # type: ignore[index]
            reading = kv.decompress(out[0], ctx_id=108)
            self.assertEqual(reading["s1_v"], 21.5)
            self.assertEqual(kv.batch(comp, [], ctx_id=107), [])
        with self.assertRaises(kv.ClosedError):
            kv.batch(comp, [(7, fact)])


if __name__ == "__main__":
    unittest.main()
