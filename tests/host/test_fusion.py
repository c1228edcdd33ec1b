"""Fusion states seen from a Python host through ctypes: encoding on one
state, applying the frames on a mirror state that was seeded with what a
FULL packet taught it."""
import ctypes
import os
import struct
import subprocess
import sys
import unittest

import kvlib

SLOT = b"\x01"
TMPL = b"n.{TS}|t>" + SLOT + b":" + SLOT + b"|"


def lp(b: bytes) -> bytes:
    return struct.pack(">I", len(b)) + b


def apply_blob(aid: int, full: bool, tmpl: bytes, values) -> bytes:
    return (struct.pack(">IB", aid, 1 if full else 0) + lp(tmpl) + struct.pack(">I", len(values))
            + b"".join(lp(v) for v in values))


def receive_blob(aid: int, cmd: int, tid: int, ts: bytes, body: bytes) -> bytes:
    return struct.pack(">IBI", aid, cmd, tid) + lp(ts) + lp(body)


def seed_blob(aid: int, entries) -> bytes:
    out = struct.pack(">II", aid, len(entries))
    for tid, tmpl, values in entries:
        out += struct.pack(">I", tid) + lp(tmpl) + struct.pack(">I", len(values))
        out += b"".join(lp(v) for v in values)
    return out


class FusionHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = kvlib.load()

    def setUp(self):
        self.tx = self.lib.kv_fusion_state_create_v1()
        self.rx = self.lib.kv_fusion_state_create_v1()

    def tearDown(self):
        self.lib.kv_fusion_state_free_v1(self.tx)
        self.lib.kv_fusion_state_free_v1(self.rx)

    def encode(self, aid, values, full=False):
        frame = kvlib.call_bytes(self.lib.kv_fusion_state_apply_v1, self.tx,
                                 data=apply_blob(aid, full, TMPL, values))
        cmd, tid, flags, plen = struct.unpack(">BIBI", frame[:10])
        self.assertEqual(len(frame), 10 + plen)
        return cmd, tid, flags, frame[10:]

    def test_frames_rebuild_the_reading_on_a_seeded_mirror(self):
        known = {}
        readings = [[b"OK", b"21.5"], [b"OK", b"21.5"], [b"OK", b"21.6"], [b"ERR", b""],
                    [b"ERR", b"x" * 255], [b"OK", b"21.6"]]
        kinds = []
        for i, values in enumerate(readings):
            ts = b"AAAAAAA" + bytes([ord("A") + i])
            cmd, tid, flags, payload = self.encode(7, values)
            kinds.append(cmd)
            expected = b"n." + ts + b"|t>" + values[0] + b":" + values[1] + b"|"
            if cmd == 63:
                # A FULL carries the whole reading; the host hands the mirror
                # what it learned from it.
                self.assertEqual(flags, 7)
                known[tid] = (TMPL, values)
                seed = seed_blob(7, [(t, m, v) for t, (m, v) in known.items()])
                self.assertEqual(self.lib.kv_fusion_state_seed_v1(self.rx, seed, len(seed)), 1)
                cmd, payload = 127, b""
            got = kvlib.call_bytes(self.lib.kv_fusion_state_receive_apply_v1, self.rx,
                                   data=receive_blob(7, cmd, tid, ts, payload))
            self.assertEqual(got, expected, f"reading {i}")
        self.assertEqual(kinds, [63, 127, 170, 170, 170, 170])

    def test_bad_calls_answer_zero_and_change_nothing(self):
        self.encode(7, [b"OK", b"21.5"])
        good = apply_blob(7, False, TMPL, [b"OK", b"21.6"])
        out = ctypes.create_string_buffer(64)
        for blob in (good + b"x", good[:-1], good[:8]):
            self.assertEqual(self.lib.kv_fusion_state_apply_v1(self.tx, blob, len(blob), out, 64), 0)
        self.assertEqual(self.lib.kv_fusion_state_apply_v1(0, good, len(good), out, 64), 0)
        # A value too long for a DIFF fails and leaves the stored values.
        long_blob = apply_blob(7, False, TMPL, [b"NEW", b"y" * 256])
        self.assertEqual(self.lib.kv_fusion_state_apply_v1(self.tx, long_blob, len(long_blob), out, 64), 0)
        self.assertEqual(self.encode(7, [b"OK", b"21.5"])[0], 127)
        # Negative answers have already taken effect.
        self.assertEqual(self.lib.kv_fusion_state_apply_v1(self.tx, good, len(good), None, 0), -16)
        self.assertEqual(self.encode(7, [b"OK", b"21.6"])[0], 127)
        rb = receive_blob(7, 127, 24, b"X", b"")
        self.assertEqual(self.lib.kv_fusion_state_receive_apply_v1(self.rx, rb, len(rb), out, 64), 0)

    def test_fresh_process_numbers_handles_from_one_million(self):
        code = (
            "import ctypes, os\n"
            "lib = ctypes.CDLL(os.environ['KV_MODULE_FILE'])\n"
            "lib.kv_fusion_state_create_v1.restype = ctypes.c_uint64\n"
            "lib.kv_fusion_state_free_v1.argtypes = [ctypes.c_uint64]\n"
            "a = lib.kv_fusion_state_create_v1(); b = lib.kv_fusion_state_create_v1()\n"
            "print(a, b, lib.kv_fusion_state_free_v1(a), lib.kv_fusion_state_free_v1(a),"
            " lib.kv_fusion_state_free_v1(0))\n"
        )
        res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             env=dict(os.environ), timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout.split(), ["1000000", "1000001", "1", "0", "0"])


if __name__ == "__main__":
    unittest.main()
