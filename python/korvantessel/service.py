"""The JSON service layer: one reading to a packet, one packet to a dict.

Both calls name a context (``ctx_id``) whose fusion state the library keeps
between calls, and optionally a registry directory where it persists each
source.  Contexts 0 and 1 are the same context.

Limits: both ends accept packets of at most 1 MiB carrying at most 4,096
sensors (:func:`set_reading_sensor_limit` allows up to 262,144), and a
context keeps at most 65,536 sources in memory (the least recently used
leave; with a registry they come back from their files).
Keep the registry directory writable by the service alone; one process owns
a source (between processes the last save wins), so scale out by sharding
sources by id.
"""

from __future__ import annotations

import base64
import binascii
import json
import os
import struct
from typing import Any, Callable, Final

from . import _bounds, _checks, _layout, _loader, _native, _registry
from ._loader import Library, Rule, call, resolve
from .errors import (CallFailedError, KorvantesselError, ReceiveApplyFailedError, ResultSizeError,
                     ServiceError, error_from_answer)
from .primitives import Command, build_packet, parse_header

_U64_MAX: Final = (1 << 64) - 1

#: A DIFF packet never exceeds this: 16 packet bytes around a body of a
#: 16-byte change mask and 128 changed values of at most 255 bytes each.
DIFF_PACKET_MAX: Final = _layout.DIFF_PACKET_MAX

PathText = str | os.PathLike[str]

def _check_ctx(ctx_id: int) -> int:
    return _checks.check_int("ctx_id", ctx_id, _U64_MAX)


def _root(registry_root: PathText | None, library: Library, ctx_id: int) -> str | None:
    """The registry directory as text, checked once per context (see
    :class:`RegistryRootError`)."""
    if registry_root is None:
        return None
    if not isinstance(registry_root, (str, os.PathLike)):
        raise TypeError(f"registry_root must be a str or path, not {type(registry_root).__name__}")
    root = os.fspath(registry_root)
    if not isinstance(root, str):
        raise TypeError("registry_root must be a text path, not bytes")
    # Contexts 0 and 1 are the same context.
    _checks.check_registry_root(str(library.path), ctx_id if ctx_id >= 2 else 1, root)
    return root


#: The largest packet either end accepts: 1 MiB, header and checksums included.
MAX_PACKET: Final = _layout.PACKET_MAX_BYTES


def reading_sensor_limit(library: Library | None = None) -> int:
    """The most sensor segments one reading may hold (4,096 by default).

    Both ends apply it, for every context of the process: a receiver answers
    a reading with more :class:`TooManySensorsError`, a sender refuses to
    send it (:func:`run` raises the same, :func:`batch` gives ``None``).
    """
    return int(resolve(library).c.kvx_reading_sensor_limit())


def set_reading_sensor_limit(sensors: int, library: Library | None = None) -> None:
    """Sets the limit of :func:`reading_sensor_limit`, from 1 to 262,144.

    Set the same on senders and receivers.  A higher limit lets a reading
    cost a receiver more: a packet of n sensors costs about as much as
    n / 4,096 plain packets of its size.
    """
    sensors = _checks.check_int("sensors", sensors, 0xFFFFFFFF)
    if not resolve(library).c.kvx_set_reading_sensor_limit(sensors):
        raise ValueError(f"sensors must be from 1 to 262144, not {sensors}")


def reading_limit_error(raw: str, library: Library | None = None) -> ServiceError | None:
    """The error a sender gives for a reading past the limits, or None.

    ``raw`` is the reading with its ``aid;`` prefix, as a FULL packet carries it.
    """
    from .decompose import decompose
    from .errors import PacketTooLargeError, TooManySensorsError
    if _layout.PACKET_OVERHEAD + len(raw.encode("utf-8")) > MAX_PACKET:
        return PacketTooLargeError()
    if len(decompose(raw, library=library).values) // 2 > reading_sensor_limit(library):
        return TooManySensorsError()
    return None


def refusal_of_reading(raw: str, full: bool, library: Library | None = None) -> str:
    """Why the library gave no packet for a reading that decomposes.

    The packet writer refuses only a timestamp text that is not 6 bytes of
    URL-safe Base64 (template ids are reused, so they never run out, and a
    change a DIFF cannot carry travels FULL); readings past the limits are
    answered with their own error (:func:`reading_limit_error`).
    """
    from .decompose import decompose
    d = decompose(raw, library=library)
    ts = d.timestamp.encode("utf-8")
    try:
        ok = len(ts) == 8 and len(base64.urlsafe_b64decode(ts + b"=" * (-len(ts) % 4))) == 6
    except ValueError:
        ok = False
    if not ok or any(c not in _URLSAFE for c in ts):
        return (f"the timestamp text {ts.decode('utf-8', 'replace')!r} is not 8 characters of "
                "URL-safe Base64 (6 bytes), so no packet can carry it")
    del full  # every strategy gives a packet for a reading the writer accepts
    return "the library gave no packet for the reading and no reason the package can find"


_URLSAFE: Final = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


def _raise_if_error(answer: bytes) -> None:
    if answer[:1] != b"{":
        return
    try:
        obj = json.loads(answer)
    except ValueError:
        return
    if isinstance(obj, dict) and "error" in obj:
        raise error_from_answer(obj)


#: An upper bound of the answer of a JSON run for a reading of ``raw_len`` bytes.
run_bound: Final = _bounds.run_bound


def check_reading(raw_input: str | bytes, strategy: str, src_aid: int | None) -> tuple[str, int | None]:
    """The reading text and source id of a run, or TypeError/OverflowError."""
    if isinstance(raw_input, str):
        raw = raw_input
    elif isinstance(raw_input, (bytes, bytearray, memoryview)):
        raw = bytes(raw_input).decode("utf-8")
    else:
        raise TypeError(f"raw_input must be a str or bytes, not {type(raw_input).__name__}")
    if src_aid is not None:
        src_aid = _checks.check_int("src_aid", src_aid, 0xFFFFFFFF)
    if type(strategy) is not str:
        _checks.check_type("strategy", strategy, str, "a str")
    return raw, src_aid


def run_request(raw: str, ctx_id: int, strategy: str, src_aid: int | None, root: str | None) -> bytes:
    return json.dumps({"ctx_id": ctx_id, "raw_input": raw, "strategy": strategy,
                       "src_aid": src_aid, "registry_root": root},
                      ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def run_answer(name: str, out: bytes | None, raw: str, strategy: str, lib: Library) -> bytes:
    """The packet of a run's answer, or the exception of its refusal."""
    if out is None:
        full = strategy.lower() in ("full", "full_packet")
        raise CallFailedError(name, f"{name} gave no packet: {refusal_of_reading(raw, full, lib)}")
    _raise_if_error(out)
    return out


def _run(name: str, raw_input: str | bytes, ctx_id: int, strategy: str, src_aid: int | None,
         registry_root: PathText | None, library: Library | None) -> bytes:
    lib = resolve(library)
    raw, src_aid = check_reading(raw_input, strategy, src_aid)
    ctx_id = _check_ctx(ctx_id)
    request = run_request(raw, ctx_id, strategy, src_aid, _root(registry_root, lib, ctx_id))
    before = _registry.failure_count(lib) if registry_root is not None else -1
    out = call(getattr(lib.c, name), (), request, run_bound(len(raw.encode("utf-8"))), Rule.ONCE)
    packet = run_answer(name, out, raw, strategy, lib)
    return packet if before < 0 else _registry.settle(lib, before, packet, stacklevel=4)


def run(raw_input: str | bytes, *, ctx_id: int = 0, strategy: str = "", src_aid: int | None = None,
        registry_root: PathText | None = None, library: Library | None = None) -> bytes:
    """Fuses one reading into a wire packet on context ``ctx_id``.

    ``raw_input`` is ``[aid;]node.ts|name>v1:v2|...``; the source id is
    ``src_aid`` or, without it, the decimal prefix before the first ``;``.
    ``strategy`` ``"full"`` (or ``"full_packet"``) always sends FULL.
    Returns the packet bytes; request errors raise :class:`InvalidJsonError`
    or :class:`DecomposeFailedError`, other refusals :class:`CallFailedError`.
    """
    return _run("kv_fusion_run_json_v1", raw_input, ctx_id, strategy, src_aid, registry_root, library)


def relay(raw_input: str | bytes, *, ctx_id: int = 0, strategy: str = "", src_aid: int | None = None,
          registry_root: PathText | None = None, library: Library | None = None) -> bytes:
    """The same as :func:`run`, through the relay entry point."""
    return _run("kv_fusion_relay_json_v1", raw_input, ctx_id, strategy, src_aid, registry_root, library)


#: An upper bound of the decompression answer for a reading text (or the
#: FULL packet that carries it).
render_bound: Final = _bounds.render_bound


def _meta(packet: bytes, lib: Library) -> dict[str, Any]:
    """The ``__packet_meta__`` of a packet whose CRC matched, from the library's header parse."""
    h = parse_header(packet, library=lib)
    return {"base_cmd": h.base_cmd, "cmd": h.cmd, "crc16_ok": True, "secure": h.secure,
            "source_aid": h.source_aid, "tid": h.tid, "timestamp_raw": h.timestamp}


_DECOMPRESS: Final = "kv_fusion_decompress_json_v1"
_BASE_CMD: Final = {_layout.CMD_FULL_SECURE: _layout.CMD_FULL, _layout.CMD_HEART_SECURE: _layout.CMD_HEART,
                    _layout.CMD_DIFF_SECURE: _layout.CMD_DIFF}


def _root_json(root: str | None) -> bytes:
    return b"null" if root is None else json.dumps(root, ensure_ascii=False).encode("utf-8")


def decompress(packet: bytes, *, ctx_id: int = 0, registry_root: PathText | None = None,
               library: Library | None = None) -> dict[str, Any]:
    """Decodes one received packet on context ``ctx_id`` into a dict.

    The dict holds the rendered reading (``id``, ``s``, ``t_raw``,
    ``s1_id``, ``s1_s``, ``s1_u``, ``s1_v``, ..., ``url``, ``geohash``,
    ``msg``) and ``__packet_meta__``.  FULL packets teach the context their
    template; HEART and DIFF packets are rebuilt from it.  Rejections raise
    the :class:`PacketError` subclasses, :class:`ReceiveApplyFailedError` or
    :class:`InvalidJsonError`.

    Packets of one source must be decoded in order, so from one thread at a
    time; different sources may be decoded on one context from many threads.
    """
    return decompress_at(packet, ctx_id, registry_root, library)


def decompress_at(packet: bytes, ctx_id: int, registry_root: PathText | None,
                  library: Library | None) -> dict[str, Any]:
    """:func:`decompress` with every argument by position: what a caller that
    decodes many packets (:class:`Context`) calls, skipping the keyword
    matching of a call, which costs a good part of an accelerated decode."""
    lib = library or _loader._default or resolve(None)
    if registry_root is None and _native.accel is not None:
        # The usual call goes straight to the accelerator, which leaves a
        # packet that is not bytes and a context number that is not an int
        # in range, untouched, to the checks below.
        res = (lib._accel_api or lib.accel_api()).decompress(packet, ctx_id, None)
        if type(res) is dict and "error" not in res:
            return res
        if res is not NotImplemented:
            return _settle(res, packet, ctx_id, None, lib)
    if type(packet) is not bytes:
        packet = _checks.check_bytes("packet", packet)
    ctx_id = _check_ctx(ctx_id)
    root = None if registry_root is None else _root(registry_root, lib, ctx_id)
    if root is not None:
        before = _registry.failure_count(lib)
        try:
            obj = _decompress_on(packet, ctx_id, root, lib)
        except KorvantesselError:
            _registry.settle(lib, before, None, stacklevel=4)  # a failed save is the first news
            raise
        return _registry.settle(lib, before, obj, stacklevel=4)
    return _decompress_on(packet, ctx_id, root, lib)


def _decompress_on(packet: bytes, ctx_id: int, root: str | None, lib: Library) -> dict[str, Any]:
    if _native.accel is not None:
        res = (lib._accel_api or lib.accel_api()).decompress(packet, ctx_id, root)
        if type(res) is dict and "error" not in res:
            return res
        return _settle(res, packet, ctx_id, root, lib)
    return _decompress_pure(packet, ctx_id, root, lib)


#: How one decompression reaches the library: ``decode(packet, cap, rule)``
#: makes the call with a buffer of at least ``cap`` bytes and answers as
#: :func:`call` does.  The plain calls name a context; a durable context's
#: calls its handle (and position).
Decoder = Callable[[bytes, int, Rule], "bytes | int | None"]


def _plain_decoder(ctx_id: int, root: str | None, lib: Library) -> Decoder:
    fn = lib.c.kv_fusion_decompress_json_v1

    def decode(packet: bytes, cap: int, rule: Rule) -> bytes | int | None:
        return call(fn, (), decompress_request(packet, ctx_id, root), cap, rule)  # type: ignore[call-overload]
    return decode


def _settle(res: Any, packet: bytes, ctx_id: int, root: str | None, lib: Library) -> dict[str, Any]:
    """The dict for an accelerated answer other than a plain reading, or its exception."""
    return settle(res, packet, _plain_decoder(ctx_id, root, lib), lib)


def settle(res: Any, packet: bytes, decode: Decoder, lib: Library) -> dict[str, Any]:
    """:func:`_settle` for any decoder."""
    if res is NotImplemented:
        return decode_packet(packet, decode, lib)
    if type(res) is dict:
        raise _error(res, packet)
    if type(res) is bytes:
        return _answer_dict(res, packet)
    if res is None:
        raise CallFailedError(_DECOMPRESS)
    # A state-changing call whose answer did not fit: (offered, needed).
    return _after_overflow(packet, decode, lib, *res)


def decompress_request(packet: bytes, ctx_id: int, root: str | None) -> bytes:
    return b'{"ctx_id":%d,"packet_b64":"%s","registry_root":%s}' % (
        ctx_id, binascii.b2a_base64(packet, newline=False), _root_json(root))


def _decompress_pure(packet: bytes, ctx_id: int, root: str | None, lib: Library) -> dict[str, Any]:
    return decode_packet(packet, _plain_decoder(ctx_id, root, lib), lib)


def _header(packet: bytes) -> tuple[int, int] | None:
    """The base command and route count of a packet whose header is whole, or None."""
    if len(packet) < _layout.PACKET_HEADER_MIN:
        return None
    n = packet[_layout.PACKET_ROUTE_COUNT_AT]
    if len(packet) < _bounds.packet_min_len(n):
        return None
    cmd = packet[_layout.PACKET_CMD_AT]
    return _BASE_CMD.get(cmd, cmd), n


def _source(packet: bytes, n: int) -> tuple[int, int]:
    """The source id and template id of a packet with a whole header of route count ``n``."""
    aid = struct.unpack_from(">I", packet, _bounds.packet_source_at(n))[0] if n else 0
    return aid, packet[_bounds.packet_tid_at(n)]


def decode_packet(packet: bytes, decode: Decoder, lib: Library, quiet: Decoder | None = None) -> dict[str, Any]:
    """One packet's decompression through ``decode``, made once, as a dict.

    How a too-small buffer is handled is the rule of the library's extension
    header: a FULL packet's reading is bounded by its own body, so the buffer
    fits it; HEART and DIFF readings come from the stored template, which the
    host cannot see, so they start from ``ANSWER_START`` bytes.  A HEART
    changes nothing and is asked again with the size it named; a DIFF is
    never applied twice (:func:`_after_overflow`, through ``quiet``: the
    decoder without a journal position, when ``decode`` has one).
    """
    head = _header(packet)
    base = head[0] if head else 0
    bound = render_bound(packet)
    if base == Command.HEART:
        res = decode(packet, max(bound, _layout.ANSWER_START), Rule.PURE)
    elif base == Command.DIFF:
        res = decode(packet, max(bound, _layout.ANSWER_START), Rule.ONCE_OR_SIZE)
        if isinstance(res, int):
            return _after_overflow(packet, quiet or decode, lib, 0, res)
    else:
        res = decode(packet, bound, Rule.ONCE)
    assert not isinstance(res, int)
    return _answer_dict(res, packet)


def _error(answer: dict[str, Any], packet: bytes) -> ServiceError:
    """The exception of an error answer to ``packet``."""
    err = error_from_answer(answer)
    head = _header(packet)
    if isinstance(err, ReceiveApplyFailedError) and head:
        # Say which source and template the context does not know.
        aid, tid = _source(packet, head[1])
        err = ReceiveApplyFailedError(aid=aid, tid=tid)
    return err


def _answer_dict(out: bytes | None, packet: bytes) -> dict[str, Any]:
    if out is None:
        raise CallFailedError(_DECOMPRESS)
    obj = json.loads(out)
    if not isinstance(obj, dict):
        raise ServiceError("", f"unexpected answer from {_DECOMPRESS}")
    if "error" in obj:
        raise _error(obj, packet)
    return obj


def _after_overflow(packet: bytes, decode: Decoder, lib: Library, offered: int, needed: int) -> dict[str, Any]:
    """The answer of a packet that was applied but whose answer did not fit."""
    head = _header(packet)
    if head is None or head[0] != Command.DIFF:
        raise ResultSizeError(_DECOMPRESS, offered, needed)
    # The DIFF has been applied once and is not sent again: a HEART of the
    # same source, template and time, which changes nothing, renders the
    # values it stored.
    aid, tid = _source(packet, head[1])
    ts_at = _bounds.packet_timestamp_at(head[1])
    heart = _heart(aid, tid, packet[ts_at:ts_at + _layout.PACKET_TIMESTAMP_BYTES], lib)
    res = decode(heart, needed, Rule.PURE)
    assert not isinstance(res, int)
    obj = _answer_dict(res, packet)
    obj["__packet_meta__"] = _meta(packet, lib)
    return obj


def _heart(aid: int, tid: int, ts: bytes, lib: Library) -> bytes:
    return build_packet(int(Command.HEART), aid, tid, int.from_bytes(ts, "big"), b"", library=lib)
