"""Durable contexts: a fusion state kept on disk through a journal.

A :class:`DurableContext` is opened on a directory and holds every source it
has met.  Each call that changes it appends one record to the directory's
journal (a batch is one record), so keeping the state on disk costs one
journal append per call instead of a registry file rewrite per reading.  The
directory also holds the ordinary registry files, which compaction writes
and the CLI and the plain contexts read as before.  ``docs/durable.md``
describes the journal, the levels and the outbox in full.

>>> import tempfile
>>> folder = tempfile.mkdtemp()
>>> with DurableContext(folder, durability="each") as sender:
...     packet = sender.run("7;dev1.ok.AYvP5WgA|t1>ok.C:TVK|", position=b"line 1")
>>> with DurableContext(folder) as again:      # reopened: the state and position are back
...     again.position, again.run("7;dev1.ok.AYvP5WgA|t1>ok.C:TVK|")[0]
(b'line 1', 127)

Durability levels (what a call has survived once it returns):

- ``"none"``: the write reached the page cache: survives the process being
  killed; a machine crash may lose recent calls.
- ``"group"`` (default): as ``"none"``, and a library thread syncs the
  journal at most every ``group_ms`` milliseconds; a machine crash loses
  at most the calls since the last sync, never one reported durable
  (:attr:`DurableStatus.durable_seq`, :attr:`DurableContext.position`).
- ``"each"``: the call returns after a sync that covers it: survives both.

After any crash the state is the one after some prefix of the calls made.
"""

from __future__ import annotations

import contextlib
import ctypes
import json
import os
import struct
from typing import Any, Callable, Final, Iterable, Iterator, Literal, NamedTuple

from . import _checks, _native
from ._handle import HandleObject
from ._loader import Library, Rule, call, resolve, scratch
from .errors import (CallFailedError, ClosedError, DurableError, KorvantesselError, OutboxFullError,
                     ReopenRequiredError, ResultSizeError)
from .facts import Compressor
from .pipeline import BatchResult, Entry, as_items, run_batch, with_reasons
from .service import (PathText, check_reading, decode_packet, decompress_request, run_answer, run_bound,
                      run_request, settle)

Durability = Literal["none", "group", "each"]
Role = Literal["receiver", "sender"]

#: The longest position a call may carry.
POSITION_MAX: Final = 65536

_STATUS = struct.Struct(">9Q")
_PENDING = struct.Struct(">QI")
_U32 = struct.Struct(">I")
_U64 = struct.Struct(">Q")
_REFUSING: Final = 1
_IN_TRANSACTION: Final = 2


class DurableStatus(NamedTuple):
    """The counters of a durable context."""

    written_seq: int
    """Sequence number of the last journal record written."""
    durable_seq: int
    """... of the last one synced (at level ``"none"``: written)."""
    outbox_first: int
    """Outbox sequence of the oldest unconfirmed packet."""
    outbox_next: int
    """Outbox sequence the next packet made will get."""
    outbox_packets: int
    """Unconfirmed packets in the outbox."""
    outbox_bytes: int
    """Their bytes."""
    journal_bytes: int
    """Size of the journal file."""
    sources: int
    """Sources held in memory."""
    flags: int
    """Bit 0: refusing calls until reopened; bit 1: in a transaction."""

    @property
    def refusing(self) -> bool:
        """The context refuses every call until it is opened again."""
        return bool(self.flags & _REFUSING)

    @property
    def in_transaction(self) -> bool:
        """A transaction is open (:meth:`DurableContext.begin`)."""
        return bool(self.flags & _IN_TRANSACTION)


class Pending(NamedTuple):
    """One unconfirmed packet of a sender's outbox."""

    seq: int
    """Its outbox sequence number (1, 2, ... in the order made)."""
    packet: bytes


def _position(position: bytes | bytearray | memoryview | None) -> bytes:
    if position is None:
        return b""
    pos = _checks.check_bytes("position", position)
    if len(pos) > POSITION_MAX:
        raise ValueError(f"position is {len(pos)} bytes, more than the {POSITION_MAX} a record carries")
    return pos


def _read(fn: Callable[..., int], *args: Any) -> bytes | None:
    """A call that changes nothing, asked again until its buffer fits."""
    cap = 1 << 12
    for _ in range(4):
        buf = scratch(cap)
        n = fn(*args, buf, len(buf))
        if n > 0:
            return ctypes.string_at(buf, n)
        if n == 0:
            return None
        cap = -n
    raise CallFailedError(fn.__name__, "the result size kept growing between calls")


def last_error(library: Library | None = None) -> str:
    """The calling thread's last durable failure as the library wrote it
    (empty when it has seen none)."""
    out = _read(resolve(library).c.kvx_durable_last_error_v1)
    return "" if out is None else out.decode("utf-8", "replace")


class DurableContext(HandleObject):
    """A fusion state on disk in ``directory`` (created if needed).

    The calls are those of :class:`Context` (``run``, ``relay``,
    ``decompress``, ``batch``, ``batch_results``), each with an optional
    ``position``: opaque bytes (at most 64 KiB), a stream sequence or file
    offset, stored in the same journal record as the state change, so that
    after a restart :attr:`position` says exactly which input the state
    reflects.

    ``role="sender"`` keeps every packet the context makes in an outbox
    until :meth:`confirm` says it was delivered; after a restart
    :meth:`pending` hands out, in order, the packets made but not
    confirmed, so a killed sender never loses a packet its state depends on.
    An outbox holding ``outbox_max_bytes`` refuses ``run`` and ``batch``
    with :class:`OutboxFullError` (nothing is dropped).

    Failures raise :class:`DurableError` (the directory, the library's
    text with the system error): a failed journal write changes nothing,
    and calls succeed again once the cause is gone.  After a failed sync
    the context refuses every call with :class:`ReopenRequiredError` until
    it is closed and opened again.  One directory is open in one context
    at a time (a second open fails).  Closing compacts the journal into the
    registry files; use a ``with`` block or :meth:`close`.
    """

    _kind = "durable context"

    def __init__(self, directory: PathText, *, durability: Durability = "group", group_ms: int | None = None,
                 role: Role = "receiver", outbox_max_bytes: int | None = None,
                 compact_bytes: int | None = None, compact_ms: int | None = None,
                 library: Library | None = None) -> None:
        """Opens the context; see the class for the arguments.  ``group_ms``
        (default 5) is the longest wait before a group sync,
        ``compact_bytes`` / ``compact_ms`` the journal size and age at which
        it is compacted (defaults 64 MiB and 5 minutes; ``compact_ms=0``:
        never by age), ``outbox_max_bytes`` the outbox bound (64 MiB)."""
        if not isinstance(directory, (str, os.PathLike)):
            raise TypeError(f"directory must be a str or path, not {type(directory).__name__}")
        folder = os.fspath(directory)
        if not isinstance(folder, str):
            raise TypeError("directory must be a text path, not bytes")
        if durability not in ("none", "group", "each"):
            raise ValueError(f"durability must be 'none', 'group' or 'each', not {durability!r}")
        if role not in ("receiver", "sender"):
            raise ValueError(f"role must be 'receiver' or 'sender', not {role!r}")
        options: dict[str, Any] = {"level": durability, "role": role}
        for name, value in (("group_ms", group_ms), ("outbox_max_bytes", outbox_max_bytes),
                            ("compact_bytes", compact_bytes), ("compact_ms", compact_ms)):
            if value is not None:
                options[name] = _checks.check_int(name, value, _checks.U64_MAX)
        lib = resolve(library)
        c = lib.c
        path = os.fsencode(folder)
        text = json.dumps(options, separators=(",", ":")).encode("ascii")
        handle = c.kvx_durable_open_v1(path, len(path), text, len(text))
        self.directory: str = folder
        """The directory, as given."""
        self.durability: Durability = durability
        self.role: Role = role
        if not handle:
            raise self._failure("kvx_durable_open_v1", lib)
        super().__init__(lib, handle, c.kvx_durable_close_v1)
        self._run_fn = c.kvx_durable_run_json_v1
        self._batch_fn = c.kvx_durable_batch_v1
        self._decompress_fn = c.kvx_durable_decompress_json_v1

    # ---- failures ----------------------------------------------------------

    def _failure(self, function: str, lib: Library | None = None) -> KorvantesselError:
        """The exception of a call the library answered 0 with a durable failure."""
        if lib is None and self.closed:
            return ClosedError(f"this {self._kind} is closed")
        text = last_error(lib or self._library) or f"{function} failed on {self.directory}"
        if "outbox" in text and " full" in text:
            return OutboxFullError(function, self.directory, text)
        if lib is None and not self.closed:
            st = _read(self._library.c.kvx_durable_status_v1, self._handle)
            if st is not None and len(st) == _STATUS.size and _STATUS.unpack(st)[8] & _REFUSING:
                return ReopenRequiredError(function, self.directory, text)
        return DurableError(function, self.directory, text)

    def _check(self, function: str, ok: int) -> None:
        if not ok:
            raise self._failure(function)

    # ---- the context calls -------------------------------------------------

    def run(self, raw_input: str | bytes, *, strategy: str = "", src_aid: int | None = None,
            position: bytes | None = None) -> bytes:
        """:func:`korvantessel.run` on this context, journaled with ``position``."""
        raw, src_aid = check_reading(raw_input, strategy, src_aid)
        pos = _position(position)
        handle = self.handle
        fn = self._run_fn
        request = run_request(raw, 0, strategy, src_aid, None)
        buf = scratch(run_bound(len(raw.encode("utf-8"))))
        n = fn(handle, request, len(request), pos, len(pos), buf, len(buf))
        if n < 0:
            raise ResultSizeError(fn.__name__, len(buf), -n)
        if n == 0 and "cannot travel" not in last_error(self._library):
            raise self._failure(fn.__name__)
        # A reading no packet can carry is refused as on the plain contexts.
        return run_answer(fn.__name__, ctypes.string_at(buf, n) if n else None, raw, strategy, self._library)

    def relay(self, raw_input: str | bytes, *, strategy: str = "", src_aid: int | None = None,
              position: bytes | None = None) -> bytes:
        """The same as :meth:`run` (the relay entry point is a second name for it)."""
        return self.run(raw_input, strategy=strategy, src_aid=src_aid, position=position)

    def decompress(self, packet: bytes, *, position: bytes | None = None) -> dict[str, Any]:
        """:func:`korvantessel.decompress` on this context, journaled with
        ``position`` when the packet changes the state (FULL, DIFF)."""
        pos = b"" if position is None else _position(position)
        lib = self._library
        if _native.accel is not None:
            # The usual call, kept short: a closed context's handle is
            # unknown to the library, whose refusal is then reported as
            # ClosedError.
            res = (lib._accel_api or lib.accel_api()).durable_decompress(self._handle, packet, pos)
            if type(res) is dict and "error" not in res:
                return res
            if res is None:
                raise self._failure(self._decompress_fn.__name__)
            if res is not NotImplemented:
                return settle(res, packet, self._decoder(self._handle, b""), lib)
        packet = _checks.check_bytes("packet", packet)
        # A HEART asked for a DIFF's reading carries no position: the DIFF's
        # record has it already.
        return decode_packet(packet, self._decoder(self.handle, pos), lib, self._decoder(self.handle, b""))

    def _decoder(self, handle: int, pos: bytes) -> Callable[[bytes, int, Rule], bytes | int | None]:
        fn = self._decompress_fn

        def entry(data: bytes, n: int, buf: Any, cap: int) -> int:
            return fn(handle, data, n, pos, len(pos), buf, cap)

        def decode(packet: bytes, cap: int, rule: Rule) -> bytes | int | None:
            # The context, not the request, names the state.
            res = call(entry, (), decompress_request(packet, 0, None), cap, rule)  # type: ignore[call-overload]
            if res is None:
                raise self._failure(fn.__name__)
            return res  # type: ignore[no-any-return]
        entry.__name__ = fn.__name__
        return decode

    def batch(self, compressor: Compressor, items: Iterable[Entry], *,
              position: bytes | None = None) -> list[bytes | None]:
        """:func:`korvantessel.batch` on this context: one journal record
        for the whole batch, with ``position``."""
        if type(compressor) is not Compressor:
            _checks.check_type("compressor", compressor, Compressor, "a Compressor")
        pos = _position(position)
        out = run_batch(compressor, as_items(items), 0, b"", (self._batch_fn, self.handle, pos))
        if out is None:
            raise self._failure(self._batch_fn.__name__)
        return out

    def batch_results(self, compressor: Compressor, items: Iterable[Entry], *,
                      position: bytes | None = None) -> list[BatchResult]:
        """:func:`korvantessel.batch_results` on this context."""
        listed = as_items(items)
        return with_reasons(compressor, listed, self.batch(compressor, listed, position=position))

    # ---- positions, outbox, journal ---------------------------------------

    @property
    def position(self) -> bytes | None:
        """The position of the last durable record that carried one (None
        when no record did): where the host's input resumes after a restart."""
        out = _read(self._library.c.kvx_durable_position_v1, self.handle)
        if out is None or len(out) < 8:
            raise self._failure("kvx_durable_position_v1")
        return out[8:] if _U64.unpack_from(out)[0] else None

    @property
    def status(self) -> DurableStatus:
        """The context's counters."""
        out = _read(self._library.c.kvx_durable_status_v1, self.handle)
        if out is None or len(out) != _STATUS.size:
            raise self._failure("kvx_durable_status_v1")
        return DurableStatus(*_STATUS.unpack(out))

    def pending(self, from_seq: int = 0, max_packets: int = 0) -> list[Pending]:
        """The sender's unconfirmed packets, oldest first, from outbox
        sequence ``from_seq`` on, at most ``max_packets`` (0: all)."""
        from_seq = _checks.check_int("from_seq", from_seq, _checks.U64_MAX)
        max_packets = _checks.check_int("max_packets", max_packets, _checks.U32_MAX)
        out = _read(self._library.c.kvx_durable_pending_v1, self.handle, from_seq, max_packets)
        if out is None or len(out) < 4:
            raise self._failure("kvx_durable_pending_v1")
        (count,) = _U32.unpack_from(out)
        at = 4
        result = []
        for _ in range(count):
            seq, n = _PENDING.unpack_from(out, at)
            at += _PENDING.size
            result.append(Pending(seq, out[at:at + n]))
            at += n
        if at != len(out):
            raise CallFailedError("kvx_durable_pending_v1", "the outbox answer does not match its count")
        return result

    def confirm(self, up_to: int) -> None:
        """Marks every outbox packet up to outbox sequence ``up_to`` as delivered."""
        up_to = _checks.check_int("up_to", up_to, _checks.U64_MAX)
        self._check("kvx_durable_confirm_v1", self._library.c.kvx_durable_confirm_v1(self.handle, up_to))

    def sync(self) -> None:
        """Makes every record written so far durable now, at any level."""
        self._check("kvx_durable_sync_v1", self._library.c.kvx_durable_sync_v1(self.handle))

    def compact(self) -> None:
        """Writes the changed sources' registry files and starts the journal
        again (it also runs by itself, by size and age, and on close)."""
        self._check("kvx_durable_compact_v1", self._library.c.kvx_durable_compact_v1(self.handle))

    # ---- transactions ------------------------------------------------------

    def begin(self) -> None:
        """Starts a transaction: the calls until :meth:`commit` make one record."""
        self._check("kvx_durable_begin_v1", self._library.c.kvx_durable_begin_v1(self.handle))

    def commit(self, position: bytes | None = None) -> None:
        """Writes the transaction's changes as one record carrying ``position``.

        Until it returns nothing of the transaction is durable: a sender
        hands out its packets only after it.  A failed commit forgets the
        transaction, as :meth:`abort` does."""
        pos = _position(position)
        self._check("kvx_durable_commit_v1", self._library.c.kvx_durable_commit_v1(self.handle, pos, len(pos)))

    def abort(self) -> None:
        """Forgets the transaction's changes."""
        self._check("kvx_durable_abort_v1", self._library.c.kvx_durable_abort_v1(self.handle))

    @contextlib.contextmanager
    def transaction(self, position: bytes | None = None) -> Iterator[None]:
        """``with ctx.transaction(pos):`` begins, commits with ``position`` at
        the end of the block, or aborts when the block raises."""
        self.begin()
        try:
            yield
        except BaseException:
            self.abort()
            raise
        self.commit(position)

    # ---- closing -----------------------------------------------------------

    def close(self) -> None:
        """Compacts, syncs and frees the context.  Closing twice is harmless.

        Raises :class:`DurableError` when the compaction failed; the
        context is closed anyway and its journal still holds everything."""
        if self._finalizer.detach() is None:
            return
        if not self._library.c.kvx_durable_close_v1(self._handle):
            raise self._failure("kvx_durable_close_v1")

