"""Packet offsets and the size bounds of the library's answers, in Python.

Each function is the static inline function of the same name (with the
``kvx_`` prefix) in include/korvantessel_tamrel_ext.h, written on the
constants generated from that header (:mod:`._layout`); the header's
"Byte layouts and size bounds" block says what each bound covers.  Change
them together.
"""
from __future__ import annotations

from ._layout import (BATCH_ENTRY_HEAD_BYTES, DIFF_MASK_MAX_BYTES, DIFF_PACKET_MAX, ERROR_TEXT_MAX,
                      FACT_NUMBER_MAX, FACT_UNIT_REST_MAX, PACKET_AID_BYTES, PACKET_FIXED_BYTES,
                      PACKET_OVERHEAD, PACKET_ROUTE_AT, PACKET_TID_BYTES, PACKET_TIMESTAMP_BYTES,
                      RENDER_BYTES_PER_BYTE, RENDER_BYTES_PER_SENSOR, RENDER_FIXED_BYTES, RENDER_KEYS_PER_SENSOR)


def packet_source_at(n: int) -> int:
    """Offset of the source id (the route's last) in a packet whose route has ``n`` entries."""
    return PACKET_ROUTE_AT + PACKET_AID_BYTES * (n - 1) if n else 0


def packet_tid_at(n: int) -> int:
    return PACKET_ROUTE_AT + PACKET_AID_BYTES * n


def packet_timestamp_at(n: int) -> int:
    return packet_tid_at(n) + PACKET_TID_BYTES


def packet_body_at(n: int) -> int:
    return packet_timestamp_at(n) + PACKET_TIMESTAMP_BYTES


def packet_min_len(n: int) -> int:
    """The shortest packet with ``n`` route entries (an empty body)."""
    return PACKET_FIXED_BYTES + PACKET_AID_BYTES * n


def run_bound(raw_len: int) -> int:
    """The answer of a JSON run for a reading of ``raw_len`` bytes."""
    return max(raw_len + PACKET_OVERHEAD, min(2 * raw_len + 2 * PACKET_OVERHEAD, DIFF_PACKET_MAX), ERROR_TEXT_MAX)


def render_bound(text: bytes) -> int:
    """The decompression's answer for a reading text or the FULL packet that carries it."""
    sensors = text.count(b">")
    return (RENDER_BYTES_PER_BYTE * len(text)
            + sensors * (RENDER_BYTES_PER_SENSOR + RENDER_KEYS_PER_SENSOR * len(str(sensors))) + RENDER_FIXED_BYTES)


def fact_text_bound_head(device_len: int, status_len: int, status_code_max: int) -> int:
    return device_len + max(status_len, status_code_max) + 11


def fact_text_bound_unit(unit: str, unit_code_max: int) -> int:
    if not unit or unit == "unknown":
        return 1
    return len(unit.encode("utf-8")) + (unit.count("/") + 1) * (
        FACT_NUMBER_MAX + 1 + max(FACT_UNIT_REST_MAX, unit_code_max))


def fact_text_bound_sensor(id_len: int, status_len: int, unit_bound: int, status_code_max: int) -> int:
    """A sensor's share, given its unit's (:func:`fact_text_bound_unit`)."""
    return id_len + max(status_len, status_code_max) + unit_bound + 16


def fact_text_bound_optional(which: int, n: int) -> int:
    """Geohash (0), url (1) or message (2) of ``n`` bytes."""
    return n + 2 if which == 0 else 4 * (n // 3) + (0, 2, 3)[n % 3] + (2 if which == 1 else 1)


def fact_text_bound_unread(record_len: int, unit_code_max: int, status_code_max: int) -> int:
    """A record that does not read as a fact, bounded by its size alone."""
    return (record_len + 1) * (FACT_NUMBER_MAX + 2 + max(FACT_UNIT_REST_MAX, unit_code_max, status_code_max)) + 64


def batch_entry_bound(text_bound: int) -> int:
    """One batch result entry for a fact whose text is at most ``text_bound`` bytes."""
    return BATCH_ENTRY_HEAD_BYTES + PACKET_OVERHEAD + max(11 + text_bound, DIFF_MASK_MAX_BYTES + 2 * text_bound)
