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

* :class:`LinkSender` numbers the packets of every source, forces FULL
  packets on request (:meth:`LinkSender.request_full`) and, for one-way
  links, refreshes every source with a FULL packet every N packets or T
  seconds.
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

import enum
import os
import random
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Final, Iterable, NamedTuple, Self

from ._loader import Library, resolve
from .errors import (IncompleteHeaderError, KorvantesselError, PacketError, PacketTooShortError,
                     ReceiveApplyFailedError, RegistrySaveError)
from .facts import Compressor
from .pipeline import BatchItem, Entry, batch
from .primitives import Command
from .service import decompress, run

#: Version byte of the envelope and of the resync request.
LINK_VERSION: Final = 1
#: Bytes the envelope adds to every packet.
ENVELOPE_OVERHEAD: Final = 5
#: Sequence numbers count modulo this.
SEQUENCE_MODULUS: Final = 1 << 32
#: A packet at most this many numbers behind the newest of its source is a
#: duplicate or late; further behind, it starts a new run of the sender.
REORDER_WINDOW: Final = 1024

_HALF: Final = 1 << 31
_SEEN_BITS: Final = 64
_SEEN_MASK: Final = (1 << _SEEN_BITS) - 1
_SEQUENCE_MASK: Final = SEQUENCE_MODULUS - 1
_FULL_CMDS: Final = frozenset((int(Command.FULL), int(Command.FULL_SECURE)))
_HEAD: Final = struct.Struct(">BI")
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
    if not 0 <= sequence < SEQUENCE_MODULUS:
        raise EnvelopeError(f"sequence {sequence} does not fit the envelope's 32 bits "
                            "(pass the counter modulo 2**32)")
    if not packet:
        raise EnvelopeError("an envelope needs a packet")
    return _HEAD.pack(LINK_VERSION, sequence) + bytes(packet)


def unwrap(data: bytes) -> Envelope:
    """Reads a version-1 envelope; :class:`EnvelopeError` says what is wrong."""
    return Envelope(*_unwrap(bytes(data)))


def _unwrap(data: bytes) -> tuple[int, bytes]:
    if not data:
        raise EnvelopeError("envelope truncated: 0 bytes")
    if data[0] != LINK_VERSION:
        raise EnvelopeError(f"unknown envelope version {data[0]} (this package reads version {LINK_VERSION})")
    if len(data) <= ENVELOPE_OVERHEAD:
        raise EnvelopeError(f"envelope truncated: {len(data)} bytes, a version-{LINK_VERSION} envelope "
                            f"is {ENVELOPE_OVERHEAD} bytes followed by a packet")
    return _HEAD.unpack_from(data)[1], data[ENVELOPE_OVERHEAD:]


@dataclass(frozen=True, slots=True)
class ResyncRequest:
    """The sources that a receiver needs a FULL packet from."""

    sources: tuple[int, ...] = ()

    def __bool__(self) -> bool:
        return bool(self.sources)

    def to_bytes(self) -> bytes:
        for aid in self.sources:
            if not 0 <= aid <= 0xFFFFFFFF:
                raise EnvelopeError(f"source id {aid} is outside 0..4294967295")
        return struct.pack(f">BI{len(self.sources)}I", LINK_VERSION, len(self.sources), *self.sources)

    @classmethod
    def from_bytes(cls, data: bytes) -> Self:
        data = bytes(data)
        if not data:
            raise EnvelopeError("resync request truncated: 0 bytes")
        if data[0] != LINK_VERSION:
            raise EnvelopeError(f"unknown resync request version {data[0]} "
                                f"(this package reads version {LINK_VERSION})")
        if len(data) < 5:
            raise EnvelopeError(f"resync request truncated: {len(data)} bytes, its header is 5")
        (count,) = struct.unpack_from(">I", data, 1)
        if len(data) != 5 + 4 * count:
            raise EnvelopeError(f"resync request names {count} sources, which take {5 + 4 * count} bytes, "
                                f"but it has {len(data)}")
        return cls(struct.unpack_from(f">{count}I", data, 5))


def packet_source(packet: bytes) -> tuple[int, int, int]:
    """The command, source id and template id of a packet, from its header.

    Raises :class:`PacketTooShortError` or :class:`IncompleteHeaderError`
    like the library does for such packets; the checksum is not looked at.
    """
    if len(packet) < 5:
        raise PacketTooShortError()
    n = packet[1]
    if len(packet) < 4 * n + 12:
        raise IncompleteHeaderError()
    return packet[0], _U32.unpack_from(packet, 4 * n - 2)[0] if n else 0, packet[2 + 4 * n]


# ---- sender ------------------------------------------------------------------

@dataclass(slots=True)
class _SendTrack:
    next_sequence: int
    since_full: int = 0
    full_at: float | None = None
    force: bool = False


class LinkSender:
    """Sends packets of a context with a sequence number per source.

    ``send`` runs the batch pipeline and ``run`` the JSON run on context
    ``ctx_id`` and return each packet in an envelope (``envelope=False``
    returns the bare packets, for transports that count themselves).

    Recovery: :meth:`request_full` (or :meth:`apply_resync` with a
    receiver's request) makes the next packet of a source a FULL packet.
    For one-way links, ``refresh_every=N`` sends a FULL packet at least every
    N packets of a source and ``refresh_seconds=T`` at least every T seconds
    of ``clock``; with either set, the first packet of every source after the
    sender starts is a FULL packet too.

    Each source's numbering starts at a random number (``first_sequence``
    fixes it) and counts modulo 2**32.  Not safe to share between threads
    without a lock of the caller's.
    """

    def __init__(self, *, ctx_id: int = 0, registry_root: str | os.PathLike[str] | None = None,
                 library: Library | None = None, envelope: bool = True,
                 refresh_every: int | None = None, refresh_seconds: float | None = None,
                 first_sequence: int | None = None, clock: Callable[[], float] = time.monotonic,
                 rng: random.Random | None = None) -> None:
        if refresh_every is not None and int(refresh_every) < 1:
            raise ValueError("refresh_every must be at least 1")
        if refresh_seconds is not None and not float(refresh_seconds) > 0:
            raise ValueError("refresh_seconds must be above 0")
        if first_sequence is not None and not 0 <= first_sequence < SEQUENCE_MODULUS:
            raise EnvelopeError(f"first_sequence {first_sequence} is outside 0..4294967295")
        self.ctx_id = ctx_id
        self.registry_root = registry_root
        self.library = library
        self.envelope = envelope
        self.refresh_every = None if refresh_every is None else int(refresh_every)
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
        self._track(int(aid)).force = True

    def apply_resync(self, request: ResyncRequest | bytes) -> None:
        """:meth:`request_full` for every source of a receiver's request."""
        if not isinstance(request, ResyncRequest):
            request = ResyncRequest.from_bytes(request)
        for aid in request.sources:
            self.request_full(aid)

    def next_sequence(self, aid: int) -> int:
        """The number the next packet of source ``aid`` will carry."""
        return self._track(int(aid)).next_sequence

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
        tracks, used = self._tracks, []
        covered: set[int] | None = None   # sources whose FULL this call already sends
        for i, e in enumerate(entries):
            aid, fact, full = (e.aid, e.fact, e.full) if isinstance(e, BatchItem) else (e[0], e[1], len(e) > 2 and e[2])
            t = tracks.get(aid) or self._track(aid)
            used.append(t)
            # Only a source's first item in the call is forced: the ones
            # after it follow the packet it produced.
            if (full or self._wants_full(t, now)) and (covered is None or aid not in covered):
                if covered is None:
                    covered, entries = set(), list(entries)   # the caller's list stays as it was
                covered.add(aid)
                entries[i] = (aid, fact, True)
        try:
            packets, failed = batch(compressor, entries, ctx_id=self.ctx_id, registry_root=self.registry_root), None
        except RegistrySaveError as e:  # the packets took effect: number them before raising
            packets, failed = e.result, e
        out = [None if p is None else self._sent(t, p, now) for t, p in zip(used, packets)]
        if failed is not None:
            failed.result = out
            raise failed
        return out

    def run(self, raw_input: str | bytes, *, src_aid: int | None = None, strategy: str = "") -> bytes:
        """:func:`korvantessel.run` with recovery applied, in an envelope.

        The source is ``src_aid`` or the reading's ``aid;`` prefix, as for
        :func:`korvantessel.run`; the packet names it.
        """
        now = self._clock()
        aid = int(src_aid) if src_aid is not None else _prefix_aid(raw_input)
        force = self._wants_full(self._track(aid), now)
        try:
            packet, failed = run(raw_input, ctx_id=self.ctx_id, strategy="full" if force else strategy,
                                 src_aid=src_aid, registry_root=self.registry_root, library=self.library), None
        except RegistrySaveError as e:  # the packet took effect: number it before raising
            packet, failed = e.result, e
        out = self._sent(self._track(packet_source(packet)[1]), packet, now)
        if failed is not None:
            failed.result = out
            raise failed
        return out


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


@dataclass(slots=True)
class _RecvTrack:
    last: int
    seen: int = 1
    """Bit i is set when sequence ``last - i`` arrived."""
    fresh: set[int] = field(default_factory=set)
    """Template ids refreshed by a FULL packet since the last gap (or since
    this receiver first heard of the source): only their readings are exact."""
    requested_at: float | None = None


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
        self.ctx_id = ctx_id
        self.registry_root = registry_root
        self.library = resolve(library)
        self.retry_seconds = float(retry_seconds)
        self._clock = clock
        self._tracks: dict[int, _RecvTrack] = {}
        self._wanted: set[int] = set()
        self._lock = threading.Lock()
        self._save_failed: RegistrySaveError | None = None  # of the call in progress, under _lock

    def accept(self, data: bytes, *, sequence: int | None = None) -> Received:
        """Takes one envelope, or a bare packet with the transport's ``sequence``.

        A malformed envelope raises :class:`EnvelopeError`; everything about
        the packet itself is reported in the returned :class:`Received`.
        """
        if type(data) is not bytes:
            data = bytes(data)
        if sequence is None:
            seq, packet = _unwrap(data)
        else:
            if not 0 <= sequence < 1 << 64:
                raise EnvelopeError(f"sequence {sequence} is outside 0..2**64-1")
            seq, packet = sequence % SEQUENCE_MODULUS, data
        try:
            cmd, aid, tid = packet_source(packet)
        except PacketError as e:
            return Received(Outcome.REFUSED, None, seq, error=e)
        with self._lock:
            self._save_failed = None
            got = self._accept(seq, packet, cmd, aid, tid)
            failed, self._save_failed = self._save_failed, None
        if failed is not None:
            # The packet was applied and counted; only its registry save failed.
            failed.result = got
            raise failed
        return got

    def _accept(self, seq: int, packet: bytes, cmd: int, aid: int, tid: int) -> Received:
        t = self._tracks.get(aid)
        gap, new_run, step = 0, t is None, 0
        if t is not None:
            d = (seq - t.last) % SEQUENCE_MODULUS
            if d == 0:
                return Received(Outcome.DUPLICATE, aid, seq)
            if d >= _HALF:
                back = SEQUENCE_MODULUS - d
                if back < _SEEN_BITS and t.seen >> back & 1:
                    return Received(Outcome.DUPLICATE, aid, seq)
                if back <= REORDER_WINDOW:
                    return Received(Outcome.LATE, aid, seq)
                new_run = True
            else:
                gap, step = d - 1, d
        reading: dict[str, Any] | None = None
        error: KorvantesselError | None = None
        try:
            reading = decompress(packet, ctx_id=self.ctx_id, registry_root=self.registry_root,
                                 library=self.library)
        except ReceiveApplyFailedError as e:
            error = e
        except RegistrySaveError as e:
            reading, self._save_failed = e.result, e
        except KorvantesselError as e:
            # Damaged or not a data packet: its header cannot be trusted, so
            # it does not count as received; the next good packet of the
            # source shows the gap.
            return Received(Outcome.REFUSED, aid, seq, error=e)
        if t is None or new_run:
            t = self._tracks[aid] = _RecvTrack(seq)
        else:
            # A big jump must not shift the bitmap by billions of bits.
            t.seen = ((t.seen << step) & _SEEN_MASK | 1) if step < _SEEN_BITS else 1
            t.last = seq
            if gap:
                t.fresh.clear()
        if error is not None:
            # A DIFF that failed part-way may have changed stored values.
            t.fresh.clear()
            self._want(aid, t)
            return Received(Outcome.REFUSED, aid, seq, gap=gap, new_run=new_run, error=error)
        if cmd in _FULL_CMDS:
            t.fresh.add(tid)
        if tid in t.fresh:
            t.requested_at = None
            return Received(Outcome.EXACT, aid, seq, reading, gap, new_run)
        self._want(aid, t)
        return Received(Outcome.STALE, aid, seq, reading, gap, new_run)

    def _want(self, aid: int, t: _RecvTrack) -> None:
        if t.requested_at is None or self._clock() - t.requested_at >= self.retry_seconds:
            self._wanted.add(aid)

    def take_resync(self) -> ResyncRequest:
        """The sources that need a FULL packet now (empty when none).

        Call it after each batch of received packets and send a non-empty
        request to the sender (:meth:`ResyncRequest.to_bytes`).
        """
        with self._lock:
            now = self._clock()
            aids = tuple(sorted(self._wanted))
            self._wanted.clear()
            for aid in aids:
                self._tracks[aid].requested_at = now
            return ResyncRequest(aids)

    def is_stale(self, aid: int, tid: int) -> bool:
        """True when readings of ``tid`` from ``aid`` would be marked stale now."""
        with self._lock:
            t = self._tracks.get(aid)
            return t is None or tid not in t.fresh
