"""pip test: builds the wheel (package, library file, accelerator) and
installs the package from the source tree into a fresh virtual environment
with nothing but the standard library and no package index, uses it from
there (import, one reading sent and decoded, the command-line script), and
uninstalls it again.
"""

from __future__ import annotations

import argparse
import base64
import csv
import hashlib
import os
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]

USE = r"""
import importlib.metadata as md, sys
import korvantessel as kv
from pathlib import Path
site = Path(sys.argv[1]).resolve()
assert Path(kv.__file__).resolve().parent.parent == site, kv.__file__
assert kv.find_library_file().resolve().parent == site, kv.find_library_file()
assert md.version("korvantessel") == kv.__version__, (md.version("korvantessel"), kv.__version__)
from korvantessel import _native
assert _native.accel is not None and Path(_native.accel.__file__).resolve().parent == site / "korvantessel"
with kv.Compressor(precision=4, seconds_to_ms=True, units={"cel": "C"}) as comp:
    text = comp.compress(kv.Fact("dev1", "ok", 1700000000.0, [kv.Sensor("t1", "ok", 21.5, "Cel")]))
packet = kv.run("7;" + text, ctx_id=1)
reading = kv.decompress(packet, ctx_id=2)
assert (reading["id"], reading["s1_v"], reading["__packet_meta__"]["cmd"]) == ("dev1", 21.5, 63), reading
print(packet.hex())
"""


def run(cmd: list[str], *, both: bool = False, **kw: object) -> str:
    """The command's standard output (with ``both``, its error output after it)."""
    print("$", " ".join(map(str, cmd)), flush=True)
    res = subprocess.run(cmd, text=True, capture_output=True, **kw)  # type: ignore[call-overload]
    if res.returncode != 0:
        print(res.stdout, res.stderr, sep="\n", file=sys.stderr)
        raise SystemExit(f"command failed with {res.returncode}: {' '.join(map(str, cmd))}")
    return res.stdout + res.stderr if both else res.stdout


# The backend's metadata hook, run apart: it must answer without building.
METADATA_HOOK = r"""
import sys, tempfile
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import kv_backend
out = Path(tempfile.mkdtemp(dir=sys.argv[2]))
name = kv_backend.prepare_metadata_for_build_wheel(str(out), {"build-dir": sys.argv[3]})
print((out / name / "METADATA").read_text(), end="")
"""


def check_metadata_hook(wheel: Path, env: dict[str, str], tmp: Path) -> None:
    """The hook writes the wheel's METADATA and builds nothing (pip asks it first)."""
    unbuilt = tmp / "never-built"
    hook = run([sys.executable, "-c", METADATA_HOOK, str(SOURCE / "packaging"), str(tmp), str(unbuilt)],
               env=env)
    with zipfile.ZipFile(wheel) as zf:
        meta = zf.read(next(n for n in zf.namelist() if n.endswith(".dist-info/METADATA"))).decode()
    if hook != meta:
        raise SystemExit("the metadata hook's METADATA differs from the wheel's")
    if unbuilt.exists():
        raise SystemExit("the metadata hook touched the build folder")


def check_wheel(wheel: Path) -> None:
    """Every file the RECORD names is in the wheel with its hash and size, and nothing else."""
    with zipfile.ZipFile(wheel) as zf:
        names = set(zf.namelist())
        record_name = next(n for n in names if n.endswith(".dist-info/RECORD"))
        rows = list(csv.reader(zf.read(record_name).decode().splitlines()))
        listed = {row[0] for row in rows}
        if listed != names:
            raise SystemExit(f"RECORD and wheel differ: {sorted(listed ^ names)}")
        for name, digest, size in rows:
            if name == record_name:
                continue
            data = zf.read(name)
            want = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            if digest != want or int(size) != len(data):
                raise SystemExit(f"RECORD entry of {name} does not match its bytes")
        needed = {"korvantessel/__init__.py", "korvantessel/cli.py"}
        if (not needed <= names or not any(n.startswith("korvantessel_tamrel.cpython-313") for n in names)
                or not any(n.startswith("korvantessel/_accel.cpython-313") for n in names)):
            raise SystemExit(f"wheel lacks the package, the library file or the accelerator: {sorted(names)}")
        entry = next(n for n in names if n.endswith("entry_points.txt"))
        if "korvantessel = korvantessel.cli:main" not in zf.read(entry).decode():
            raise SystemExit("wheel does not declare the korvantessel script")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build-dir", required=True, help="CMake build folder the backend may keep")
    args = ap.parse_args()
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "KORVANTESSEL_LIBRARY", "KV_MODULE_FILE", "VIRTUAL_ENV")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
    settings = f"--config-settings=build-dir={args.build_dir}"
    with tempfile.TemporaryDirectory(prefix="kv-pip-test-") as tmp_name:
        tmp = Path(tmp_name)
        venv = tmp / "venv"
        run([sys.executable, "-m", "venv", str(venv)], env=env)
        py = venv / "bin" / "python"
        site = Path(run([str(py), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                        env=env).strip())

        run([str(py), "-m", "pip", "wheel", "--no-index", "-w", str(tmp / "dist"), settings, str(SOURCE)],
            env=env, cwd=tmp)
        wheels = list((tmp / "dist").glob("korvantessel-*-cp313-cp313-*.whl"))
        if len(wheels) != 1:
            raise SystemExit(f"expected one cp313 wheel, found {wheels}")
        check_wheel(wheels[0])
        check_metadata_hook(wheels[0], env, tmp)

        # -v shows the backend's step lines, which plain pip keeps to itself.
        said = run([str(py), "-m", "pip", "install", "-v", "--no-index", settings, str(SOURCE)],
                   both=True, env=env, cwd=tmp)
        steps = ("kv_backend: configure:", "kv_backend: build:", "kv_backend: install:", "kv_backend: pack:")
        missing = [s for s in steps if s not in said]
        if missing:
            raise SystemExit(f"pip install -v did not show the backend's steps {missing}:\n{said}")
        show = run([str(py), "-m", "pip", "show", "korvantessel"], env=env, cwd=tmp)
        if f"Location: {site}" not in show or "Version: " not in show:
            raise SystemExit(f"pip show does not place the package in the environment:\n{show}")
        packet = run([str(py), "-c", USE, str(site)], env=env, cwd=tmp).strip()
        shown = run([str(venv / "bin" / "korvantessel"), "inspect", packet], env=env, cwd=tmp)
        if "63 (FULL)" not in shown or '"s1_v":21.5' not in shown:
            raise SystemExit(f"the installed script did not show the packet:\n{shown}")

        run([str(py), "-m", "pip", "uninstall", "-y", "korvantessel"], env=env, cwd=tmp)
        left = [p.name for p in site.iterdir() if p.name.startswith("korvantessel")]
        left += [p.name for p in (venv / "bin").iterdir() if p.name == "korvantessel"]
        if left:
            raise SystemExit(f"left behind by pip uninstall: {left}")
    print("pip wheel, install, use and uninstall ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
