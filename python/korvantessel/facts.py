"""Fact records and the compressor that turns them into compact fact text."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Final, Mapping, Sequence

from . import _bounds, _checks, _layout, _native
from ._handle import HandleObject
from ._loader import Library, Rule, call, resolve
from .errors import CallFailedError, FactRefusedError

_ABSENT: Final = _layout.RECORD_ABSENT
_U32 = struct.Struct(">I")
_F64 = struct.Struct(">d")
_F64_U32 = struct.Struct(">dI")
_NO_TEXT: Final = _U32.pack(_ABSENT)


def _s(text: str) -> bytes:
    raw = text.encode("utf-8")
    if len(raw) >= _ABSENT:
        raise ValueError("string too long for a fact record")
    return _U32.pack(len(raw)) + raw


@dataclass(frozen=True, slots=True)
class Sensor:
    """One sensor reading of a fact."""

    # The accelerator packs these fields from their slots, found by name
    # (src/python/accel/fact_record.cpp); import fails if one is renamed.
    id: str
    status: str
    value: float
    unit: str = ""


@dataclass(frozen=True, slots=True)
class Fact:
    """One structured sensor report, packed by :meth:`to_bytes` for the library."""

    # The accelerator packs these fields from their slots, found by name
    # (src/python/accel/fact_record.cpp); import fails if one is renamed.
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
        acc = _native.accel
        if acc is not None:
            out = acc.pack_fact(self)
            if out is not NotImplemented:
                return out
        return _pack(self)[0]

    @classmethod
    def from_bytes(cls, data: bytes) -> Fact:
        """Reads a binary fact record; raises ValueError when it is malformed."""
        data = _checks.check_bytes("data", data)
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


def fact_text_bound(fact: Fact, unit_code_max: int = 0, status_code_max: int = 0) -> int:
    """An upper bound (in bytes) of the compressed text of ``fact``.

    ``unit_code_max`` and ``status_code_max`` are the longest configured
    codes: a looked-up text becomes its code or stays as it is.
    """
    return _pack(fact, status_code_max, _UnitBounds(unit_code_max))[1]


class _UnitBounds(dict[str, int]):
    """Unit text -> its share of the text bound, computed once per unit."""

    def __init__(self, unit_code_max: int) -> None:
        super().__init__()
        self.unit_code_max = unit_code_max

    def __missing__(self, unit: str) -> int:
        if len(self) >= 4096:
            self.clear()
        bound = self[unit] = _bounds.fact_text_bound_unit(unit, self.unit_code_max)
        return bound


def _pack(f: Fact, status_code_max: int = 0, units: _UnitBounds | None = None) -> tuple[bytes, int]:
    """The fact record and, given the unit bounds, the bound of its text.

    Each string is encoded once; its length serves the record and the bound.
    A field of the wrong type raises TypeError naming it.
    """
    try:
        dev = f.device_id.encode("utf-8")
        st = f.status.encode("utf-8")
        sensors = f.sensors
        ts = f.timestamp
        # struct packs True as 1.0: a flag is never taken for a number.
        if ts.__class__ is bool:
            raise TypeError
        parts = [_U32.pack(len(dev)), dev, _U32.pack(len(st)), st, _F64_U32.pack(ts, len(sensors))]
        total = _bounds.fact_text_bound_head(len(dev), len(st), status_code_max)
        for s in sensors:
            sid = s.id.encode("utf-8")
            sst = s.status.encode("utf-8")
            unit = s.unit.encode("utf-8")
            value = s.value
            if value.__class__ is bool:
                raise TypeError
            parts += (_U32.pack(len(sid)), sid, _U32.pack(len(sst)), sst, _F64.pack(value),
                      _U32.pack(len(unit)), unit)
            if units is not None:
                total += _bounds.fact_text_bound_sensor(len(sid), len(sst), units[s.unit], status_code_max)
        for which, text in enumerate((f.geohash, f.url, f.msg)):
            if text is None:
                parts.append(_NO_TEXT)
                continue
            raw = text.encode("utf-8")
            parts += (_U32.pack(len(raw)), raw)
            total += _bounds.fact_text_bound_optional(which, len(raw))
        record = b"".join(parts)
        if len(record) >= _ABSENT:
            raise ValueError("string too long for a fact record")
        return record, total
    except (TypeError, AttributeError, struct.error):
        _checks.check_fact_types(f)
        raise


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
        self._unit_bounds = _UnitBounds(self._unit_code_max)

    def _record_and_bound(self, fact: Fact | bytes) -> tuple[bytes, int]:
        """The fact's record and the bound of its text, each string encoded once."""
        if isinstance(fact, Fact):
            return _pack(fact, self._status_code_max, self._unit_bounds)
        if not isinstance(fact, (bytes, bytearray, memoryview)):
            raise TypeError(f"fact must be a Fact or bytes, not {type(fact).__name__}")
        raw = bytes(fact)
        return raw, self.text_bound(raw)

    def text_bound(self, fact: Fact | bytes) -> int:
        """An upper bound of the compressed text of ``fact`` with this compressor."""
        if isinstance(fact, Fact):
            return _pack(fact, self._status_code_max, self._unit_bounds)[1]
        raw = _checks.check_bytes("fact", fact)
        try:
            return fact_text_bound(Fact.from_bytes(raw), self._unit_code_max, self._status_code_max)
        except (ValueError, struct.error):
            # A record this package cannot read: bound it by its size alone.
            return _bounds.fact_text_bound_unread(len(raw), self._unit_code_max, self._status_code_max)

    def refusal(self, fact: Fact | bytes) -> FactRefusedError | CallFailedError | None:
        """Why the library refuses ``fact`` with this compressor, or None when it
        is accepted.  Costs a compression; meant for facts that were refused."""
        if not isinstance(fact, Fact):
            try:
                fact = Fact.from_bytes(self._record_and_bound(fact)[0])
            except (ValueError, struct.error) as e:
                return CallFailedError("kv_compress_fact_v1", f"the fact record is malformed: {e}")
        statuses = {_checks.ascii_lower(k): v for k, v in self.statuses.items()}

        def unit_refused(unit: str) -> bool:
            probe = Fact("d", "s", 0.0, (Sensor("s", "s", 0.0, unit),))
            record, bound = self._record_and_bound(probe)
            return call(self._library.c.kv_compress_fact_v1, (self.handle,), record, bound, Rule.PURE) is None

        found = _checks.fact_problem(fact, self.precision, self.seconds_to_ms, statuses, unit_refused)
        if found is not None:
            field, char, message = found
            return FactRefusedError("kv_compress_fact_v1", field, message, char)
        record, bound = self._record_and_bound(fact)
        fn = self._library.c.kv_compress_fact_v1
        if call(fn, (self.handle,), record, min(bound, 1 << 20), Rule.PURE) is None:
            return CallFailedError("kv_compress_fact_v1", "the fact was refused for a reason this package does not know")
        return None

    def compress(self, fact: Fact | bytes) -> str:
        """The compressed fact text of a fact (or of a packed fact record).

        Raises :class:`FactRefusedError` (a ValueError) naming the field and
        character when the library refuses the fact, and
        :class:`CallFailedError` for a malformed record.
        """
        record, bound = self._record_and_bound(fact)
        out = call(self._library.c.kv_compress_fact_v1, (self.handle,), record, min(bound, 1 << 20), Rule.PURE)
        if out is None:
            raise self.refusal(fact) or CallFailedError("kv_compress_fact_v1", "the fact record was rejected")
        return out.decode("utf-8")
