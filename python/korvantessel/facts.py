"""Fact records and the compressor that turns them into compact fact text."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Final, Mapping, Sequence

from . import _checks
from ._handle import HandleObject
from ._loader import Library, call_pure, resolve
from .errors import CallFailedError, FactRefusedError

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
        """The binary fact record (big-endian, length-prefixed UTF-8 strings).

        Raises TypeError naming the field when one has the wrong type (a
        number given as text is not converted).
        """
        try:
            parts = [_s(self.device_id), _s(self.status), struct.pack(">dI", self.timestamp, len(self.sensors))]
            for s in self.sensors:
                parts += [_s(s.id), _s(s.status), struct.pack(">d", s.value), _s(s.unit)]
            parts += [_opt(self.geohash), _opt(self.url), _opt(self.msg)]
        except (TypeError, AttributeError, struct.error):
            _checks.check_fact_types(self)
            raise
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


def record_of(fact: Fact | bytes, name: str = "fact") -> bytes:
    """The binary record of a Fact, or the bytes of an already packed one."""
    if isinstance(fact, Fact):
        return fact.to_bytes()
    if isinstance(fact, (bytes, bytearray, memoryview)):
        return bytes(fact)
    raise TypeError(f"{name} must be a Fact or bytes, not {type(fact).__name__}")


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

    def __init__(self, precision: int = 4, seconds_to_ms: bool = False,
                 units: Mapping[str, str] | None = None, statuses: Mapping[str, str] | None = None,
                 *, library: Library | None = None) -> None:
        """Creates the compressor.

        Raises TypeError for arguments of the wrong type and ValueError for a
        precision outside 0 to 18 or a code holding a character that the
        fact text uses as a separator (``|``, ``@``, ``;``, byte 0x01, and for
        status codes also ``.`` and ``{TS}``).  The default precision 4 is
        the one the receiver's rendering assumes.
        """
        lib = resolve(library)
        if isinstance(precision, bool) or not isinstance(precision, int):
            raise TypeError(f"precision must be an int, not {type(precision).__name__}")
        _checks.check_type("seconds_to_ms", seconds_to_ms, (bool, int), "a bool")
        self.precision = precision
        self.seconds_to_ms = bool(seconds_to_ms)
        if not 0 <= self.precision <= 18:
            raise ValueError("precision must be 0 to 18")

        def table(name: str, given: Mapping[str, str] | None) -> dict[str, str]:
            if given is None:
                return {}
            _checks.check_type(name, given, Mapping, "a mapping of str to str")
            out = dict(given)
            for k, v in out.items():
                if not isinstance(k, str) or not isinstance(v, str):
                    raise TypeError(f"{name} must map str to str, not {type(k).__name__} "
                                    f"to {type(v).__name__}")
                problem = _checks.code_problem("unit" if name == "units" else "status", k, v)
                if problem:
                    raise ValueError(problem)
            return out

        self.units: dict[str, str] = table("units", units)
        self.statuses: dict[str, str] = table("statuses", statuses)

        def pairs(table: Mapping[str, str]) -> bytes:
            return struct.pack(">I", len(table)) + b"".join(_s(k) + _s(v) for k, v in table.items())

        config = struct.pack(">IB", self.precision, 1 if self.seconds_to_ms else 0) + pairs(self.units) + pairs(self.statuses)
        handle = int(lib.c.kv_compressor_create_v1(config, len(config)))
        if handle == 0:
            raise CallFailedError("kv_compressor_create_v1", "the compressor configuration was rejected")
        super().__init__(lib, handle, lib.c.kv_compressor_free_v1)
        self._unit_code_max = max((len(v.encode("utf-8")) for v in self.units.values()), default=0)
        self._status_code_max = max((len(v.encode("utf-8")) for v in self.statuses.values()), default=0)

    def refusal(self, fact: Fact | bytes) -> FactRefusedError | CallFailedError | None:
        """Why the library refuses ``fact`` with this compressor, or None when it
        is accepted.  Costs a compression; meant for facts that were refused."""
        if not isinstance(fact, Fact):
            try:
                fact = Fact.from_bytes(record_of(fact))
            except (ValueError, struct.error) as e:
                return CallFailedError("kv_compress_fact_v1", f"the fact record is malformed: {e}")
        statuses = {_checks.ascii_lower(k): v for k, v in self.statuses.items()}

        def unit_refused(unit: str) -> bool:
            probe = Fact("d", "s", 0.0, (Sensor("s", "s", 0.0, unit),)).to_bytes()
            return call_pure(self._library.c.kv_compress_fact_v1, (self.handle,), probe,
                             self.text_bound(probe)) is None

        found = _checks.fact_problem(fact, self.precision, self.seconds_to_ms, statuses, unit_refused)
        if found is not None:
            field, char, message = found
            return FactRefusedError("kv_compress_fact_v1", field, message, char)
        record = fact.to_bytes()
        if call_pure(self._library.c.kv_compress_fact_v1, (self.handle,), record,
                     min(self.text_bound(fact), 1 << 20)) is None:
            return CallFailedError("kv_compress_fact_v1", "the fact was refused for a reason this package does not know")
        return None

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
        """The compressed fact text of a fact (or of a packed fact record).

        Raises :class:`FactRefusedError` (a ValueError) naming the field and
        character when the library refuses the fact, and
        :class:`CallFailedError` for a malformed record.
        """
        record = record_of(fact)
        out = call_pure(self._library.c.kv_compress_fact_v1, (self.handle,), record,
                        min(self.text_bound(fact), 1 << 20))
        if out is None:
            raise self.refusal(fact) or CallFailedError("kv_compress_fact_v1", "the fact record was rejected")
        return out.decode("utf-8")
