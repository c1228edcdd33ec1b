// The receiver's JSON call: a Base64 packet in, the rendered reading out.
#include <mutex>

#include "context/registry.h"
#include "decompose/decompose.h"
#include "flows/answer_skeleton.h"
#include "flows/error_texts.h"
#include "flows/json_calls.h"
#include "flows/render.h"
#include "flows/requests.h"
#include "fusion/decoder.h"
#include "util/base64.h"
#include "util/utf8.h"
#include "util/workspace.h"
#include "wire/commands.h"
#include "wire/header.h"
#include "wire/layout.h"

namespace kv {
namespace {

// Records what a FULL packet teaches: its template under the packet's id in
// both directions, its values as the template's last values. A sender that
// reuses an id sends the new template FULL, so whatever the id held before
// is forgotten here, and the receiver never holds more templates per source
// than the one-byte ids can name.
void learn_full(FusionState& state, uint32_t aid, uint32_t tid, const std::string& tmpl, const Decomposition& d,
                std::string_view root) {
    std::lock_guard<std::mutex> hold(state.lock);
    load_registry(state, aid, root);
    SourceState& src = source_get_or_create(state, aid);
    template_assign(src, tid, tmpl);
    std::vector<std::string>& vals = src.last_vals[tid];
    vals.assign(d.values.begin(), d.values.end());
    if (src.next_tid < tid + 1) src.next_tid = tid + 1;
    save_registry(state, aid, root);
    trim_sources(state);
}

// The buffers of a decompression, reused from call to call: those of every
// call, and those of the text path (a FULL, or an answer no skeleton gives),
// which a call takes only when it goes there.
struct DecompressWork {
    std::string packet, answer;
    void keep_small() {
        kv::keep_small(packet);
        kv::keep_small(answer);
    }
};

struct TextWork {
    std::string tmpl, rebuilt, meta;
    ReadingAnswer reading;
    void keep_small() {
        kv::keep_small(tmpl);
        kv::keep_small(rebuilt);
        kv::keep_small(meta);
        reading.keep_small();
    }
};

// Either context: the cache's for ctx_id (with the request's registry), or
// `fixed` (without one).
JsonAnswer decompress(ContextCache* cache, FusionContext* fixed, std::string_view request, CallNote* note) {
    DecompressWork& work = thread_work<DecompressWork>();
    std::string& packet = work.packet;
    std::string& answer = work.answer;

    // A packet over the limit is refused before it costs any work.
    constexpr size_t kMaxB64 = (kMaxPacketBytes + 2) / 3 * 4;
    FusionDecompressReq req;
    std::string_view b64;
    // The usual request is matched directly and its packet decoded on the
    // way; one that does not decode is read again in full, so its answer is
    // the general reader's.
    // The packet is the first `len` bytes of its buffer, which keeps its
    // largest size so that a call decodes without sizing it.
    size_t len = 0;
    auto decode = [&](std::string_view text) {
        if (const size_t room = base64_decoded_max(text.size()); packet.size() < room) packet.resize(room);
        return base64_std_decode_into(text, reinterpret_cast<uint8_t*>(packet.data()), packet.size(), &len);
    };
    if (!read_plain_decompress_req(request, req.ctx_id, b64) || b64.size() > kMaxB64 || !decode(b64)) {
        req.ctx_id = 0;
        if (!read_fusion_decompress_req(request, req)) return err::kInvalidJson;
        if (req.packet_b64.size() > kMaxB64) return err::kPacketTooLarge;
        if (!decode(req.packet_b64)) return err::kInvalidPacketB64;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
    if (len > kMaxPacketBytes) return err::kPacketTooLarge;
    if (len < KVX_PACKET_HEADER_MIN) return err::kPacketTooShort;
    HeaderMin h;
    if (!parse_header_min(p, len, h)) return err::kIncompleteHeader;

    if (!h.crc_ok) {
        answer.assign("{\"__packet_meta__\":");
        write_packet_meta(answer, h, false);
        answer.append(",\"error\":\"CRC16 mismatch\"}");
        return std::string_view(answer);
    }

    const size_t n = h.route_count;
    const std::string_view body(packet.data() + kvx_packet_body_at(n), len - kvx_packet_min_len(n));
    char ts_chars[8];
    base64_url_encode_48(ts_chars, h.timestamp);  // the packet's six timestamp bytes
    const std::string_view ts_text(ts_chars, sizeof ts_chars);
    const auto aid = static_cast<uint32_t>(h.source_aid);
    const auto tid = static_cast<uint32_t>(h.tid);
    CallContext call;
    if (!pick_context(cache, fixed, req.ctx_id, req.registry_root, call)) return std::nullopt;
    FusionContext* const ctx = call.ctx;
    const std::string_view root = call.root;

    std::string_view text;
    switch (h.base_cmd) {
        case kFull: {
            text = utf8_valid(body) ? body : std::string_view();
            Decomposition d;
            std::string& tmpl = thread_work<TextWork>().tmpl;
            if (decompose(text, tmpl, d)) {
                // Two values per sensor segment; a reading the answer could
                // not hold is not learned either.
                if (d.values.size() / 2 > reading_sensor_limit()) return err::kTooManySensors;
                learn_full(*ctx, aid, tid, tmpl, d, root);
                if (note) note->packet = std::string_view(packet.data(), len);
            }
            break;
        }
        case kHeart:
        case kDiff: {
            std::lock_guard<std::mutex> hold(ctx->lock);
            load_registry(*ctx, aid, root);
            ReceivedValues v;
            bool decoded = fusion_read_values(*ctx, aid, uint8_t(h.base_cmd), tid, body, v);
            // Most answers come from the source's skeleton; the reading text
            // is rebuilt and rendered only when it cannot give them.
            size_t written = decoded ? answer_from_skeleton(v, tid, h, ts_text, answer) : 0;
            std::string* rebuilt = nullptr;
            if (decoded && written == 0) {
                rebuilt = &thread_work<TextWork>().rebuilt;
                decoded = fusion_rebuild(v, ts_text, *rebuilt);
            }
            if (decoded) fusion_store(v);
            if (decoded && h.base_cmd == kDiff && note) note->packet = std::string_view(packet.data(), len);
            if (decoded && h.base_cmd == kDiff) save_registry(*ctx, aid, root);
            trim_sources(*ctx);  // the load may have added a source
            if (!decoded) return err::kReceiveApplyFailed;
            if (written != 0) return std::string_view(answer.data(), written);
            text = utf8_valid(*rebuilt) ? std::string_view(*rebuilt) : std::string_view();
            break;
        }
        default:
            return err::kUnknownCommand;
    }
    call.held.reset();

    // The rendering never sees the source id prefix of a reading.
    if (const size_t semi = text.find(';'); semi != std::string_view::npos) text.remove_prefix(semi + 1);
    // The answer goes straight to text (reused by the thread): the same
    // bytes the value tree would give, without building it.
    TextWork& text_work = thread_work<TextWork>();
    std::string& meta = text_work.meta;
    ReadingAnswer& reading = text_work.reading;
    meta.clear();
    write_packet_meta(meta, h, true);
    reading.clear();
    if (!render_fact(text, reading, reading_sensor_limit())) return err::kTooManySensors;
    // Written first: the write may move the buffer that the view points into.
    const size_t written = reading.write(meta, answer);
    return std::string_view(answer.data(), written);
}

}  // namespace

JsonAnswer decompress_json(ContextCache& cache, std::string_view request) {
    return decompress(&cache, nullptr, request, nullptr);
}

JsonAnswer decompress_json_on(FusionContext& ctx, std::string_view request, CallNote& note) {
    note.packet = {};
    return decompress(nullptr, &ctx, request, &note);
}

bool apply_packet(FusionState& state, std::string_view packet) {
    const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
    HeaderMin h;
    if (packet.size() > kMaxPacketBytes || !parse_header_min(p, packet.size(), h) || !h.crc_ok) return false;
    const size_t n = h.route_count;
    const std::string_view body = packet.substr(kvx_packet_body_at(n), packet.size() - kvx_packet_min_len(n));
    const auto aid = static_cast<uint32_t>(h.source_aid);
    const auto tid = static_cast<uint32_t>(h.tid);
    switch (h.base_cmd) {
        case kFull: {
            if (!utf8_valid(body)) return false;
            Decomposition d;
            std::string& tmpl = thread_work<TextWork>().tmpl;
            // A packet replayed from a journal was taken once already: only the
            // ceiling applies, so a limit lowered since cannot refuse it now.
            if (!decompose(body, tmpl, d) || d.values.size() / 2 > kReadingSensorsCeiling) return false;
            learn_full(state, aid, tid, tmpl, d, {});
            return true;
        }
        case kDiff: {
            std::lock_guard<std::mutex> hold(state.lock);
            ReceivedValues v;
            if (!fusion_read_values(state, aid, uint8_t(h.base_cmd), tid, body, v)) return false;
            fusion_store(v);
            return true;
        }
        default:
            return true;
    }
}

}  // namespace kv
