"""Argument checks and the reasons behind the library's refusals.

The checks that run before every call are type tests that cost a few tens
of nanoseconds.  The fact rules below are only consulted after the library
refused something (it answers 0 without a reason), to say which field made
it refuse; they mirror what the library checks, and the host tests hold the
two together.
"""

from __future__ import annotations

import math
import os
import tempfile
import threading
from typing import TYPE_CHECKING, Any, Final, Mapping

from .errors import RegistryRootError

if TYPE_CHECKING:
    from .facts import Fact

U64_MAX: Final = (1 << 64) - 1
U32_MAX: Final = 0xFFFFFFFF


def check_index(name: str, value: Any) -> int:
    """``value`` as an int; TypeError for float, str, bool and other
    non-integers (an integer type of another library is taken)."""
    if type(value) is not int:
        if isinstance(value, bool) or not hasattr(value, "__index__"):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        value = value.__index__()
    return value


def check_int(name: str, value: Any, high: int, low: int = 0) -> int:
    """``value`` as an int within ``low..high``; TypeError for float, str,
    bool and other non-integers, OverflowError outside the range."""
    if type(value) is not int:
        value = check_index(name, value)
    if not low <= value <= high:
        raise OverflowError(f"{name} {value} is outside {low}..{high}")
    return value


def check_number(name: str, value: Any) -> float | int:
    """``value`` when it is an int or float; TypeError naming ``name`` for
    anything else, bool included (True is a flag, not the number 1)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be an int or float, not {type(value).__name__}")
    return value


def check_type(name: str, value: Any, types: type | tuple[type, ...], what: str) -> None:
    if not isinstance(value, types):
        raise TypeError(f"{name} must be {what}, not {type(value).__name__}")


def check_bytes(name: str, value: Any, what: str = "bytes, bytearray or memoryview") -> bytes:
    """A bytes-like argument as bytes; TypeError for str, int (``bytes(5)``
    would be five zero bytes) and the rest.  ``what`` is what the message
    says the argument may be."""
    if type(value) is bytes:
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{name} must be {what}, not {type(value).__name__}")


def check_fact_types(fact: Fact) -> None:
    """Raises TypeError naming the first field of ``fact`` with a wrong type."""
    str_fields = (("device_id", fact.device_id), ("status", fact.status))
    for name, value in str_fields:
        check_type(name, value, str, "a str")
    check_number("timestamp", fact.timestamp)
    for name in ("geohash", "url", "msg"):
        value = getattr(fact, name)
        if value is not None:
            check_type(name, value, str, "a str or None")
    from .facts import Sensor
    for i, s in enumerate(fact.sensors):
        check_type(f"sensors[{i}]", s, Sensor, "a Sensor")
        for name in ("id", "status", "unit"):
            check_type(f"sensors[{i}].{name}", getattr(s, name), str, "a str")
        check_number(f"sensors[{i}].value", s.value)


# What the compact fact text splits on.  Anywhere: "|" ends a segment, "@"
# starts the message, the first ";" ends a source prefix and 0x01 is a
# template's value slot.  The header also splits at "." and holds the
# "{TS}" marker; a sensor's status ends at "."; its id at ">", and an id
# starting with "#" or "&" reads as the link or the geohash.
_ANYWHERE: Final = "|@;\x01"
_HEADER: Final = _ANYWHERE + "."
_SENSOR_ID: Final = _ANYWHERE + ">"
_SENSOR_STATUS: Final = _ANYWHERE + "."
_TAIL: Final = _ANYWHERE

_TIMESTAMP_END: Final = 1 << 48
_SCALED_END: Final = float(1 << 63)
_ASCII_LOWER: Final = {c: c + 32 for c in range(ord("A"), ord("Z") + 1)}


def ascii_lower(text: str) -> str:
    return text.translate(_ASCII_LOWER)


def _show(char: str) -> str:
    return repr(char) if char.isprintable() else f"byte 0x{ord(char):02x}"


def piece_problem(field: str, text: str, refused: str, *, header: bool = False,
                  sensor_id: bool = False) -> tuple[str, str] | None:
    """(character, message) when ``text`` cannot stand as that piece of the fact text."""
    for ch in refused:
        if ch in text:
            return ch, (f"{field} {text!r} holds {_show(ch)}, which the fact text uses as a "
                        "separator there; the receiver would split it differently")
    if header and "{TS}" in text:
        return "{TS}", f"{field} {text!r} holds '{{TS}}', the template's timestamp marker"
    if sensor_id and text[:1] in ("#", "&"):
        return text[0], (f"{field} {text!r} starts with {text[0]!r}, which marks a "
                         f"{'link' if text[0] == '#' else 'geohash'} segment")
    return None


def code_problem(table: str, key: str, code: str) -> str | None:
    """Why a configured code cannot be used, or None."""
    hit = piece_problem(f"{table} code for {key!r}", code, _HEADER if table == "status" else _TAIL,
                        header=table == "status")
    return None if hit is None else hit[1]


def fact_problem(fact: Fact, precision: int, seconds_to_ms: bool,
                 statuses: Mapping[str, str], unit_refused: Any) -> tuple[str, str | None, str] | None:
    """(field, character or None, message) for the first part of ``fact``
    that the library refuses, or None when no rule explains a refusal.

    ``statuses`` maps ASCII-lower-cased status words to their codes;
    ``unit_refused(unit)`` tells whether a unit text holding one of the
    segment separators really keeps it (a code may replace it).
    """
    def status_text(text: str) -> str:
        return statuses.get(ascii_lower(text), text) if statuses else text

    checks: list[tuple[str, str, str, dict[str, bool]]] = [
        ("device_id", fact.device_id, _HEADER, {"header": True}),
        ("status", status_text(fact.status), _HEADER, {"header": True}),
    ]
    for field, text, refused, kw in checks:
        hit = piece_problem(field, text, refused, **kw)
        if hit:
            return field, hit[0], hit[1]

    t = float(fact.timestamp)
    ms = t * 1000 if seconds_to_ms and t < 1e11 else t
    if not 0 <= ms < _TIMESTAMP_END:
        why = ("is not finite" if not math.isfinite(ms) else "is negative" if ms < 0
               else "is 2**48 ms or later, past what a packet carries")
        return "timestamp", None, f"timestamp {fact.timestamp!r} {why}"

    scale = 10 ** precision
    for i, s in enumerate(fact.sensors):
        for field, text, refused, kw in (
                (f"sensors[{i}].id", s.id, _SENSOR_ID, {"sensor_id": True}),
                (f"sensors[{i}].status", status_text(s.status), _SENSOR_STATUS, {})):
            hit = piece_problem(field, text, refused, **kw)
            if hit:
                return field, hit[0], hit[1]
        if any(ch in s.unit for ch in _TAIL) and unit_refused(s.unit):
            ch = next(ch for ch in _TAIL if ch in s.unit)
            return (f"sensors[{i}].unit", ch,
                    f"sensors[{i}].unit {s.unit!r} holds {_show(ch)}, which ends a segment of the fact text")
        value = float(s.value)
        if not math.isfinite(value):
            return f"sensors[{i}].value", None, f"sensors[{i}].value {value!r} is not finite"
        if not abs(value * scale) < _SCALED_END:
            return (f"sensors[{i}].value", None,
                    f"sensors[{i}].value {value!r} does not fit precision {precision} "
                    f"(value x 10**{precision} must stay below 2**63)")
    if fact.geohash is not None:
        hit = piece_problem("geohash", fact.geohash, _TAIL)
        if hit:
            return "geohash", hit[0], hit[1]
    return None


# Registry roots already found usable, per library file and context.
_roots_ok: set[tuple[str, int, str]] = set()
_roots_guard = threading.Lock()


def check_registry_root(library_path: str, ctx_key: int, root: str | None) -> None:
    """Raises RegistryRootError unless ``root`` is, or can be made, a
    writable directory.  Checked once per context and root."""
    if not root:
        return
    key = (library_path, ctx_key, root)
    if key in _roots_ok:
        return
    try:
        os.makedirs(root, exist_ok=True)
        fd, probe = tempfile.mkstemp(prefix=".kv-probe-", dir=root)
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        why = ("it exists and is not a directory" if os.path.exists(root) and not os.path.isdir(root)
               else e.strerror or str(e))
        raise RegistryRootError(
            f"registry_root {root!r} is not a writable directory and cannot be made one "
            f"({why}); the library would save nothing there") from e
    with _roots_guard:
        _roots_ok.add(key)
