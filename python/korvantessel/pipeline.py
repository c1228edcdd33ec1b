"""The batch pipeline: many fact records to packets in one call."""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from typing import Final, Iterable

from ._loader import MAX_RESULT, call_once
from .errors import CallFailedError
from .facts import Compressor, Fact
from .service import _check_ctx, context_lock

#: Packet bytes around a body: command, route of one id, tid, timestamp, CRCs.
_PACKET_OVERHEAD: Final = 16


@dataclass(frozen=True, slots=True)
class BatchItem:
    """One fact of a batch, tagged with its source id."""

    aid: int
    fact: Fact | bytes
    full: bool = False
    """Always send a FULL packet for this item."""


def _item(entry: BatchItem | tuple[int, Fact | bytes] | tuple[int, Fact | bytes, bool]) -> BatchItem:
    if isinstance(entry, BatchItem):
        return entry
    return BatchItem(*entry)


def item_bound(compressor: Compressor, item: BatchItem) -> int:
    """An upper bound of one item's result entry (length word and packet).

    A FULL body is the decimal source id, ``;`` and the fact text; a DIFF
    body a change mask of at most 16 bytes and, per changed value of the fact
    text, a length byte and its bytes.
    """
    text = compressor.text_bound(item.fact)
    body = max(len(str(item.aid)) + 1 + text, 16 + 2 * text)
    return 4 + _PACKET_OVERHEAD + body


def batch(compressor: Compressor,
          items: Iterable[BatchItem | tuple[int, Fact | bytes] | tuple[int, Fact | bytes, bool]],
          *, ctx_id: int = 0, registry_root: str | os.PathLike[str] | None = None) -> list[bytes | None]:
    """Compresses, decomposes and encodes every fact on context ``ctx_id``.

    Returns one entry per item, in order: the packet, or ``None`` when that
    item produced none (a malformed record, a changed value the normal
    strategy cannot carry in a DIFF...).
    Items for the same source see the state left by the earlier ones.
    """
    entries = [_item(e) for e in items]
    lib = compressor.library
    ctx_id = _check_ctx(ctx_id)
    root = b"" if registry_root is None else os.fsencode(registry_root)
    parts = [struct.pack(">QQII", compressor.handle, ctx_id, len(entries), len(root)), root]
    bound = 4
    for e in entries:
        if not 0 <= int(e.aid) <= 0xFFFFFFFF:
            raise OverflowError("aid must be 0 to 4294967295")
        record = e.fact.to_bytes() if isinstance(e.fact, Fact) else bytes(e.fact)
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
    return result
