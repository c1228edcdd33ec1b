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

std::string_view PacketDecoder::decode(const uint8_t *packet, size_t len) {
    req_.assign("{\"ctx_id\":");
    req_ += ctx_;
    req_ += ",\"registry_root\":\"";
    req_ += registry_;
    req_ += "\",\"packet_b64\":\"";
    base64_append(req_, packet, len);
    req_ += "\"}";
    if (answer_.size() < 65536) answer_.resize(65536);
    const auto *in = reinterpret_cast<const uint8_t *>(req_.data());
    auto call = [&]() {
        auto *out = reinterpret_cast<uint8_t *>(answer_.data());
        return durable_ != 0 ? kvx_durable_decompress_json_v1(durable_, in, req_.size(), nullptr, 0, out, answer_.size())
                             : kv_fusion_decompress_json_v1(in, req_.size(), out, answer_.size());
    };
    int32_t n = call();
    if (n < 0) {
        // Only the text did not fit; asking again applies the same packet to
        // the state it produced, which changes nothing.
        answer_.resize(static_cast<size_t>(-static_cast<int64_t>(n)));
        n = call();
    }
    return n > 0 ? std::string_view(answer_.data(), static_cast<size_t>(n)) : std::string_view();
}

}  // namespace kvs
