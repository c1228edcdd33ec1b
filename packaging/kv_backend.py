"""The build backend of the korvantessel wheel (PEP 517), standard library only.

pip loads it from this folder (``backend-path`` in pyproject.toml), so
``pip install .`` and ``pip wheel .`` need nothing from a package index.  It
configures the CMake project without its tests, builds the target that holds
everything the Python package needs, installs CMake's ``python`` component
into a staging folder and packs exactly that into the wheel, with the
metadata pip needs to list and uninstall it.

Building needs CMake (3.25 or newer), a C++20 compiler and the OpenSSL
headers; Ninja is used when present.  ``--config-settings build-dir=DIR``
keeps the CMake build in DIR (default: build/wheel in the source tree), so a
second build only compiles what changed.

The C++ build takes minutes, so the backend says what it is doing: one
stderr line per step (configure, build, install, pack), the compiler's
progress condensed to a line every few seconds, and the whole output of a
step only when that step fails.  pip shows these lines with ``-v``; without
it pip hides a backend's output and shows its own spinner.  The metadata
comes from pyproject.toml and CMakeLists.txt alone, so pip's "Preparing
metadata" step builds nothing.
"""

from __future__ import annotations

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import tomllib
import zipfile
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
_PY_DIR = "site-packages"
# Seconds between two progress lines of the compiler step.
_PROGRESS_EVERY = 5.0
# Ninja's "[12/96] ..." and make's "[ 45%] ..." status lines.
_NINJA_STATUS = re.compile(r"^\[(\d+)/(\d+)\]")
_MAKE_STATUS = re.compile(r"^\[\s*(\d+)%\]")


class BuildError(RuntimeError):
    pass


def _project() -> dict[str, Any]:
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _version() -> str:
    """The version CMake's project() declares: the one number for every part."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    m = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9][0-9.]*)", text)
    if not m:
        raise BuildError("no project(... VERSION x.y.z) in CMakeLists.txt")
    return m.group(1)


def _tag() -> str:
    impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
    plat = re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())
    return f"{impl}-{impl}{sys.abiflags}-{plat}"


def _dist_name(project: dict[str, Any]) -> str:
    return re.sub(r"[-_.]+", "_", project["name"]).lower()


def _metadata(project: dict[str, Any], version: str) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {version}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lic = project.get("license")
    if isinstance(lic, dict) and "text" in lic:
        lines.append(f"License: {lic['text']}")
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    body = ""
    readme = project.get("readme")
    if isinstance(readme, str):
        lines.append("Description-Content-Type: text/markdown")
        body = "\n" + (ROOT / readme).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n" + body


def _entry_points(project: dict[str, Any]) -> str | None:
    scripts = project.get("scripts", {})
    if not scripts:
        return None
    return "[console_scripts]\n" + "".join(f"{k} = {v}\n" for k, v in scripts.items())


def _say(text: str) -> None:
    print(f"kv_backend: {text}", file=sys.stderr, flush=True)


def _progress(line: str) -> str | None:
    """The "done/total (percent)" of a build tool's status line, if it is one."""
    m = _NINJA_STATUS.match(line)
    if m:
        done, total = int(m.group(1)), int(m.group(2))
        return f"{done}/{total} steps ({100 * done // max(total, 1)} %)"
    m = _MAKE_STATUS.match(line)
    return f"{m.group(1)} %" if m else None


def _run(step: str, cmd: list[str], *, progress: bool = False) -> None:
    """Runs one step, keeping its output unless it fails.

    With ``progress`` the tool's status lines are condensed: a line when the
    status moved and a few seconds have passed, and one now and then while a
    long compilation holds it still, so a build shows that it is alive
    without flooding the front end.
    """
    _say(f"{step}: {' '.join(cmd)}")
    start = time.monotonic()
    output: list[str] = []
    status: list[str | None] = [None]   # the newest status line, set by the reader
    # Everything goes through one pipe, read by a thread so that this one can
    # speak on a clock; the step's output is printed only if it fails.
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace") as proc:
        assert proc.stdout is not None
        pipe = proc.stdout

        def read() -> None:
            for line in pipe:
                output.append(line)
                if progress:
                    status[0] = _progress(line) or status[0]

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        said, said_at = None, start
        while reader.is_alive():
            reader.join(_PROGRESS_EVERY)
            now = time.monotonic()
            current = status[0]
            if current is not None and reader.is_alive() and (
                    current != said or now - said_at >= 3 * _PROGRESS_EVERY):
                _say(f"{step}: {current}, {now - start:.0f} s")
                said, said_at = current, now
        code = proc.wait()
    if code != 0:
        sys.stderr.write("".join(output))
        sys.stderr.flush()
        raise BuildError(f"{step} failed ({cmd[0]} exited with status {code}); its output is above")
    _say(f"{step}: done in {time.monotonic() - start:.0f} s")


def _build_dir(config_settings: dict[str, Any] | None) -> Path:
    given = (config_settings or {}).get("build-dir")
    if given:
        return Path(given).resolve()
    default = ROOT / "build" / "wheel"
    try:
        default.mkdir(parents=True, exist_ok=True)
        return default
    except OSError:
        # A read-only source tree builds in a temporary folder instead.
        return Path(tempfile.mkdtemp(prefix="kv-wheel-build-"))


def _stage(build: Path, staging: Path) -> Path:
    cmake = shutil.which("cmake")
    if cmake is None:
        raise BuildError("cmake not found: building the wheel needs CMake 3.25+, a C++20 compiler and "
                         "the OpenSSL headers (on Debian: scripts/deps.sh installs them)")
    # The base interpreter, not a virtual environment's link to it: the
    # headers and the ABI are the same, and the cached path stays valid after
    # the environment is gone.
    python = getattr(sys, "_base_executable", None) or sys.executable
    configure = [cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 "-DKV_BUILD_TESTS=OFF", "-DKV_BENCH=OFF", "-DKV_FUZZ=OFF", "-DKV_PYTHON=ON",
                 f"-DPython3_EXECUTABLE={python}", f"-DKV_PYTHON_INSTALL_DIR={_PY_DIR}"]
    if not (build / "CMakeCache.txt").exists() and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    _run("configure", configure)
    _run("build", [cmake, "--build", str(build), "--target", "kv_python_package", "-j", str(os.cpu_count() or 2)],
         progress=True)
    _run("install", [cmake, "--install", str(build), "--component", "python", "--prefix", str(staging)])
    tree = staging / _PY_DIR
    if not (tree / "korvantessel" / "__init__.py").is_file():
        raise BuildError(f"the python install component left no package in {tree}")
    return tree


def _record_line(arcname: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{arcname},sha256={digest},{len(data)}"


def _dist_info_files(project: dict[str, Any], version: str) -> dict[str, str]:
    """The .dist-info files that need no build: what pip reads before it builds."""
    files = {
        "METADATA": _metadata(project, version),
        "WHEEL": f"Wheel-Version: 1.0\nGenerator: kv_backend\nRoot-Is-Purelib: false\nTag: {_tag()}\n",
    }
    entry = _entry_points(project)
    if entry:
        files["entry_points.txt"] = entry
    return files


def _write_wheel(tree: Path, wheel_directory: str, project: dict[str, Any], version: str) -> str:
    name = _dist_name(project)
    tag = _tag()
    dist_info = f"{name}-{version}.dist-info"
    filename = f"{name}-{version}-{tag}.whl"
    meta = _dist_info_files(project, version)
    meta["top_level.txt"] = "".join(sorted(p.name.split(".")[0] + "\n" for p in tree.iterdir()))
    record = []
    out = Path(wheel_directory) / filename
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for path in sorted(p for p in tree.rglob("*") if p.is_file()):
            arc = path.relative_to(tree).as_posix()
            if "__pycache__" in arc:
                continue
            data = path.read_bytes()
            info = zipfile.ZipInfo(arc, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (path.stat().st_mode & 0o777 | 0o100000) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
            record.append(_record_line(arc, data))
        for fname, text in meta.items():
            arc = f"{dist_info}/{fname}"
            data = text.encode("utf-8")
            zf.writestr(zipfile.ZipInfo(arc, date_time=(1980, 1, 1, 0, 0, 0)), data,
                        compress_type=zipfile.ZIP_DEFLATED)
            record.append(_record_line(arc, data))
        record.append(f"{dist_info}/RECORD,,")
        zf.writestr(zipfile.ZipInfo(f"{dist_info}/RECORD", date_time=(1980, 1, 1, 0, 0, 0)),
                    "\n".join(record) + "\n", compress_type=zipfile.ZIP_DEFLATED)
    return filename


# ---- PEP 517 hooks -------------------------------------------------------------

def get_requires_for_build_wheel(config_settings: dict[str, Any] | None = None) -> list[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: dict[str, Any] | None = None) -> str:
    """Writes the wheel's .dist-info from pyproject.toml and CMakeLists.txt, building nothing."""
    project = _project()
    version = _version()
    dist_info = Path(metadata_directory) / f"{_dist_name(project)}-{version}.dist-info"
    dist_info.mkdir(parents=True, exist_ok=True)
    for fname, text in _dist_info_files(project, version).items():
        (dist_info / fname).write_text(text, encoding="utf-8")
    return dist_info.name


def build_wheel(wheel_directory: str, config_settings: dict[str, Any] | None = None,
                metadata_directory: str | None = None) -> str:
    project = _project()
    version = _version()
    with tempfile.TemporaryDirectory(prefix="kv-wheel-stage-") as staging:
        tree = _stage(_build_dir(config_settings), Path(staging))
        _say(f"pack: the wheel into {wheel_directory}")
        start = time.monotonic()
        name = _write_wheel(tree, wheel_directory, project, version)
        _say(f"pack: {name} done in {time.monotonic() - start:.0f} s")
        return name
