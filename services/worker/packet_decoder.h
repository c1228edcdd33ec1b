// Decodes packets on one library context whose sources persist in one
// registry directory (the receiving half of the JSON layer).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvs {

class PacketDecoder {
public:
    PacketDecoder(uint64_t ctx_id, std::string registry_root)
        : ctx_(std::to_string(ctx_id)), registry_(std::move(registry_root)) {}

    // The library's JSON answer for the packet (a reading, or one of its
    // error objects); empty only when the library refused the call. Valid
    // until the next call.
    std::string_view decode(const uint8_t *packet, size_t len);

private:
    std::string ctx_, registry_, req_, answer_;
};

}  // namespace kvs
