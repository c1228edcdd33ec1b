"""Receiver side of the korvantessel example: wire packets back to readings.

Reads the Base64 packets that sender.py wrote, decodes each on the
receiver's own context and prints a summary line per reading (the same
lines the sender printed), or the whole decoded dicts with --json.

    python3 receiver.py packets.txt [--json]
"""

from __future__ import annotations

import base64
import json
import sys

import korvantessel as kv
from common_args import add_context_args, open_context, parser


def summary(reading: dict[str, object]) -> str:
    """The sender's summary line, rebuilt from a decoded reading."""
    values = {}
    n = 1
    while f"s{n}_id" in reading:
        values[str(reading[f"s{n}_id"])] = float(reading[f"s{n}_v"])  # type: ignore[arg-type]
        n += 1
    return f"{reading['id']} t={reading['t_raw']} " + " ".join(f"{k}={v:.4f}" for k, v in sorted(values.items()))


def main() -> int:
    ap = parser(__doc__)
    ap.add_argument("packets", help="file with one Base64 packet per line")
    ap.add_argument("--json", action="store_true", help="print the decoded dicts")
    add_context_args(ap, "receiver", ctx=2)
    args = ap.parse_args()

    ctx = open_context(args)
    try:
        f = open(args.packets, encoding="ascii")
    except OSError as e:
        print(f"receiver: cannot read {args.packets}: {e.strerror or e}", file=sys.stderr)
        return 1
    n = 0
    with f:
        try:
            for n, line in enumerate(f, 1):
                packet = base64.b64decode(line.strip(), validate=True)
                try:
                    reading = ctx.decompress(packet)
                except kv.ServiceError as e:
                    print(f"receiver: {args.packets} line {n}: packet rejected: {e}", file=sys.stderr)
                    return 1
                print(json.dumps(reading, sort_keys=True) if args.json else summary(reading))
        except UnicodeDecodeError:  # raised while reading the line after n
            print(f"receiver: {args.packets} line {n + 1} is not ASCII (a damaged or foreign file)",
                  file=sys.stderr)
            return 1
        except ValueError:
            print(f"receiver: {args.packets} line {n} is not a Base64 packet (a damaged or foreign file)",
                  file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
