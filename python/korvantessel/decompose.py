"""Splitting a raw reading into template, timestamp text and values."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

from . import _checks
from ._loader import Library, Rule, call, resolve
from .errors import DecomposeFailedError

#: The byte that marks one value slot inside a template.
SLOT: bytes = b"\x01"
#: The marker that stands for the timestamp inside a template.
TIMESTAMP_MARKER: bytes = b"{TS}"


@dataclass(frozen=True, slots=True)
class Decomposition:
    """A raw reading taken apart.

    ``template`` keeps the skeleton with ``{TS}`` for the timestamp and the
    byte 0x01 for each value; ``values`` are in slot order.
    """

    template: bytes
    timestamp: str
    values: tuple[str, ...] = field(default=())

    @classmethod
    def from_bytes(cls, blob: bytes) -> Decomposition:
        """Reads the decomposition blob written by the library."""
        t, l, n = struct.unpack_from(">III", blob, 0)
        pos = 12
        ts = blob[pos:pos + t]
        pos += t
        template = blob[pos:pos + l]
        pos += l
        values = []
        for _ in range(n):
            (v,) = struct.unpack_from(">I", blob, pos)
            values.append(blob[pos + 4:pos + 4 + v].decode("utf-8"))
            pos += 4 + v
        if pos != len(blob) or len(ts) != t or len(template) != l:
            raise ValueError("malformed decomposition blob")
        return cls(bytes(template), ts.decode("utf-8"), tuple(values))


def decompose(raw: str | bytes, *, library: Library | None = None) -> Decomposition:
    """Decomposes a raw reading (``[prefix;]node.ts|name>v1:v2|...``).

    Raises :class:`DecomposeFailedError` for text without that structure
    (no ``|``, or no ``.`` before the first ``|``) or bytes that are not UTF-8.
    """
    data = raw.encode("utf-8") if isinstance(raw, str) else _checks.check_bytes("raw", raw, "a str or bytes")
    out = call(resolve(library).c.kv_auto_decompose_input, (), data, 3 * len(data) + 64, Rule.PURE)
    if out is None:
        raise DecomposeFailedError()
    return Decomposition.from_bytes(out)
