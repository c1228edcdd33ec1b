#include "packet_decoder.h"

#include "../common/base64.h"

#include <korvantessel_tamrel.h>

namespace kvs {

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
    int32_t n = kv_fusion_decompress_json_v1(in, req_.size(), reinterpret_cast<uint8_t *>(answer_.data()),
                                             answer_.size());
    if (n < 0) {
        // Only the text did not fit; asking again applies the same packet to
        // the state it produced, which changes nothing.
        answer_.resize(static_cast<size_t>(-static_cast<int64_t>(n)));
        n = kv_fusion_decompress_json_v1(in, req_.size(), reinterpret_cast<uint8_t *>(answer_.data()),
                                         answer_.size());
    }
    return n > 0 ? std::string_view(answer_.data(), static_cast<size_t>(n)) : std::string_view();
}

}  // namespace kvs
