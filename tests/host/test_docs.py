"""Every Python example of the README and of the package's docstrings runs.

The examples are doctests: each shows what its calls return, so an example
that drifts from the library fails here.  They run in a fresh interpreter
(contexts and handles are process-wide, and the examples start from an
untouched library), from a scratch folder where the README's
``build/release/...`` path names the library file under test.
"""

from __future__ import annotations

import doctest
import importlib
import json
import os
import pkgutil
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
MODULE_NAME = "korvantessel_tamrel.cpython-313-x86_64-linux-gnu.so"


def python_blocks(text: str) -> list[str]:
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.M | re.S)


def run_examples() -> dict[str, list[int]]:
    """Runs every example; returns {source: [failed, attempted]} and prints failures."""
    sys.path.insert(0, str(ROOT / "python"))
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    counts: dict[str, list[int]] = {}
    for i, block in enumerate(python_blocks(README.read_text()), 1):
        name = f"README.md python block {i}"
        test = parser.get_doctest(block, {}, name, str(README), 0)
        counts[name] = list(runner.run(test))
    import korvantessel
    # __main__ is the command line; importing it would run it.
    modules = [korvantessel] + [importlib.import_module(f"korvantessel.{m.name}")
                                for m in pkgutil.iter_modules(korvantessel.__path__) if m.name != "__main__"]
    finder = doctest.DocTestFinder()
    for module in modules:
        for test in finder.find(module):
            if test.examples:
                counts[test.name] = list(runner.run(test))
    return counts


class DocExamplesTest(unittest.TestCase):
    def test_readme_and_docstring_examples(self) -> None:
        module_file = os.environ.get("KV_MODULE_FILE", "")
        if not module_file:
            self.skipTest("KV_MODULE_FILE is not set")
        with tempfile.TemporaryDirectory() as d:
            (Path(d) / "build" / "release").mkdir(parents=True)
            os.symlink(module_file, Path(d) / "build" / "release" / MODULE_NAME)
            env = dict(os.environ, KORVANTESSEL_LIBRARY=module_file)
            r = subprocess.run([sys.executable, __file__], cwd=d, env=env, capture_output=True,
                               text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        counts = json.loads(r.stdout.splitlines()[-1])
        failed = {k: v for k, v in counts.items() if v[0]}
        self.assertEqual(failed, {}, r.stdout)
        # Every README block is an example that ran, and so are the docstrings that show one.
        readme = [k for k in counts if k.startswith("README.md")]
        self.assertEqual(len(readme), len(python_blocks(README.read_text())))
        self.assertTrue(all(counts[k][1] > 0 for k in readme), counts)
        self.assertIn("korvantessel", counts)
        self.assertIn("korvantessel.pipeline.batch_results", counts)


if __name__ == "__main__":
    print(json.dumps(run_examples()))
