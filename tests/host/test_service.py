"""The JSON service calls seen from a Python host through ctypes: readings
sent with kv_fusion_run_json_v1 on one context come back from
kv_fusion_decompress_json_v1 on another, also after the receiver's context
has been replaced and only the registry files remain."""
import base64
import ctypes
import json
import os
import random
import tempfile
import unittest

import kvlib


def b62(n: int) -> str:
    digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    sign, n = ("-", -n) if n < 0 else ("", n)
    out = ""
    while True:
        out = digits[n % 62] + out
        n //= 62
        if n == 0:
            return sign + out


def ts_text(ts: int) -> str:
    return base64.urlsafe_b64encode(ts.to_bytes(6, "big")).decode()


class ServiceLoopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = kvlib.load()
        cls.ctx = random.Random().randrange(10**12, 2 * 10**12)

    def next_ctx(self) -> int:
        ServiceLoopTest.ctx += 1
        return ServiceLoopTest.ctx

    def call(self, fn, request: dict) -> bytes:
        data = json.dumps(request).encode()
        need = fn(data, len(data), None, 0)
        if need == 0:
            return b""
        self.assertLess(need, 0)
        # Asking for the size repeats the call, so only calls whose state
        # change is idempotent (errors, HEART packets) are sized this way.
        out = ctypes.create_string_buffer(1 << 16)
        n = fn(data, len(data), out, len(out))
        self.assertGreater(n, 0)
        return out.raw[:n]

    def send(self, ctx, raw, root, strategy=""):
        data = json.dumps({"ctx_id": ctx, "raw_input": raw, "strategy": strategy, "registry_root": root}).encode()
        out = ctypes.create_string_buffer(len(data) + 64)
        n = self.lib.kv_fusion_run_json_v1(data, len(data), out, len(out))
        self.assertGreater(n, 0, raw)
        return out.raw[:n]

    def receive(self, ctx, packet, root):
        data = json.dumps({"ctx_id": ctx, "packet_b64": base64.b64encode(packet).decode(),
                           "registry_root": root}).encode()
        out = ctypes.create_string_buffer(1 << 14)
        n = self.lib.kv_fusion_decompress_json_v1(data, len(data), out, len(out))
        self.assertGreater(n, 0)
        return out.raw[:n]

    def test_error_texts(self):
        run, dec = self.lib.kv_fusion_run_json_v1, self.lib.kv_fusion_decompress_json_v1
        self.assertEqual(run(None, 0, None, 0), 0)
        self.assertEqual(self.call(run, {}), b'{"error":"invalid_json"}')
        self.assertEqual(self.call(run, {"raw_input": "x"}), b'{"error":"auto_decompose_failed"}')
        self.assertEqual(self.call(dec, {"packet_b64": "QQ"}), b'{"error":"invalid_packet_b64"}')
        self.assertEqual(self.call(dec, {"packet_b64": ""}), b'{"error":"Packet too short"}')
        self.assertEqual(self.call(dec, {"packet_b64": "AAAAAAA="}), b'{"error":"Incomplete Binary Header"}')
        heart = bytes.fromhex("7F01010203041800000000000100995A")
        self.assertEqual(self.call(dec, {"ctx_id": self.next_ctx(), "packet_b64": base64.b64encode(heart).decode()}),
                         b'{"error":"fusion_receive_apply_failed"}')
        bad = heart[:-1] + b"\x00"
        answer = json.loads(self.call(dec, {"packet_b64": base64.b64encode(bad).decode()}))
        self.assertEqual(answer["error"], "CRC16 mismatch")
        self.assertFalse(answer["__packet_meta__"]["crc16_ok"])

    def test_send_receive_loop_with_registry(self):
        rng = random.Random(11)
        with tempfile.TemporaryDirectory() as tx_root, tempfile.TemporaryDirectory() as rx_root:
            tx, rx = self.next_ctx(), self.next_ctx()
            kinds = {}
            for step in range(300):
                if step == 150:
                    rx = self.next_ctx()  # the receiver starts over from its files
                aid = rng.choice([5, 6, 4294967295])
                ts = rng.randrange(1 << 48)
                temp = rng.choice([215000, -1, 0, rng.randrange(-10**9, 10**9)])
                hum = rng.choice([400000, 410000])
                msg = rng.choice(["", "hi", "héllo"])
                raw = f"{aid};n{aid}.ok.{ts_text(ts)}|t>ok.C:{b62(temp)}|h>ok:{b62(hum)}"
                if msg:
                    raw += "|@" + base64.urlsafe_b64encode(msg.encode()).decode().rstrip("=")
                packet = self.send(tx, raw, tx_root, "full" if rng.random() < 0.1 else "")
                kinds[packet[0]] = kinds.get(packet[0], 0) + 1
                got = json.loads(self.receive(rx, packet, rx_root))
                meta = got.pop("__packet_meta__")
                self.assertEqual(meta["source_aid"], aid)
                self.assertEqual(meta["timestamp_raw"], ts)
                self.assertTrue(meta["crc16_ok"])
                want = {"id": f"n{aid}", "s": "ok", "t_raw": ts,
                        "s1_id": "t", "s1_s": "ok", "s1_u": "C", "s1_v": temp / 10000,
                        "s2_id": "h", "s2_s": "ok", "s2_u": "", "s2_v": hum / 10000}
                if msg:
                    want["msg"] = msg
                self.assertEqual(got, want, f"step {step}: {raw}")
            self.assertEqual(set(kinds), {63, 127, 170})
            files = sorted(os.path.relpath(os.path.join(d, f), rx_root)
                           for d, _, fs in os.walk(rx_root) for f in fs)
            self.assertEqual(files, ["00/00/5.json", "00/00/6.json", "42/94/4294967295.json"])
            with open(os.path.join(tx_root, "00", "00", "5.json"), encoding="utf-8") as f:
                disk = json.load(f)
            self.assertEqual(disk["aid"], "5")
            self.assertTrue(all("\u0001" in t["sig"] for t in disk["templates"].values()))

    def test_relay_matches_run(self):
        raw = "n.AAAAAAAA|t>OK:1|"
        a, b = self.next_ctx(), self.next_ctx()
        for r in (raw, raw, "n.AAAAAAAA|t>OK:2|"):
            x = self.send(a, r, None)
            data = json.dumps({"ctx_id": b, "raw_input": r}).encode()
            out = ctypes.create_string_buffer(256)
            n = self.lib.kv_fusion_relay_json_v1(data, len(data), out, len(out))
            self.assertEqual(out.raw[:n], x)


if __name__ == "__main__":
    unittest.main()
