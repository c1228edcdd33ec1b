// The two JSON requests, read straight from the caller's bytes into fixed
// records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Texts are views into the request bytes, or into the record's own scratch
// buffers when the JSON text held escapes; the record is therefore neither
// copied nor moved, and the request bytes must outlive it.
struct FusionRunReq {
    uint64_t ctx_id = 0;
    std::string_view raw_input;
    std::string_view strategy;
    std::optional<uint32_t> src_aid;
    std::optional<std::string_view> registry_root;

    FusionRunReq() = default;
    FusionRunReq(const FusionRunReq&) = delete;
    FusionRunReq& operator=(const FusionRunReq&) = delete;
    std::string scratch[3];
};

struct FusionDecompressReq {
    uint64_t ctx_id = 0;
    std::string_view packet_b64;
    std::optional<std::string_view> registry_root;

    FusionDecompressReq() = default;
    FusionDecompressReq(const FusionDecompressReq&) = delete;
    FusionDecompressReq& operator=(const FusionDecompressReq&) = delete;
    std::string scratch[2];
};

// False when the bytes are not a valid record (no reason is given).
bool read_fusion_run_req(std::string_view in, FusionRunReq& out);
bool read_fusion_decompress_req(std::string_view in, FusionDecompressReq& out);
// The form the package and most hosts send, matched without the general
// reader: {"ctx_id":<digits>,"packet_b64":"<text>"}, or the same with
// ,"registry_root":null before the brace. The text is only known to hold no
// quote: if it is Base64 (symbols and padding only), the general reader
// gives the same fields; a caller that finds anything else in it reads the
// request with read_fusion_decompress_req.
bool read_plain_decompress_req(std::string_view in, uint64_t& ctx_id, std::string_view& packet_b64);

}  // namespace kv
