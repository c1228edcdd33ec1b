"""Loads the built library file with ctypes for the host-level tests.

The file is named by the KV_MODULE_FILE environment variable, which the test
runner sets to the module file it just built.
"""
import ctypes
import os

MODULE_FILE = os.environ.get("KV_MODULE_FILE", "")

u8p = ctypes.POINTER(ctypes.c_uint8)
_BUF = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]

SIGNATURES = {
    "kv_tamrel_version": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t]),
    "kv_handshake_negotiate_v1": (ctypes.c_int32, _BUF),
    "kv_node_dispatch_json_v1": (ctypes.c_int32, _BUF),
    "kv_node_ensure_id_json_v1": (ctypes.c_int32, _BUF),
    "kv_node_transmit_json_v1": (ctypes.c_int32, _BUF),
    "kv_transporter_listen_v1": (ctypes.c_int32, _BUF),
    "kv_transporter_send_v1": (ctypes.c_int32, _BUF),
    "kv_standardize_json_v1": (ctypes.c_int32, _BUF),
    "kv_cmd_is_data": (ctypes.c_int32, [ctypes.c_int32]),
    "kv_cmd_normalize_data": (ctypes.c_int32, [ctypes.c_int32]),
    "kv_cmd_secure_variant": (ctypes.c_int32, [ctypes.c_int32]),
    "kv_crc16_ccitt": (ctypes.c_uint32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint32]),
    "kv_crc16_ccitt_pub": (ctypes.c_uint32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint32]),
    "kv_crc8": (ctypes.c_uint32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint32]),
    "kv_parse_header_min": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t,
                                             ctypes.POINTER(ctypes.c_uint64), ctypes.c_size_t]),
    "kv_derive_session_key": (None, [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_char_p]),
    "kv_xor_payload": (None, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                              ctypes.c_int32, ctypes.c_char_p]),
    "kv_b62_encode_i64": (ctypes.c_int32, [ctypes.c_int64, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_b62_decode_i64": (ctypes.c_int64, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32)]),
    "kv_fusion_state_create_v1": (ctypes.c_uint64, []),
    "kv_fusion_state_free_v1": (ctypes.c_int32, [ctypes.c_uint64]),
    "kv_fusion_state_apply_v1": (ctypes.c_int32, [ctypes.c_uint64] + _BUF),
    "kv_fusion_state_receive_apply_v1": (ctypes.c_int32, [ctypes.c_uint64] + _BUF),
    "kv_fusion_state_seed_v1": (ctypes.c_int32, [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_auto_decompose_input": (ctypes.c_int32, _BUF),
    "kv_compressor_create_v1": (ctypes.c_uint64, [ctypes.c_char_p, ctypes.c_size_t]),
    "kv_compressor_free_v1": (ctypes.c_int32, [ctypes.c_uint64]),
    "kv_compress_fact_v1": (ctypes.c_int32, [ctypes.c_uint64] + _BUF),
    "kv_fusion_run_json_v1": (ctypes.c_int32, _BUF),
    "kv_fusion_relay_json_v1": (ctypes.c_int32, _BUF),
    "kv_fusion_decompress_json_v1": (ctypes.c_int32, _BUF),
    "kv_pipeline_batch_v1": (ctypes.c_int32, _BUF),
}


def load(path: str = MODULE_FILE) -> ctypes.CDLL:
    if not path:
        raise RuntimeError("KV_MODULE_FILE is not set")
    lib = ctypes.CDLL(path)
    for name, (restype, argtypes) in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def call_bytes(fn, *args, data: bytes = b"", cap: int = 1 << 16) -> bytes:
    """Calls a size-negotiating entry point with a generous buffer."""
    out = ctypes.create_string_buffer(cap)
    n = fn(*args, data, len(data), out, cap)
    if n <= 0:
        raise ValueError(f"{fn.__name__} answered {n}")
    return out.raw[:n]
