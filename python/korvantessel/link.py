"""Links that lose, repeat or reorder packets.

A DIFF packet carries only the values that changed and a HEART none, so a
receiver rebuilds every reading from everything it received before.  Over a
link that drops packets (radio, UDP, MQTT at QoS 0, a gateway that restarts)
the receiver's state then drifts from the sender's without any sign: a lost
DIFF leaves old values in place, a lost FULL leaves a template unknown (or,
when the sender reuses a template id, leaves the old template under that id),
and a late DIFF rolls values back.  The packet format has no room for a
sequence number and peers rely on it as it is, so this module works around
the packets:

* :class:`LinkSender` numbers the packets of every source, sends the first
  packet of every template of a source as FULL (its state may come from
  registry files that hold packets no receiver got), forces FULL packets on
  request (:meth:`LinkSender.request_full`) and, for one-way links,
  refreshes every source with a FULL packet every N packets or T seconds.
* :class:`LinkReceiver` tracks the numbers per source, drops duplicates and
  packets that arrive after a newer one (they are never applied, so values
  never roll back), notices gaps, marks every reading that may be stale, and
  collects the sources that need a FULL packet in a :class:`ResyncRequest`
  that the host sends back over its own channel.

Envelope, version 1 (integers big-endian), for transports without a counter
of their own::

    offset  size  field
    0       1     version: 1
    1       4     sequence number of the packet within its source, modulo 2**32
    5       n     the packet, unchanged

The source is the one the packet names (the last entry of its route), so the
envelope does not repeat it.  A transport that numbers each source's messages
itself (one stream or subject per source) can skip the envelope: send the
bare packet and hand its counter to :meth:`LinkReceiver.accept`.

Resync request, version 1 (integers big-endian)::

    offset  size  field
    0       1     version: 1
    1       4     N, number of sources
    5       4N    source ids that need a FULL packet

Sequence numbers compare modulo 2**32: a number up to 2**31 - 1 ahead of the
newest one is newer (the numbers between were lost, or are still on the way),
one up to :data:`REORDER_WINDOW` behind is a duplicate or a late packet, and
one further behind starts a new run (the sender restarted).  A sender starts
each source at a random number, so that a restarted sender lands far from its
old run instead of inside the window of late packets.
"""

from __future__ import annotations

import ctypes
import enum
import os
import random
import struct
import threading
import time
import weakref
from dataclasses import dataclass, field
from typing import Any, Callable, Final, Iterable, NamedTuple, Self, Sequence

from . import _bounds, _checks, _layout
from ._loader import Library, resolve
from .errors import (IncompleteHeaderError, KorvantesselError, PacketError, PacketTooShortError,
                     ReceiveApplyFailedError, RegistrySaveError)
from .facts import Compressor
from .pipeline import BatchItem, Entry, batch
from .primitives import Command
from .service import decompress, run

#: Version byte of the envelope and of the resync request.
LINK_VERSION: Final = _layout.LINK_VERSION
#: Bytes the envelope adds to every packet.
ENVELOPE_OVERHEAD: Final = _layout.LINK_ENVELOPE_OVERHEAD
#: Sequence numbers count modulo this.
SEQUENCE_MODULUS: Final = 1 << 32
#: A packet at most this many numbers behind the newest of its source is a
#: duplicate or late; further behind, it starts a new run of the sender.
REORDER_WINDOW: Final = _layout.LINK_REORDER_WINDOW

# Codes of the library's link calls (korvantessel_tamrel_ext.h).
_ERR_VERSION: Final = _layout.LINK_ERR_VERSION
_ERR_TRUNCATED: Final = _layout.LINK_ERR_TRUNCATED
_APPLY, _DUPLICATE, _LATE = _layout.LINK_APPLY, _layout.LINK_DUPLICATE, _layout.LINK_LATE
_TOO_SHORT, _INCOMPLETE = _layout.LINK_PACKET_TOO_SHORT, _layout.LINK_PACKET_INCOMPLETE
_EXACT, _STALE = _layout.LINK_EXACT, _layout.LINK_STALE
_INFO_WORDS: Final = _layout.LINK_INFO_WORDS
_SEQUENCE_MASK: Final = SEQUENCE_MODULUS - 1
_FULL_CMDS: Final = frozenset((int(Command.FULL), int(Command.FULL_SECURE)))
_HEAD: Final = struct.Struct(">BI")
_U32_MAX: Final = 0xFFFFFFFF
_U64_MAX: Final = (1 << 64) - 1
_U32: Final = struct.Struct(">I")


class EnvelopeError(KorvantesselError, ValueError):
    """An envelope or resync request could not be read or written."""


class Envelope(NamedTuple):
    """A packet with its sequence number."""

    sequence: int
    packet: bytes


def wrap(sequence: int, packet: bytes) -> bytes:
    """Puts ``packet`` into a version-1 envelope with ``sequence``.

    ``sequence`` must fit 32 bits; a counter that grows past that is passed
    modulo 2**32, which the receiver's comparison expects.
    """
    sequence = _checks.check_index("sequence", sequence)
    if not 0 <= sequence < SEQUENCE_MODULUS:
        raise EnvelopeError(f"sequence {sequence} does not fit the envelope's 32 bits "
                            "(pass the counter modulo 2**32)")
    packet = _checks.check_bytes("packet", packet)
    if not packet:
        raise EnvelopeError("an envelope needs a packet")
    return _HEAD.pack(LINK_VERSION, sequence) + packet



def unwrap(data: bytes) -> Envelope:
    """Reads a version-1 envelope; :class:`EnvelopeError` says what is wrong."""
    return Envelope(*_unwrap(_checks.check_bytes("data", data)))


def _unwrap(data: bytes) -> tuple[int, bytes]:
    seq = ctypes.c_uint32()
    offset = resolve(None).c.kvx_link_envelope_read_v1(data, len(data), ctypes.byref(seq))
    if offset < 0:
        raise _envelope_error(offset, data)
    return seq.value, data[offset:]


def _envelope_error(code: int, data: bytes) -> EnvelopeError:
    # The library's reason codes for an envelope it cannot read.
    if code == _ERR_VERSION:
        return EnvelopeError(f"unknown envelope version {data[0]} (this package reads version {LINK_VERSION})")
    if code == _ERR_TRUNCATED:
        return EnvelopeError(f"envelope truncated: {len(data)} bytes, a version-{LINK_VERSION} envelope "
                             f"is {ENVELOPE_OVERHEAD} bytes followed by a packet")
    return EnvelopeError(f"envelope truncated: {len(data)} bytes")


@dataclass(frozen=True, slots=True)
class ResyncRequest:
    """The sources that a receiver needs a FULL packet from."""

    sources: tuple[int, ...] = ()

    def __post_init__(self) -> None:
        if isinstance(self.sources, (str, bytes)) or not hasattr(self.sources, "__iter__"):
            raise TypeError(f"sources must be an iterable of source ids, not {type(self.sources).__name__}")
        sources = tuple(_checks.check_index(f"sources[{i}]", aid) for i, aid in enumerate(self.sources))
        object.__setattr__(self, "sources", sources)

    def __bool__(self) -> bool:
        return bool(self.sources)

    def to_bytes(self) -> bytes:
        for aid in self.sources:
            if not 0 <= aid <= 0xFFFFFFFF:
                raise EnvelopeError(f"source id {aid} is outside 0..4294967295")
        return struct.pack(f">BI{len(self.sources)}I", LINK_VERSION, len(self.sources), *self.sources)

    @classmethod
    def from_bytes(cls, data: bytes) -> Self:
        data = _checks.check_bytes("data", data)
        if not data:
            raise EnvelopeError("resync request truncated: 0 bytes")
        if data[0] != LINK_VERSION:
            raise EnvelopeError(f"unknown resync request version {data[0]} "
                                f"(this package reads version {LINK_VERSION})")
        head = _layout.LINK_RESYNC_HEAD_BYTES
        if len(data) < head:
            raise EnvelopeError(f"resync request truncated: {len(data)} bytes, its header is {head}")
        (count,) = struct.unpack_from(">I", data, 1)
        if len(data) != head + 4 * count:
            raise EnvelopeError(f"resync request names {count} sources, which take {head + 4 * count} bytes, "
                                f"but it has {len(data)}")
        return cls(struct.unpack_from(f">{count}I", data, head))


def packet_source(packet: bytes) -> tuple[int, int, int]:
    """The command, source id and template id of a packet, from its header.

    Raises :class:`PacketTooShortError` or :class:`IncompleteHeaderError`
    like the library does for such packets; the checksum is not looked at.
    """
    if type(packet) is not bytes:
        packet = _checks.check_bytes("packet", packet)
    if len(packet) < _layout.PACKET_HEADER_MIN:
        raise PacketTooShortError()
    n = packet[_layout.PACKET_ROUTE_COUNT_AT]
    if len(packet) < _bounds.packet_min_len(n):
        raise IncompleteHeaderError()
    return (packet[_layout.PACKET_CMD_AT], _U32.unpack_from(packet, _bounds.packet_source_at(n))[0] if n else 0,
            packet[_bounds.packet_tid_at(n)])


# ---- sender ------------------------------------------------------------------

@dataclass(slots=True)
class _SendTrack:
    next_sequence: int
    since_full: int = 0
    full_at: float | None = None
    force: bool = False
    full_tids: set[int] = field(default_factory=set)
    """Template ids this sender has sent a FULL packet of: only their
    HEARTs and DIFFs rest on a state that this sender handed out."""


class LinkSender:
    """Sends packets of a context with a sequence number per source.

    ``send`` runs the batch pipeline and ``run`` the JSON run on context
    ``ctx_id`` and return each packet in an envelope (``envelope=False``
    returns the bare packets, for transports that count themselves).

    Restarts: the first packet of every template of a source that this
    sender hands out is a FULL packet.  The context's state (or the
    registry files it reads) may hold packets that were made but never
    handed out, for example by a process killed after the batch saved its
    files; a HEART or DIFF against that state would rebuild readings the
    receiver cannot check, even when the transport's counter runs on
    without a gap.  A HEART or DIFF of a template not yet sent FULL is
    encoded again as FULL (with the source's later items of that call)
    before anything is returned.

    Recovery: :meth:`request_full` (or :meth:`apply_resync` with a
    receiver's request) makes the next packet of a source a FULL packet.
    For one-way links, ``refresh_every=N`` sends a FULL packet at least every
    N packets of a source and ``refresh_seconds=T`` at least every T seconds
    of ``clock``; with either set, the first packet of every source after the
    sender starts is a FULL packet too.

    Each source's numbering starts at a random number (``first_sequence``
    fixes it, for tests: a restarted sender that starts at the same number
    has its first packets dropped as duplicates) and counts modulo 2**32.
    Not safe to share between threads without a lock of the caller's.
    """

    def __init__(self, *, ctx_id: int = 0, registry_root: str | os.PathLike[str] | None = None,
                 library: Library | None = None, envelope: bool = True,
                 refresh_every: int | None = None, refresh_seconds: float | None = None,
                 first_sequence: int | None = None, clock: Callable[[], float] = time.monotonic,
                 rng: random.Random | None = None) -> None:
        ctx_id = _checks.check_int("ctx_id", ctx_id, _U64_MAX)
        if refresh_every is not None:
            refresh_every = _checks.check_int("refresh_every", refresh_every, _U64_MAX, -_U64_MAX)
            if refresh_every < 1:
                raise ValueError("refresh_every must be at least 1")
        if refresh_seconds is not None and not _checks.check_number("refresh_seconds", refresh_seconds) > 0:
            raise ValueError("refresh_seconds must be above 0")
        if first_sequence is not None:
            first_sequence = _checks.check_index("first_sequence", first_sequence)
            if not 0 <= first_sequence < SEQUENCE_MODULUS:
                raise EnvelopeError(f"first_sequence {first_sequence} is outside 0..4294967295")
        self.ctx_id = ctx_id
        self.registry_root = registry_root
        self.library = library
        self.envelope = envelope
        self.refresh_every = refresh_every
        self.refresh_seconds = None if refresh_seconds is None else float(refresh_seconds)
        self._first = first_sequence
        self._clock = clock
        self._rng = rng if rng is not None else random.SystemRandom()
        self._tracks: dict[int, _SendTrack] = {}

    def _track(self, aid: int) -> _SendTrack:
        t = self._tracks.get(aid)
        if t is None:
            first = self._first if self._first is not None else self._rng.getrandbits(32)
            t = self._tracks[aid] = _SendTrack(first)
            if self.refresh_every is not None or self.refresh_seconds is not None:
                t.force = True
        return t

    def request_full(self, aid: int) -> None:
        """Makes the next packet of source ``aid`` a FULL packet."""
        self._track(_checks.check_int("aid", aid, _U32_MAX)).force = True

    def apply_resync(self, request: ResyncRequest | bytes) -> None:
        """:meth:`request_full` for every source of a receiver's request."""
        if not isinstance(request, ResyncRequest):
            request = ResyncRequest.from_bytes(request)
        for aid in request.sources:
            self.request_full(aid)

    def next_sequence(self, aid: int) -> int:
        """The number the next packet of source ``aid`` will carry."""
        return self._track(_checks.check_int("aid", aid, _U32_MAX)).next_sequence

    def _wants_full(self, t: _SendTrack, now: float) -> bool:
        if t.force:
            return True
        if self.refresh_every is not None and t.since_full + 1 >= self.refresh_every:
            return True
        return self.refresh_seconds is not None and t.full_at is not None and now - t.full_at >= self.refresh_seconds

    def _sent(self, t: _SendTrack, packet: bytes, now: float) -> bytes:
        seq = t.next_sequence
        t.next_sequence = (seq + 1) & _SEQUENCE_MASK
        if packet[0] in _FULL_CMDS:
            t.since_full, t.full_at, t.force = 0, now, False
            t.full_tids.add(packet[2 + 4 * packet[1]])
        else:
            t.since_full += 1
            if t.full_at is None:
                t.full_at = now
        return _HEAD.pack(LINK_VERSION, seq) + packet if self.envelope else packet

    def send(self, compressor: Compressor, items: Iterable[Entry]) -> list[bytes | None]:
        """:func:`korvantessel.batch` with recovery flags set and numbers added.

        Returns one entry per item: the envelope (or bare packet), or
        ``None`` when the item produced no packet (it then takes no number).
        """
        now = self._clock()
        entries = items if type(items) is list else list(items)
        tracks, used, aids = self._tracks, [], []
        covered: set[int] | None = None   # sources whose FULL this call already sends
        for i, e in enumerate(entries):
            aid, fact, full = (e.aid, e.fact, e.full) if isinstance(e, BatchItem) else (e[0], e[1], len(e) > 2 and e[2])
            if type(aid) is not int:
                _checks.check_int(f"items[{i}].aid", aid, _U32_MAX)
            t = tracks.get(aid) or self._track(aid)
            used.append(t)
            aids.append(aid)
            # Only a source's first item in the call is forced: the ones
            # after it follow the packet it produced.
            if (full or self._wants_full(t, now)) and (covered is None or aid not in covered):
                if covered is None:
                    covered, entries = set(), list(entries)   # the caller's list stays as it was
                covered.add(aid)
                entries[i] = (aid, fact, True)
        packets, failed = self._batch(compressor, entries)
        for t, p in zip(used, packets):
            # Usually every packet is a FULL or rests on one this sender sent.
            if p is not None and p[0] not in _FULL_CMDS and p[2 + 4 * p[1]] not in t.full_tids:
                unbased = self._unbased(aids, packets)
                break
        else:
            unbased = {}
        if unbased:
            # Encoded against a state this sender never handed out: from that
            # item on, the source's items go again as FULL packets, which do
            # not depend on the stored values, so every template's stored
            # values end as the first pass left them.
            again = [i for i, aid in enumerate(aids) if i >= unbased.get(aid, len(aids))]
            redo = [(aids[i], _fact_of(entries[i]), True) for i in again]
            redone, failed_again = self._batch(compressor, redo)
            for i, p in zip(again, redone):
                packets[i] = p
            failed = failed or failed_again
        out = [None if p is None else self._sent(t, p, now) for t, p in zip(used, packets)]
        if failed is not None:
            failed.result = out
            raise failed
        return out

    def _batch(self, compressor: Compressor, entries: Sequence[Entry]) -> tuple[list[bytes | None], RegistrySaveError | None]:
        """The batch's packets, and the failed save it raised: its packets took
        effect, so they are numbered before that is raised."""
        try:
            return batch(compressor, entries, ctx_id=self.ctx_id, registry_root=self.registry_root), None
        except RegistrySaveError as e:
            return list(e.result), e

    def _unbased(self, aids: list[int], packets: list[bytes | None]) -> dict[int, int]:
        """Per source, the first item whose packet is a HEART or DIFF of a
        template that this sender has not sent FULL (before or earlier in
        this call)."""
        first: dict[int, int] = {}
        fulls: dict[int, set[int]] = {}
        for i, (aid, p) in enumerate(zip(aids, packets)):
            if p is None or aid in first:
                continue
            tid = p[2 + 4 * p[1]]
            if p[0] in _FULL_CMDS:
                fulls.setdefault(aid, set()).add(tid)
            elif tid not in self._tracks[aid].full_tids and tid not in fulls.get(aid, ()):
                first[aid] = i
        return first

    def run(self, raw_input: str | bytes, *, src_aid: int | None = None, strategy: str = "") -> bytes:
        """:func:`korvantessel.run` with recovery applied, in an envelope.

        The source is ``src_aid`` or the reading's ``aid;`` prefix, as for
        :func:`korvantessel.run`; the packet names it.
        """
        now = self._clock()
        aid = _checks.check_int("src_aid", src_aid, _U32_MAX) if src_aid is not None else _prefix_aid(raw_input)
        force = self._wants_full(self._track(aid), now)
        packet, failed = self._run(raw_input, "full" if force else strategy, src_aid)
        cmd, aid, tid = packet_source(packet)
        track = self._track(aid)
        if cmd not in _FULL_CMDS and tid not in track.full_tids:
            # Against a state this sender never handed out (see the class):
            # the same reading again as FULL, which stores the same values.
            packet, failed_again = self._run(raw_input, "full", src_aid)
            failed = failed or failed_again
        out = self._sent(track, packet, now)
        if failed is not None:
            failed.result = out
            raise failed
        return out

    def _run(self, raw_input: str | bytes, strategy: str,
             src_aid: int | None) -> tuple[bytes, RegistrySaveError | None]:
        """The run's packet, and the failed save it raised (the packet took
        effect, so it is numbered before that is raised)."""
        try:
            return run(raw_input, ctx_id=self.ctx_id, strategy=strategy, src_aid=src_aid,
                       registry_root=self.registry_root, library=self.library), None
        except RegistrySaveError as e:
            return e.result, e


def _fact_of(e: Entry) -> Any:
    return e.fact if isinstance(e, BatchItem) else e[1]


def _prefix_aid(raw_input: str | bytes) -> int:
    # The library's rule for a reading's "aid;" prefix: a trimmed unsigned
    # decimal, else source 0.
    raw = raw_input.decode("utf-8", "replace") if isinstance(raw_input, bytes) else raw_input
    if ";" not in raw:
        return 0
    text = raw.split(";", 1)[0].strip()
    text = text[1:] if text.startswith("+") else text
    return int(text) if text.isascii() and text.isdigit() and int(text) <= 0xFFFFFFFF else 0


# ---- receiver ----------------------------------------------------------------

class Outcome(enum.Enum):
    """What became of one received packet."""

    EXACT = "exact"
    """Decoded; the reading is the one the sender encoded."""
    STALE = "stale"
    """Decoded after a gap, before a FULL packet refreshed its template:
    values may be out of date (or belong to an older template)."""
    REFUSED = "refused"
    """Not decoded: the receiver lacks the template, or the packet is damaged."""
    DUPLICATE = "duplicate"
    """Received before; dropped."""
    LATE = "late"
    """Older than a packet already applied; dropped so values never roll back."""


class Received(NamedTuple):
    """The result of :meth:`LinkReceiver.accept`."""

    outcome: Outcome
    aid: int | None
    """The packet's source, ``None`` when its header is unreadable."""
    sequence: int
    reading: dict[str, Any] | None = None
    """The rendered reading for EXACT and STALE."""
    gap: int = 0
    """Sequence numbers missing right before this packet."""
    new_run: bool = False
    """The first packet of this source that this receiver saw, or the first
    of a new run of the sender; nothing is known about what came before."""
    error: KorvantesselError | None = None
    """Why a REFUSED packet was refused."""

    @property
    def exact(self) -> bool:
        return self.outcome is Outcome.EXACT


class LinkReceiver:
    """Receives numbered packets on context ``ctx_id`` and tracks every source.

    :meth:`accept` decodes packets in order, drops duplicates and late ones
    and marks readings that may be stale.  :meth:`take_resync` returns the
    sources whose stale or refused packets call for a FULL packet; a source
    is asked again when ``retry_seconds`` of ``clock`` have passed and its
    packets are still not exact.  Thread-safe.
    """

    def __init__(self, *, ctx_id: int = 0, registry_root: str | os.PathLike[str] | None = None,
                 library: Library | None = None, retry_seconds: float = 1.0,
                 clock: Callable[[], float] = time.monotonic) -> None:
        ctx_id = _checks.check_int("ctx_id", ctx_id, _U64_MAX)
        if not _checks.check_number("retry_seconds", retry_seconds) >= 0:
            raise ValueError(f"retry_seconds must be 0 or more, not {retry_seconds!r}")
        self.ctx_id = ctx_id
        self.registry_root = registry_root
        self.library = resolve(library)
        self.retry_seconds = float(retry_seconds)
        self._clock = clock
        lib = self.library.c
        # The rules themselves are the library's, shared with the C++
        # services; this object only decodes between its two calls.
        self._rx = lib.kvx_link_receiver_create_v1(self.retry_seconds)
        if not self._rx:
            raise KorvantesselError("the library could not create a link receiver")
        self._free = weakref.finalize(self, lib.kvx_link_receiver_free_v1, self._rx)
        # Two calls per packet: declared argument lists would cost more than
        # the rules themselves, so these two private function objects take
        # arguments already in their C types (the handle and length as
        # 64-bit objects; 32-bit values masked; the time as a double).
        self._check, self._record = lib["kvx_link_receiver_check_v1"], lib["kvx_link_receiver_record_v1"]
        for fn in (self._check, self._record):
            fn.argtypes, fn.restype = None, ctypes.c_int32
        self._handle = ctypes.c_uint64(self._rx)
        self._info = (ctypes.c_uint32 * _INFO_WORDS)()
        self._lock = threading.Lock()

    def accept(self, data: bytes, *, sequence: int | None = None) -> Received:
        """Takes one envelope, or a bare packet with the transport's ``sequence``.

        A malformed envelope raises :class:`EnvelopeError` and a ``sequence``
        that is not an int TypeError; everything about the packet itself is
        reported in the returned :class:`Received`.
        """
        if type(data) is not bytes:
            data = _checks.check_bytes("data", data)
        if sequence is None:
            enveloped, seq = 1, 0
        else:
            if type(sequence) is not int:
                # 1.5 or True would be compared and stored as if they were a number of the transport.
                sequence = _checks.check_index("sequence", sequence)
            if not 0 <= sequence < 1 << 64:
                raise EnvelopeError(f"sequence {sequence} is outside 0..2**64-1")
            enveloped, seq = 0, sequence % SEQUENCE_MODULUS
        with self._lock:
            info = self._info
            verdict = self._check(self._handle, data, ctypes.c_size_t(len(data)), enveloped, seq, info)
            seq = info[0]
            if verdict != _APPLY:
                if verdict == _DUPLICATE:
                    return Received(Outcome.DUPLICATE, info[1], seq)
                if verdict == _LATE:
                    return Received(Outcome.LATE, info[1], seq)
                if verdict == _TOO_SHORT:
                    return Received(Outcome.REFUSED, None, seq, error=PacketTooShortError())
                if verdict == _INCOMPLETE:
                    return Received(Outcome.REFUSED, None, seq, error=IncompleteHeaderError())
                raise _envelope_error(verdict, data)
            aid, tid, cmd, gap, new_run, offset = info[1], info[2], info[3], info[4], info[5] != 0, info[6]
            reading: dict[str, Any] | None = None
            error: KorvantesselError | None = None
            failed: RegistrySaveError | None = None
            try:
                reading = decompress(data[offset:] if offset else data, ctx_id=self.ctx_id,
                                     registry_root=self.registry_root, library=self.library)
            except ReceiveApplyFailedError as e:
                error = e
            except RegistrySaveError as e:
                # The packet was applied; only its registry save failed:
                # it is counted before that is raised.
                reading, failed = e.result, e
            except KorvantesselError as e:
                # Damaged or not a data packet: its header cannot be trusted,
                # so it does not count as received; the next good packet of
                # the source shows the gap.
                return Received(Outcome.REFUSED, aid, seq, error=e)
            outcome = self._record(self._handle, aid, seq, tid, cmd, error is None, ctypes.c_double(self._clock()))
        if error is not None:
            got = Received(Outcome.REFUSED, aid, seq, gap=gap, new_run=new_run, error=error)
        elif outcome == _EXACT:
            got = Received(Outcome.EXACT, aid, seq, reading, gap, new_run)
        else:
            got = Received(Outcome.STALE, aid, seq, reading, gap, new_run)
        if failed is not None:
            failed.result = got
            raise failed
        return got

    def take_resync(self) -> ResyncRequest:
        """The sources that need a FULL packet now (empty when none).

        Call it after each batch of received packets and send a non-empty
        request to the sender (:meth:`ResyncRequest.to_bytes`).
        """
        take = self.library.c.kvx_link_receiver_take_resync_v1
        with self._lock:
            now = self._clock()
            need = -take(self._rx, now, None, 0)
            buf = ctypes.create_string_buffer(need)
            n = take(self._rx, now, buf, need)
        if n <= 0:
            raise KorvantesselError("the library could not hand out the resync request")
        return ResyncRequest.from_bytes(buf.raw[:n])

    def is_stale(self, aid: int, tid: int) -> bool:
        """True when readings of ``tid`` from ``aid`` would be marked stale now."""
        _checks.check_int("aid", aid, _U32_MAX)
        _checks.check_int("tid", tid, 255)
        return self.library.c.kvx_link_receiver_is_stale_v1(self._rx, aid, tid) == 1
