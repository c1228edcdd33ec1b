"""Sender side of the korvantessel example: sensor facts to wire packets.

A few simulated devices report temperature and humidity for some rounds.
Each round's facts are compressed into fact text and fused into packets on
the sender's context, either one JSON run per fact (--mode run) or one batch
call per round (--mode batch).  The packets are written to a file, one
Base64 line each, for receiver.py.  Every sent reading is also printed as a
summary line, which the receiver prints again from the decoded packets.

    python3 sender.py --out packets.txt
    python3 receiver.py packets.txt
"""

from __future__ import annotations

import base64
import sys
from collections import Counter

import korvantessel as kv
from common_args import add_context_args, open_context, parser

# Four decimal places: the receiving side reads values with four implied
# decimals, so this precision makes them arrive unchanged.
PRECISION = 4
UNITS = {"cel": "C", "%rh": "H"}
STATUSES = {"ok": "U", "warn": "W"}


def make_facts(round_no: int, devices: int) -> list[tuple[int, kv.Fact]]:
    """The facts of one round, as (source id, fact) pairs.

    Temperatures move every other round and humidity every third, so the
    packets show FULL on first contact, then DIFF and HEART.
    """
    facts = []
    for d in range(devices):
        aid = 100 + d
        temp = 20.0 + d + 0.25 * (round_no // 2)
        hum = 40.0 + 2 * d + (round_no // 3)
        status = "warn" if temp > 22 else "ok"
        facts.append((aid, kv.Fact(
            device_id=f"dev{d}", status=status, timestamp=1_700_000_000 + 60 * round_no,
            sensors=[kv.Sensor("t", "ok", temp, "Cel"), kv.Sensor("h", "ok", hum, "%RH")],
            geohash="u4pruyd")))
    return facts


def summary(device: str, t_ms: int, values: dict[str, float]) -> str:
    """One reading as the text both sides print."""
    return f"{device} t={t_ms} " + " ".join(f"{k}={v:.4f}" for k, v in sorted(values.items()))


def main() -> int:
    ap = parser(__doc__)
    ap.add_argument("--out", required=True, help="file that receives one Base64 packet per line")
    ap.add_argument("--mode", choices=("run", "batch"), default="run")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--devices", type=int, default=3)
    add_context_args(ap, "sender", ctx=1)
    args = ap.parse_args()

    ctx = open_context(args)
    kinds: Counter[str] = Counter()
    names = {int(kv.Command.FULL): "FULL", int(kv.Command.DIFF): "DIFF", int(kv.Command.HEART): "HEART"}
    with kv.Compressor(PRECISION, seconds_to_ms=True, units=UNITS, statuses=STATUSES) as comp, \
            open(args.out, "w", encoding="ascii") as out:
        for r in range(args.rounds):
            facts = make_facts(r, args.devices)
            if args.mode == "batch":
                packets = ctx.batch(comp, facts)
            else:
                packets = [ctx.run(f"{aid};{comp.compress(fact)}") for aid, fact in facts]
            for (aid, fact), packet in zip(facts, packets):
                if packet is None:
                    print(f"no packet for source {aid}", file=sys.stderr)
                    return 1
                kinds[names.get(packet[0], "?")] += 1
                out.write(base64.b64encode(packet).decode("ascii") + "\n")
                print(summary(fact.device_id, int(fact.timestamp * 1000), {s.id: s.value for s in fact.sensors}))
    print(f"sent {sum(kinds.values())} packets: " + ", ".join(f"{k} {n}" for k, n in sorted(kinds.items())),
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
