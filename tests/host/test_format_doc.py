"""The worked examples of docs/format.md are what the library produces.

Every block marked ``<!-- example: NAME -->`` is read out of the page and
checked against the library: blobs are fed to the entry point that takes
them and compared with what it answers, and the checksum ranges the page
describes are recomputed on its packets. A page that drifts from the code,
loses an example or gains one nobody checks fails here.
"""

from __future__ import annotations

import base64
import ctypes
import os
import re
import shutil
import struct
import sys
import tempfile
import unittest
from dataclasses import replace
from pathlib import Path

import kvlib

ROOT = Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "format.md"
sys.path.insert(0, str(ROOT / "python"))
if kvlib.MODULE_FILE:
    os.environ["KORVANTESSEL_LIBRARY"] = kvlib.MODULE_FILE

import korvantessel as kv  # noqa: E402

LIB = kv.load().c
HEX_BYTE = re.compile(r"[0-9a-f]{2}")
# Contexts the page's examples name; nothing else in the tests uses them.
BATCH_CTX, DECODE_CTX, REGISTRY_CTX = 990033, 990034, 990035


def read_examples(text: str) -> dict[str, tuple[str, list[bytes] | str]]:
    """{name: ("hex", [bytes per line]) or ("text", text)} of every marked block."""
    found: dict[str, tuple[str, list[bytes] | str]] = {}
    for name, lang, body in re.findall(r"<!-- example: (\S+) -->\n```(\w+)\n(.*?)^```", text, flags=re.S | re.M):
        if name in found:
            raise AssertionError(f"example {name} appears twice")
        if lang == "text":
            found[name] = ("text", body[:-1])   # the fence's line feed is not part of it
            continue
        lines = []
        for line in body.splitlines():
            tokens = re.split(r"\s{2,}", line, maxsplit=1)[0].split()
            bad = [t for t in tokens if not HEX_BYTE.fullmatch(t)]
            if bad:
                raise AssertionError(f"example {name}: {bad[0]!r} in {line!r} is not a hex byte "
                                     "(two spaces separate bytes from the comment)")
            lines.append(bytes(int(t, 16) for t in tokens))
        found[name] = (lang, lines)
    return found


def call(fn, *args, data: bytes, cap: int = 1 << 16) -> bytes:
    out = ctypes.create_string_buffer(cap)
    n = fn(*args, data, len(data), out, cap)
    if n <= 0:
        raise AssertionError(f"{fn.__name__} answered {n}")
    return out.raw[:n]


def batch_request(handle: int, ctx: int, items: list[bytes], root: bytes = b"") -> bytes:
    return struct.pack(">QQII", handle, ctx, len(items), len(root)) + root + b"".join(items)


def batch_item(aid: int, record: bytes) -> bytes:
    return struct.pack(">IBI", aid, 0, len(record)) + record


def cut_result(result: bytes) -> list[bytes]:
    (n,) = struct.unpack_from(">I", result)
    pos, packets = 4, []
    while pos < len(result):
        (e,) = struct.unpack_from(">I", result, pos)
        packets.append(result[pos + 4:pos + 4 + e])
        pos += 4 + e
    assert len(packets) == n
    return packets


class FormatDocTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.ex = read_examples(DOC.read_text())
        config = cls.blob("compressor-config")
        cls.comp = LIB.kv_compressor_create_v1(config, len(config))
        if cls.comp == 0:
            raise AssertionError("the page's compressor configuration was refused")

    @classmethod
    def tearDownClass(cls) -> None:
        LIB.kv_compressor_free_v1(cls.comp)

    @classmethod
    def blob(cls, name: str) -> bytes:
        lang, lines = cls.ex[name]
        assert lang == "hex", name
        return b"".join(lines)

    def text(self, name: str) -> str:
        lang, body = self.ex[name]
        self.assertEqual(lang, "text", name)
        return body

    def test_every_example_is_checked(self) -> None:
        checked = {
            "crc-check", "packet-heart", "packet-full", "packet-diff", "session-key-3-7", "xor-payload",
            "base62", "timestamp-text", "compressor-config", "fact-record", "fact-text", "batch-request",
            "batch-result", "run-full", "run-full-packet", "run-heart-packet", "registry-file", "envelope",
            "resync-request", "resend-request", "decomposition", "seed-blob", "apply-blob", "frame", "receive-blob",
            "receive-text", "header-words", "error-texts", "limits", "unit-texts",
        }
        self.assertEqual(set(self.ex), checked)
        self.assertIn("## 10. Journal", DOC.read_text())

    def test_checksums(self) -> None:
        crc16, crc8 = self.ex["crc-check"][1]
        self.assertEqual(crc16, struct.pack(">H", kv.crc16(b"123456789")))
        self.assertEqual(crc8, bytes([kv.crc8(b"123456789")]))

    def test_packets_follow_the_described_layout(self) -> None:
        # Recomputed from the page's own description, not from the library's
        # parse: CRC-8 over the body, CRC-16 over everything before it.
        for name in ("packet-heart", "packet-full", "packet-diff", "run-full-packet", "run-heart-packet"):
            with self.subTest(name):
                p = self.blob(name)
                n = p[1]
                body = p[9 + 4 * n:-3]
                self.assertEqual(p[-3], kv.crc8(body, 0x07, 0x00))
                self.assertEqual(struct.unpack(">H", p[-2:])[0], kv.crc16(p[:-2], 0x1021, 0xFFFF))
                h = kv.parse_header(p)
                self.assertTrue(h.crc_ok)
                self.assertEqual((h.source_aid, h.tid), (struct.unpack_from(">I", p, 4 * n - 2)[0], p[2 + 4 * n]))
                self.assertEqual(h.timestamp, int.from_bytes(p[3 + 4 * n:9 + 4 * n], "big"))

    def test_header_words(self) -> None:
        words = [int(w) for w in self.text("header-words").split()]
        self.assertEqual(list(kv.parse_header(self.blob("packet-heart"))), words)

    def test_error_texts(self) -> None:
        # Every fixed answer the library can copy out, and no other.
        source = (ROOT / "src" / "flows" / "error_texts.h").read_text()
        self.assertEqual(sorted(self.text("error-texts").splitlines()), sorted(re.findall(r'R"\((.*?)\)"', source)))
        self.assertEqual(call(LIB.kv_fusion_run_json_v1, data=b"{}"), b'{"error":"invalid_json"}')

    def test_limits(self) -> None:
        limits = {k: int(v) for k, v in (line.split() for line in self.text("limits").splitlines())}
        self.assertEqual(len(self.blob("packet-heart")), limits["packet-overhead"])
        self.assertEqual(len(kv.b62_encode(-2**63)), limits["number-text-max"])
        self.assertEqual(len(kv.timestamp_text((1 << 48) - 1)), limits["timestamp-text"])
        # ... and they are the public header's constants (the package's are generated from it).
        layout = kv._layout
        self.assertEqual((layout.PACKET_OVERHEAD, layout.DIFF_MASK_MAX_BYTES, layout.DIFF_MAX_VALUES,
                          layout.DIFF_VALUE_MAX_BYTES, layout.TIMESTAMP_TEXT_BYTES, layout.FACT_NUMBER_MAX),
                         (limits["packet-overhead"], limits["diff-mask-max"], limits["diff-values-max"],
                          limits["diff-value-max"], limits["timestamp-text"], limits["number-text-max"]))

        # The largest DIFF: every one of the first 128 values changes to 255 bytes.
        n, longest = limits["diff-values-max"], limits["diff-value-max"]
        state = LIB.kv_fusion_state_create_v1()
        self.addCleanup(LIB.kv_fusion_state_free_v1, state)

        def apply(values: list[bytes]) -> int:
            template = b"n.{TS}|" + b"v>\x01:\x01|" * (len(values) // 2)
            blob = (struct.pack(">IBI", 1, 0, len(template)) + template + struct.pack(">I", len(values))
                    + b"".join(struct.pack(">I", len(v)) + v for v in values))
            out = ctypes.create_string_buffer(1 << 16)
            return LIB.kv_fusion_state_apply_v1(state, blob, len(blob), out, len(out))

        self.assertEqual(apply([b"a"] * n), limits["frame-header"])   # the first reading: FULL
        self.assertEqual(apply([b"b" * longest] * n), limits["frame-max"])
        self.assertEqual(limits["frame-max"],
                         limits["frame-header"] + limits["diff-mask-max"] + n * (1 + longest))
        self.assertEqual(apply([b"c" * (longest + 1)] + [b"b" * longest] * (n - 1)), 0)
        # A value past the first 128 cannot change in a DIFF.
        self.assertEqual(apply([b"a"] * (n + 2)), limits["frame-header"])
        self.assertEqual(apply([b"a"] * n + [b"x", b"a"]), 0)

    def test_fact_record_compresses_to_the_fact_text(self) -> None:
        record = self.blob("fact-record")
        fact = kv.Fact("dev1", "ok", 1700000000.0,
                       [kv.Sensor("t1", "ok", 21.5, "Cel"), kv.Sensor("h1", "ok", 40.0, "%")],
                       geohash="u4pruyd", msg="hi")
        self.assertEqual(record, fact.to_bytes())
        text = call(LIB.kv_compress_fact_v1, self.comp, data=record).decode()
        self.assertEqual(text, self.text("fact-text"))
        ts = self.blob("timestamp-text")
        self.assertEqual(int.from_bytes(ts, "big"), 1700000000000)
        self.assertEqual(text.split("|")[0].split(".")[-1], base64.urlsafe_b64encode(ts).decode())

    def test_unit_texts(self) -> None:
        for line in self.text("unit-texts").splitlines():
            unit, text = line.split(" -> ")
            with self.subTest(unit=unit):
                record = kv.Fact("d", "ok", 0.0, [kv.Sensor("t1", "ok", 1.0, unit)]).to_bytes()
                segment = call(LIB.kv_compress_fact_v1, self.comp, data=record).decode().split("|")[1]
                self.assertEqual(segment[len("t1>U."):segment.rindex(":")], text)

    def test_batch_then_heart_and_diff_then_decode(self) -> None:
        request = bytearray(self.blob("batch-request"))
        struct.pack_into(">Q", request, 0, self.comp)   # the page names handle 1
        self.assertEqual(struct.unpack_from(">Q", request, 8)[0], BATCH_CTX)
        result = call(LIB.kv_pipeline_batch_v1, data=bytes(request))
        self.assertEqual(result, self.blob("batch-result"))
        (full,) = cut_result(result)
        self.assertEqual(full, self.blob("packet-full"))

        first = kv.Fact.from_bytes(self.blob("fact-record"))
        later = replace(first, timestamp=first.timestamp + 60)
        changed = replace(first, timestamp=first.timestamp + 120,
                          sensors=(replace(first.sensors[0], value=22.0), first.sensors[1]))
        items = [batch_item(7, f.to_bytes()) for f in (later, changed)]
        heart, diff = cut_result(call(LIB.kv_pipeline_batch_v1, data=batch_request(self.comp, BATCH_CTX, items)))
        self.assertEqual(heart, self.blob("packet-heart"))
        self.assertEqual(diff, self.blob("packet-diff"))

        readings = [kv.decompress(p, ctx_id=DECODE_CTX) for p in (full, heart, diff)]
        self.assertEqual([(r["t_raw"], r["s1_v"], r["s2_v"]) for r in readings],
                         [(1700000000000, 21.5, 40.0), (1700000060000, 21.5, 40.0), (1700000120000, 22.0, 40.0)])

    def test_masking(self) -> None:
        key = self.blob("session-key-3-7")
        self.assertEqual(key, kv.session_key(3, 7))
        plain, offset0, offset1 = self.ex["xor-payload"][1]
        self.assertEqual(plain, self.blob("packet-diff")[13:-3])
        self.assertEqual(kv.xor_payload(plain, key, 0), offset0)
        self.assertEqual(kv.xor_payload(plain, key, 1), offset1)
        self.assertEqual(kv.xor_payload(offset1, key, 33), plain)

    def test_base62(self) -> None:
        for line in self.text("base62").splitlines():
            value, text = line.split()
            with self.subTest(text):
                self.assertEqual(kv.b62_encode(int(value)), text)
                self.assertEqual(kv.b62_decode(text), int(value))

    def test_json_run(self) -> None:
        request = self.text("run-full").encode()
        self.assertEqual(call(LIB.kv_fusion_run_json_v1, data=request), self.blob("run-full-packet"))
        self.assertEqual(call(LIB.kv_fusion_run_json_v1, data=request), self.blob("run-heart-packet"))

    def test_registry_file(self) -> None:
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        item = self.blob("batch-request")[24:]
        request = struct.pack(">QQII", self.comp, REGISTRY_CTX, 1, len(root.encode())) + root.encode() + item
        call(LIB.kv_pipeline_batch_v1, data=request)
        self.assertEqual((Path(root) / "00" / "00" / "7.json").read_text(), self.text("registry-file"))

    def test_link_formats(self) -> None:
        envelope = self.blob("envelope")
        self.assertEqual(kv.wrap(0x12345678, self.blob("packet-heart")), envelope)
        self.assertEqual(kv.unwrap(envelope), (0x12345678, self.blob("packet-heart")))
        resync = self.blob("resync-request")
        self.assertEqual(kv.ResyncRequest((7, 300)).to_bytes(), resync)
        self.assertEqual(kv.ResyncRequest.from_bytes(resync).sources, (7, 300))
        resend = self.blob("resend-request")
        ids, froms = (ctypes.c_uint32 * 2)(7, 300), (ctypes.c_uint32 * 2)(0xFFFFFFFF, 5)
        out = ctypes.create_string_buffer(64)
        n = LIB.kvx_link_resend_write_v1(ids, froms, 2, out, 64)
        self.assertEqual(out.raw[:n], resend)
        back_ids, back_froms, count = (ctypes.c_uint32 * 2)(), (ctypes.c_uint32 * 2)(), ctypes.c_uint32()
        self.assertEqual(LIB.kvx_link_resend_read_v1(resend, len(resend), back_ids, back_froms, 2, ctypes.byref(count)), 1)
        self.assertEqual((list(back_ids), list(back_froms)), ([7, 300], [0xFFFFFFFF, 5]))

    def test_handle_blobs(self) -> None:
        self.assertEqual(call(LIB.kv_auto_decompose_input, data=b"7;node.AYvP5WgA|temp>ok:21.5|x|"),
                         self.blob("decomposition"))
        seed = self.blob("seed-blob")
        sender, receiver = LIB.kv_fusion_state_create_v1(), LIB.kv_fusion_state_create_v1()
        self.addCleanup(LIB.kv_fusion_state_free_v1, sender)
        self.addCleanup(LIB.kv_fusion_state_free_v1, receiver)
        for state in (sender, receiver):
            self.assertEqual(LIB.kv_fusion_state_seed_v1(state, seed, len(seed)), 1)
        frame = call(LIB.kv_fusion_state_apply_v1, sender, data=self.blob("apply-blob"))
        self.assertEqual(frame, self.blob("frame"))
        receive = self.blob("receive-blob")
        self.assertEqual(receive[-4:], frame[10:])   # the frame's payload is the DIFF body
        self.assertEqual(call(LIB.kv_fusion_state_receive_apply_v1, receiver, data=receive).decode(),
                         self.text("receive-text"))


if __name__ == "__main__":
    unittest.main()
