"""Fusion states: the handle-based encoder and decoder without JSON or files."""

from __future__ import annotations

import struct
import threading
from dataclasses import dataclass, field
from typing import Final, Iterable, Sequence

from . import _checks
from ._handle import HandleObject
from ._loader import Library, Rule, call, resolve
from .errors import CallFailedError
from .primitives import Command

#: A frame never exceeds this size: 10 header bytes, a 16-byte change mask and
#: 128 changed values of at most 255 bytes, each with its length byte.
FRAME_MAX: Final = 10 + 16 + 128 * 256

FLAG_NEW_TEMPLATE: Final = 1
FLAG_VALUES_CHANGED: Final = 2
FLAG_FULL: Final = 4

BytesLike = bytes | bytearray | memoryview | str


def _b(value: BytesLike, name: str) -> bytes:
    # Text or bytes only: bytes(5) would be five zero bytes.
    return value.encode("utf-8") if isinstance(value, str) else _checks.check_bytes(name, value, "a str or bytes")


def _lp(data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + data


def _u32(name: str, value: int) -> int:
    return _checks.check_int(name, value, 0xFFFFFFFF)


@dataclass(frozen=True, slots=True)
class Frame:
    """What the encoder decided for one reading."""

    cmd: int
    """63 FULL, 127 HEART or 170 DIFF."""
    tid: int
    """The template id (put it in the packet's tid byte)."""
    flags: int
    """Bit 1 new template, 2 values changed, 4 full body needed."""
    payload: bytes = b""
    """The DIFF body; empty for FULL and HEART."""

    @property
    def new_template(self) -> bool:
        """The template was registered by this reading."""
        return bool(self.flags & FLAG_NEW_TEMPLATE)

    @property
    def values_changed(self) -> bool:
        """The stored last values changed."""
        return bool(self.flags & FLAG_VALUES_CHANGED)

    @property
    def full(self) -> bool:
        """The packet must carry the whole reading as its body."""
        return bool(self.flags & FLAG_FULL)

    @classmethod
    def from_bytes(cls, data: bytes) -> Frame:
        """Reads a frame as the library writes it."""
        if len(data) < 10:
            raise ValueError("a frame has at least 10 bytes")
        cmd, tid, flags, plen = struct.unpack_from(">BIBI", data, 0)
        if len(data) != 10 + plen:
            raise ValueError("frame length does not match its payload length")
        return cls(cmd, tid, flags, bytes(data[10:]))


@dataclass(frozen=True, slots=True)
class SeedTemplate:
    """One stored template of a source, for :meth:`FusionState.seed`."""

    tid: int
    template: bytes
    values: tuple[bytes, ...] = field(default=())

    def to_bytes(self) -> bytes:
        """The template entry of a seed blob."""
        vals = [_b(v, f"values[{i}]") for i, v in enumerate(self.values)]
        return (struct.pack(">I", _u32("tid", self.tid)) + _lp(_b(self.template, "template"))
                + struct.pack(">I", len(vals))
                + b"".join(_lp(v) for v in vals))


def apply_bound(values: Sequence[bytes]) -> int:
    """An upper bound of the frame that encoding these values can produce.

    Only positions below 128 can go into a DIFF, each as a length byte and at
    most 255 bytes (longer changed values make the call fail instead).
    """
    return min(FRAME_MAX, 26 + sum(1 + min(len(v), 255) for v in values[:128]))


class FusionState(HandleObject):
    """A fusion state: per source, its templates, their ids and last values.

    Use it as a context manager, or call :meth:`close`; a state that is
    garbage collected is freed too.
    """

    _kind = "fusion state"

    def __init__(self, *, library: Library | None = None) -> None:
        """Creates an empty state."""
        lib = resolve(library)
        handle = int(lib.c.kv_fusion_state_create_v1())
        if handle == 0:
            raise CallFailedError("kv_fusion_state_create_v1")
        super().__init__(lib, handle, lib.c.kv_fusion_state_free_v1)
        # Keeps a DIFF and the read-only rendering that may follow it together
        # (see receive_apply).
        self._lock = threading.Lock()

    def apply(self, aid: int, template: BytesLike, values: Iterable[BytesLike], *,
              full: bool = False) -> Frame:
        """Encodes one reading of source ``aid`` and advances the state.

        ``template`` and ``values`` are a decomposed reading (see
        :func:`korvantessel.decompose`).  With ``full`` the frame is always
        FULL.  Raises :class:`CallFailedError` when the reading cannot be
        encoded (under the normal strategy: a changed value at a position
        above 127 or longer than 255 bytes).
        """
        vals = [_b(v, f"values[{i}]") for i, v in enumerate(values)]
        blob = (struct.pack(">IB", _u32("aid", aid), 1 if full else 0) + _lp(_b(template, "template"))
                + struct.pack(">I", len(vals)) + b"".join(_lp(v) for v in vals))
        with self._lock:
            out = call(self._library.c.kv_fusion_state_apply_v1, (self.handle,), blob,
                            apply_bound(vals), Rule.ONCE)
        if out is None:
            long = [i for i, v in enumerate(vals) if len(v) > 255]
            why = (f"value {long[0]} is {len(vals[long[0]])} bytes, more than the 255 a DIFF carries"
                   if long else f"the reading has {len(vals)} values and a DIFF reaches only the first 128")
            raise CallFailedError("kv_fusion_state_apply_v1",
                                  f"a changed value cannot travel in a DIFF ({why}); apply it with full=True")
        return Frame.from_bytes(out)

    def receive_apply(self, aid: int, cmd: int, tid: int, timestamp: BytesLike,
                      body: bytes = b"") -> bytes:
        """Applies a received HEART or DIFF body and returns the rebuilt reading.

        ``timestamp`` is the text that replaces the template's timestamp
        marker (for packets, :func:`korvantessel.timestamp_text`).  Secure
        commands are taken as their base command; unmask bodies first.
        """
        cmd = _checks.check_int("cmd", cmd, 255)
        base = {int(Command.HEART_SECURE): int(Command.HEART),
                int(Command.DIFF_SECURE): int(Command.DIFF)}.get(cmd, cmd)
        if base not in (Command.HEART, Command.DIFF):
            raise ValueError("receive_apply takes HEART or DIFF packets")
        aid = _u32("aid", aid)
        tid = _u32("tid", tid)
        ts = _b(timestamp, "timestamp")
        body = _checks.check_bytes("body", body)

        def blob(command: int, payload: bytes) -> bytes:
            return struct.pack(">IBI", aid, command, tid) + _lp(ts) + _lp(payload)

        fn = self._library.c.kv_fusion_state_receive_apply_v1
        with self._lock:
            handle = self.handle
            if base == Command.HEART:
                out = call(fn, (handle,), blob(base, body), 4096, Rule.PURE)
            else:
                # The rebuilt text's size depends on the stored template, which
                # the host cannot see.  The DIFF is applied exactly once; if the
                # text did not fit, a HEART (which changes nothing) renders the
                # values the DIFF has just stored.
                res = call(fn, (handle,), blob(base, body), 65536 + 4 * len(body), Rule.ONCE_OR_SIZE)
                if isinstance(res, int):
                    out = call(fn, (handle,), blob(int(Command.HEART), b""), res, Rule.PURE)
                    if out is None:
                        raise CallFailedError("kv_fusion_state_receive_apply_v1",
                                              "the DIFF was applied but its text could not be rebuilt")
                else:
                    out = res
        if out is None:
            raise CallFailedError(
                "kv_fusion_state_receive_apply_v1",
                f"this state has no template {tid} for source {aid} (a lost FULL packet, or a state that "
                "was not seeded), or the DIFF body does not fit it, or the stored values outnumber the "
                "template's slots; ask the sender for a full packet")
        return out

    def seed(self, aid: int, templates: Iterable[SeedTemplate | tuple[int, BytesLike, Sequence[BytesLike]]]) -> None:
        """Replaces everything the state knows about source ``aid``."""
        entries = [t if isinstance(t, SeedTemplate) else SeedTemplate(t[0], _b(t[1], "template"), tuple(t[2]))
                   for t in templates]
        blob = struct.pack(">II", _u32("aid", aid), len(entries)) + b"".join(e.to_bytes() for e in entries)
        with self._lock:
            ok = self._library.c.kv_fusion_state_seed_v1(self.handle, blob, len(blob))
        if ok != 1:
            raise CallFailedError("kv_fusion_state_seed_v1")
