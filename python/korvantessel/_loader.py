"""Locating and loading the library file, and calling its entry points.

The library file is the CPython extension module ``korvantessel_tamrel``
(or the plain shared library ``libkorvantessel_tamrel.so``, which exports the
same C interface).  It is searched, in this order:

1. the path given to :func:`load`;
2. the environment variable ``KORVANTESSEL_LIBRARY``;
3. next to this package (the installed layout puts the module file beside
   the ``korvantessel`` folder), then inside it;
4. the importable module ``korvantessel_tamrel`` on ``sys.path``.
"""

from __future__ import annotations

import ctypes
import enum
import importlib.machinery
import importlib.util
import os
import sys
import threading
from pathlib import Path
from types import ModuleType
from typing import Any, Callable, Final, Literal, overload

from . import _native, _signatures
from .errors import CallFailedError, LibraryNotFoundError, ResultSizeError

ENV_VAR: Final = "KORVANTESSEL_LIBRARY"
MODULE_NAME: Final = "korvantessel_tamrel"

#: Number of C entry points the library exports.
ENTRY_POINT_COUNT: Final = 32

# Every exported name with its result and argument types, generated from the
# public header (scripts/gen_signatures.py).
SIGNATURES: Final[dict[str, tuple[Any, list[Any]]]] = _signatures.SIGNATURES

# The entry points the accelerator calls, by their addresses in this file.
_ACCEL_CALLS: Final = ("kv_pipeline_batch_v1", "kv_fusion_decompress_json_v1", "kvx_durable_batch_v1",
                       "kvx_durable_decompress_json_v1")

# The largest result the size negotiation can express.
MAX_RESULT: Final = (1 << 31) - 1


class Library:
    """One loaded library file with every entry point declared.

    Objects of this package take an optional ``library`` argument; without it
    they use the default library of :func:`load`.  The raw ctypes functions
    are reachable as attributes of :attr:`c` (``lib.c.kv_crc8``).
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        """Loads the file at ``path`` and declares every entry point."""
        self.path: Path = Path(path).resolve()
        try:
            self.c: ctypes.CDLL = ctypes.CDLL(str(self.path))
        except OSError as e:
            raise LibraryNotFoundError(f"cannot load {self.path}: {e}") from e
        for name, (restype, argtypes) in SIGNATURES.items():
            try:
                fn = getattr(self.c, name)
            except AttributeError as e:
                raise LibraryNotFoundError(f"{self.path} does not export {name}") from e
            fn.restype = restype
            fn.argtypes = argtypes
        self._module: ModuleType | None = None
        # Read by name by the accelerator's Context.decompress (None: the
        # package's own method runs and sets it).
        self._accel_api: Any = None
        _native.look_beside(self.path)

    def accel_api(self) -> Any:
        """The accelerator's view of this file's entry points (addresses only)."""
        api = self._accel_api
        if api is None:
            acc = _native.accel
            if acc is None:
                return None
            addr = {name: ctypes.cast(getattr(self.c, name), ctypes.c_void_p).value for name in _ACCEL_CALLS}
            api = self._accel_api = acc.Api(**addr)
        return api

    def __repr__(self) -> str:
        return f"<korvantessel.Library {str(self.path)!r}>"

    def module(self) -> ModuleType:
        """Imports the library file as the extension module ``korvantessel_tamrel``.

        Raises :class:`LibraryNotFoundError` when the file is the plain shared
        library, which carries no module shell.
        """
        if self._module is None:
            loaded = sys.modules.get(MODULE_NAME)
            if loaded is not None and Path(getattr(loaded, "__file__", "") or "").resolve() == self.path:
                self._module = loaded
            else:
                loader = importlib.machinery.ExtensionFileLoader(MODULE_NAME, str(self.path))
                spec = importlib.util.spec_from_file_location(MODULE_NAME, self.path, loader=loader)
                if spec is None:
                    raise LibraryNotFoundError(f"{self.path} is not an extension module")
                try:
                    mod = importlib.util.module_from_spec(spec)
                    loader.exec_module(mod)
                except ImportError as e:
                    raise LibraryNotFoundError(f"{self.path} does not import as {MODULE_NAME}: {e}") from e
                self._module = mod
        return self._module


def _extension_candidates(folder: Path) -> list[Path]:
    return [folder / (MODULE_NAME + suffix) for suffix in importlib.machinery.EXTENSION_SUFFIXES]


def find_library_file(path: str | os.PathLike[str] | None = None) -> Path:
    """Returns the library file that :func:`load` would load.

    An explicit ``path`` or the environment variable must name an existing
    file; otherwise the search goes on as the module documentation says.
    """
    if path is not None:
        p = Path(path)
        if not p.is_file():
            raise LibraryNotFoundError(f"library file {p} does not exist")
        return p
    env = os.environ.get(ENV_VAR, "")
    if env:
        p = Path(env)
        if not p.is_file():
            raise LibraryNotFoundError(f"{ENV_VAR} names {p}, which does not exist")
        return p
    # Where the package was imported from, and where it really lives when
    # that is a symbolic link.
    here = Path(os.path.abspath(__file__)).parent
    real = here.resolve()
    folders = [here.parent, here] + ([real.parent, real] if real != here else [])
    tried: list[Path] = []
    for folder in folders:
        for cand in _extension_candidates(folder):
            tried.append(cand)
            if cand.is_file():
                return cand
    spec = importlib.util.find_spec(MODULE_NAME)
    if spec is not None and spec.origin and Path(spec.origin).is_file():
        return Path(spec.origin)
    raise LibraryNotFoundError(
        f"the {MODULE_NAME} library file was not found: pass its path to korvantessel.load(), "
        f"set {ENV_VAR}, or install it next to the package (looked for {', '.join(map(str, tried))} "
        f"and the importable module {MODULE_NAME})")


_lock = threading.Lock()
_loaded: dict[Path, Library] = {}
# The accelerator's Context.decompress (src/python/accel/context_method.cpp)
# reads this global by name on every call; it checks at import that it exists.
_default: Library | None = None


def load(path: str | os.PathLike[str] | None = None) -> Library:
    """Loads the library (once per file) and returns it.

    Without ``path`` the file is located as this module describes. The first
    library loaded, with or without ``path``, becomes the default used by
    every call that is given no ``library``; later files are only reached by
    passing them as ``library=``.
    """
    global _default
    with _lock:
        if path is None and _default is not None:
            return _default
        file = find_library_file(path).resolve()
        lib = _loaded.get(file)
        if lib is None:
            lib = Library(file)
            _loaded[file] = lib
        if _default is None:
            _default = lib
        return lib


def resolve(library: Library | None) -> Library:
    """The given library, or the default one (no lock once it is loaded)."""
    if library is not None:
        return library
    return _default if _default is not None else load()


# ---- size negotiation -------------------------------------------------------

# One output buffer per thread, reused across calls and read with string_at,
# so a call neither zero-fills nor copies more than the answer.  A buffer
# grown beyond _KEEP for one large answer is not kept.
_tls = threading.local()
_KEEP: Final = 1 << 22


def scratch(cap: int) -> Any:
    """A writable buffer of at least ``cap`` bytes for one call on this thread."""
    buf = getattr(_tls, "buf", None)
    if buf is not None and len(buf) >= cap:
        return buf
    buf = ctypes.create_string_buffer(max(cap, 1 << 16))
    if cap <= _KEEP:
        _tls.buf = buf
    return buf


class Rule(enum.Enum):
    """What a call does when the library answers that the buffer is too small."""

    #: The call changes no state: it is asked again with the size the library
    #: needs, which is harmless.
    PURE = "pure"
    #: The call changes state before it looks at the buffer, so it is made
    #: exactly once with a size the caller computed as an upper bound; a
    #: too-small buffer raises :class:`ResultSizeError`.
    ONCE = "once"
    #: As ONCE, but a too-small buffer answers the size that was needed (the
    #: call has taken effect).  For the few calls whose result size depends on
    #: state the host cannot see; their callers recover the result through a
    #: call that changes nothing.
    ONCE_OR_SIZE = "once_or_size"


@overload
def call(fn: Callable[..., int], prefix: tuple[Any, ...], data: bytes, cap: int,
         rule: Literal[Rule.PURE, Rule.ONCE]) -> bytes | None: ...
@overload
def call(fn: Callable[..., int], prefix: tuple[Any, ...], data: bytes, cap: int,
         rule: Literal[Rule.ONCE_OR_SIZE]) -> bytes | int | None: ...
def call(fn: Callable[..., int], prefix: tuple[Any, ...], data: bytes, cap: int,
         rule: Rule) -> bytes | int | None:
    """Calls a byte-producing entry point ``fn(*prefix, data, len, buf, cap)``.

    Offers the thread's buffer, at least ``cap`` bytes (within
    ``MAX_RESULT``).  Answers the result bytes, ``None`` when the library
    answers 0, or what ``rule`` says for a too-small buffer.
    """
    cap = max(1, min(cap, MAX_RESULT))
    for _ in range(4 if rule is Rule.PURE else 1):
        buf = scratch(cap)
        n = fn(*prefix, data, len(data), buf, len(buf))
        if n > 0:
            return ctypes.string_at(buf, n)
        if n == 0:
            return None
        if rule is Rule.ONCE:
            raise ResultSizeError(getattr(fn, "__name__", "?"), len(buf), -n)
        if rule is Rule.ONCE_OR_SIZE:
            return -n
        cap = -n
    raise CallFailedError(getattr(fn, "__name__", "?"), "the result size kept growing between calls")
