"""Install test: installs the project into a fresh prefix and uses it from there.

  install   -- cmake --install into the prefix (emptied first), then checks the
               layout, that the plain library needs no Python, and that the
               package imports from the prefix and finds its module file there.
  examples  -- builds the C example through find_package and again through
               pkg-config, runs both, then runs the Python sender and receiver
               with the installed package (JSON run and batch mode) and checks
               that the receiver prints exactly the readings the sender sent.

Exits 77 (skipped) when the installed library still lacks parts the examples
need, after building what can be built.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SKIP = 77


def run(cmd: list[str], **kw: object) -> subprocess.CompletedProcess[str]:
    print("$", " ".join(map(str, cmd)), flush=True)
    res = subprocess.run(cmd, text=True, capture_output=True, **kw)  # type: ignore[call-overload]
    if res.stdout:
        print(res.stdout, end="")
    if res.stderr:
        print(res.stderr, end="", file=sys.stderr)
    if res.returncode != 0:
        raise SystemExit(f"command failed with {res.returncode}: {cmd[0]}")
    return res


def clean_env(prefix: Path) -> dict[str, str]:
    """An environment that finds only what is installed in the prefix."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("KV_MODULE_FILE", "KORVANTESSEL_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site_dir(prefix))
    return env


def site_dir(prefix: Path) -> Path:
    return prefix / "lib" / "python3.13" / "site-packages"


def lib_dir(prefix: Path) -> Path:
    cands = [p.parent for p in prefix.glob("lib*/**/libkorvantessel_tamrel.so")]
    if len(cands) != 1:
        raise SystemExit(f"expected one installed libkorvantessel_tamrel.so, found {cands}")
    return cands[0]


def do_install(args: argparse.Namespace) -> int:
    prefix = Path(args.prefix)
    shutil.rmtree(prefix, ignore_errors=True)
    run([args.cmake, "--install", args.build_dir, "--prefix", str(prefix)])

    libdir = lib_dir(prefix)
    site = site_dir(prefix)
    expected = [
        prefix / "include" / "korvantessel_tamrel.h",
        prefix / "include" / "korvantessel_tamrel_ext.h",
        prefix / "include" / "korvantessel_tamrel_version.h",
        libdir / "libkorvantessel_tamrel.so.1",
        libdir / "libkorvantessel_tamrel.so.1.2.0",
        libdir / "cmake" / "korvantessel_tamrel" / "korvantessel_tamrelConfig.cmake",
        libdir / "cmake" / "korvantessel_tamrel" / "korvantessel_tamrelConfigVersion.cmake",
        libdir / "cmake" / "korvantessel_tamrel" / "korvantessel_tamrelTargets.cmake",
        libdir / "pkgconfig" / "korvantessel_tamrel.pc",
        site / "korvantessel" / "__init__.py",
        site / "korvantessel" / "py.typed",
    ]
    missing = [str(p) for p in expected if not p.exists()]
    modules = list(site.glob("korvantessel_tamrel.cpython-313*.so"))
    accel = list((site / "korvantessel").glob("_accel.cpython-313*.so"))
    if missing or len(modules) != 1 or len(accel) != 1:
        raise SystemExit(f"missing after install: {missing} module files: {modules} accelerator: {accel}")

    # The plain library must not need the Python runtime.
    undefined = run(["nm", "-D", "--undefined-only", str(libdir / "libkorvantessel_tamrel.so")]).stdout
    if "Py" in undefined:
        raise SystemExit("the plain library refers to Python symbols")

    # The package, imported from the prefix with nothing set, finds the module
    # file installed beside it; the module itself imports by name too.
    code = ("import korvantessel as kv, korvantessel_tamrel as m\n"
            "print(kv.find_library_file().resolve())\n"
            "print(kv.version()); print(m.abi_info_py()); print(kv.abi_info())\n"
            "from korvantessel import _native; print(_native.accel.__file__)\n")
    with tempfile.TemporaryDirectory() as tmp:
        out = run([sys.executable, "-c", code], env=clean_env(prefix), cwd=tmp).stdout.splitlines()
    if (Path(out[0]) != modules[0].resolve() or out[1] != "korvantessel_tamrel/1.2.0" or out[2] != out[3]
            or Path(out[4]).resolve() != accel[0].resolve()):
        raise SystemExit(f"unexpected import answers: {out}")
    print("install layout and imports ok")
    return 0


PROBE = r"""
import korvantessel as kv
missing = []
try:
    kv.FusionState().close()
except kv.CallFailedError:
    missing.append("fusion states")
try:
    comp = kv.Compressor(4)
except kv.CallFailedError:
    comp = None
    missing.append("fact compression")
try:
    kv.run("x")
except kv.DecomposeFailedError:
    pass
except kv.CallFailedError:
    missing.append("JSON run")
try:
    kv.decompress(b"")
except kv.PacketTooShortError:
    pass
except kv.CallFailedError:
    missing.append("JSON decompression")
if comp is not None:
    try:
        kv.batch(comp, [])
    except kv.CallFailedError:
        missing.append("batch pipeline")
else:
    missing.append("batch pipeline")
print(", ".join(missing))
"""


def do_examples(args: argparse.Namespace) -> int:
    prefix = Path(args.prefix)
    examples = Path(args.examples)
    env = clean_env(prefix)
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        # C example through the CMake package.
        build = tmp / "build-c"
        run([args.cmake, "-S", str(examples / "c"), "-B", str(build), "-G", args.generator,
             f"-DCMAKE_PREFIX_PATH={prefix}", f"-DCMAKE_C_COMPILER={args.c_compiler}"], env=env)
        run([args.cmake, "--build", str(build)], env=env)
        c_cmake = build / "kv_c_example"
        # The same program through pkg-config.
        c_pc = tmp / "kv_c_example_pc"
        pc_env = dict(env, PKG_CONFIG_PATH=str(lib_dir(prefix) / "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "korvantessel_tamrel"], env=pc_env).stdout.split()
        run([args.c_compiler, "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror",
             str(examples / "c" / "main.c"), "-o", str(c_pc), *flags], env=env)

        missing = run([sys.executable, "-c", PROBE], env=env, cwd=tmp).stdout.strip()
        if missing:
            print(f"examples built but not run: the installed library does not provide {missing} yet")
            return SKIP

        run([str(c_cmake)], env=env)
        run([str(c_pc)], env=dict(env, LD_LIBRARY_PATH=str(lib_dir(prefix))))

        for mode in ("run", "batch"):
            packets = tmp / f"packets-{mode}.txt"
            sent = run([sys.executable, str(examples / "python" / "sender.py"), "--out", str(packets),
                        "--mode", mode, "--registry", str(tmp / f"reg-tx-{mode}")], env=env, cwd=tmp).stdout
            got = run([sys.executable, str(examples / "python" / "receiver.py"), str(packets),
                       "--registry", str(tmp / f"reg-rx-{mode}")], env=env, cwd=tmp).stdout
            if sent.splitlines() != got.splitlines() or not sent.strip():
                raise SystemExit(f"{mode}: the receiver's readings differ from the sender's")
    print("examples ok")
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("mode", choices=("install", "examples"))
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--generator", default="Ninja")
    ap.add_argument("--c-compiler", default="cc")
    ap.add_argument("--examples", default=str(Path(__file__).resolve().parents[2] / "examples"))
    args = ap.parse_args()
    return do_install(args) if args.mode == "install" else do_examples(args)


if __name__ == "__main__":
    sys.exit(main())
