"""The optional native accelerator of the package.

``korvantessel._accel`` is a small CPython extension built and installed with
the library (CMake target ``korvantessel_accel``).  It packs facts straight
from the Python objects, builds the binary and JSON requests, and turns the
library's answers into ``bytes`` and dicts.  It keeps no library state: it
calls the entry points of the library file the package loaded, through the
addresses ctypes gives, so ctypes users and package users share one context
cache.  Without it every call takes the pure-Python path, which gives the
same packets, dicts and exceptions.

The module is found as ``korvantessel._accel`` (the installed layout), else
as ``korvantessel/_accel*.so`` beside a loaded library file (the build tree
puts it there).  ``KORVANTESSEL_ACCEL=0`` in the environment turns it off.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import importlib.util
import os
from pathlib import Path
from types import ModuleType
from typing import Callable

ENV_VAR = "KORVANTESSEL_ACCEL"
_NAME = __package__ + "._accel"

_found: ModuleType | None = None
_types: tuple[type, ...] = ()
_enabled = os.environ.get(ENV_VAR, "") != "0"
#: The accelerator in use, or None: read by the calls on every use.
# The accelerator's Context.decompress (src/python/accel/context_method.cpp)
# reads this global by name on every call; it checks at import that it exists.
accel: ModuleType | None = None


def _set() -> None:
    global accel
    if _found is not None and _types:
        _found.setup(*_types)
    accel = _found if _enabled and _types else None


def bind_types(*types: type) -> None:
    """Names the record classes the accelerator packs (Fact, Sensor, BatchItem)."""
    global _types
    _types = types
    _set()


def _import_installed() -> ModuleType | None:
    try:
        return importlib.import_module(_NAME)
    except ImportError:
        return None


def _load_file(path: Path) -> ModuleType | None:
    loader = importlib.machinery.ExtensionFileLoader(_NAME, str(path))
    spec = importlib.util.spec_from_file_location(_NAME, path, loader=loader)
    if spec is None:
        return None
    try:
        mod = importlib.util.module_from_spec(spec)
        loader.exec_module(mod)
    except ImportError:
        return None
    return mod


def look_beside(library_file: Path) -> None:
    """Takes the accelerator built beside ``library_file`` when none is found yet."""
    global _found
    if _found is not None:
        return
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        cand = library_file.parent / __package__ / ("_accel" + suffix)
        if cand.is_file():
            _found = _load_file(cand)
            if _found is not None:
                for fn in _when_found:
                    fn(_found)
                break
    _set()


_when_found: list[Callable[[ModuleType], None]] = []


def when_found(fn: Callable[[ModuleType], None]) -> None:
    """Calls ``fn(module)`` once an accelerator is found (now, if it is)."""
    _when_found.append(fn)
    if _found is not None:
        fn(_found)


def accelerator() -> ModuleType | None:
    """The accelerator module when one was found, whether enabled or not."""
    return _found


def enable(on: bool = True) -> bool:
    """Turns the accelerator on or off for the whole process; returns the
    previous setting.  Off, every call takes the pure-Python path."""
    global _enabled
    was = _enabled
    _enabled = bool(on)
    _set()
    return was


_found = _import_installed()
_set()
