"""Fact compression and input decomposition through the C interface."""
import ctypes
import os
import struct
import subprocess
import sys
import unittest

import kvlib

MODULE = os.environ.get("KV_MODULE_FILE")


def lp(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


def config(precision, seconds_to_ms, units, statuses):
    out = struct.pack(">IB", precision, seconds_to_ms)
    for pairs in (units, statuses):
        out += struct.pack(">I", len(pairs))
        for k, v in pairs:
            out += lp(k) + lp(v)
    return out


def record(device, status, ts, sensors, geohash=None, url=None, msg=None):
    out = lp(device) + lp(status) + struct.pack(">dI", ts, len(sensors))
    for sid, sst, value, unit in sensors:
        out += lp(sid) + lp(sst) + struct.pack(">d", value) + lp(unit)
    for opt in (geohash, url, msg):
        out += struct.pack(">I", 0xFFFFFFFF) if opt is None else lp(opt)
    return out


EXAMPLE_CONFIG = config(2, 1, [("cel", "C"), ("kpa", "P")], [("ok", "U")])
EXAMPLE_FACT = record(
    "dev1", "OK", 1700000000.0,
    [("t1", "OK", 21.5, "Cel"), ("p1", "ok", 101.3, "kPa"), ("w1", "OK", 3.0, "1500W"),
     ("a1", "ERR", -0.5, "m/s2"), ("x", "OK", 0.0, "unknown")],
    geohash="u4pruyd", url="https://x/a", msg="hi")
EXAMPLE_TEXT = b"dev1.U.AYvP5WgA|t1>U.C:yG|p1>U.P:2Do|w1>U.2q,daW:4Q|a1>ERR.m/s2:-O|x>U.Z:0|&u4pruyd|#eC9h|@aGk"


def negotiated(fn, *args):
    """Calls a size-negotiating entry point twice: size query, then the real call."""
    need = fn(*args, None, 0)
    if need >= 0:
        return need, None
    buf = ctypes.create_string_buffer(-need)
    got = fn(*args, buf, -need)
    return got, buf.raw[:got]


@unittest.skipUnless(MODULE, "KV_MODULE_FILE is not set")
class CompressTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = kvlib.load(MODULE)

    def test_worked_example(self):
        h = self.lib.kv_compressor_create_v1(EXAMPLE_CONFIG, len(EXAMPLE_CONFIG))
        self.assertNotEqual(h, 0)
        try:
            n, text = negotiated(self.lib.kv_compress_fact_v1, h, EXAMPLE_FACT, len(EXAMPLE_FACT))
            self.assertEqual(n, len(EXAMPLE_TEXT))
            self.assertEqual(text, EXAMPLE_TEXT)
            bad = EXAMPLE_FACT + b"\x00"
            self.assertEqual(self.lib.kv_compress_fact_v1(h, bad, len(bad), None, 0), 0)
        finally:
            self.assertEqual(self.lib.kv_compressor_free_v1(h), 1)
        self.assertEqual(self.lib.kv_compressor_free_v1(h), 0)
        self.assertEqual(self.lib.kv_compress_fact_v1(h, EXAMPLE_FACT, len(EXAMPLE_FACT), None, 0), 0)

    def test_bad_config(self):
        for blob in (b"", config(19, 0, [], []), config(2, 0, [], []) + b"\x00",
                     config(2, 0, [(b"\xc0\xaf", "x")], []), b"\x00\x00\x00\x02\x00\xff\xff\xff\xfe"):
            with self.subTest(blob=blob):
                self.assertEqual(self.lib.kv_compressor_create_v1(blob, len(blob)), 0)

    def test_decompose_compressed_fact(self):
        n, blob = negotiated(self.lib.kv_auto_decompose_input, EXAMPLE_TEXT, len(EXAMPLE_TEXT))
        self.assertGreater(n, 0)
        t, l, count = struct.unpack_from(">III", blob)
        pos = 12
        self.assertEqual(blob[pos:pos + t], b"AYvP5WgA")
        pos += t
        self.assertEqual(blob[pos:pos + l],
                         b"dev1.U.{TS}|t1>\x01:\x01|p1>\x01:\x01|w1>\x01:\x01|a1>\x01:\x01|x>\x01:\x01|&u4pruyd|#eC9h|@aGk|")
        pos += l
        values = []
        for _ in range(count):
            (v,) = struct.unpack_from(">I", blob, pos)
            values.append(blob[pos + 4:pos + 4 + v])
            pos += 4 + v
        self.assertEqual(pos, n)
        self.assertEqual(values, [b"U.C", b"yG", b"U.P", b"2Do", b"U.2q,daW", b"4Q", b"ERR.m/s2", b"-O", b"U.Z", b"0"])
        self.assertEqual(self.lib.kv_auto_decompose_input(b"x.1", 3, None, 0), 0)

    def test_first_handle_of_a_process_is_one(self):
        code = (
            "import ctypes, os, struct\n"
            "lib = ctypes.CDLL(os.environ['KV_MODULE_FILE'])\n"
            "lib.kv_compressor_create_v1.restype = ctypes.c_uint64\n"
            "cfg = struct.pack('>IBII', 2, 0, 0, 0)\n"
            "print(lib.kv_compressor_create_v1(cfg, len(cfg)), lib.kv_compressor_create_v1(cfg, len(cfg)))\n"
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=60)
        self.assertEqual(out.stdout.split(), ["1", "2"])


if __name__ == "__main__":
    unittest.main()
