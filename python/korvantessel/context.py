"""Named contexts bound to their options: the JSON calls and the batch on one
context number and registry directory."""

from __future__ import annotations

from dataclasses import dataclass
from types import ModuleType
from typing import Any, Iterable

from . import _loader, _native, service
from ._loader import Library
from .facts import Compressor
from .pipeline import BatchResult, Entry, batch, batch_results
from .service import PathText, decompress_at, relay, run


@dataclass(frozen=True, slots=True)
class Context:
    """A context of the JSON layer and batch pipeline, bound to its options.

    ``Context(5, "/var/lib/kv")`` saves repeating ``ctx_id`` and
    ``registry_root`` on every call.  A context whose state is kept on disk
    through a journal, with positions and a sender outbox, is a
    :class:`korvantessel.DurableContext`.
    """

    # The accelerator's Context.decompress reads these three from their
    # slots, found by name when it is made (import fails without them).
    ctx_id: int = 0
    registry_root: PathText | None = None
    library: Library | None = None

    def run(self, raw_input: str | bytes, *, strategy: str = "", src_aid: int | None = None) -> bytes:
        """:func:`run` on this context."""
        return run(raw_input, ctx_id=self.ctx_id, strategy=strategy, src_aid=src_aid,
                   registry_root=self.registry_root, library=self.library)

    def relay(self, raw_input: str | bytes, *, strategy: str = "", src_aid: int | None = None) -> bytes:
        """:func:`relay` on this context."""
        return relay(raw_input, ctx_id=self.ctx_id, strategy=strategy, src_aid=src_aid,
                     registry_root=self.registry_root, library=self.library)

    def decompress(self, packet: bytes) -> dict[str, Any]:
        """:func:`decompress` on this context."""
        return decompress_at(packet, self.ctx_id, self.registry_root, self.library)

    def batch(self, compressor: Compressor, items: Iterable[Entry]) -> list[bytes | None]:
        """:func:`korvantessel.batch` on this context."""
        return batch(compressor, items, ctx_id=self.ctx_id, registry_root=self.registry_root)

    def batch_results(self, compressor: Compressor, items: Iterable[Entry]) -> list[BatchResult]:
        """:func:`korvantessel.batch_results` on this context."""
        return batch_results(compressor, items, ctx_id=self.ctx_id, registry_root=self.registry_root)


def _use_accelerator(acc: ModuleType) -> None:
    # A receiver calls decompress for every packet: the accelerator does the
    # usual case without this method's Python frames, and hands everything
    # else back to it, or to the settling of the answer once it has called
    # the library.
    make = getattr(acc, "context_decompress", None)
    if make is not None:
        Context.decompress = make(_decompress, service._settle, vars(_native), vars(_loader), Context)


_decompress = Context.decompress
_native.when_found(_use_accelerator)
