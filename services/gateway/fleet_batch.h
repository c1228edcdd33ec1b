// One round of the fleet through a single batch call on the sender's context.
#pragma once

#include "fleet.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace kvs {

struct PacketRef {
    const uint8_t *data;
    uint32_t len;
};

struct RoundBatch {
    std::vector<uint8_t> request, result;
    std::vector<PacketRef> packets;  // one per source, in fleet order; point into result
};

// Encodes every source's reading of `round`, as a FULL packet for the
// sources in `full` (a receiver asked for one); false (with the reason in
// err) when the call fails or a source gets no packet.
// With a durable sender context (outbox, see outbox.h) the call goes to it,
// journaled with `position` (8 bytes) beside the packets it makes.
bool encode_round(uint64_t compressor, uint64_t ctx, const std::vector<FleetSource> &fleet, uint64_t round,
                  const std::unordered_set<uint32_t> &full, RoundBatch &batch, std::string &err,
                  uint64_t durable = 0, uint64_t position = 0);

}  // namespace kvs
