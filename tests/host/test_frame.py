"""Frame entry points seen from a Python host through ctypes."""
import ctypes
import hashlib
import random
import struct
import subprocess
import sys
import unittest

import kvlib

HEART = bytes.fromhex("7F0101020304180000000000010099 5A".replace(" ", ""))


class FrameTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = kvlib.load()

    def test_version_and_reserved_answers(self):
        buf = ctypes.create_string_buffer(26)
        self.assertEqual(self.lib.kv_tamrel_version(buf, 25), 0)
        self.assertEqual(self.lib.kv_tamrel_version(buf, 26), 1)
        self.assertEqual(buf.raw, b"korvantessel_tamrel/1.2.0\x00")
        out = ctypes.create_string_buffer(64)
        self.assertEqual(self.lib.kv_handshake_negotiate_v1(None, 0, None, 0), -64)
        self.assertEqual(self.lib.kv_handshake_negotiate_v1(None, 0, out, 63), -64)
        self.assertEqual(self.lib.kv_handshake_negotiate_v1(b"x", 1, out, 64), 64)
        self.assertEqual(out.raw, b'{"ok":false,"error":"kv_handshake_negotiate_v1_not_implemented"}')
        self.assertEqual(self.lib.kv_transporter_send_v1(None, 0, out, 60), -61)
        self.assertEqual(self.lib.kv_standardize_json_v1(b"not json", 8, out, 1), -2)
        self.assertEqual(self.lib.kv_standardize_json_v1(b"not json", 8, out, 2), 2)
        self.assertEqual(out.raw[:2], b"{}")

    def test_checksums_and_header(self):
        self.assertEqual(self.lib.kv_crc16_ccitt(b"123456789", 9, 0x1021, 0xFFFF), 0x29B1)
        self.assertEqual(self.lib.kv_crc16_ccitt_pub(b"123456789", 9, 0x1021, 0xFFFF), 0x29B1)
        self.assertEqual(self.lib.kv_crc8(b"123456789", 9, 0x07, 0x00), 0xF4)
        words = (ctypes.c_uint64 * 9)()
        self.assertEqual(self.lib.kv_parse_header_min(HEART, len(HEART), words, 9), 1)
        self.assertEqual(list(words), [127, 127, 0, 1, 6, 16909060, 24, 1, 1])
        self.assertEqual(self.lib.kv_parse_header_min(HEART, len(HEART), words, 8), 0)
        self.assertEqual(self.lib.kv_parse_header_min(None, 16, words, 9), 0)

    def test_base62_round_trips(self):
        buf = ctypes.create_string_buffer(16)
        ok = ctypes.c_int32()
        rng = random.Random(5)
        values = [0, 1, -1, 61, 62, 2**63 - 1, -(2**63)] + [rng.randrange(-(2**63), 2**63) for _ in range(500)]
        for v in values:
            self.assertEqual(self.lib.kv_b62_encode_i64(v, buf, 16), 1)
            self.assertEqual(self.lib.kv_b62_decode_i64(buf.value, ctypes.byref(ok)), v)
            self.assertEqual(ok.value, 1)
        self.assertEqual(self.lib.kv_b62_decode_i64(b"1.5", ctypes.byref(ok)), 0)
        self.assertEqual(ok.value, 0)

    def test_session_key_matches_hashlib_and_mask_inverts(self):
        key = ctypes.create_string_buffer(32)
        for a, b in [(0, 5), (3, 7), (1, 2**64 - 1), (2**40 + 3, 2**33 + 11)]:
            self.lib.kv_derive_session_key(a, b, key)
            self.assertEqual(key.raw, hashlib.sha256(str((a * b) % 2**64).encode()).digest())
        data = bytes(range(100))
        out = ctypes.create_string_buffer(100)
        self.lib.kv_xor_payload(data, 100, key.raw, 32, 77, out)
        expect = bytes(d ^ (77 & 31) ^ key.raw[((77 & 31) + i) % 32] for i, d in enumerate(data))
        self.assertEqual(out.raw, expect)
        back = ctypes.create_string_buffer(100)
        self.lib.kv_xor_payload(out.raw, 100, key.raw, 32, 77 + 64, back)
        self.assertEqual(back.raw, data)


class ModuleTest(unittest.TestCase):
    """Import behaviour, each check in a fresh interpreter process."""

    def run_python(self, code: str) -> subprocess.CompletedProcess:
        loader = (
            "import importlib.machinery, importlib.util, os, sys\n"
            "def load():\n"
            "    path = os.environ['KV_MODULE_FILE']\n"
            "    spec = importlib.util.spec_from_file_location('korvantessel_tamrel', path)\n"
            "    mod = importlib.util.module_from_spec(spec)\n"
            "    spec.loader.exec_module(mod)\n"
            "    sys.modules['korvantessel_tamrel'] = mod\n"
            "    return mod\n"
        )
        return subprocess.run([sys.executable, "-c", loader + code], capture_output=True, text=True, timeout=60)

    def test_import_gives_abi_info(self):
        r = self.run_python(
            "m = load()\n"
            "info = m.abi_info_py()\n"
            "assert len(info) == 30 and info.startswith('korvantessel_tamrel c-api+'), info\n"
            "assert m.__all__ == ['abi_info_py'], m.__all__\n"
            "assert m.__doc__ == '', repr(m.__doc__)\n"
            "assert m.abi_info_py.__text_signature__ == '()'\n"
            "assert m.abi_info_py.__doc__ is None\n"
            "try:\n"
            "    m.abi_info_py(1)\n"
            "    raise SystemExit('no TypeError')\n"
            "except TypeError:\n"
            "    pass\n"
            "print(info)\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), "korvantessel_tamrel c-api+cpy3")

    def test_second_import_is_the_same_object(self):
        r = self.run_python(
            "a = load()\n"
            "del sys.modules['korvantessel_tamrel']\n"
            "b = load()\n"
            "assert a is b\n")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_subinterpreter_is_refused(self):
        r = self.run_python(
            "load()\n"
            "import _interpreters\n"
            "interp = _interpreters.create('legacy')\n"
            "code = ('import importlib.util, os\\n'\n"
            "        'spec = importlib.util.spec_from_file_location(\"korvantessel_tamrel\", os.environ[\"KV_MODULE_FILE\"])\\n'\n"
            "        'mod = importlib.util.module_from_spec(spec)\\n')\n"
            "exc = _interpreters.run_string(interp, code)\n"
            "print(exc.type.__name__ if exc else 'imported', exc.msg if exc else '')\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("ImportError"), r.stdout)

    def test_ctypes_and_import_share_one_file(self):
        r = self.run_python(
            "import ctypes\n"
            "m = load()\n"
            "lib = ctypes.CDLL(m.__file__)\n"
            "buf = ctypes.create_string_buffer(26)\n"
            "assert lib.kv_tamrel_version(buf, 26) == 1\n"
            "print(buf.value.decode())\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), "korvantessel_tamrel/1.2.0")


if __name__ == "__main__":
    unittest.main()
