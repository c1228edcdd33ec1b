"""The batch pipeline: many fact records to packets in one call."""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from typing import Any, Callable, Final, Iterable, Sequence

from . import _bounds, _checks, _layout, _native, _registry
from ._loader import MAX_RESULT, Rule, call
from .errors import CallFailedError, KorvantesselError, ResultSizeError
from .facts import Compressor, Fact, Sensor
from .service import _check_ctx, _root, reading_limit_error, refusal_of_reading

#: Packet bytes around a body: command, route of one id, tid, timestamp, CRCs.
_NAME: Final = "kv_pipeline_batch_v1"
_HEAD = struct.Struct(">QQII")
_ITEM = struct.Struct(">IBI")
_U32 = struct.Struct(">I")


@dataclass(frozen=True, slots=True)
class BatchItem:
    """One fact of a batch, tagged with its source id."""

    # The accelerator packs these fields from their slots, found by name
    # (src/python/accel/fact_record.cpp); import fails if one is renamed.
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


Entry = BatchItem | tuple[int, Fact | bytes] | tuple[int, Fact | bytes, bool]


def _item(i: int, entry: Entry) -> BatchItem:
    if not isinstance(entry, BatchItem):
        if type(entry) is not tuple or not 2 <= len(entry) <= 3:
            raise TypeError(f"items[{i}] must be a BatchItem or an (aid, fact[, full]) tuple, "
                            f"not {type(entry).__name__}")
        entry = BatchItem(*entry)
    if type(entry.aid) is not int or not 0 <= entry.aid <= 0xFFFFFFFF:
        _checks.check_int(f"items[{i}].aid", entry.aid, 0xFFFFFFFF)
    if entry.full.__class__ is not bool and not isinstance(entry.full, int):
        # A flag: a text such as "no" would otherwise count as true.
        raise TypeError(f"items[{i}].full must be a bool, not {type(entry.full).__name__}")
    return entry


def item_bound(compressor: Compressor, item: BatchItem) -> int:
    """An upper bound of one item's result entry (length word and packet)."""
    return _bounds.batch_entry_bound(compressor.text_bound(item.fact))


def batch(compressor: Compressor, items: Iterable[Entry], *, ctx_id: int = 0,
          registry_root: str | os.PathLike[str] | None = None) -> list[bytes | None]:
    """Compresses, decomposes and encodes every fact on context ``ctx_id``.

    Returns one entry per item, in order: the packet, or ``None`` when that
    item produced none (a fact the library refuses, a malformed record, a
    changed value the normal strategy cannot carry in a DIFF...);
    :func:`batch_results` says why.  Items for the same source see the state
    left by the earlier ones.  Arguments of the wrong type raise TypeError
    before anything is sent.
    """
    if type(compressor) is not Compressor:
        _checks.check_type("compressor", compressor, Compressor, "a Compressor")
    lib = compressor.library
    if type(ctx_id) is not int or not 0 <= ctx_id <= 0xFFFFFFFFFFFFFFFF:
        ctx_id = _check_ctx(ctx_id)
    root = b"" if registry_root is None else os.fsencode(_root(registry_root, lib, ctx_id) or "")
    items = as_items(items)
    before = _registry.failure_count(lib) if root else -1
    out = run_batch(compressor, items, ctx_id, root)
    if out is None:
        _fail(None)
    assert out is not None
    return out if before < 0 else _registry.settle(lib, before, out, stacklevel=4)


def as_items(items: Iterable[Entry]) -> Sequence[Entry]:
    """The items of a batch as a list or tuple, or TypeError."""
    if isinstance(items, (list, tuple)):
        return items
    if isinstance(items, (str, bytes)) or not hasattr(items, "__iter__"):
        raise TypeError(f"items must be an iterable of batch items, not {type(items).__name__}")
    return list(items)


def run_batch(compressor: Compressor, items: Sequence[Entry], ctx_id: int, root: bytes,
              durable: tuple[Callable[..., int], int, bytes] | None = None) -> list[bytes | None] | None:
    """One batch call on context ``ctx_id``, or with ``durable`` (the durable
    entry point, its handle and a position) on a durable context: the packets,
    or None when the library answered 0."""
    handle = compressor.handle
    if _native.accel is not None:
        api = compressor.library.accel_api()
        if durable is None:
            res = api.batch(handle, ctx_id, root, items, compressor._unit_code_max, compressor._status_code_max)
        else:
            res = api.durable_batch(durable[1], durable[2], handle, items, compressor._unit_code_max,
                                    compressor._status_code_max)
        if type(res) is list or res is None:
            return res
        if res is not NotImplemented:
            _fail(res)
    return _batch_pure(compressor, items, handle, ctx_id, root, None if durable is None else _at(*durable))


def _at(fn: Callable[..., int], handle: int, position: bytes) -> Callable[..., int]:
    """A durable entry point as a plain one: the handle and position bound."""
    def entry(data: bytes, n: int, buf: Any, cap: int) -> int:
        return fn(handle, data, n, position, len(position), buf, cap)
    entry.__name__ = fn.__name__
    return entry


def _fail(res: Any) -> None:
    if res is None:
        raise CallFailedError(_NAME, "the batch was rejected (unknown compressor?)")
    if type(res) is tuple:
        raise ResultSizeError(_NAME, *res)
    raise CallFailedError(_NAME, "the result does not match the request")


def _batch_pure(compressor: Compressor, items: Sequence[Entry], handle: int, ctx_id: int,
                root: bytes, fn: Callable[..., int] | None = None) -> list[bytes | None] | None:
    """The batch without the accelerator, through ``fn`` (default the plain
    entry point)."""
    parts = [_HEAD.pack(handle, ctx_id, len(items), len(root)), root]
    bound = _layout.BATCH_RESULT_HEAD_BYTES
    pack = compressor._record_and_bound
    for i, entry in enumerate(items):
        e = _item(i, entry)
        try:
            record, text = pack(e.fact)
        except TypeError as err:
            raise TypeError(f"items[{i}]: {err}") from None
        strategy = _layout.BATCH_STRATEGY_FULL if e.full else _layout.BATCH_STRATEGY_AUTO
        parts += (_ITEM.pack(e.aid, strategy, len(record)), record)
        bound += _bounds.batch_entry_bound(text)
    if bound > MAX_RESULT:
        raise ValueError("the batch could produce more than 2 GiB of packets; split it")
    out = call(fn or compressor.library.c.kv_pipeline_batch_v1, (), b"".join(parts), bound, Rule.ONCE)
    return None if out is None else _cut(out, len(items))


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


def batch_results(compressor: Compressor, items: Iterable[Entry], *, ctx_id: int = 0,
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
    if not isinstance(items, (list, tuple)):
        items = list(items) if hasattr(items, "__iter__") and not isinstance(items, (str, bytes)) else items
    return with_reasons(compressor, items, batch(compressor, items, ctx_id=ctx_id, registry_root=registry_root))


def with_reasons(compressor: Compressor, items: Sequence[Entry],
                 packets: list[bytes | None]) -> list[BatchResult]:
    """The batch results of ``items`` whose batch answered ``packets``."""
    out = []
    for i, (entry, p) in enumerate(zip(items, packets)):
        if p is not None:
            out.append(BatchResult(p))
            continue
        e = _item(i, entry)
        err: KorvantesselError | None = compressor.refusal(e.fact)
        if err is None:
            text = compressor.compress(e.fact)
            err = reading_limit_error(f"{e.aid};{text}", compressor.library) or CallFailedError(
                _NAME, refusal_of_reading(text, e.full, compressor.library))
        out.append(BatchResult(None, str(err), err))
    return out
