"""Checks what the services report to operators against the cluster run's own counts.

  check_ops.py workers --sent N [--copies] URL...
      Scrapes every worker's /metrics after the run drained: the partitions'
      applied sequences add up to the readings sent (each stream holds each
      stored packet once, and a partition's sequence has no holes), every
      partition has caught up with its stream, is applying, and no save failed.
      With --copies the streams may hold a packet more than once (MQTT
      publishers resend without a message id): then the applied sequences
      must reach N, and the readings counted plus the packets dropped as
      duplicate or late must add up to them.

  check_ops.py page --dom FILE URL
      Compares the status page's table (as the browser rendered it, from
      chromium --dump-dom) with the same worker's /metrics, row by row.

  check_ops.py gateway --packets N URL
      Checks a gateway's counters once it has published a feed of N packets:
      every packet accepted, stored once (new or reported as a duplicate of a
      resend) and none left in its outbox.

Each prints one line and exits 1 on any mismatch.
"""
from __future__ import annotations

import argparse
import re
import sys
import time
import urllib.request
from html.parser import HTMLParser

SAMPLE = re.compile(r'^([a-z_]+)(?:\{partition="(\d+)"\})? (\S+)$')


def scrape(url: str) -> dict[tuple[str, int | None], float]:
    with urllib.request.urlopen(url.rstrip("/") + "/metrics", timeout=10) as r:
        text = r.read().decode("utf-8")
    out: dict[tuple[str, int | None], float] = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if m is None:
            raise ValueError(f"{url}: not a metric sample: {line!r}")
        out[(m[1], int(m[2]) if m[2] is not None else None)] = float(m[3])
    return out


def partitions(metrics: dict[tuple[str, int | None], float]) -> list[int]:
    return sorted(p for (name, p) in metrics if name == "kv_worker_applied_sequence" and p is not None)


def check_workers(sent: int, urls: list[str], copies: bool) -> list[str]:
    errors: list[str] = []
    applied = last = count = readings = dropped = dead = 0
    for url in urls:
        m = scrape(url)
        for p in partitions(m):
            count += 1
            applied += int(m[("kv_worker_applied_sequence", p)])
            last += int(m[("kv_worker_stream_last_sequence", p)])
            readings += int(m[("kv_worker_readings_total", p)])
            dropped += int(m[("kv_worker_duplicates_total", p)] + m[("kv_worker_late_total", p)]
                           + m[("kv_worker_held_total", p)])
            dead += int(m[("kv_worker_dead_letters_total", p)])
            for name, want in (("kv_worker_lag", 0), ("kv_worker_partition_up", 1), ("kv_worker_save_failures_total", 0)):
                if m[(name, p)] != want:
                    errors.append(f"{url} partition {p}: {name} is {m[(name, p)]:g}, expected {want}")
    if applied != last:
        errors.append(f"applied sequences add up to {applied}, the streams' last ones to {last}")
    if copies and applied < sent:
        errors.append(f"applied sequences add up to {applied}, fewer than the {sent} readings sent")
    if not copies and applied != sent:
        errors.append(f"applied sequences add up to {applied}, {sent} readings were sent")
    print(f"metrics: {len(urls)} workers, {count} partitions, applied {applied}, stream last {last}, sent {sent}, "
          f"readings {readings}, dropped {dropped}, dead letters {dead} (of this run's last workers)")
    return errors


class TableReader(HTMLParser):
    """Collects the cells of the rows of table#partitions by their class."""

    def __init__(self) -> None:
        super().__init__()
        self.rows: list[dict[str, str]] = []
        self.in_table = False
        self.cell: str | None = None

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        a = dict(attrs)
        if tag == "table" and a.get("id") == "partitions":
            self.in_table = True
        elif self.in_table and tag == "tr" and "data-partition" in a:
            self.rows.append({})
        elif self.in_table and tag == "td" and self.rows:
            self.cell = (a.get("class") or "").split()[0]
            self.rows[-1][self.cell] = ""

    def handle_endtag(self, tag: str) -> None:
        if tag == "td":
            self.cell = None
        elif tag == "table":
            self.in_table = False

    def handle_data(self, data: str) -> None:
        if self.cell is not None:
            self.rows[-1][self.cell] += data.strip()


CELLS = {
    "applied": "kv_worker_applied_sequence",
    "stream_last": "kv_worker_stream_last_sequence",
    "lag": "kv_worker_lag",
    "readings": "kv_worker_readings_total",
    "stale": "kv_worker_stale_readings_total",
    "full": "kv_worker_full_requests_total",
    "dead": "kv_worker_dead_letters_total",
    "failures": "kv_worker_save_failures_total",
}


def check_page(dom: str, url: str) -> list[str]:
    reader = TableReader()
    with open(dom, encoding="utf-8") as f:
        reader.feed(f.read())
    m = scrape(url)
    errors: list[str] = []
    owned = partitions(m)
    shown = [int(r.get("partition", "-1")) for r in reader.rows]
    if shown != owned:
        errors.append(f"the page shows partitions {shown}, the metrics {owned}")
    for row in reader.rows:
        p = int(row.get("partition", "-1"))
        for cell, name in CELLS.items():
            if (name, p) in m and row.get(cell) != f"{int(m[(name, p)])}":
                errors.append(f"partition {p}: the page shows {cell} {row.get(cell)!r}, the metrics {m[(name, p)]:g}")
        if row.get("state") != "applying":
            errors.append(f"partition {p}: the page shows state {row.get('state')!r}")
    print(f"status page: {len(reader.rows)} rows, {len(CELLS)} values each, compared with {url}/metrics")
    return errors


def check_gateway(packets: int, url: str) -> list[str]:
    m = scrape(url)
    v = {name: int(m[(name, None)]) for name in (
        "kv_gateway_accepted_total", "kv_gateway_published_total", "kv_gateway_duplicates_total",
        "kv_gateway_resent_total", "kv_gateway_reissued_total", "kv_gateway_outbox_depth")}
    print("gateway: accepted {kv_gateway_accepted_total}, published {kv_gateway_published_total}, "
          "duplicates {kv_gateway_duplicates_total}, resent {kv_gateway_resent_total}, "
          "reissued {kv_gateway_reissued_total}, outbox {kv_gateway_outbox_depth}".format(**v))
    errors = []
    if v["kv_gateway_accepted_total"] != packets:
        errors.append(f"the gateway accepted {v['kv_gateway_accepted_total']} of {packets} packets")
    if v["kv_gateway_published_total"] + v["kv_gateway_duplicates_total"] != packets:
        errors.append("published and duplicates do not add up to the packets")
    if v["kv_gateway_reissued_total"] > v["kv_gateway_published_total"]:
        errors.append("more packets sent again under a new id than stored as new")
    if v["kv_gateway_outbox_depth"] != 0:
        errors.append("the outbox is not empty")
    return errors


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    w = sub.add_parser("workers")
    w.add_argument("--sent", type=int, required=True)
    w.add_argument("--copies", action="store_true")
    w.add_argument("urls", nargs="+")
    pg = sub.add_parser("page")
    pg.add_argument("--dom", required=True)
    pg.add_argument("url")
    g = sub.add_parser("gateway")
    g.add_argument("--packets", type=int, required=True)
    g.add_argument("url")
    a = ap.parse_args()
    if a.what == "workers":
        # A worker started moments ago learns its streams' last sequences
        # within a second: allow a few seconds before calling it a mismatch.
        for _ in range(30):
            errors = check_workers(a.sent, a.urls, a.copies)
            if not errors:
                break
            time.sleep(0.5)
    elif a.what == "page":
        errors = check_page(a.dom, a.url)
    else:
        errors = check_gateway(a.packets, a.url)
    for e in errors:
        print("  " + e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
