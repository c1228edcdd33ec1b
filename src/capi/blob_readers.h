// Readers of the binary blobs that the handle entry points take: each checks
// every length and count against the bytes that remain before it reserves
// anything, and refuses trailing bytes. Views point into the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fusion/fusion_state.h"
#include "util/small_vec.h"

namespace kv {

// The apply blob of the handle interface: aid u32, strategy u8 (0 normal,
// else full), template (u32 length + bytes), value count u32, values (u32
// length + bytes each), nothing after.
struct ApplyRequest {
    uint32_t aid = 0;
    bool full = false;
    std::string_view tmpl;
    SmallVec<std::string_view, 16> values;
};
bool parse_apply_blob(const uint8_t* data, size_t len, ApplyRequest& req);

// The receive blob of the handle interface: aid u32, command u8, tid u32,
// timestamp text (u32 length + bytes), body (u32 length + bytes), nothing
// after.
struct ReceiveRequest {
    uint32_t aid = 0;
    uint8_t cmd = 0;
    uint32_t tid = 0;
    std::string_view ts_text;
    std::string_view body;
};
bool parse_receive_blob(const uint8_t* data, size_t len, ReceiveRequest& req);

// Seed blob: aid u32, entry count K u32, then K entries of tid u32, template
// (u32 length + bytes), value count u32, values (u32 length + bytes each),
// nothing after. Later entries replace earlier ones with the same template or
// id; next_tid becomes the largest id plus one (saturating), 1 when K = 0.
// Needs no lock: the record is built apart from any state. On false, `out`
// holds nothing the caller should use.
bool parse_seed_blob(const uint8_t* data, size_t len, uint32_t& aid, SourceState& out);

}  // namespace kv
