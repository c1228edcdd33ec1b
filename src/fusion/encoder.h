// Chooses FULL, DIFF or HEART for one reading and advances the sender state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fusion/fusion_state.h"
#include "util/small_vec.h"

namespace kv {

enum FrameFlag : uint8_t {
    kFlagNewTemplate = 1,
    kFlagValuesChanged = 2,
    kFlagFull = 4,
};

inline constexpr size_t kFrameHeaderSize = 10;
inline constexpr size_t kMaxFrameSize = 10 + 16 + 128 * 256;  // 32,794

struct FusionFrame {
    uint8_t cmd = 0;
    uint32_t tid = 0;
    uint8_t flags = 0;
    SmallVec<char, 96> payload;  // the DIFF body; empty for FULL and HEART

    std::string_view payload_view() const { return {payload.data(), payload.size()}; }
};

// How new templates get their ids.
enum class TemplateIds : uint8_t {
    kWide,     // the handle interface: 32-bit ids from next_tid, never reused
    kOneByte,  // the packet paths: 24..255, then reused (packet_template_lookup)
};

// Encodes one reading of `aid` against `state` (whose lock the caller holds).
// Returns false, leaving the state exactly as it was, when a changed value
// stands past position 127 or is longer than 255 bytes under the normal
// strategy (wide ids only: with one-byte ids such a reading, and any changed
// reading of a template of more than 128 values, goes out FULL instead). With one-byte ids, a template that takes over an id in use goes
// out FULL even without values, so no peer renders it with the old template.
bool fusion_encode(FusionState& state, uint32_t aid, bool full, std::string_view tmpl,
                   std::span<const std::string_view> values, FusionFrame& frame,
                   TemplateIds ids = TemplateIds::kWide);
// The same for a source the caller already holds (found in `state`, under
// its lock), which saves looking it up again. `repeat`, from the fact
// compression through this source's own memo, lets the encoder skip
// comparing what provably repeats the source's last reading (the packet is
// the same either way).
bool fusion_encode_source(SourceState& src, bool full, std::string_view tmpl,
                          std::span<const std::string_view> values, FusionFrame& frame, TemplateIds ids,
                          const MemoRepeat* repeat = nullptr);

// The frame in its wire layout (cmd, tid, flags, payload length, payload),
// appended to out.
void serialize_frame(const FusionFrame& frame, std::string& out);

// The same layout written to dst, which must hold frame_size(frame) bytes.
size_t frame_size(const FusionFrame& frame);
void write_frame(const FusionFrame& frame, uint8_t* dst);

}  // namespace kv
