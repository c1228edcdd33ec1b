"""Exceptions raised by the korvantessel package.

Every exception derives from :class:`KorvantesselError`.  Answers that the
library gives as fixed JSON error texts (``{"error":"..."}``) become a
:class:`ServiceError` subclass chosen by the fixed code, which stays available
as :attr:`ServiceError.code`.
"""

from __future__ import annotations

from typing import Any, ClassVar, Mapping


class KorvantesselError(Exception):
    """Base class of every error raised by this package."""


class LibraryNotFoundError(KorvantesselError, ImportError):
    """The library file could not be located or loaded."""


class ClosedError(KorvantesselError, ValueError):
    """An object was used after :meth:`close` released its handle."""


class CallFailedError(KorvantesselError, ValueError):
    """The library rejected a call without an error text (it answered 0).

    This is how the C interface reports malformed input, unknown handles and
    results that cannot be produced.  :attr:`function` names the entry point.
    """

    def __init__(self, function: str, message: str | None = None) -> None:
        self.function = function
        super().__init__(message or f"{function} rejected the call")


class FactRefusedError(CallFailedError):
    """The library refused a fact that it cannot carry unchanged.

    The compact fact text is not escaped: a field holding a byte that the
    receiver splits on at that place, a sensor value that is not finite or
    does not fit the compressor's precision, or a timestamp that a packet
    cannot carry would arrive as another reading, so it is refused instead.
    :attr:`field` names the field (``"device_id"``, ``"sensors[2].unit"``,
    ...), :attr:`char` the offending character when there is one.
    """

    def __init__(self, function: str, field: str, message: str, char: str | None = None) -> None:
        super().__init__(function, message)
        self.field = field
        self.char = char


class RegistryRootError(KorvantesselError, OSError):
    """A ``registry_root`` is not, and cannot be made, a writable directory.

    The package checks the directory once per context, before the first
    call; what later loads and saves meet is reported per call
    (:class:`RegistryFileWarning`, :class:`RegistrySaveError`).
    """


class RegistrySaveError(KorvantesselError, OSError):
    """A source's state could not be saved to its registry file.

    Raised by the call whose save failed (:func:`run`, :func:`relay`,
    :func:`decompress`, :func:`batch` with a ``registry_root``), after the
    call took effect: :attr:`result` holds what the call would have returned
    (the packet, the dict or the list of packets), so nothing of it is lost.
    :attr:`path` names the file, :attr:`errno` and :attr:`strerror` the
    system's error, :attr:`operation` what failed:

    - ``"save"``: the file could not be written; the older file was removed
      (or nothing stood there), so no later load takes old values for
      current ones. The source starts fresh when it is next loaded.
    - ``"remove"``: the file could not be written and the older file, now
      stale, could not be removed either (a folder the process may not
      change). This process never loads it again, but a restarted one would:
      make the folder writable or remove the file before restarting.
      :attr:`removed` is False only in this case.
    """

    def __init__(self, path: str, errno: int, operation: str, reason: str, result: Any = None) -> None:
        super().__init__(errno, f"registry file {path}: {reason}")
        self.filename = path
        self.path = path
        self.operation = operation
        self.removed = operation != "remove"
        self.result = result


class RegistryFileWarning(UserWarning):
    """A registry file, or some of its templates, was refused when loaded.

    The call went on as for a source (or templates) never seen: a sender
    sends them FULL, a receiver refuses their HEART and DIFF packets until a
    FULL arrives.  A damaged file is the usual cause (a value that is not
    Base64, a value count that is not the template's slot count, a file
    that is not JSON, past the size cap, or with more templates than a
    source can have).  :attr:`path` names the file and :attr:`reason` says
    why.  The context does not read that version of the file again.
    """

    def __init__(self, path: str, reason: str) -> None:
        super().__init__(f"registry file {path} refused: {reason}")
        self.path = path
        self.reason = reason


class ResultSizeError(KorvantesselError):
    """A state-changing call needed a larger buffer than the package offered.

    The package sizes these buffers from upper bounds so that this cannot
    happen; if it does, the call has already taken effect in the library and
    was deliberately not repeated.  :attr:`needed` is the size it asked for.
    """

    def __init__(self, function: str, offered: int, needed: int) -> None:
        self.function = function
        self.offered = offered
        self.needed = needed
        super().__init__(
            f"{function} needed {needed} bytes but {offered} were offered; "
            "the call has taken effect and was not repeated")


class DurableError(KorvantesselError, OSError):
    """A call on a :class:`DurableContext` failed in its journal or directory.

    The library reports these without changing the context's memory beyond
    what its journal holds: a write that failed (a full disk, say) changed
    nothing, and calls succeed again once the cause is gone.
    :attr:`directory` is the context's directory, :attr:`function` the entry
    point, and the message the library's own text (what failed, the
    directory, the system's error text).
    """

    def __init__(self, function: str, directory: str, message: str) -> None:
        super().__init__(message)
        self.function = function
        self.directory = directory


class OutboxFullError(DurableError):
    """A sender's outbox holds its bound of unconfirmed packets: the call was
    refused and changed nothing.  Confirm delivered packets to make room."""


class ReopenRequiredError(DurableError):
    """The context refuses every call until it is closed and opened again.

    A sync of its journal failed, so which records reached the disk is
    unknown; opening again reads back what the disk really holds.
    """


class ServiceError(KorvantesselError):
    """The library answered with a fixed error text.

    :attr:`code` is the text's fixed code, for example ``"invalid_json"``.
    """

    CODE: ClassVar[str | None] = None

    def __init__(self, code: str | None = None, message: str | None = None) -> None:
        self.code: str = code if code is not None else (self.CODE or "")
        super().__init__(message or self.code)


class InvalidJsonError(ServiceError):
    """The request could not be read (code ``invalid_json``)."""

    CODE = "invalid_json"


class DecomposeFailedError(ServiceError, ValueError):
    """The reading has no structure to decompose (code ``auto_decompose_failed``)."""

    CODE = "auto_decompose_failed"


class PacketError(ServiceError, ValueError):
    """Base class of the answers that reject a received packet."""


class InvalidPacketB64Error(PacketError):
    """The packet's Base64 text is not canonical (code ``invalid_packet_b64``)."""

    CODE = "invalid_packet_b64"


class PacketTooShortError(PacketError):
    """The packet has fewer than 5 bytes (code ``Packet too short``)."""

    CODE = "Packet too short"


class IncompleteHeaderError(PacketError):
    """The packet is shorter than its route requires (code ``Incomplete Binary Header``)."""

    CODE = "Incomplete Binary Header"


class CrcMismatchError(PacketError):
    """The packet's CRC-16 does not match (code ``CRC16 mismatch``).

    :attr:`meta` holds the ``__packet_meta__`` object of the header as read.
    """

    CODE = "CRC16 mismatch"

    def __init__(self, code: str | None = None, message: str | None = None,
                 meta: Mapping[str, Any] | None = None) -> None:
        super().__init__(code, message)
        self.meta: dict[str, Any] = dict(meta or {})


class UnknownCommandError(PacketError):
    """The packet's command is not a data command (code ``unknown_command``)."""

    CODE = "unknown_command"


class ReceiveApplyFailedError(ServiceError):
    """A HEART or DIFF packet could not be rebuilt (code ``fusion_receive_apply_failed``).

    The context has no template for the packet's source and template id:
    the FULL packet that teaches it was lost, or the receiver restarted
    without its registry files (or the DIFF body does not fit the stored
    template).  Ask the sender for a full packet of that source.
    :attr:`aid` and :attr:`tid` name the source and template when known.
    """

    CODE = "fusion_receive_apply_failed"

    def __init__(self, code: str | None = None, message: str | None = None,
                 aid: int | None = None, tid: int | None = None) -> None:
        self.aid = aid
        self.tid = tid
        what = ("template for the packet's source and template id" if aid is None
                else f"template {tid} for source {aid}")
        super().__init__(code, message or (
            f"fusion_receive_apply_failed: this context has no {what} (a lost FULL "
            "packet, or a receiver restarted without its registry files), or the DIFF body "
            "does not fit it; ask the sender for a full packet"))


class ReadingLimitError(ServiceError, ValueError):
    """A packet or reading past the limits both ends apply.

    A receiver answers it for a packet larger than 1 MiB
    (:class:`PacketTooLargeError`) or a reading with more sensor segments
    than the limit in force (:class:`TooManySensorsError`, 4,096 by default,
    :func:`korvantessel.set_reading_sensor_limit`); a sender refuses to build
    such a packet.  Asking the sender for a full packet does not help: that
    packet is the one refused.
    """

    WHAT: ClassVar[str] = "past the limits of a reading"

    def __init__(self, code: str | None = None, message: str | None = None) -> None:
        super().__init__(code, message or (
            f"{code or self.CODE}: {self.WHAT}; a full packet of this reading would be refused "
            "too, so asking the sender for one does not help"))


class PacketTooLargeError(ReadingLimitError):
    """The packet is larger than 1 MiB (code ``packet_too_large``)."""

    CODE = "packet_too_large"
    WHAT = "the packet is larger than the 1,048,576 bytes (1 MiB) a receiver accepts"


class TooManySensorsError(ReadingLimitError):
    """The reading holds more sensor segments than the limit (code ``too_many_sensors``)."""

    CODE = "too_many_sensors"
    WHAT = "the reading holds more sensor segments than the limit in force"


class JsonEncodeFailedError(ServiceError):
    """The library could not write its JSON answer (code ``json_encode_failed``)."""

    CODE = "json_encode_failed"


class NotImplementedByLibraryError(ServiceError, NotImplementedError):
    """A reserved entry point answered that it is not implemented."""


_CODED: tuple[type[ServiceError], ...] = (
    InvalidJsonError, DecomposeFailedError, InvalidPacketB64Error, PacketTooShortError,
    IncompleteHeaderError, CrcMismatchError, UnknownCommandError, ReceiveApplyFailedError,
    JsonEncodeFailedError, PacketTooLargeError, TooManySensorsError)
_BY_CODE: dict[str, type[ServiceError]] = {cls.CODE: cls for cls in _CODED if cls.CODE is not None}


def error_from_answer(answer: Mapping[str, Any]) -> ServiceError:
    """Builds the typed exception for a decoded ``{"error": ...}`` answer."""
    code = str(answer.get("error", ""))
    if code.endswith("_not_implemented"):
        return NotImplementedByLibraryError(code)
    cls = _BY_CODE.get(code, ServiceError)
    if cls is CrcMismatchError:
        meta = answer.get("__packet_meta__")
        return CrcMismatchError(code, meta=meta if isinstance(meta, dict) else None)
    return cls(code)
