"""korvantessel: the Python host package of the korvantessel_tamrel library.

The library turns sensor readings into compact FULL/DIFF/HEART packets and
back.  This package loads its file with ctypes, declares every entry point and
offers them as Python functions and objects:

>>> import korvantessel as kv
>>> with kv.Compressor(units={"cel": "C"}) as comp:     # precision 4, as the receiver renders
...     fact = kv.Fact("dev1", "ok", 1700000000000.0, [kv.Sensor("t1", "ok", 21.5, "Cel")])
...     text = comp.compress(fact)
>>> text
'dev1.ok.AYvP5WgA|t1>ok.C:TVK|'
>>> packet = kv.run("7;" + text, ctx_id=11)      # bytes, ready to send
>>> reading = kv.decompress(packet, ctx_id=12)   # the rendered reading as a dict
>>> reading["s1_v"], reading["t_raw"]
(21.5, 1700000000000)

Buffers are sized for you: calls that change library state get a buffer
that is large enough from the start and are never repeated.

Security: ``session_key``, ``xor_payload`` and the "secure" commands are an
obfuscation that both ends must speak, not encryption and not
authentication (the key is a hash of a product, the mask a repeating XOR,
and nothing detects altered bytes).  Carry packets over a secure transport
(TLS or similar) when they need secrecy or integrity.
"""

from __future__ import annotations

from ._loader import ENV_VAR, Library, find_library_file, load
from .decompose import SLOT, TIMESTAMP_MARKER, Decomposition, decompose
from .errors import (CallFailedError, ClosedError, CrcMismatchError, DecomposeFailedError,
                     DurableError, FactRefusedError, IncompleteHeaderError, InvalidJsonError, InvalidPacketB64Error,
                     JsonEncodeFailedError, KorvantesselError, LibraryNotFoundError,
                     NotImplementedByLibraryError, OutboxFullError, PacketError, PacketTooLargeError,
                     PacketTooShortError, ReadingLimitError, ReceiveApplyFailedError,
                     RegistryFileWarning, RegistryRootError, RegistrySaveError, ReopenRequiredError,
                     ResultSizeError, ServiceError, TooManySensorsError, UnknownCommandError)
from .facts import Compressor, Fact, Sensor, fact_text_bound
from .fusion import FRAME_MAX, Frame, FusionState, SeedTemplate
from .link import (ENVELOPE_OVERHEAD, LINK_VERSION, REORDER_WINDOW, SEQUENCE_MODULUS, Envelope,
                   EnvelopeError, LinkReceiver, LinkSender, Outcome, Received, ResyncRequest,
                   packet_source, unwrap, wrap)
from .pipeline import BatchItem, BatchResult, batch, batch_results
from .primitives import (RESERVED_ENTRY_POINTS, Command, Header, Packet, abi_info, b62_decode,
                         b62_encode, build_packet, call_reserved, cmd_is_data, cmd_normalize,
                         cmd_secure_variant, crc8, crc16, parse_header, session_key, split_packet,
                         standardize_json, timestamp_text, timestamp_value, version, xor_payload)
from .context import Context
from .durable import DurableContext, DurableStatus, Pending
from .service import decompress, reading_sensor_limit, relay, run, set_reading_sensor_limit

from . import _native

_native.bind_types(Fact, Sensor, BatchItem)



def __getattr__(name: str) -> str:
    # The version is written once, in the build; the package reports the one
    # of the library file it loads (the two always ship together).
    if name == "__version__":
        try:
            text = version()
        except LibraryNotFoundError as e:
            raise AttributeError(f"__version__ is unknown until the library file is found: {e}") from e
        return text.partition("/")[2]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

__all__ = [
    "ENVELOPE_OVERHEAD", "LINK_VERSION", "REORDER_WINDOW", "SEQUENCE_MODULUS", "Envelope",
    "EnvelopeError", "LinkReceiver", "LinkSender", "Outcome", "Received", "ResyncRequest",
    "packet_source", "unwrap", "wrap",
    "ENV_VAR", "FRAME_MAX", "RESERVED_ENTRY_POINTS", "SLOT", "TIMESTAMP_MARKER",
    "BatchItem", "BatchResult", "CallFailedError", "ClosedError", "Command", "Compressor", "Context",
    "CrcMismatchError", "DecomposeFailedError", "Decomposition", "DurableContext", "DurableError",
    "DurableStatus", "OutboxFullError", "Pending", "ReopenRequiredError", "Fact", "FactRefusedError", "Frame", "FusionState",
    "Header", "IncompleteHeaderError", "InvalidJsonError", "InvalidPacketB64Error",
    "JsonEncodeFailedError", "KorvantesselError", "Library", "LibraryNotFoundError",
    "NotImplementedByLibraryError", "Packet", "PacketError", "PacketTooLargeError", "PacketTooShortError",
    "ReadingLimitError", "ReceiveApplyFailedError", "RegistryFileWarning", "RegistryRootError",
    "RegistrySaveError", "ResultSizeError", "SeedTemplate", "Sensor", "ServiceError",
    "TooManySensorsError", "UnknownCommandError",
    "abi_info", "b62_decode", "b62_encode", "batch", "batch_results", "build_packet", "call_reserved",
    "cmd_is_data", "cmd_normalize", "cmd_secure_variant", "crc8", "crc16", "decompose",
    "decompress", "fact_text_bound", "find_library_file", "load", "parse_header", "reading_sensor_limit",
    "relay", "run", "set_reading_sensor_limit",
    "session_key", "split_packet", "standardize_json", "timestamp_text", "timestamp_value",
    "version", "xor_payload",
]
