"""Builds and runs a small C program against the public headers, for the host
tests that check C text (the documents' examples, the header's inline bounds)."""

from __future__ import annotations

import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def build_and_run(source: str, module_file: str, workdir: Path, name: str,
                  library: Path | None = None) -> tuple[subprocess.CompletedProcess, subprocess.CompletedProcess | None]:
    """Compiles ``source`` warning-free (linking ``library`` when given) and,
    if that worked, runs it; returns both results (the run is None when the
    build failed). The generated version header lives beside the module file."""
    src, exe = workdir / f"{name}.c", workdir / name
    src.write_text(source)
    cmd = ["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "include"),
           "-I", str(Path(module_file).parent / "include"), str(src), "-o", str(exe)]
    if library is not None:
        cmd += [str(library), f"-Wl,-rpath,{library.parent}"]
    cc = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if cc.returncode != 0:
        return cc, None
    return cc, subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
