"""Loads the built library file with ctypes for the host-level tests.

The file is named by the KV_MODULE_FILE environment variable, which the test
runner sets to the module file it just built.
"""
import ctypes
import importlib.util
import os
from pathlib import Path

MODULE_FILE = os.environ.get("KV_MODULE_FILE", "")


def _signatures() -> dict:
    # The table the package declares its entry points from, generated from the
    # public header; loaded by path so these tests never import the package.
    path = Path(__file__).resolve().parents[2] / "python" / "korvantessel" / "_signatures.py"
    spec = importlib.util.spec_from_file_location("kv_signatures", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.SIGNATURES


SIGNATURES = _signatures()


def load(path: str = MODULE_FILE) -> ctypes.CDLL:
    if not path:
        raise RuntimeError("KV_MODULE_FILE is not set")
    lib = ctypes.CDLL(path)
    for name, (restype, argtypes) in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def call_bytes(fn, *args, data: bytes = b"", cap: int = 1 << 16) -> bytes:
    """Calls a size-negotiating entry point with a generous buffer."""
    out = ctypes.create_string_buffer(cap)
    n = fn(*args, data, len(data), out, cap)
    if n <= 0:
        raise ValueError(f"{fn.__name__} answered {n}")
    return out.raw[:n]
