"""Every Python example of the README, of the pages in docs/ and of the
package's docstrings runs.

The examples are doctests: each shows what its calls return, so an example
that drifts from the library fails here.  They run in a fresh interpreter
(contexts and handles are process-wide, and the examples start from an
untouched library), from a scratch folder where the documents'
``build/release/...`` path names the library file under test.  The README's
blocks run first, then each page's in name order, in one interpreter.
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

from c_program import build_and_run

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


def documents() -> list[Path]:
    return [README] + sorted((ROOT / "docs").glob("*.md"))
MODULE_NAME = "korvantessel_tamrel.cpython-313-x86_64-linux-gnu.so"


def python_blocks(text: str) -> list[str]:
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.M | re.S)


def run_examples() -> dict[str, list[int]]:
    """Runs every example; returns {source: [failed, attempted]} and prints failures."""
    sys.path.insert(0, str(ROOT / "python"))
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    counts: dict[str, list[int]] = {}
    for doc in documents():
        rel = doc.relative_to(ROOT).as_posix()
        for i, block in enumerate(python_blocks(doc.read_text()), 1):
            name = f"{rel} python block {i}"
            test = parser.get_doctest(block, {}, name, str(doc), 0)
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
        # Every block of the documents is an example that ran, and so are the docstrings
        # that show one.
        blocks = [k for k in counts if " python block " in k]
        self.assertEqual(len(blocks), sum(len(python_blocks(d.read_text())) for d in documents()))
        self.assertTrue(any(k.startswith("README.md ") for k in blocks), counts)
        self.assertTrue(all(counts[k][1] > 0 for k in blocks), counts)
        self.assertIn("korvantessel", counts)
        self.assertIn("korvantessel.pipeline.batch_results", counts)


def c_blocks(text: str) -> list[str]:
    return re.findall(r"^```c\n(.*?)^```", text, flags=re.M | re.S)


class DocCExamplesTest(unittest.TestCase):
    """Every C program of the documents compiles warning-free against the public
    headers, links against the library file and exits 0 (it returns 1 when a call
    refuses), so a quick start cannot drift from the interface."""

    def test_c_programs_build_and_run(self) -> None:
        module_file = os.environ.get("KV_MODULE_FILE", "")
        if not module_file:
            self.skipTest("KV_MODULE_FILE is not set")
        # The plain library beside the module file: the module file also needs libpython.
        library = Path(module_file).parent / "libkorvantessel_tamrel.so"
        if not library.exists():
            self.skipTest(f"{library} is not built")
        programs = [(doc, b) for doc in documents() for b in c_blocks(doc.read_text()) if "int main" in b]
        self.assertTrue(programs, "no C program in the documents")
        with tempfile.TemporaryDirectory() as d:
            for i, (doc, block) in enumerate(programs):
                with self.subTest(doc=doc.name, block=i):
                    cc, run = build_and_run(block, module_file, Path(d), f"p{i}", library)
                    self.assertEqual(cc.returncode, 0, cc.stderr)
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertTrue(run.stdout.strip(), "the program printed nothing")


LINK = re.compile(r"\]\(([^)\s]+)\)")
FENCED = re.compile(r"^```.*?^```", flags=re.M | re.S)


def anchors(text: str) -> set[str]:
    """The anchors a Markdown renderer gives the headings of ``text``."""
    heads = re.findall(r"^#+ (.+)$", FENCED.sub("", text), flags=re.M)
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-") for h in heads}


class DocLinksTest(unittest.TestCase):
    def test_links_name_files_and_headings_that_exist(self) -> None:
        broken = []
        for doc in documents():
            for target in LINK.findall(FENCED.sub("", doc.read_text())):
                if re.match(r"[a-z]+:", target):
                    continue  # a web address
                path, _, anchor = target.partition("#")
                dest = (doc.parent / path).resolve() if path else doc
                if not dest.exists():
                    broken.append(f"{doc.relative_to(ROOT)}: {target}: no such file")
                elif anchor and dest.suffix == ".md" and anchor not in anchors(dest.read_text()):
                    broken.append(f"{doc.relative_to(ROOT)}: {target}: no such heading")
        self.assertEqual(broken, [])


if __name__ == "__main__":
    print(json.dumps(run_examples()))
