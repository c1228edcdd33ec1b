"""scripts/test_summary.py: the counts and skip reasons the test command ends with."""

from __future__ import annotations

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "test_summary.py"

# What CTest writes for: a pass, a failure, a GoogleTest skip, a skip by exit
# status, and a test whose program was not built.
JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="x" tests="5" failures="1" skipped="3">
  <testcase name="Ok.Test" status="run"><system-out>[ RUN ] Ok.Test</system-out></testcase>
  <testcase name="Bad.Test" status="fail"><failure message=""/><system-out>boom</system-out></testcase>
  <testcase name="Alloc.Steady" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] Alloc.Steady
tests/unit/a.cpp:12: Skipped
allocation counting needs the plain allocator

[  SKIPPED ] Alloc.Steady (0 ms)
</system-out>
  </testcase>
  <testcase name="install_examples" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>$ cmake --build x
examples built but not run: the installed library does not provide batch pipeline yet
</system-out>
  </testcase>
  <testcase name="kv_unit_tests_NOT_BUILT" status="notrun">
    <skipped message="Unable to find executable"/>
    <system-out>Unable to find executable: kv_unit_tests_NOT_BUILT</system-out>
  </testcase>
</testsuite>
"""


class TestSummaryTest(unittest.TestCase):
    def summary(self, *args: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run([sys.executable, str(SCRIPT), *args], text=True, capture_output=True, timeout=60)

    def test_counts_reasons_and_last_line(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            junit = Path(tmp) / "r.xml"
            junit.write_text(JUNIT)
            res = self.summary(f"release={junit}", "readme-commands=passed")
        self.assertEqual(res.returncode, 1)
        lines = res.stdout.splitlines()
        self.assertEqual(lines[:2], [
            "skipped release: Alloc.Steady: allocation counting needs the plain allocator",
            "skipped release: install_examples: examples built but not run: the installed library "
            "does not provide batch pipeline yet"])
        self.assertEqual(lines[2], "release: 1 passed, 2 failed, 2 skipped  (failed: Bad.Test, kv_unit_tests_NOT_BUILT)")
        self.assertEqual(lines[3], "readme-commands: 1 passed, 0 failed")
        self.assertEqual(lines[-2:], ["total: 2 passed, 2 failed, 2 skipped", "2 passed, 2 failed"])

    def test_missing_results_fail(self) -> None:
        res = self.summary("asan=/nonexistent/results.xml", "release-build=failed")
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stdout.splitlines()[-1], "0 passed, 2 failed")

    def test_all_passed(self) -> None:
        res = self.summary("readme-commands=passed", "cluster=passed")
        self.assertEqual((res.returncode, res.stdout.splitlines()[-1]), (0, "2 passed, 0 failed"))


if __name__ == "__main__":
    unittest.main()
