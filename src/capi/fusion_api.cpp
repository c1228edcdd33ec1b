// Entry points of the fusion engine: fusion states by handle, encoding,
// applying received packets and seeding. Blobs are parsed before the state
// lock is taken and results are copied out after it is released; the lock
// covers exactly one encode, decode or replacement.
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "capi/blob_readers.h"
#include "capi/handles.h"
#include "capi/negotiate.h"
#include "fusion/decoder.h"
#include "fusion/encoder.h"
#include "fusion/fusion_state.h"
#include "korvantessel_tamrel.h"

using namespace kv;

extern "C" {

uint64_t kv_fusion_state_create_v1(void) noexcept {
    return fusion_state_table().insert(std::make_shared<FusionState>());
}

int32_t kv_fusion_state_free_v1(uint64_t handle) noexcept {
    return fusion_state_table().release(handle) ? 1 : 0;
}

int32_t kv_fusion_state_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len, uint8_t* out,
                                 size_t out_cap) noexcept {
    if (handle == 0 || in == nullptr || in_len == 0) return 0;
    std::shared_ptr<FusionState> state = fusion_state_table().get(handle);
    if (!state) return 0;
    ApplyRequest req;
    if (!parse_apply_blob(in, in_len, req)) return 0;

    FusionFrame frame;
    {
        std::lock_guard<std::mutex> g(state->lock);
        std::span<const std::string_view> values(req.values.data(), req.values.size());
        if (!fusion_encode(*state, req.aid, req.full, req.tmpl, values, frame)) return 0;
    }
    // Frames are at most kMaxFrameSize bytes, far below the negotiation limit;
    // write straight into the caller's buffer.
    size_t len = frame_size(frame);
    if (out == nullptr || out_cap < len) return -static_cast<int32_t>(len);
    write_frame(frame, out);
    return static_cast<int32_t>(len);
}

int32_t kv_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t* in, size_t in_len,
                                         uint8_t* out, size_t out_cap) noexcept {
    if (handle == 0 || in == nullptr || in_len == 0) return 0;
    std::shared_ptr<FusionState> state = fusion_state_table().get(handle);
    if (!state) return 0;
    ReceiveRequest req;
    if (!parse_receive_blob(in, in_len, req)) return 0;

    std::string text;
    {
        std::lock_guard<std::mutex> g(state->lock);
        if (!fusion_decode(*state, req.aid, req.cmd, req.tid, req.ts_text, req.body, text)) return 0;
    }
    return negotiate(text, out, out_cap);
}

int32_t kv_fusion_state_seed_v1(uint64_t handle, const uint8_t* in, size_t in_len) noexcept {
    if (handle == 0 || in == nullptr || in_len == 0) return 0;
    std::shared_ptr<FusionState> state = fusion_state_table().get(handle);
    if (!state) return 0;
    uint32_t aid;
    SourceState src;
    if (!parse_seed_blob(in, in_len, aid, src)) return 0;
    {
        std::lock_guard<std::mutex> g(state->lock);
        source_replace(*state, aid, std::move(src));
    }
    // `src` now holds the replaced record and is freed here, outside the lock.
    return 1;
}

}  // extern "C"
