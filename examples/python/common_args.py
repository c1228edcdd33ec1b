"""Command-line handling shared by the example sender and receiver.

Both sides take the same options for the context they work on: its id,
the folder where it persists its templates and the library file to load.
"""

from __future__ import annotations

import argparse

import korvantessel as kv


def parser(doc: str | None) -> argparse.ArgumentParser:
    """A parser that prints the script's docstring as its help."""
    return argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)


def add_context_args(ap: argparse.ArgumentParser, side: str, ctx: int) -> None:
    """--ctx (default `ctx`), --registry and --library for the `side` ("sender" or "receiver")."""
    ap.add_argument("--ctx", type=int, default=ctx, help=f"{side} context id")
    ap.add_argument("--registry", help=f"directory where the {side} persists its templates")
    ap.add_argument("--library", help="path of the library file (default: search)")


def open_context(args: argparse.Namespace) -> kv.Context:
    """Loads the library file the arguments name, if any, and opens their context."""
    if args.library:
        kv.load(args.library)
    return kv.Context(args.ctx, args.registry)
