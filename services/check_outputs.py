"""Compares what the ingest workers wrote with what the gateways sent.

Every gateway writes the rendering each stored reading must have (one JSON
object per line, with its source id under "aid"); every partition's output
holds one line per stream message: {"seq", the source's "src", "lseq", "tid"
and "cmd", then "sent_ns", "done_ns" and "reading"} for a reading, with
"stale": true when the worker's sequence check marked it as possibly out of
date; {"seq", ..., "dropped": "duplicate"|"late"|"held"} for a packet the
check dropped (held: after a gap its source was asked to resend); {"seq", ..., "dead": REASON} for one sent to the dead-letter stream.
A reading is matched to what was sent by its source id and timestamp.
Readings marked stale are counted apart: they are delivered, and flagged, so
they are never counted as silently wrong. Prints one summary line and exits
1 unless every sent reading came out exactly once, and every unmarked one
exactly as sent.

With --render-packets FEED OUT it writes instead the expected renderings of
a packet feed (one Base64 packet per line, as a gateway reads it): each
packet decoded in order on one fresh context of the Python package, which is
what an uninterrupted receiver shows.
"""
from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path


def percentile(sorted_values: list[float], q: float) -> float:
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def render_packets(feed: str, out: str) -> int:
    import base64
    import korvantessel as kv

    ctx = kv.Context(ctx_id=5)
    with open(feed, encoding="ascii") as f, open(out, "w", encoding="utf-8") as o:
        for line in f:
            reading = ctx.decompress(base64.b64decode(line.strip(), validate=True))
            reading["aid"] = reading.pop("__packet_meta__")["source_aid"]
            o.write(json.dumps(reading) + "\n")
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--facts", nargs="+", help="the gateways' expected renderings")
    ap.add_argument("--data", help="the workers' data directory (p<N>/out.jsonl)")
    ap.add_argument("--label", default="cluster", help="first word of the summary line")
    ap.add_argument("--render-packets", nargs=2, metavar=("FEED", "OUT"))
    args = ap.parse_args()
    if args.render_packets:
        return render_packets(*args.render_packets)
    if not args.facts or not args.data:
        ap.error("--facts and --data are required")

    expected: dict[tuple[int, int], dict] = {}
    for path in args.facts:
        with open(path, encoding="utf-8") as f:
            for line in f:
                fact = json.loads(line)
                key = (fact.pop("aid"), fact["t_raw"])
                if key in expected:
                    print(f"{path}: reading {key} sent twice by the gateways", file=sys.stderr)
                    return 1
                expected[key] = fact

    seen: set[tuple[int, int]] = set()
    decoded = duplicated = wrong = failed = stale = dead = dropped = 0
    latencies: list[float] = []
    shown = 0

    def show(text: str) -> None:
        nonlocal shown
        if shown < 5:
            print(text, file=sys.stderr)
        shown += 1

    for out in sorted(Path(args.data).glob("p*/out.jsonl")):
        last_seq = 0
        with open(out, encoding="utf-8") as f:
            for number, line in enumerate(f, start=1):
                entry = json.loads(line)
                if entry["seq"] <= last_seq:
                    duplicated += 1
                    show(f"{out}:{number}: sequence {entry['seq']} after {last_seq}")
                    continue
                last_seq = entry["seq"]
                if "dropped" in entry:
                    dropped += 1
                    continue
                if "dead" in entry:
                    dead += 1
                    show(f"{out}:{number}: sent to the dead-letter stream: {entry['dead']}")
                    continue
                decoded += 1
                if entry["sent_ns"] > 0:
                    latencies.append((entry["done_ns"] - entry["sent_ns"]) / 1e6)
                reading = dict(entry["reading"])
                meta = reading.pop("__packet_meta__", None)
                if meta is None or "error" in reading:
                    failed += 1
                    show(f"{out}:{number}: no reading: {entry['reading']}")
                    continue
                key = (meta["source_aid"], reading.get("t_raw"))
                if key in seen:
                    duplicated += 1
                    show(f"{out}:{number}: reading {key} already written")
                elif entry.get("stale") is True and key in expected:
                    stale += 1
                    seen.add(key)
                elif key not in expected or reading != expected[key]:
                    wrong += 1
                    show(f"{out}:{number}: reading {key} differs from what was sent: {reading} != {expected.get(key)}")
                else:
                    seen.add(key)
    lost = len(expected) - len(seen)
    latencies.sort()
    lat = ", ".join(f"{name} {percentile(latencies, q):.1f}" for name, q in
                    (("p50", 0.5), ("p90", 0.9), ("p99", 0.99), ("p99.9", 0.999)))
    print(f"{args.label}: sent {len(expected)}, decoded {decoded}, lost {lost}, duplicated {duplicated}, "
          f"silently wrong {wrong}, failed {failed}; marked stale {stale}, dead-lettered {dead}, "
          f"dropped {dropped} duplicate, late or held; end-to-end latency ms {lat}, "
          f"max {latencies[-1] if latencies else float('nan'):.1f}")
    return 0 if lost == duplicated == wrong == failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
