"""What the library met in a call's registry loads and saves.

The library never fails a call because of its registry files; it records
each failure for the calling thread (``kvx_registry_failure_count``,
``kvx_registry_last_failure``).  The calls of this package that pass a
``registry_root`` read the count before and after the library call: a
refused file becomes a :class:`RegistryFileWarning`, a failed save a
:class:`RegistrySaveError` raised by that call, carrying its result.
Loads come before saves within a call (the batch saves at its end), so the
latest failure of a call that met both is its save.
"""

from __future__ import annotations

import ctypes
import json
import warnings
from typing import Any, TypeVar

from ._loader import Library
from .errors import RegistryFileWarning, RegistrySaveError

T = TypeVar("T")


def failure_count(lib: Library) -> int:
    """Registry failures this thread has met so far."""
    return int(lib.c.kvx_registry_failure_count())


def last_failure(lib: Library) -> dict[str, Any] | None:
    """This thread's latest registry failure (keys count, errno, operation,
    path, reason), or None when it has met none."""
    need = lib.c.kvx_registry_last_failure(None, 0)
    if need == 0:
        return None
    buf = ctypes.create_string_buffer(-need)
    n = lib.c.kvx_registry_last_failure(buf, -need)
    obj = json.loads(buf.raw[:n])
    return obj if isinstance(obj, dict) else None


def settle(lib: Library, before: int, result: T, stacklevel: int = 3) -> T:
    """``result`` when the call met no registry failure since ``before``;
    else warns of a refused file or raises :class:`RegistrySaveError`."""
    after = failure_count(lib)
    if after == before:
        return result
    f = last_failure(lib)
    if f is None:
        return result
    reason = str(f.get("reason", ""))
    if after - before > 1:
        reason += f" (the latest of {after - before} registry failures in this call)"
    path = str(f.get("path", ""))
    op = str(f.get("operation", ""))
    if op == "load":
        warnings.warn(RegistryFileWarning(path, reason), stacklevel=stacklevel)
        return result
    raise RegistrySaveError(path, int(f.get("errno", 0)), op, reason, result)
