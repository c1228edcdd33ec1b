"""Main job: loads the library file, shows what it is, and sends one packet
through the primitives (build, checksum, parse)."""
import argparse
import ctypes
import importlib.util
import struct
import sys


def load_module(path: str):
    spec = importlib.util.spec_from_file_location("korvantessel_tamrel", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--module", required=True, help="path of the built library file")
    args = ap.parse_args()

    mod = load_module(args.module)
    lib = ctypes.CDLL(args.module)
    lib.kv_crc16_ccitt.restype = ctypes.c_uint32
    lib.kv_crc16_ccitt.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint32]
    lib.kv_crc8.restype = ctypes.c_uint32
    lib.kv_crc8.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint32]
    lib.kv_parse_header_min.argtypes = [ctypes.c_char_p, ctypes.c_size_t,
                                        ctypes.POINTER(ctypes.c_uint64), ctypes.c_size_t]

    version = ctypes.create_string_buffer(26)
    lib.kv_tamrel_version(version, 26)
    print("version :", version.value.decode())
    print("abi info:", mod.abi_info_py())

    # A HEART packet from source 0x01020304, template 24, timestamp 1.
    head = struct.pack(">BBIB", 127, 1, 0x01020304, 24) + (1).to_bytes(6, "big")
    body = b""
    packet = head + body + bytes([lib.kv_crc8(body, len(body), 0x07, 0x00)])
    packet += struct.pack(">H", lib.kv_crc16_ccitt(packet, len(packet), 0x1021, 0xFFFF))
    print("packet  :", packet.hex(" "))
    words = (ctypes.c_uint64 * 9)()
    if lib.kv_parse_header_min(packet, len(packet), words, 9) != 1:
        print("header parse failed", file=sys.stderr)
        return 1
    names = ["cmd", "base_cmd", "secure", "route_count", "tid_offset", "source_aid", "tid", "timestamp", "crc_ok"]
    print("parsed  :", ", ".join(f"{n}={w}" for n, w in zip(names, words)))
    return 0 if words[8] == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
