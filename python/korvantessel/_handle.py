"""Common behaviour of objects that own a library handle."""

from __future__ import annotations

import weakref
from types import TracebackType
from typing import Callable, Self

from ._loader import Library
from .errors import ClosedError


def _release(free: Callable[[int], int], handle: int) -> None:
    free(handle)


class HandleObject:
    """Owns one handle: frees it on :meth:`close`, at the end of a ``with``
    block, or when the object is garbage collected, whichever comes first."""

    _kind = "object"

    def __init__(self, library: Library, handle: int, free: Callable[[int], int]) -> None:
        self._library = library
        self._handle = handle
        self._finalizer = weakref.finalize(self, _release, free, handle)

    @property
    def library(self) -> Library:
        """The library this object lives in."""
        return self._library

    @property
    def handle(self) -> int:
        """The library handle; raises :class:`ClosedError` after :meth:`close`."""
        if not self._finalizer.alive:
            raise ClosedError(f"this {self._kind} is closed")
        return self._handle

    @property
    def closed(self) -> bool:
        """True once the handle has been released."""
        return not self._finalizer.alive

    def close(self) -> None:
        """Releases the handle.  Closing twice is harmless; any later use
        raises :class:`ClosedError`.  Calls already running finish normally."""
        self._finalizer()

    def __enter__(self) -> Self:
        if self.closed:
            raise ClosedError(f"this {self._kind} is closed")
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"handle={self._handle}"
        return f"<korvantessel.{type(self).__name__} {state}>"
