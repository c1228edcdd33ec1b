"""Fact records and the compressor that turns them into compact fact text."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Final, Mapping, Sequence

from ._handle import HandleObject
from ._loader import Library, call_pure, resolve
from .errors import CallFailedError

_ABSENT: Final = 0xFFFFFFFF


def _s(text: str) -> bytes:
    raw = text.encode("utf-8")
    if len(raw) >= _ABSENT:
        raise ValueError("string too long for a fact record")
    return struct.pack(">I", len(raw)) + raw


def _opt(text: str | None) -> bytes:
    return struct.pack(">I", _ABSENT) if text is None else _s(text)


@dataclass(frozen=True, slots=True)
class Sensor:
    """One sensor reading of a fact."""

    id: str
    status: str
    value: float
    unit: str = ""


@dataclass(frozen=True, slots=True)
class Fact:
    """One structured sensor report, packed by :meth:`to_bytes` for the library."""

    device_id: str
    status: str
    timestamp: float
    """Seconds or milliseconds since the epoch (see ``seconds_to_ms``)."""
    sensors: Sequence[Sensor] = field(default=())
    """The readings; any sequence is kept as a tuple."""
    geohash: str | None = None
    url: str | None = None
    msg: str | None = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "sensors", tuple(self.sensors))

    def to_bytes(self) -> bytes:
        """The binary fact record (big-endian, length-prefixed UTF-8 strings)."""
        parts = [_s(self.device_id), _s(self.status), struct.pack(">dI", float(self.timestamp), len(self.sensors))]
        for s in self.sensors:
            parts += [_s(s.id), _s(s.status), struct.pack(">d", float(s.value)), _s(s.unit)]
        parts += [_opt(self.geohash), _opt(self.url), _opt(self.msg)]
        return b"".join(parts)

    @classmethod
    def from_bytes(cls, data: bytes) -> Fact:
        """Reads a binary fact record; raises ValueError when it is malformed."""
        data = bytes(data)
        pos = 0

        def take(n: int) -> bytes:
            nonlocal pos
            if n > len(data) - pos:
                raise ValueError("fact record ends early")
            pos += n
            return data[pos - n:pos]

        def string() -> str:
            (n,) = struct.unpack(">I", take(4))
            return take(n).decode("utf-8")

        def optional() -> str | None:
            (n,) = struct.unpack(">I", take(4))
            return None if n == _ABSENT else take(n).decode("utf-8")

        device, status = string(), string()
        ts, count = struct.unpack(">dI", take(12))
        sensors = []
        for _ in range(count):
            sid, sst = string(), string()
            (value,) = struct.unpack(">d", take(8))
            sensors.append(Sensor(sid, sst, value, string()))
        geohash, url, msg = optional(), optional(), optional()
        if pos != len(data):
            raise ValueError("bytes after the end of the fact record")
        return cls(device, status, ts, tuple(sensors), geohash, url, msg)


def _b64_len(n: int) -> int:
    return 4 * (n // 3) + (0, 2, 3)[n % 3]


# The longest number text: a sign and the 11 Base62 digits of 2**63.
_NUMBER_MAX: Final = 12
# A unit's text after its number is cut to 68 bytes; a prefix adds up to 2.
_UNIT_REST_MAX: Final = 70


def fact_text_bound(fact: Fact, unit_code_max: int = 0, status_code_max: int = 0) -> int:
    """An upper bound (in bytes) of the compressed text of ``fact``.

    ``unit_code_max`` and ``status_code_max`` are the longest configured
    codes: a looked-up text becomes its code or stays as it is.
    """
    def n(text: str) -> int:
        return len(text.encode("utf-8"))

    def status(text: str) -> int:
        return max(n(text), status_code_max)

    def unit(text: str) -> int:
        if not text or text == "unknown":
            return 1
        pieces = text.split("/")
        # Per piece: a number text, a comma, a looked-up rest and the exponent
        # digits, which together never exceed this.
        return sum(n(p) + _NUMBER_MAX + 1 + max(_UNIT_REST_MAX, unit_code_max) for p in pieces) + len(pieces) - 1

    total = n(fact.device_id) + 1 + status(fact.status) + 1 + 8 + 1
    for s in fact.sensors:
        total += n(s.id) + 1 + status(s.status) + 1 + unit(s.unit) + 1 + _NUMBER_MAX + 1
    if fact.geohash is not None:
        total += n(fact.geohash) + 2
    if fact.url is not None:
        total += _b64_len(n(fact.url)) + 2
    if fact.msg is not None:
        total += _b64_len(n(fact.msg)) + 1
    return total


class Compressor(HandleObject):
    """A fact compressor with its unit and status code tables.

    ``precision`` (0 to 18) sets the factor 10**precision by which values are
    multiplied before they are written in Base62; with ``seconds_to_ms`` a
    fact timestamp below 10**11 is taken as seconds.  Codes are looked up
    case-insensitively (ASCII letters).
    """

    _kind = "compressor"

    def __init__(self, precision: int = 2, seconds_to_ms: bool = False,
                 units: Mapping[str, str] | None = None, statuses: Mapping[str, str] | None = None,
                 *, library: Library | None = None) -> None:
        """Creates the compressor; raises ValueError for a bad configuration."""
        lib = resolve(library)
        self.precision = int(precision)
        self.seconds_to_ms = bool(seconds_to_ms)
        self.units: dict[str, str] = dict(units or {})
        self.statuses: dict[str, str] = dict(statuses or {})
        if not 0 <= self.precision <= 18:
            raise ValueError("precision must be 0 to 18")

        def pairs(table: Mapping[str, str]) -> bytes:
            return struct.pack(">I", len(table)) + b"".join(_s(k) + _s(v) for k, v in table.items())

        config = struct.pack(">IB", self.precision, 1 if self.seconds_to_ms else 0) + pairs(self.units) + pairs(self.statuses)
        handle = int(lib.c.kv_compressor_create_v1(config, len(config)))
        if handle == 0:
            raise CallFailedError("kv_compressor_create_v1", "the compressor configuration was rejected")
        super().__init__(lib, handle, lib.c.kv_compressor_free_v1)
        self._unit_code_max = max((len(v.encode("utf-8")) for v in self.units.values()), default=0)
        self._status_code_max = max((len(v.encode("utf-8")) for v in self.statuses.values()), default=0)

    def text_bound(self, fact: Fact | bytes) -> int:
        """An upper bound of the compressed text of ``fact`` with this compressor."""
        if isinstance(fact, Fact):
            return fact_text_bound(fact, self._unit_code_max, self._status_code_max)
        raw = bytes(fact)
        try:
            return fact_text_bound(Fact.from_bytes(raw), self._unit_code_max, self._status_code_max)
        except (ValueError, struct.error):
            # A record this package cannot read: bound it by its size alone
            # (each record byte can at most start a unit piece).
            return (len(raw) + 1) * (_NUMBER_MAX + 2 + max(_UNIT_REST_MAX, self._unit_code_max, self._status_code_max)) + 64

    def compress(self, fact: Fact | bytes) -> str:
        """The compressed fact text of a fact (or of a packed fact record)."""
        record = fact.to_bytes() if isinstance(fact, Fact) else bytes(fact)
        out = call_pure(self._library.c.kv_compress_fact_v1, (self.handle,), record,
                        min(self.text_bound(fact), 1 << 20))
        if out is None:
            raise CallFailedError("kv_compress_fact_v1", "the fact record was rejected")
        return out.decode("utf-8")
