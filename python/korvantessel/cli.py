"""Command-line tool for looking at packets and registry directories.

    korvantessel inspect PACKET | --file PATH [--registry DIR] [--json]
    korvantessel decode [FILE] [--registry DIR] [--update]
    korvantessel registry DIR [SOURCE]

Packets are given as hex or Base64 text.  Decoding never changes a registry
directory unless ``decode --update`` asks for it: the files of the sources a
packet names are copied to a scratch directory and decoded there.
"""

from __future__ import annotations

import argparse
import base64
import binascii
import json
import os
import re
import shutil
import sys
import tempfile
import textwrap
from pathlib import Path
from typing import Any, Iterator, TextIO

from . import _bounds, _layout, _loader, errors
from .decompose import SLOT
from .errors import KorvantesselError, ReadingLimitError, ServiceError
from .primitives import Command, crc8, parse_header, split_packet, timestamp_text
from .service import decompress

PROG = "korvantessel"
# The context the tool decodes on; it is private to this process.
_CTX = 2


class UsageError(Exception):
    """Bad input from the user: printed as one line, exit status 1."""


def packet_from_text(text: str) -> bytes:
    """A packet written as hex (spaces and colons allowed) or Base64 (either alphabet)."""
    compact = "".join(text.split())
    if not compact:
        raise UsageError("empty packet text")
    hexdigits = compact.replace(":", "")
    if len(hexdigits) % 2 == 0 and all(c in "0123456789abcdefABCDEF" for c in hexdigits):
        return bytes.fromhex(hexdigits)
    try:
        padded = compact + "=" * (-len(compact) % 4)
        # Validated in both alphabets: the decoder alone skips foreign characters.
        altchars = b"-_" if "-" in compact or "_" in compact else None
        return base64.b64decode(padded.encode("ascii"), altchars=altchars, validate=True)
    except (binascii.Error, ValueError, UnicodeEncodeError):
        raise UsageError(f"not hex or Base64: {_clip(compact)}") from None


def _clip(text: str, n: int = 40) -> str:
    return text if len(text) <= n else text[:n] + "..."


def _kind(cmd: int) -> str:
    try:
        return Command(cmd).name
    except ValueError:
        return "unknown"


class Scratch:
    """A receiving context over a private copy of a registry directory.

    Each source's file is copied the first time a packet names that source, so
    decoding a few packets from a large registry stays cheap and never writes
    to the original.  With ``update`` the original directory is used directly.
    """

    def __init__(self, registry: str | None, update: bool = False) -> None:
        self.source = Path(registry) if registry else None
        if self.source is not None and not self.source.is_dir():
            raise UsageError(f"registry directory not found: {registry}")
        self._tmp = None if update or self.source is None else tempfile.TemporaryDirectory(prefix="kv-cli-")
        self.root = Path(self._tmp.name) if self._tmp else self.source
        self._copied: set[int] = set()

    def decode(self, packet: bytes) -> dict[str, Any]:
        if self._tmp is not None and self.source is not None and len(packet) >= 6 and packet[1] > 0:
            aid = int.from_bytes(packet[2 + 4 * (packet[1] - 1):2 + 4 * packet[1]], "big")
            if aid not in self._copied:
                self._copied.add(aid)
                rel = registry_file(Path("."), aid)
                if (self.source / rel).is_file():
                    try:
                        (self.root / rel).parent.mkdir(parents=True, exist_ok=True)
                        shutil.copyfile(self.source / rel, self.root / rel)
                    except OSError as e:
                        raise UsageError(f"cannot read {self.source / rel}: {e.strerror}") from None
        return decompress(packet, ctx_id=_CTX, registry_root=self.root)

    def close(self) -> None:
        if self._tmp is not None:
            self._tmp.cleanup()


def registry_file(root: Path, aid: int) -> Path:
    """Where a registry directory keeps one source: two digit pairs of the
    ten-digit source id as folders, then ``<id>.json``."""
    padded = f"{aid:010d}"
    return root / padded[:2] / padded[2:4] / f"{aid}.json"


# ---- error codes -----------------------------------------------------------------

# The tool's own codes beside the library's.
BAD_PACKET_TEXT = "bad_packet_text"
CALL_FAILED = "call_failed"


def snake(code: str) -> str:
    """A fixed code of the library in one style: lower case words joined by
    underscores (``"Packet too short"`` is ``packet_too_short``)."""
    return re.sub(r"[^0-9a-z]+", "_", code.lower()).strip("_")


def error_code(e: KorvantesselError) -> str:
    """The code the tool reports for a packet the library did not decode."""
    code = getattr(e, "code", None)
    return snake(code) if isinstance(code, str) and snake(code) else CALL_FAILED


def error_codes() -> list[tuple[str, str]]:
    """Every code ``decode`` can report, with what it means."""
    codes = [(BAD_PACKET_TEXT, "the line is not a packet written as hex or Base64")]
    for cls in errors._CODED:
        if cls.CODE is not None and issubclass(cls, (errors.PacketError, errors.ReceiveApplyFailedError)):
            doc = (cls.__doc__ or "").strip().splitlines()[0]
            what = re.sub(r"\s*\(code ``[^`]*``\)", "", doc).rstrip(".")
            text = what[:1].lower() + what[1:]
            if snake(cls.CODE) != cls.CODE:
                text += f" (the library's text {cls.CODE!r})"
            codes.append((snake(cls.CODE), text))
    codes.append((CALL_FAILED, "the library refused the packet without a code"))
    return codes


def header_problem(packet: bytes) -> str:
    """Why ``packet`` has no readable header."""
    if len(packet) < _layout.PACKET_HEADER_MIN:
        return f"{len(packet)} bytes are too short for a header (a packet has at least {_bounds.packet_min_len(0)})"
    n = packet[_layout.PACKET_ROUTE_COUNT_AT]
    return (f"byte 1 claims a route of {n} entries, which takes at least {_bounds.packet_min_len(n)} bytes, "
            f"but the packet has {len(packet)}")


# ---- inspect -------------------------------------------------------------------

def describe(packet: bytes, scratch: Scratch) -> dict[str, Any]:
    """Everything the tool can tell about one packet, as plain data."""
    try:
        h = parse_header(packet)
    except ValueError:
        raise UsageError(f"not a packet: {header_problem(packet)}") from None
    p = split_packet(packet)
    body_crc = packet[-3]
    info: dict[str, Any] = {
        "bytes": len(packet), "cmd": h.cmd, "kind": _kind(h.base_cmd), "base_cmd": h.base_cmd,
        "secure": h.secure, "route": list(p.route), "source_aid": h.source_aid, "tid": h.tid,
        "timestamp": h.timestamp, "timestamp_text": timestamp_text(h.timestamp),
        "crc16_ok": h.crc_ok, "crc8_ok": crc8(p.body) == body_crc,
        "body_hex": p.body.hex(), "body_text": None, "reading": None, "reading_error": None,
    }
    # A plain FULL body is the reading text; secure bodies are masked.
    if h.base_cmd == Command.FULL and not h.secure:
        try:
            info["body_text"] = p.body.decode("utf-8")
        except UnicodeDecodeError:
            pass
    try:
        info["reading"] = scratch.decode(packet)
    except ReadingLimitError as e:
        info["reading_error"] = str(e)  # the code and why asking for a FULL packet would not help
    except ServiceError as e:
        info["reading_error"] = error_code(e)
        if h.base_cmd != Command.FULL and scratch.source is None:
            info["reading_error"] += " (DIFF and HEART packets need the sender's template: pass --registry)"
    except KorvantesselError as e:
        info["reading_error"] = str(e)
    return info


def _print_description(info: dict[str, Any], out: TextIO) -> None:
    secure = ", secure" if info["secure"] else ""
    lines = [
        ("packet", f"{info['bytes']} bytes"),
        ("command", f"{info['cmd']} ({info['kind']}{secure})"),
        ("route", " > ".join(map(str, info["route"])) or "(empty)"),
        ("source", str(info["source_aid"])),
        ("template", str(info["tid"])),
        ("timestamp", f"{info['timestamp']} ({info['timestamp_text']})"),
        ("crc-16", "ok" if info["crc16_ok"] else "MISMATCH"),
        ("crc-8 body", "ok" if info["crc8_ok"] else "MISMATCH"),
        ("body", f"{len(info['body_hex']) // 2} bytes {info['body_hex']}"),
    ]
    if info["body_text"] is not None:
        lines.append(("body text", info["body_text"]))
    if info["reading"] is not None:
        lines.append(("reading", json.dumps(info["reading"], ensure_ascii=False, separators=(",", ":"))))
    else:
        lines.append(("reading", f"not decoded: {info['reading_error']}"))
    for key, value in lines:
        print(f"{key:<10} : {value}", file=out)


def cmd_inspect(args: argparse.Namespace) -> int:
    if (args.packet is None) == (args.file is None):
        raise UsageError("give a packet as hex or Base64, or --file PATH")
    if args.file is not None:
        try:
            packet = Path(args.file).read_bytes() if args.file != "-" else sys.stdin.buffer.read()
        except OSError as e:
            raise UsageError(f"cannot read {args.file}: {e.strerror}") from None
    else:
        packet = packet_from_text(args.packet)
    scratch = Scratch(args.registry)
    try:
        info = describe(packet, scratch)
    finally:
        scratch.close()
    if args.json:
        print(json.dumps(info, ensure_ascii=False))
    else:
        _print_description(info, sys.stdout)
    damaged = [name for name, ok in (("CRC-16", info["crc16_ok"]), ("CRC-8 of the body", info["crc8_ok"])) if not ok]
    if damaged:
        # Shown in full above, but a damaged packet is not a good one.
        print(f"{PROG}: packet is damaged: its {' and '.join(damaged)} "
              f"{'does' if len(damaged) == 1 else 'do'} not match", file=sys.stderr)
        return 1
    return 0


# ---- decode --------------------------------------------------------------------

def _lines(name: str) -> Iterator[str]:
    if name == "-":
        yield from sys.stdin
        return
    try:
        with open(name, encoding="utf-8") as f:
            yield from f
    except OSError as e:
        raise UsageError(f"cannot read {name}: {e.strerror}") from None
    except UnicodeDecodeError:
        raise UsageError(f"{name} is not a text file of packets") from None


def cmd_decode(args: argparse.Namespace) -> int:
    scratch = Scratch(args.registry, update=args.update)
    failed = 0
    try:
        for number, line in enumerate(_lines(args.input), start=1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            try:
                packet = packet_from_text(text)
            except UsageError as e:
                packet, reading = None, {"line": number, "error": BAD_PACKET_TEXT, "message": str(e)}
            if packet is not None:
                try:
                    reading = scratch.decode(packet)
                except KorvantesselError as e:
                    reading = {"line": number, "error": error_code(e), "message": str(e)}
            failed += "error" in reading and "line" in reading
            print(json.dumps(reading, ensure_ascii=False, separators=(",", ":")))
    finally:
        scratch.close()
    if failed:
        print(f"{PROG}: {failed} packet(s) not decoded", file=sys.stderr)
    return 1 if failed else 0


# ---- registry ------------------------------------------------------------------

def _load_source(path: Path) -> dict[str, Any]:
    try:
        doc = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        raise UsageError(f"{path}: not a registry file ({e})") from None
    if not isinstance(doc, dict) or not isinstance(doc.get("templates"), dict):
        raise UsageError(f"{path}: not a registry file (no templates)")
    return doc


def _template_text(sig: str) -> str:
    """The template with its slots numbered: ``{1}``, ``{2}``, ..."""
    parts = sig.split(SLOT.decode())
    return "".join(p + (f"{{{i}}}" if i < len(parts) else "") for i, p in enumerate(parts, start=1))


def _values(encoded: list[Any]) -> list[str]:
    values = []
    for item in encoded:
        try:
            values.append(base64.b64decode(str(item), validate=True).decode("utf-8", "backslashreplace"))
        except (binascii.Error, ValueError):
            values.append(f"<undecodable {item!r}>")
    return values


def _filled(sig: str, values: list[str]) -> str | None:
    parts = sig.split(SLOT.decode())
    if len(values) != len(parts) - 1:
        return None
    return "".join(p + (values[i] if i < len(values) else "") for i, p in enumerate(parts))


def _source_files(root: Path) -> list[tuple[int, Path]]:
    found = []
    for path in root.glob("[0-9][0-9]/[0-9][0-9]/*.json"):
        if path.stem.isdigit() and registry_file(root, int(path.stem)) == path:
            found.append((int(path.stem), path))
    return sorted(found)


def cmd_registry(args: argparse.Namespace) -> int:
    root = Path(args.directory)
    if not root.is_dir():
        raise UsageError(f"registry directory not found: {args.directory}")
    if args.source is None:
        files = _source_files(root)
        if not files:
            print(f"no sources in {root}")
            return 0
        print(f"{'source':>10}  {'templates':>9}  file")
        for aid, path in files:
            try:
                count: str = str(len(_load_source(path)["templates"]))
            except UsageError:
                count = "unreadable"
            print(f"{aid:>10}  {count:>9}  {path.relative_to(root)}")
        return 0
    if not args.source.isdigit() or int(args.source) > 0xFFFFFFFF:
        raise UsageError(f"a source is a number from 0 to 4294967295, not {args.source!r}")
    aid = int(args.source)
    path = registry_file(root, aid)
    if not path.is_file():
        raise UsageError(f"source {aid} has no file in {root} (looked for {path.relative_to(root)})")
    doc = _load_source(path)
    print(f"source {doc.get('aid', aid)}: {len(doc['templates'])} template(s) in {path}")
    for tid, t in sorted(doc["templates"].items(), key=lambda kv: int(kv[0]) if kv[0].isdigit() else -1):
        sig = str(t.get("sig", "")) if isinstance(t, dict) else ""
        values = _values(t.get("last_vals_bin", [])) if isinstance(t, dict) else []
        print(f"template {tid}: {_template_text(sig)}")
        print(f"  last values ({len(values)}): " + " ".join(json.dumps(v, ensure_ascii=False) for v in values))
        filled = _filled(sig, values)
        if filled is not None:
            print(f"  last reading: {filled}")
    return 0


# ---- entry point ---------------------------------------------------------------

def parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(prog=PROG, description="Look at packets and registry directories "
                                 "of the korvantessel_tamrel library.")
    ap.add_argument("--library", help="library file to load (default: found by the package)")
    sub = ap.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("inspect", help="show one packet's header, checks, body and reading",
                       description="Shows one packet: header fields, kind, CRC checks, body, and the "
                       "rendered reading when it can be decoded (FULL packets always; DIFF and HEART "
                       "with the sender's templates from --registry). Exits 1 when a checksum does "
                       "not match (after showing what it can), or when the bytes are not a packet.")
    p.add_argument("packet", nargs="?", help="the packet as hex or Base64 text")
    p.add_argument("--file", help="read the packet's raw bytes from this file ('-' for stdin)")
    p.add_argument("--registry", help="registry directory with the source's templates (read only)")
    p.add_argument("--json", action="store_true", help="print one JSON object instead of text")
    p.set_defaults(run=cmd_inspect)

    p = sub.add_parser("decode", help="decode packets, one per line, to JSON lines",
                       formatter_class=argparse.RawDescriptionHelpFormatter,
                       description=textwrap.fill(
                           "Decodes packets given one per line (hex or Base64; blank lines and lines "
                           "starting with # are skipped) in order on one receiving context, and prints "
                           "one JSON object per packet: the rendered reading, or "
                           '{"line": N, "error": CODE, "message": TEXT}. Exits 1 if any packet failed.')
                       + "\n\nCODE is one of:\n" + "\n".join(
                           textwrap.fill(what, initial_indent=f"  {code:<28}", subsequent_indent=" " * 30)
                           for code, what in error_codes()))
    p.add_argument("input", nargs="?", default="-", help="file of packets (default: stdin)")
    p.add_argument("--registry", help="registry directory to continue from (read only unless --update)")
    p.add_argument("--update", action="store_true", help="save what the packets teach into --registry")
    p.set_defaults(run=cmd_decode)

    p = sub.add_parser("registry", help="list a registry's sources or show one source",
                       description="Without SOURCE, lists the sources of a registry directory; with "
                       "it, shows that source's templates (slots numbered {1}, {2}, ...), last values "
                       "and the last reading they make.")
    p.add_argument("directory", help="registry directory")
    p.add_argument("source", nargs="?", help="source id to show")
    p.set_defaults(run=cmd_registry)
    return ap


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        if args.command == "decode" and args.update and not args.registry:
            raise UsageError("--update needs --registry")
        if args.command != "registry":
            _loader.load(args.library) if args.library else _loader.load()
        return int(args.run(args))
    except UsageError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except KorvantesselError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # Output piped into a program that stopped reading (head, less).
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
