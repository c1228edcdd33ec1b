"""The command-line tool (python -m korvantessel): inspect, decode, registry."""

from __future__ import annotations

import base64
import hashlib
import json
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
from korvantessel import cli  # noqa: E402

kv.load()
ENV = dict(os.environ, PYTHONPATH=str(ROOT / "python"))


def tool(*args: str, stdin: str | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "korvantessel", *args], input=stdin, text=True,
                          capture_output=True, env=ENV, timeout=120)


def tree_digest(root: Path) -> dict[str, str]:
    return {str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(root.rglob("*")) if p.is_file()}


class CliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls._tmp = tempfile.TemporaryDirectory()
        cls.tmp = Path(cls._tmp.name)
        cls.reg = cls.tmp / "sender"
        ctx = kv.Context(41, cls.reg)
        # FULL for source 7, then a DIFF (one value changed) and a HEART.
        cls.full = ctx.run("7;dev1.ok.AYvP5WgA|t1>ok.C:21.5|h1>ok.H:40|")
        cls.diff = ctx.run("7;dev1.ok.AYvP5zzA|t1>ok.C:22.5|h1>ok.H:40|")
        cls.heart = ctx.run("7;dev1.ok.AYvP6WgA|t1>ok.C:22.5|h1>ok.H:40|")
        kinds = [p[0] for p in (cls.full, cls.diff, cls.heart)]
        assert kinds == [kv.Command.FULL, kv.Command.DIFF, kv.Command.HEART], kinds

    @classmethod
    def tearDownClass(cls) -> None:
        cls._tmp.cleanup()

    def test_packet_text_forms(self) -> None:
        p = self.full
        for text in (p.hex(), p.hex().upper(), " ".join(f"{b:02x}" for b in p), p.hex(":"),
                     base64.b64encode(p).decode(), base64.urlsafe_b64encode(p).decode().rstrip("=")):
            with self.subTest(text=text[:20]):
                self.assertEqual(cli.packet_from_text(text), p)
        for bad in ("", "   ", "not base64!", "QUJD$", "QU-D$$$$", "QU-D+"):
            with self.subTest(bad=bad), self.assertRaises(cli.UsageError):
                cli.packet_from_text(bad)

    def test_inspect_full_packet(self) -> None:
        res = tool("inspect", "--json", base64.b64encode(self.full).decode())
        self.assertEqual(res.returncode, 0, res.stderr)
        info = json.loads(res.stdout)
        expected = {"kind": "FULL", "cmd": 63, "source_aid": 7, "route": [7], "crc16_ok": True,
                    "crc8_ok": True, "body_text": "7;dev1.ok.AYvP5WgA|t1>ok.C:21.5|h1>ok.H:40|",
                    "timestamp_text": "AYvP5WgA", "reading_error": None}
        self.assertEqual({k: info[k] for k in expected}, expected)
        self.assertEqual((info["reading"]["id"], info["reading"]["s1_id"]), ("dev1", "t1"))
        text = tool("inspect", self.full.hex())
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertIn("63 (FULL)", text.stdout)
        self.assertIn('"id":"dev1"', text.stdout)

    def test_inspect_shows_checksum_failures_and_fails(self) -> None:
        body = bytearray(self.full)
        body[20] ^= 0x01                 # a body byte: both checks fail, nothing is decoded
        trailer = bytearray(self.full)
        trailer[-1] ^= 0x01              # the CRC-16 alone
        crc8 = bytearray(self.full)
        crc8[-3] ^= 0x01                 # a wrong CRC-8 under a CRC-16 that matches it
        crc8[-2:] = kv.crc16(bytes(crc8[:-2])).to_bytes(2, "big")
        for name, packet, crc16_ok, crc8_ok, stderr in (
                ("body", body, False, False, "its CRC-16 and CRC-8 of the body do not match"),
                ("trailer", trailer, False, True, "its CRC-16 does not match"),
                ("crc-8", crc8, True, False, "its CRC-8 of the body does not match")):
            with self.subTest(name):
                res = tool("inspect", "--json", bytes(packet).hex())
                self.assertEqual(res.returncode, 1)
                info = json.loads(res.stdout)   # still shown in full
                self.assertEqual((info["crc16_ok"], info["crc8_ok"], info["kind"]), (crc16_ok, crc8_ok, "FULL"))
                self.assertEqual(info["reading_error"], None if crc16_ok else "crc16_mismatch")
                self.assertEqual(res.stderr, f"korvantessel: packet is damaged: {stderr}\n")
        text = tool("inspect", bytes(trailer).hex())
        self.assertEqual(text.returncode, 1)
        self.assertIn("crc-16     : MISMATCH", text.stdout)

    def test_inspect_says_what_is_wrong_with_bytes_that_are_no_packet(self) -> None:
        noise = bytearray(hashlib.shake_256(b"noise").digest(300))
        noise[1] = 174
        raw = self.tmp / "noise.bin"
        raw.write_bytes(noise)
        for args, why in ((("--file", str(raw)), "byte 1 claims a route of 174 entries, which takes at least "
                                                 "708 bytes, but the packet has 300"),
                          (("3f01",), "2 bytes are too short for a header")):
            with self.subTest(args=args):
                res = tool("inspect", *args)
                self.assertEqual((res.returncode, res.stdout), (1, ""))
                self.assertEqual(res.stderr, f"korvantessel: error: not a packet: {why}" +
                                 (" (a packet has at least 12)\n" if "short" in why else "\n"))

    def test_inspect_diff_needs_the_registry_and_leaves_it_alone(self) -> None:
        alone = json.loads(tool("inspect", "--json", self.diff.hex()).stdout)
        self.assertIsNone(alone["reading"])
        self.assertIn("--registry", alone["reading_error"])
        before = tree_digest(self.reg)
        raw = self.tmp / "diff.bin"
        raw.write_bytes(self.diff)
        with_reg = json.loads(tool("inspect", "--json", "--registry", str(self.reg), "--file", str(raw)).stdout)
        self.assertEqual(with_reg["kind"], "DIFF")
        ref = kv.Context(44)
        ref.decompress(self.full)
        self.assertEqual(with_reg["reading"], ref.decompress(self.diff))
        self.assertEqual(tree_digest(self.reg), before)

    def test_decode_stream(self) -> None:
        damaged = bytearray(self.heart)
        damaged[-1] ^= 0x01
        lines = ["# captured on link 3", self.full.hex(), "", base64.b64encode(self.diff).decode(),
                 "zz!", self.heart.hex(), "3f01", bytes(damaged).hex(), "3f05" + "00" * 10,
                 kv.build_packet(200, 7, 24, 0).hex(), kv.build_packet(127, 9, 24, 0).hex()]
        res = tool("decode", stdin="\n".join(lines) + "\n")
        self.assertEqual(res.returncode, 1)
        out = [json.loads(line) for line in res.stdout.splitlines()]
        self.assertEqual([o.get("__packet_meta__", {}).get("cmd") for o in out[:4]], [63, 170, None, 127])
        # One style of code for the tool's own failures and the library's,
        # each listed in the command's help.
        errors = [(o["line"], o["error"]) for o in out if "error" in o]
        self.assertEqual(errors, [(5, "bad_packet_text"), (7, "packet_too_short"), (8, "crc16_mismatch"),
                                  (9, "incomplete_binary_header"), (10, "unknown_command"),
                                  (11, "fusion_receive_apply_failed")])
        helped = tool("decode", "--help").stdout
        for _, code in errors:
            self.assertRegex(helped, rf"\n  {code} +\w")
        # The DIFF and HEART render the values the FULL and DIFF sent.
        ref = kv.Context(43)
        expected = [ref.decompress(p) for p in (self.full, self.diff, self.heart)]
        self.assertEqual([out[0], out[1], out[3]], expected)
        self.assertIn("6 packet(s) not decoded", res.stderr)

    def test_decode_update_writes_the_registry_only_when_asked(self) -> None:
        packets = self.tmp / "packets.txt"
        packets.write_text(self.full.hex() + "\n")
        rx = self.tmp / "receiver"
        rx.mkdir()
        self.assertEqual(tool("decode", str(packets), "--registry", str(rx)).returncode, 0)
        self.assertEqual(tree_digest(rx), {})
        self.assertEqual(tool("decode", str(packets), "--registry", str(rx), "--update").returncode, 0)
        self.assertEqual(list(tree_digest(rx)), ["00/00/7.json"])
        self.assertEqual(tool("decode", "--registry", str(rx), stdin=self.diff.hex()).returncode, 0)

    def test_registry_list_and_show(self) -> None:
        listed = tool("registry", str(self.reg))
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertRegex(listed.stdout, r"\n\s+7\s+1\s+00/00/7\.json\n")
        shown = tool("registry", str(self.reg), "7")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("template 24: dev1.ok.{TS}|t1>{1}:{2}|h1>{3}:{4}|", shown.stdout)
        self.assertIn('last values (4): "ok.C" "22.5" "ok.H" "40"', shown.stdout)
        self.assertIn("last reading: dev1.ok.{TS}|t1>ok.C:22.5|h1>ok.H:40|", shown.stdout)

    def test_bad_input_gives_one_line(self) -> None:
        cases = [
            ("inspect", "3f01"),
            ("inspect", "not*packet"),
            ("inspect",),
            ("inspect", "--file", str(self.tmp / "missing.bin")),
            ("decode", str(self.tmp / "missing.txt")),
            ("decode", "--update"),
            ("registry", str(self.tmp / "no-such-dir")),
            ("registry", str(self.reg), "8"),
            ("registry", str(self.reg), "seven"),
        ]
        for args in cases:
            with self.subTest(args=args):
                res = tool(*args)
                self.assertEqual(res.returncode, 1)
                self.assertEqual(res.stdout, "")
                self.assertRegex(res.stderr, r"^korvantessel: error: [^\n]+\n$")

    def test_help_for_each_command(self) -> None:
        for command in ("inspect", "decode", "registry"):
            with self.subTest(command=command):
                res = tool(command, "--help")
                self.assertEqual(res.returncode, 0)
                self.assertIn(f"usage: korvantessel {command}", res.stdout)


if __name__ == "__main__":
    unittest.main()
