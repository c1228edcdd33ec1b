"""Summary of a scripts/test.sh run, read from CTest's JUnit files.

    test_summary.py NAME=FILE.xml ... [NAME=passed|failed ...]

An argument whose value is a JUnit file counts that build's tests; a plain
passed/failed stands for one check run outside CTest. Prints why each
skipped test was skipped, one line per build with the total after them, and
the plain "N passed, N failed" as the last line. Exits 1 when
anything failed or a JUnit file is missing.
"""

from __future__ import annotations

import sys
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field


@dataclass
class Counts:
    passed: int = 0
    failed: int = 0
    skipped: list[tuple[str, str]] = field(default_factory=list)
    failures: list[str] = field(default_factory=list)

    def text(self) -> str:
        s = f"{self.passed} passed, {self.failed} failed"
        return s + (f", {len(self.skipped)} skipped" if self.skipped else "")


def skip_reason(case: ET.Element) -> str:
    """GoogleTest's skip message (the lines after "...: Skipped"), else the
    test's last output line, else what CTest says."""
    out = [line.strip() for line in (case.findtext("system-out") or "").splitlines() if line.strip()]
    for i, line in enumerate(out):
        if line.endswith(": Skipped") or line == "Skipped":
            reason = []
            for nxt in out[i + 1:]:
                if nxt.startswith("[  SKIPPED ]"):
                    break
                reason.append(nxt)
            if reason:
                return " ".join(reason)
    tail = [line for line in out if not line.startswith("[")]
    if tail:
        return tail[-1]
    skipped = case.find("skipped")
    return (skipped.get("message") if skipped is not None else None) or "no reason given"


def read_junit(path: str) -> Counts:
    counts = Counts()
    for case in ET.parse(path).getroot().iter("testcase"):
        name = case.get("name", "?")
        status = case.get("status")
        skipped = case.find("skipped")
        # CTest reports a test it could not start (its program was not built)
        # as not run too; only a test that asked to be skipped is a skip.
        if status == "disabled" or (skipped is not None and skipped.get("message", "").startswith("SKIP")):
            counts.skipped.append((name, skip_reason(case)))
        elif case.find("failure") is not None or status in ("fail", "notrun"):
            counts.failed += 1
            counts.failures.append(name)
        else:
            counts.passed += 1
    return counts


def main(argv: list[str]) -> int:
    total = Counts()
    rows: list[tuple[str, Counts]] = []
    for arg in argv:
        name, _, value = arg.partition("=")
        if value in ("passed", "failed"):
            counts = Counts(passed=int(value == "passed"), failed=int(value == "failed"),
                            failures=[name] if value == "failed" else [])
        else:
            try:
                counts = read_junit(value)
            except (OSError, ET.ParseError) as e:
                counts = Counts(failed=1, failures=[f"no test results ({e})"])
        rows.append((name, counts))
        total.passed += counts.passed
        total.failed += counts.failed
        total.skipped += [(f"{name}: {t}", r) for t, r in counts.skipped]
    for test, reason in total.skipped:
        print(f"skipped {test}: {reason}")
    for name, counts in rows:
        failed = f"  (failed: {', '.join(counts.failures)})" if counts.failures else ""
        print(f"{name}: {counts.text()}{failed}")
    print(f"total: {total.text()}")
    # The last line alone, in the plain form CI reads.
    print(f"{total.passed} passed, {total.failed} failed")
    return 1 if total.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
