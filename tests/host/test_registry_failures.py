"""What the package tells a host about its registry files and about readings
past the limits both ends apply: a refused file warns with its path and
reason, a failed save raises RegistrySaveError on the call that failed (with
the call's result kept), and a reading too large to travel raises its own
error instead of advising to ask for a full packet."""

from __future__ import annotations

import errno
import os
import random
import shutil
import sys
import tempfile
import unittest
import warnings
from pathlib import Path

import kvlib

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
if kvlib.MODULE_FILE:
    os.environ["KORVANTESSEL_LIBRARY"] = kvlib.MODULE_FILE

import korvantessel as kv  # noqa: E402

CTX = random.Random().randrange(10**12, 2 * 10**12)


def next_ctx() -> int:
    global CTX
    CTX += 1
    return CTX


def reading(value: str, sensors: int = 1) -> str:
    return "7;n.ok.AAAAAAAB" + "".join(f"|t{i}>ok.C:{value}" for i in range(sensors)) + "|"


class RegistryFailureTest(unittest.TestCase):
    def setUp(self) -> None:
        self.root = tempfile.mkdtemp(prefix="kv_regfail_")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.path = os.path.join(self.root, "00", "00", "7.json")

    def test_a_damaged_file_warns_with_its_path_and_reason(self) -> None:
        tx = next_ctx()
        packet = kv.run(reading("TVK"), ctx_id=tx, registry_root=self.root)
        self.assertEqual(packet[0], 63)
        heart = kv.run(reading("TVK"), ctx_id=tx)  # no registry: the file stays as saved
        text = Path(self.path).read_text()
        Path(self.path).write_text(text.replace('"VFZL"', '"VFZ!"'))  # one value no longer decodes
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            with self.assertRaises(kv.ReceiveApplyFailedError):
                kv.decompress(heart, ctx_id=next_ctx(), registry_root=self.root)
        found = [w.message for w in seen if isinstance(w.message, kv.RegistryFileWarning)]
        self.assertEqual(len(found), 1, [str(w.message) for w in seen])
        self.assertEqual(found[0].path, self.path)
        self.assertIn("template 24: value 2 is not valid Base64", found[0].reason)

    def test_a_failed_save_raises_on_the_call_and_keeps_its_result(self) -> None:
        tx = next_ctx()
        kv.run(reading("TVK"), ctx_id=tx, registry_root=self.root)
        os.remove(self.path)
        os.makedirs(os.path.join(self.path, "in_the_way"))
        with self.assertRaises(kv.RegistrySaveError) as caught:
            kv.run(reading("TVL"), ctx_id=tx, registry_root=self.root)
        err = caught.exception
        self.assertEqual((err.path, err.errno, err.operation, err.removed),
                         (self.path, errno.EISDIR, "save", True))
        self.assertIsInstance(err, kv.KorvantesselError)
        self.assertEqual(err.result[0], 170)  # the DIFF the call built, not lost
        # The directory is no file the next context takes for the source.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", kv.RegistryFileWarning)
            with self.assertRaises(kv.RegistrySaveError) as again:
                kv.run(reading("TVL"), ctx_id=next_ctx(), registry_root=self.root)
        self.assertEqual(again.exception.result[0], 63)  # started fresh: FULL


    def test_the_link_layer_counts_the_packet_before_it_raises(self) -> None:
        os.makedirs(os.path.join(self.path, "in_the_way"))
        sender = kv.LinkSender(ctx_id=next_ctx())
        receiver = kv.LinkReceiver(ctx_id=next_ctx(), registry_root=self.root)
        with self.assertRaises(kv.RegistrySaveError) as caught:
            receiver.accept(sender.run(reading("TVK")))
        got = caught.exception.result
        self.assertEqual(got.outcome, kv.Outcome.EXACT)
        self.assertEqual(got.reading["s1_v"], 21.5)
        with self.assertRaises(kv.RegistrySaveError) as again:
            receiver.accept(sender.run(reading("TVL")))  # the DIFF that follows: no gap seen
        self.assertEqual((again.exception.result.outcome, again.exception.result.gap), (kv.Outcome.EXACT, 0))
        self.assertEqual(again.exception.result.reading["s1_v"], 21.5001)


class ReadingLimitTest(unittest.TestCase):
    def test_limits_are_named_on_both_ends(self) -> None:
        limit = kv.reading_sensor_limit()
        self.assertEqual(limit, 4096)
        with self.assertRaises(kv.TooManySensorsError) as caught:
            kv.run(reading("1", limit + 1), ctx_id=next_ctx())
        self.assertNotIn("ask the sender", str(caught.exception))
        # A FULL packet another sender built: the receiver names the limit.
        body = reading("1", limit + 1).encode()
        packet = kv.build_packet(63, 7, 24, 1, body)
        with self.assertRaises(kv.TooManySensorsError):
            kv.decompress(packet, ctx_id=next_ctx())
        with self.assertRaises(kv.PacketTooLargeError):
            kv.run("7;n.ok.AAAAAAAB|t>ok:" + "v" * (1 << 20) + "|", ctx_id=next_ctx())
        with self.assertRaises(ValueError):
            kv.set_reading_sensor_limit(0)
        kv.set_reading_sensor_limit(limit + 1)
        try:
            self.assertEqual(kv.decompress(packet, ctx_id=next_ctx())["__packet_meta__"]["cmd"], 63)
        finally:
            kv.set_reading_sensor_limit(limit)

    def test_inspect_says_a_packet_is_too_large(self) -> None:
        import subprocess
        body = ("7;n.ok.AAAAAAAB|t>ok:" + "v" * (1 << 20) + "|").encode()
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(kv.build_packet(63, 7, 24, 1, body))
            f.flush()
            env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
            out = subprocess.run([sys.executable, "-m", "korvantessel", "inspect", "--file", f.name],
                                 capture_output=True, text=True, env=env, timeout=120)
        self.assertIn("not decoded: packet_too_large: the packet is larger than", out.stdout, out.stderr)

    def test_batch_results_name_the_limit(self) -> None:
        with kv.Compressor() as comp:
            wide = kv.Fact("d", "ok", 1.0, [kv.Sensor("t", "ok", 1.0, "C")] * (kv.reading_sensor_limit() + 1))
            small = kv.Fact("d", "ok", 1.0, [kv.Sensor("t", "ok", 1.0, "C")])
            results = kv.batch_results(comp, [(9, wide), (9, small)], ctx_id=next_ctx())
        self.assertIsNone(results[0].packet)
        self.assertIsInstance(results[0].error, kv.TooManySensorsError)
        self.assertEqual(results[1].packet[0], 63)


if __name__ == "__main__":
    unittest.main()
