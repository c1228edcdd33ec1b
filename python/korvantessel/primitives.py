"""Packet primitives: commands, checksums, header parse, Base62, session keys,
payload masking, the version text and the reserved entry points.

All of these are pure: they change no state in the library.
"""

from __future__ import annotations

import base64
import ctypes
import enum
import json
import struct
from typing import Any, Final, NamedTuple

from . import _bounds, _checks, _layout
from ._loader import Library, Rule, call, resolve
from .errors import CallFailedError, error_from_answer

_U64_MAX: Final = (1 << 64) - 1
_I64_MIN: Final = -(1 << 63)
_I64_MAX: Final = (1 << 63) - 1
_I32_MIN: Final = -(1 << 31)
_I32_MAX: Final = (1 << 31) - 1


class Command(enum.IntEnum):
    """The six data commands of the packet format."""

    FULL = _layout.CMD_FULL
    FULL_SECURE = _layout.CMD_FULL_SECURE
    HEART = _layout.CMD_HEART
    HEART_SECURE = _layout.CMD_HEART_SECURE
    DIFF = _layout.CMD_DIFF
    DIFF_SECURE = _layout.CMD_DIFF_SECURE


#: Names of the reserved entry points (they answer "not implemented").
RESERVED_ENTRY_POINTS: Final = (
    "kv_handshake_negotiate_v1",
    "kv_node_dispatch_json_v1",
    "kv_node_ensure_id_json_v1",
    "kv_node_transmit_json_v1",
    "kv_transporter_listen_v1",
    "kv_transporter_send_v1",
)


def _check_range(name: str, value: int, lo: int, hi: int) -> int:
    # An int only: int() would take 1.5 as 1, "7" as 7 and True as 1.
    return _checks.check_int(name, value, hi, lo)


# The URL-safe Base64 alphabet of a timestamp text.
_TIMESTAMP_ALPHABET: Final = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


def version(*, library: Library | None = None) -> str:
    """The library's version text, ``"korvantessel_tamrel/1.2.0"``."""
    lib = resolve(library)
    buf = ctypes.create_string_buffer(26)
    if lib.c.kv_tamrel_version(buf, 26) != 1:
        raise CallFailedError("kv_tamrel_version")
    return buf.value.decode("ascii")


def abi_info(*, library: Library | None = None) -> str:
    """The extension module's ``abi_info_py()`` text (30 characters)."""
    return str(resolve(library).module().abi_info_py())


# ---- commands ------------------------------------------------------------

def cmd_is_data(cmd: int, *, library: Library | None = None) -> bool:
    """True when ``cmd`` is one of the six data commands."""
    return bool(resolve(library).c.kv_cmd_is_data(_check_range("cmd", cmd, _I32_MIN, _I32_MAX)) == 1)


def cmd_normalize(cmd: int, *, library: Library | None = None) -> int:
    """A secure data command's base command; every other value unchanged."""
    return int(resolve(library).c.kv_cmd_normalize_data(_check_range("cmd", cmd, _I32_MIN, _I32_MAX)))


def cmd_secure_variant(cmd: int, *, library: Library | None = None) -> int:
    """A base data command's secure variant; every other value unchanged."""
    return int(resolve(library).c.kv_cmd_secure_variant(_check_range("cmd", cmd, _I32_MIN, _I32_MAX)))


# ---- checksums -------------------------------------------------------------

def crc16(data: bytes, poly: int = 0x1021, init: int = 0xFFFF, *, library: Library | None = None) -> int:
    """CRC-16, most significant bit first (packets: poly 0x1021, init 0xFFFF).

    ``poly`` and ``init`` are taken modulo 2**16 (a polynomial written with
    its top bit, 0x11021, is the same as 0x1021)."""
    data = _checks.check_bytes("data", data)
    poly = _checks.check_int("poly", poly, _U64_MAX, -_U64_MAX)
    init = _checks.check_int("init", init, _U64_MAX, -_U64_MAX)
    return int(resolve(library).c.kv_crc16_ccitt(data, len(data), poly & 0xFFFF, init & 0xFFFF))


def crc8(data: bytes, poly: int = 0x07, init: int = 0x00, *, library: Library | None = None) -> int:
    """CRC-8, most significant bit first (packet bodies: poly 0x07, init 0);
    ``poly`` and ``init`` are taken modulo 2**8."""
    data = _checks.check_bytes("data", data)
    poly = _checks.check_int("poly", poly, _U64_MAX, -_U64_MAX)
    init = _checks.check_int("init", init, _U64_MAX, -_U64_MAX)
    return int(resolve(library).c.kv_crc8(data, len(data), poly & 0xFF, init & 0xFF))


# ---- packet header -------------------------------------------------------------

class Header(NamedTuple):
    """The minimal header of a packet, as the library parses it."""

    cmd: int
    base_cmd: int
    secure: bool
    route_count: int
    tid_offset: int
    source_aid: int
    tid: int
    timestamp: int
    crc_ok: bool


def parse_header(packet: bytes, *, library: Library | None = None) -> Header:
    """Parses a packet header; raises ValueError when the packet is too short
    for its route (fewer than ``4 * route_count + 12`` bytes, ``PACKET_FIXED_BYTES``
    besides the route)."""
    packet = _checks.check_bytes("packet", packet)
    words = (ctypes.c_uint64 * 9)()
    if resolve(library).c.kv_parse_header_min(packet, len(packet), words, 9) != 1:
        raise ValueError(f"not a packet header ({len(packet)} bytes)")
    w = list(words)
    return Header(w[0], w[1], bool(w[2]), w[3], w[4], w[5], w[6], w[7], bool(w[8]))


def timestamp_text(timestamp: int) -> str:
    """The 8-character timestamp text (URL-safe Base64) of a 48-bit timestamp."""
    timestamp = _check_range("timestamp", timestamp, 0, (1 << 48) - 1)
    return base64.urlsafe_b64encode(timestamp.to_bytes(6, "big")).decode("ascii")


def timestamp_value(text: str) -> int:
    """The 48-bit timestamp of an 8-character timestamp text.

    Raises TypeError for a text that is not a str and ValueError for one
    that is not exactly 8 characters of URL-safe Base64 (the decoder alone
    would skip foreign characters and read "!!!!!!!!" as 0).
    """
    _checks.check_type("text", text, str, "a str")
    if len(text) != 8 or not _TIMESTAMP_ALPHABET.issuperset(text):
        raise ValueError(f"text {text!r} is not a timestamp text: 8 characters of URL-safe Base64 "
                         "(A-Z, a-z, 0-9, '-' and '_')")
    return int.from_bytes(base64.urlsafe_b64decode(text), "big")


class Packet(NamedTuple):
    """A packet split into its parts (see :func:`split_packet`)."""

    cmd: int
    route: tuple[int, ...]
    tid: int
    timestamp: int
    body: bytes
    crc_ok: bool

    @property
    def source_aid(self) -> int:
        """The last route entry, or 0 for an empty route."""
        return self.route[-1] if self.route else 0


def build_packet(cmd: int, aid: int | tuple[int, ...], tid: int, timestamp: int, body: bytes = b"",
                 *, library: Library | None = None) -> bytes:
    """Assembles a packet: command, route, template id, 48-bit timestamp,
    body, CRC-8 of the body and CRC-16 of everything before it.

    ``aid`` is the source id or a whole route (the source last).
    """
    if isinstance(aid, int) or not hasattr(aid, "__iter__"):
        route: tuple[int, ...] = (aid,)
    else:
        route = tuple(aid)
    if len(route) > 255:
        raise ValueError("a route holds at most 255 ids")
    head = bytes([_check_range("cmd", cmd, 0, 255), len(route)])
    head += b"".join(struct.pack(">I", _check_range("aid", a, 0, 0xFFFFFFFF)) for a in route)
    head += bytes([_check_range("tid", tid, 0, 255)])
    head += _check_range("timestamp", timestamp, 0, (1 << 48) - 1).to_bytes(_layout.PACKET_TIMESTAMP_BYTES, "big")
    body = _checks.check_bytes("body", body)
    packet = head + body + bytes([crc8(body, library=library)])
    return packet + struct.pack(">H", crc16(packet, library=library))


def split_packet(packet: bytes, *, library: Library | None = None) -> Packet:
    """Splits a packet into command, route, template id, timestamp and body."""
    packet = _checks.check_bytes("packet", packet)
    h = parse_header(packet, library=library)
    route = tuple(struct.unpack_from(f">{h.route_count}I", packet, _layout.PACKET_ROUTE_AT))
    body = packet[_bounds.packet_body_at(h.route_count):
                  len(packet) - _layout.PACKET_CRC8_BYTES - _layout.PACKET_CRC16_BYTES]
    return Packet(h.cmd, route, h.tid, h.timestamp, body, h.crc_ok)


# ---- Base62 ------------------------------------------------------------------

def b62_encode(value: int, *, library: Library | None = None) -> str:
    """The Base62 text of a signed 64-bit integer."""
    value = _check_range("value", value, _I64_MIN, _I64_MAX)
    buf = ctypes.create_string_buffer(16)
    if resolve(library).c.kv_b62_encode_i64(value, buf, 16) != 1:
        raise CallFailedError("kv_b62_encode_i64")
    return buf.value.decode("ascii")


def b62_decode(text: str | bytes, *, library: Library | None = None) -> int:
    """The integer of a Base62 text; raises ValueError for an invalid text.

    Texts longer than 11 digits wrap modulo 2**64, as the library reads them.
    """
    raw = text.encode("utf-8") if isinstance(text, str) else _checks.check_bytes("text", text, "a str or bytes")
    if b"\x00" in raw:
        raise ValueError("a Base62 text cannot hold a NUL byte")
    ok = ctypes.c_int32(0)
    value = resolve(library).c.kv_b62_decode_i64(raw, ctypes.byref(ok))
    if ok.value != 1:
        raise ValueError(f"not a Base62 text: {text!r}")
    return int(value)


# ---- session keys and masking --------------------------------------------------

def session_key(a: int, b: int, *, library: Library | None = None) -> bytes:
    """The 32-byte session key of two unsigned 64-bit numbers.

    An obfuscation key, not a secret: it is SHA-256 of the decimal text of
    ``a * b mod 2**64``, so ``session_key(2, 3) == session_key(6, 1)``.
    """
    a = _check_range("a", a, 0, _U64_MAX)
    b = _check_range("b", b, 0, _U64_MAX)
    out = ctypes.create_string_buffer(32)
    resolve(library).c.kv_derive_session_key(a, b, out)
    return out.raw


def xor_payload(data: bytes, key: bytes, offset: int = 0, *, library: Library | None = None) -> bytes:
    """Masks or unmasks ``data`` with ``key`` (the operation is its own inverse).

    Obfuscation, not encryption: the key repeats, so two payloads masked with
    one key reveal each other, and flipped bits pass unnoticed.  Use TLS or a
    similar secure transport for secrecy and integrity.
    """
    data = _checks.check_bytes("data", data)
    key = _checks.check_bytes("key", key)
    offset = _check_range("offset", offset, _I32_MIN, _I32_MAX)
    if not data:
        return b""
    out = ctypes.create_string_buffer(len(data))
    resolve(library).c.kv_xor_payload(data, len(data), key, len(key), offset, out)
    return out.raw


# ---- reserved and standardize ----------------------------------------------------

def _json_answer(name: str, data: bytes, library: Library | None) -> Any:
    fn = getattr(resolve(library).c, name)
    out = call(fn, (), _checks.check_bytes("data", data), 128, Rule.PURE)
    if out is None:
        raise CallFailedError(name)
    return json.loads(out)


def call_reserved(name: str, data: bytes = b"", *, library: Library | None = None) -> dict[str, Any]:
    """Calls one of the reserved entry points.

    They currently answer ``{"ok":false,"error":"<name>_not_implemented"}``,
    which raises :class:`NotImplementedByLibraryError`.
    """
    if name not in RESERVED_ENTRY_POINTS:
        raise ValueError(f"{name!r} is not a reserved entry point")
    answer = _json_answer(name, data, library)
    if isinstance(answer, dict) and answer.get("ok") is False and "error" in answer:
        raise error_from_answer(answer)
    return dict(answer)


def standardize_json(data: bytes = b"", *, library: Library | None = None) -> dict[str, Any]:
    """Calls ``kv_standardize_json_v1``, which answers an empty JSON object."""
    return dict(_json_answer("kv_standardize_json_v1", data, library))
