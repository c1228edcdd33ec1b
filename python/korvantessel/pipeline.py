"""The batch pipeline: many fact records to packets in one call."""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from typing import Final, Iterable

from . import _checks
from ._loader import MAX_RESULT, call_once
from .errors import CallFailedError, KorvantesselError
from .facts import Compressor, Fact, Sensor, record_of
from .service import _check_ctx, _root, context_lock, refusal_of_reading

#: Packet bytes around a body: command, route of one id, tid, timestamp, CRCs.
_PACKET_OVERHEAD: Final = 16


@dataclass(frozen=True, slots=True)
class BatchItem:
    """One fact of a batch, tagged with its source id."""

    aid: int
    fact: Fact | bytes
    full: bool = False
    """Always send a FULL packet for this item."""


@dataclass(frozen=True, slots=True)
class BatchResult:
    """One item's outcome in :func:`batch_results`."""

    packet: bytes | None
    """The packet, or None when the item produced none."""
    reason: str | None = None
    """Why there is no packet (None when there is one)."""
    error: KorvantesselError | None = None
    """The same reason as the exception the single calls would raise."""


ItemLike = BatchItem | tuple[int, Fact | bytes] | tuple[int, Fact | bytes, bool]


def _item(i: int, entry: ItemLike) -> BatchItem:
    if not isinstance(entry, BatchItem):
        if not isinstance(entry, tuple) or not 2 <= len(entry) <= 3:
            raise TypeError(f"items[{i}] must be a BatchItem or an (aid, fact[, full]) tuple, "
                            f"not {type(entry).__name__}")
        entry = BatchItem(*entry)
    _checks.check_int(f"items[{i}].aid", entry.aid, 0xFFFFFFFF)
    return entry


def item_bound(compressor: Compressor, item: BatchItem) -> int:
    """An upper bound of one item's result entry (length word and packet).

    A FULL body is the decimal source id, ``;`` and the fact text; a DIFF
    body a change mask of at most 16 bytes and, per changed value of the fact
    text, a length byte and its bytes.
    """
    text = compressor.text_bound(item.fact)
    body = max(len(str(item.aid)) + 1 + text, 16 + 2 * text)
    return 4 + _PACKET_OVERHEAD + body


def _run_batch(compressor: Compressor, items: Iterable[ItemLike], ctx_id: int,
               registry_root: str | os.PathLike[str] | None) -> tuple[list[BatchItem], list[bytes | None]]:
    _checks.check_type("compressor", compressor, Compressor, "a Compressor")
    if isinstance(items, (str, bytes)) or not hasattr(items, "__iter__"):
        raise TypeError(f"items must be an iterable of batch items, not {type(items).__name__}")
    entries = [_item(i, e) for i, e in enumerate(items)]
    lib = compressor.library
    ctx_id = _check_ctx(ctx_id)
    root_text = _root(registry_root, lib, ctx_id)
    root = b"" if root_text is None else os.fsencode(root_text)
    parts = [struct.pack(">QQII", compressor.handle, ctx_id, len(entries), len(root)), root]
    bound = 4
    for i, e in enumerate(entries):
        record = record_of(e.fact, f"items[{i}].fact")
        parts += [struct.pack(">IBI", e.aid, 1 if e.full else 0, len(record)), record]
        bound += item_bound(compressor, e)
    if bound > MAX_RESULT:
        raise ValueError("the batch could produce more than 2 GiB of packets; split it")
    request = b"".join(parts)
    with context_lock(lib, ctx_id):
        out = call_once(lib.c.kv_pipeline_batch_v1, (), request, bound)
    if out is None:
        raise CallFailedError("kv_pipeline_batch_v1", "the batch was rejected (unknown compressor?)")
    (count,) = struct.unpack_from(">I", out, 0)
    pos = 4
    result: list[bytes | None] = []
    while pos < len(out):
        (n,) = struct.unpack_from(">I", out, pos)
        result.append(out[pos + 4:pos + 4 + n] if n else None)
        pos += 4 + n
    if count != len(entries) or len(result) != len(entries):
        raise CallFailedError("kv_pipeline_batch_v1", "the result does not match the request")
    return entries, result


def batch(compressor: Compressor, items: Iterable[ItemLike], *, ctx_id: int = 0,
          registry_root: str | os.PathLike[str] | None = None) -> list[bytes | None]:
    """Compresses, decomposes and encodes every fact on context ``ctx_id``.

    Returns one entry per item, in order: the packet, or ``None`` when that
    item produced none (a fact the library refuses, a malformed record, a
    template id above 255...); :func:`batch_results` says why.  Items for the
    same source see the state left by the earlier ones.  Arguments of the
    wrong type raise TypeError before anything is sent.
    """
    return _run_batch(compressor, items, ctx_id, registry_root)[1]


def batch_results(compressor: Compressor, items: Iterable[ItemLike], *, ctx_id: int = 0,
                  registry_root: str | os.PathLike[str] | None = None) -> list[BatchResult]:
    """The same batch as :func:`batch`, with the reason of every missing packet.

    >>> with Compressor(seconds_to_ms=True) as comp:
    ...     good = Fact("dev1", "ok", 1700000000.0, [Sensor("t1", "ok", 21.5, "C")])
    ...     bad = Fact("dev.2", "ok", 1700000000.0, [Sensor("t1", "ok", 21.5, "C")])
    ...     results = batch_results(comp, [(7, good), (8, bad)], ctx_id=31)
    >>> results[0].packet[0], results[0].reason
    (63, None)
    >>> print(results[1].reason)
    device_id 'dev.2' holds '.', which the fact text uses as a separator there; the receiver would split it differently

    Finding a reason costs a compression of that fact, so a batch without
    missing packets costs the same as :func:`batch`.
    """
    entries, packets = _run_batch(compressor, items, ctx_id, registry_root)
    out = []
    for e, p in zip(entries, packets):
        if p is not None:
            out.append(BatchResult(p))
            continue
        err: KorvantesselError | None = compressor.refusal(e.fact)
        if err is None:
            text = compressor.compress(e.fact)
            err = CallFailedError("kv_pipeline_batch_v1",
                                  refusal_of_reading(text, e.full, compressor.library))
        out.append(BatchResult(None, str(err), err))
    return out
