#include "packet_decoder.h"

#include "../common/base64.h"

#include <korvantessel_tamrel.h>
#include <korvantessel_tamrel_ext.h>

#include <algorithm>

namespace kvs {

PacketDecoder::~PacketDecoder() {
    if (durable_ != 0) kvx_durable_close_v1(durable_);
}

bool PacketDecoder::open_durable(std::string &err) {
    static constexpr std::string_view kOptions = R"({"level":"group","role":"receiver"})";
    durable_ = kvx_durable_open_v1(reinterpret_cast<const uint8_t *>(registry_.data()), registry_.size(),
                                   reinterpret_cast<const uint8_t *>(kOptions.data()), kOptions.size());
    if (durable_ == 0) err = failure();
    return durable_ != 0;
}

std::string PacketDecoder::failure() const {
    char why[512];
    const int32_t n = kvx_durable_last_error_v1(reinterpret_cast<uint8_t *>(why), sizeof why);
    return n > 0 ? std::string(why, static_cast<size_t>(n)) : std::string();
}

bool PacketDecoder::begin() { return durable_ != 0 && kvx_durable_begin_v1(durable_) == 1; }

bool PacketDecoder::commit(uint64_t seq) {
    uint8_t pos[8];
    for (int i = 0; i < 8; ++i) pos[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
    return durable_ != 0 && kvx_durable_commit_v1(durable_, pos, sizeof pos) == 1;
}

void PacketDecoder::abort() {
    if (durable_ != 0) kvx_durable_abort_v1(durable_);
}

bool PacketDecoder::position(uint64_t &seq, bool &has) const {
    // The journal sequence of the record that carried it (0: none did), then
    // the position as we stored it: 8 bytes.
    uint8_t out[16];
    const int32_t n = durable_ != 0 ? kvx_durable_position_v1(durable_, out, sizeof out) : 0;
    has = n == 16;
    seq = 0;
    for (int i = 8; i < n && has; ++i) seq = seq << 8 | out[i];
    return n == 16 || (n == 8 && std::all_of(out, out + 8, [](uint8_t b) { return b == 0; }));
}

bool PacketDecoder::refusing() const {
    uint8_t st[72];
    return durable_ != 0 && kvx_durable_status_v1(durable_, st, sizeof st) == 72 && (st[71] & 1) != 0;
}

void PacketDecoder::build_request(const uint8_t *packet, size_t len) {
    req_.assign("{\"ctx_id\":");
    req_ += ctx_;
    req_ += ",\"registry_root\":\"";
    req_ += registry_;
    req_ += "\",\"packet_b64\":\"";
    base64_append(req_, packet, len);
    req_ += "\"}";
}

int32_t PacketDecoder::call(size_t cap) {
    if (answer_.size() < cap) answer_.resize(cap);
    const auto *in = reinterpret_cast<const uint8_t *>(req_.data());
    auto *out = reinterpret_cast<uint8_t *>(answer_.data());
    return durable_ != 0 ? kvx_durable_decompress_json_v1(durable_, in, req_.size(), nullptr, 0, out, answer_.size())
                         : kv_fusion_decompress_json_v1(in, req_.size(), out, answer_.size());
}

std::string_view PacketDecoder::decode(const uint8_t *packet, size_t len) {
    // A FULL packet's reading is bounded by its own bytes; a HEART's or
    // DIFF's comes from the stored template and starts from the library's
    // usual size.
    const uint64_t bound = kvx_render_bound(packet, len);
    build_request(packet, len);
    int32_t n = call(bound > KVX_ANSWER_START ? static_cast<size_t>(bound) : KVX_ANSWER_START);
    if (n < 0) n = after_overflow(packet, len, n);
    return n > 0 ? std::string_view(answer_.data(), static_cast<size_t>(n)) : std::string_view();
}

// The packet has been applied (and journaled) although its reading did not
// fit: the call is not made again, which would apply it a second time. A
// HEART changes nothing and is asked again; a DIFF's reading is what the
// HEART of the same source, template and timestamp renders, with the DIFF's
// own packet meta put back. Anything else answers an error of its own.
int32_t PacketDecoder::after_overflow(const uint8_t *packet, size_t len, int32_t n) {
    const size_t needed = static_cast<size_t>(-static_cast<int64_t>(n));
    const int32_t cmd = len >= KVX_PACKET_HEADER_MIN ? packet[KVX_PACKET_CMD_AT] : -1;
    const int32_t base = kv_cmd_normalize_data(cmd);
    uint8_t heart[KVX_PACKET_OVERHEAD];
    bool again = base == KV_CMD_HEART;
    if (base == KV_CMD_DIFF && kvx_heart_of(packet, len, heart) == 1) {
        build_request(heart, sizeof heart);
        again = true;
    }
    if (again) n = call(needed);
    if (n > 0 && base == KV_CMD_DIFF) {
        // Only the command numbers differ, and with the same number of digits.
        static constexpr std::string_view kMeta = "{\"__packet_meta__\":{\"base_cmd\":127,\"cmd\":12";
        const std::string text = "{\"__packet_meta__\":{\"base_cmd\":" + std::to_string(base) +
                                 ",\"cmd\":" + std::to_string(cmd);
        if (answer_.compare(0, kMeta.size(), kMeta) == 0 && text.size() == kMeta.size() + 1)
            answer_.replace(0, text.size(), text);
        else
            n = -1;
    }
    if (n > 0) return n;
    answer_.assign("{\"error\":\"answer_did_not_fit\"}");
    return static_cast<int32_t>(answer_.size());
}

}  // namespace kvs
