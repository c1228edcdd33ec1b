"""The batch pipeline: many fact records to packets in one call."""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from typing import Any, Final, Iterable, Sequence

from . import _native
from ._loader import MAX_RESULT, call_once
from .errors import CallFailedError, ResultSizeError
from .facts import Compressor, Fact
from .service import _check_ctx

#: Packet bytes around a body: command, route of one id, tid, timestamp, CRCs.
_PACKET_OVERHEAD: Final = 16
_NAME: Final = "kv_pipeline_batch_v1"
_HEAD = struct.Struct(">QQII")
_ITEM = struct.Struct(">IBI")
_U32 = struct.Struct(">I")


@dataclass(frozen=True, slots=True)
class BatchItem:
    """One fact of a batch, tagged with its source id."""

    aid: int
    fact: Fact | bytes
    full: bool = False
    """Always send a FULL packet for this item."""


Entry = BatchItem | tuple[int, Fact | bytes] | tuple[int, Fact | bytes, bool]


def _item(entry: Entry) -> BatchItem:
    if isinstance(entry, BatchItem):
        return entry
    return BatchItem(*entry)


def _entry_bound(text: int) -> int:
    # A FULL body is the decimal source id (at most 10 digits), ";" and the
    # fact text; a DIFF body a change mask of at most 16 bytes and, per
    # changed value of the fact text, a length byte and its bytes.
    return 4 + _PACKET_OVERHEAD + max(11 + text, 16 + 2 * text)


def item_bound(compressor: Compressor, item: BatchItem) -> int:
    """An upper bound of one item's result entry (length word and packet)."""
    return _entry_bound(compressor.text_bound(item.fact))


def batch(compressor: Compressor, items: Iterable[Entry], *, ctx_id: int = 0,
          registry_root: str | os.PathLike[str] | None = None) -> list[bytes | None]:
    """Compresses, decomposes and encodes every fact on context ``ctx_id``.

    Returns one entry per item, in order: the packet, or ``None`` when that
    item produced none (a malformed record, a template id above 255...).
    Items for the same source see the state left by the earlier ones.
    """
    lib = compressor.library
    handle = compressor.handle
    ctx_id = _check_ctx(ctx_id)
    root = b"" if registry_root is None else os.fsencode(registry_root)
    if not isinstance(items, (list, tuple)):
        items = list(items)
    if _native.accel is not None:
        api = lib.accel_api()
        res = api.batch(handle, ctx_id, root, items, compressor._unit_code_max, compressor._status_code_max)
        if type(res) is list:
            return res
        if res is not NotImplemented:
            _fail(res)
    return _batch_pure(compressor, items, handle, ctx_id, root)


def _fail(res: Any) -> None:
    if res is None:
        raise CallFailedError(_NAME, "the batch was rejected (unknown compressor?)")
    if type(res) is tuple:
        raise ResultSizeError(_NAME, *res)
    raise CallFailedError(_NAME, "the result does not match the request")


def _batch_pure(compressor: Compressor, items: Sequence[Entry], handle: int, ctx_id: int,
                root: bytes) -> list[bytes | None]:
    parts = [_HEAD.pack(handle, ctx_id, len(items), len(root)), root]
    bound = 4
    pack = compressor._record_and_bound
    for entry in items:
        e = _item(entry)
        if not 0 <= int(e.aid) <= 0xFFFFFFFF:
            raise OverflowError("aid must be 0 to 4294967295")
        record, text = pack(e.fact)
        parts += (_ITEM.pack(e.aid, 1 if e.full else 0, len(record)), record)
        bound += _entry_bound(text)
    if bound > MAX_RESULT:
        raise ValueError("the batch could produce more than 2 GiB of packets; split it")
    request = b"".join(parts)
    fn = compressor.library.c.kv_pipeline_batch_v1
    out = call_once(fn, (), request, bound)
    if out is None:
        _fail(None)
    assert out is not None
    return _cut(out, len(items))


def _cut(out: bytes, count: int) -> list[bytes | None]:
    """Splits a batch result into one packet (or None) per item."""
    (n_items,) = _U32.unpack_from(out, 0)
    pos = 4
    end = len(out)
    result: list[bytes | None] = []
    unpack = _U32.unpack_from
    while pos < end:
        (n,) = unpack(out, pos)
        pos += 4
        result.append(out[pos:pos + n] if n else None)
        pos += n
    if n_items != count or len(result) != count or pos != end:
        _fail(-1)
    return result

