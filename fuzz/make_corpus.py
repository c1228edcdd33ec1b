#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into fuzz/corpus/<harness>/.

The seeds are the small worked inputs of the unit tests, encoded in the
binary or JSON form each harness reads. Run it again after changing a
harness's input format; the files are committed so a fresh checkout fuzzes
from the same start.
"""
import base64
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SEP = b"\xfe\xed\xfa\xce"
SLOT = b"\x01"


def u8(v): return struct.pack(">B", v)
def u32(v): return struct.pack(">I", v)
def u64(v): return struct.pack(">Q", v)
def f64(v): return struct.pack(">d", v)
def lp(b): return u32(len(b)) + b
def t(s): return s.replace("^", "\x01").encode()


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) if crc & 0x80 else crc << 1
            crc &= 0xFF
    return crc


def packet(cmd, route, tid, ts, body):
    p = u8(cmd) + u8(len(route)) + b"".join(u32(a) for a in route) + u8(tid) + ts.to_bytes(6, "big") + body
    p += u8(crc8(body))
    return p + struct.pack(">H", crc16(p))


def apply_blob(aid, full, tmpl, vals):
    return u32(aid) + u8(1 if full else 0) + lp(tmpl) + u32(len(vals)) + b"".join(lp(v) for v in vals)


def receive_blob(aid, cmd, tid, ts, body):
    return u32(aid) + u8(cmd) + u32(tid) + lp(ts) + lp(body)


def seed_blob(aid, entries):
    out = u32(aid) + u32(len(entries))
    for tid, tmpl, vals in entries:
        out += u32(tid) + lp(tmpl) + u32(len(vals)) + b"".join(lp(v) for v in vals)
    return out


def config(precision, secs, units, statuses):
    out = u32(precision) + u8(secs)
    for pairs in (units, statuses):
        out += u32(len(pairs)) + b"".join(lp(k.encode()) + lp(v.encode()) for k, v in pairs)
    return out


ABSENT = u32(0xFFFFFFFF)


def fact(device, status, ts, sensors, geohash=None, url=None, msg=None):
    out = lp(device.encode()) + lp(status.encode()) + f64(ts) + u32(len(sensors))
    for sid, st, v, unit in sensors:
        out += lp(sid.encode()) + lp(st.encode()) + f64(v) + lp(unit.encode())
    for o in (geohash, url, msg):
        out += ABSENT if o is None else lp(o.encode())
    return out


EXAMPLE_FACT = fact("dev1", "OK", 1700000000.0,
                    [("t1", "OK", 21.5, "Cel"), ("p1", "ok", 101.3, "kPa"), ("w1", "OK", 3.0, "1500W"),
                     ("a1", "ERR", -0.5, "m/s2"), ("x", "OK", 0.0, "unknown")],
                    "u4pruyd", "https://x/a", "hi")
FACTS = [
    EXAMPLE_FACT,
    fact("d", "ok", 99999999999.0, []),
    fact("n.1", "warn", -1.0, [("s", "ok", 0.005, " Cel "), ("s2", "x", 1e300, "info"),
                               ("s3", "x", 0.015, "2.5"), ("s4", "x", 7.0, "10m/25mm//2000000Hz")]),
    fact("a|b", "c;d", 1e11, [("x>y", "z:w", -0.25, "0.5kg")], None, "http://x", ""),
    fact("dev2", "OK", 1700000000.5, [("t", "OK", 21.5, "Cel")] * 20, "", "https://", None),
]

READINGS = [
    b"gw7;node.812|temp>OK:21.5|hum>OK:40||status",
    b"x.5|", b".|", b"a;b;x.1|y", b"x.1|a>b:", b"x.1|>:", b"x.1|a:b>c", b"x.1|a>b>c:d:e",
    b"dev1.U.AYvP5WgA|t1>U.C:yG|", b"a.b.|", b"x.1||y||",
    b"n.AAAAAAAB|" + b"".join(b"s%d>v:%d|" % (i, i) for i in range(9)),
    b"dev1.U.AYvP5WgA|t1>U.C:yG|p1>U.P:2Do|w1>U.2q,daW:4Q|a1>ERR.m/s2:-O|x>U.Z:0|&u4pruyd|#eC9h|@aGk",
    "n\u00e9.1|t\u2028>\u00fc:1|".encode(),
]

TS_TEXT = b"AAAAAAAB"


def write(name, seeds):
    d = os.path.join(HERE, "corpus", name)
    os.makedirs(d, exist_ok=True)
    for s in seeds:
        with open(os.path.join(d, hashlib.sha1(s).hexdigest()[:16]), "wb") as f:
            f.write(s)


def json_str(b):
    """A JSON string literal of the bytes (which are UTF-8)."""
    out = '"'
    for ch in b.decode():
        o = ord(ch)
        if ch == '"': out += '\\"'
        elif ch == '\\': out += '\\\\'
        elif o < 0x20: out += "\\u%04x" % o
        else: out += ch
    return (out + '"').encode()


def main():
    heart = packet(127, [0x01020304], 24, 1, b"")
    full_body = b"7.ok|t>ok.C:TVK|"
    full = packet(63, [7], 24, 1700000000123, full_body)
    diff = packet(170, [7], 24, 1700000000124, b"\x02\x03TVL")
    write("header", [heart, bytes([128]) + heart[1:], packet(63, [], 0, 0, b"")[:12],
                     packet(170, [1, 2, 3], 30, 2**48 - 1, b"\x02\x04" + b"21.6"), full, b"\x00" * 23])
    write("b62", [b"0", b"zZ", b"-zZ", b"Z" * 11, b"-", b"", b"007", b"-0", b"+1", b"1.5", b"9223372036854775807",
                  b"aZl8N0y58M7", b"-aZl8N0y58M8"])
    write("decompose", READINGS)
    write("compressor_create", [config(2, 1, [("cel", "C"), ("kpa", "P")], [("ok", "U")]),
                                config(0, 0, [], []), config(18, 1, [("KG", "a"), ("kg", "b")], []),
                                config(19, 0, [], []), config(2, 0, [], []) + b"\x00"])
    write("compress_fact", [bytes([i]) + f for i, f in enumerate(FACTS)])
    write("fact_roundtrip", [bytes([i]) + f for i, f in enumerate(FACTS)])

    tm = t("n.{TS}|t>^:^|")
    write("fusion_apply", [
        SEP.join([apply_blob(7, False, tm, [b"OK", b"21.5"]), apply_blob(7, False, tm, [b"OK", b"21.5"]),
                  apply_blob(7, False, tm, [b"OK", b"21.6"]), apply_blob(7, False, tm, [b"OK", b"21.6", b"x"]),
                  apply_blob(7, True, tm, [b"OK", b"21.6", b"x"])]),
        SEP.join([apply_blob(1, False, t("n.{TS}|" + "s>^:^|" * 35), [b"%d" % i for i in range(70)]),
                  apply_blob(1, False, t("n.{TS}|" + "s>^:^|" * 35), [b"%d" % (i + (i == 65)) for i in range(70)])]),
        apply_blob(2, False, b"n.{TS}|plain|", []),
        apply_blob(3, False, tm, [b"a", b"b" * 256]) + SEP + apply_blob(3, False, tm, [b"a", b"c" * 256]),
    ])
    write("fusion_receive", [
        SEP.join([receive_blob(7, 127, 24, b"X", b""), receive_blob(7, 170, 24, b"X", b"\x02\x0421.6"),
                  receive_blob(7, 170, 24, b"X", b"\x03\x02AB\x01C")]),
        receive_blob(7, 170, 24, b"X", b"\x02\x0521"), receive_blob(7, 170, 24, b"X", b"\x00"),
        receive_blob(7, 170, 25, TS_TEXT, b"\x80" + b"\x00" * 15 + b"\x01Z"),
        receive_blob(7, 170, 29, TS_TEXT, b"\x01" * 17 + b"\x00"),
        receive_blob(7, 127, 26, b"X", b""), receive_blob(7, 127, 28, b"X", b""),
        receive_blob(0, 127, 0, b"\x01{TS}", b""), receive_blob(7, 63, 24, b"X", b""),
    ])
    write("fusion_seed", [
        seed_blob(7, [(24, tm, [b"OK", b"21.5"])]), seed_blob(7, []),
        seed_blob(7, [(30, b"a", []), (7, b"b", [b"v"])]) + SEP + seed_blob(7, [(4294967295, tm, [b"1", b"2"])]),
        seed_blob(9, [(5, tm, [b"a"]), (5, b"other", [b"b"]), (6, tm, [b"c", b"d"])]),
    ])
    write("fusion_roundtrip", [
        SEP.join([b"\x00" + r for r in (b"n.1|t>OK:21.5|", b"n.2|t>OK:21.5|", b"n.3|t>OK:21.6|",
                                         b"n.4|t>OK:21.6|h>x:y|", b"\x01n.5|t>OK:21.6|h>x:y|")]),
        SEP.join([b"\x02" + r for r in READINGS[:6]]),
        SEP.join([b"\x04" + READINGS[11], b"\x04" + READINGS[11].replace(b"v:8", b"w:8")]),
    ])

    # The service layer harnesses (JSON run, decompression, pipeline,
    # registry) are seeded below once those calls exist in the tree.
    if os.path.exists(os.path.join(HERE, "run_json_fuzz.cpp")):
        service_seeds(full, heart, diff)


def service_seeds(full, heart, diff):
    fact_text = b"dev1.U.AYvP5WgA|t1>U.C:yG|p1>U.P:2Do|w1>U.2q,daW:4Q|a1>ERR.m/s2:-O|x>U.Z:0|&u4pruyd|#eC9h|@aGk"
    write("run_json", [
        b"{}", b'{"raw_input":"x"}', b'[0,"7;n.AAAAAAAA|t>OK:1|"]',
        b'{"ctx_id":5,"raw_input":"9;n.AYvP5WgA|t>OK:21.5|h>x:y|","src_aid":9,"strategy":"FULL"}',
        b'{"ctx_id":6,"raw_input":' + json_str(fact_text) + b',"registry_root":"reg","src_aid":null}',
        b'{"raw_input":" 12 ;n.AAAAAAAB|t>OK:1|","strategy":"Full_Packet","registry_root":null,"x":[1,{"y":null}]}',
        b'{"raw_input":"n.AAAAAAA|t>OK:1|","src_aid":4294967296}',
        b'{"\\u0063tx_id":5,"raw_input":"n.AAAAAAAB|\\u0001>\\ud83d\\ude00:1|"}',
    ])
    b64 = lambda p: base64.b64encode(p)
    write("decompress_json", [
        b"{}", b'{"packet_b64":"QQ"}', b'{"packet_b64":""}',
        b'{"ctx_id":1,"packet_b64":"' + b64(full) + b'"}',
        b'[7,"' + b64(full) + b'","reg"]',
        b'{"packet_b64":"' + b64(heart) + b'","registry_root":"reg"}',
        b'{"packet_b64":"' + b64(diff) + b'","ctx_id":18446744073709551615}',
        b'{"packet_b64":"' + b64(bytes([200]) + full[1:]) + b'"}',
        b'{"packet_b64":"AA==",}', b'[7,"AA==",null,1]',
    ])
    rd = b"7.ok|t>ok.C:TVK|"
    full7 = packet(63, [7], 24, 1700000000123, rd)
    heart7 = packet(127, [7], 24, 1700000000124, b"")
    diff7 = packet(170, [7], 24, 1700000000125, b"\x02\x03TVL")
    fact_full = packet(63, [9], 24, 1700000000000, b"9;" + fact_text)
    write("decompress_packet", [
        SEP.join([b"\x00" + full7, b"\x00" + heart7, b"\x00" + diff7, b"\x00" + heart7]),
        SEP.join([b"\x04" + full7, b"\x06" + heart7, b"\x06" + diff7]),
        SEP.join([b"\x01" + fact_full, b"\x01" + packet(171, [1, 9], 24, 5, b"\xff\x00\x01A")]),
        b"\x01" + packet(64, [], 0, 0, b"x.1|a>b:c@aGk"),
    ])
    def batch(ctx, root, items, n=None):
        out = u64(1) + u64(ctx) + u32(len(items) if n is None else n) + lp(root)
        for aid, strat, rec in items:
            out += u32(aid) + u8(strat) + lp(rec)
        return out
    write("pipeline", [
        batch(1, b"", []),
        batch(2, b"reg", [(7, 0, FACTS[0]), (7, 0, FACTS[0]), (7, 1, FACTS[0]), (8, 0, FACTS[2])]),
        batch(3, b"", [(1, 0, FACTS[1]), (1, 0, b"\x00")], 3),
        batch(4, b"\xff", [(2, 0, FACTS[3]), (2, 0, FACTS[4])]) + b"\x00" * 5,
    ])
    reg = (b'{\n  "aid": "1234",\n  "templates": {\n    "24": {\n      "sig": "N1.{TS}|temp>\\u0001:\\u0001|",\n'
           b'      "last_vals_bin": [\n        "MjEuNQ==",\n        "Qw=="\n      ]\n    }\n  }\n}')
    write("registry_load", [
        reg, b'{"aid":"7","templates":{}}',
        b'{"templates":{"+30":{"sig":"a"},"007":{"sig":"b","last_vals_bin":["MjEuNQ","MjEuNR==","QQ=="]}}}',
        b'{"templates":{"-1":{"sig":"a"},"1.5":{"sig":"b"}," 7":{"sig":"c"},"4294967296":{"sig":"d"},"4294967295":{"sig":"e"}}}',
        b'{"templates":{"7":{"sig":"a"},"07":{"sig":"b"}},"x":[null]}',
        b'["1",{"24":["s",["QQ=="]]}]', b'{"aid":1234}', b'{"aid":"1","aid":"2"}',
    ])
    def src(aid, entries):
        out = u32(aid) + u8(len(entries))
        for tid, sig, vals in entries:
            out += u32(tid) + lp(sig) + u8(len(vals)) + b"".join(lp(v) for v in vals)
        return out
    write("registry_roundtrip", [
        src(1234, [(24, t("N1.{TS}|temp>^:^|"), [b"21.5", b"C"])]),
        src(0, [(24, b"a", []), (25, b"\xff\xfe", [b"\x00\x01", b""]), (4294967295, b"\"\\\x7f", [b"x"])]),
        src(4294967295, []),
        src(7, [(1, b"same", [b"1"]), (2, b"same", [b"2"])]),
    ])
    rt = lambda flags, r: bytes([flags]) + r
    write("json_roundtrip", [
        SEP.join([rt(0, b"n.AAAAAAAB|t>OK:21.5|"), rt(0, b"n.AAAAAAAC|t>OK:21.5|"), rt(0, b"n.AAAAAAAD|t>OK:21.6|"),
                  rt(8, b"n.AAAAAAAE|t>OK:21.7|"), rt(16, b"n.AAAAAAAF|t>OK:21.7|"), rt(1, b"n.AAAAAAAG|t>OK:21.7|")]),
        SEP.join([rt(2, b"9;" + fact_text), rt(2, b"9;" + fact_text.replace(b":yG", b":yH")), rt(18, b"9;" + fact_text)]),
        SEP.join([rt(4, b"7.AYvP5Wh7|t>ok.C:TVK|h>warn:-1|&u4pruyd|#YS9i@aGk"), rt(4, b"7.AYvP5Wh8|t>ok.C:TVK|h>warn:-1|&u4pruyd|#YS9i@aGk")]),
        SEP.join([rt(0, b"n.AAAAAAAB|plain|"), rt(1, b"n.AAAAAAAB|plain|"), rt(16, b"n.AAAAAAAB|plain|")]),
    ])


if __name__ == "__main__":
    sys.exit(main())
