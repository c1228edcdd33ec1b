"""The result and argument types of every exported entry point.

Generated from include/korvantessel_tamrel.h and korvantessel_tamrel_ext.h
by scripts/gen_signatures.py; do not edit by hand.
"""
import ctypes

SIGNATURES = {
    "kv_tamrel_version": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t]),
    "kv_handshake_negotiate_v1": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_node_dispatch_json_v1": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_node_ensure_id_json_v1": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_node_transmit_json_v1": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_transporter_listen_v1": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_transporter_send_v1": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_standardize_json_v1": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_cmd_is_data": (ctypes.c_int32, [ctypes.c_int32]),
    "kv_cmd_normalize_data": (ctypes.c_int32, [ctypes.c_int32]),
    "kv_cmd_secure_variant": (ctypes.c_int32, [ctypes.c_int32]),
    "kv_crc16_ccitt": (ctypes.c_uint32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint32]),
    "kv_crc16_ccitt_pub": (ctypes.c_uint32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint32]),
    "kv_crc8": (ctypes.c_uint32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint32]),
    "kv_parse_header_min": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_uint64), ctypes.c_size_t]),
    "kv_derive_session_key": (None, [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_char_p]),
    "kv_xor_payload": (None, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int32, ctypes.c_char_p]),
    "kv_b62_encode_i64": (ctypes.c_int32, [ctypes.c_int64, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_b62_decode_i64": (ctypes.c_int64, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32)]),
    "kv_fusion_state_create_v1": (ctypes.c_uint64, []),
    "kv_fusion_state_free_v1": (ctypes.c_int32, [ctypes.c_uint64]),
    "kv_fusion_state_apply_v1": (ctypes.c_int32, [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_fusion_state_receive_apply_v1": (ctypes.c_int32, [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_fusion_state_seed_v1": (ctypes.c_int32, [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_auto_decompose_input": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_compressor_create_v1": (ctypes.c_uint64, [ctypes.c_char_p, ctypes.c_size_t]),
    "kv_compressor_free_v1": (ctypes.c_int32, [ctypes.c_uint64]),
    "kv_compress_fact_v1": (ctypes.c_int32, [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_fusion_run_json_v1": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_fusion_relay_json_v1": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_fusion_decompress_json_v1": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kv_pipeline_batch_v1": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "kvx_registry_failure_count": (ctypes.c_uint64, []),
    "kvx_registry_last_failure": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t]),
    "kvx_reading_sensor_limit": (ctypes.c_uint32, []),
    "kvx_set_reading_sensor_limit": (ctypes.c_int32, [ctypes.c_uint32]),
}
