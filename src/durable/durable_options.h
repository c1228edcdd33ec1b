// The options a durable context is opened with (a JSON object, every key
// optional), and their defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

enum class DurableLevel { kNone, kGroup, kEach };
enum class DurableRole { kReceiver, kSender };

struct DurableOptions {
    DurableLevel level = DurableLevel::kGroup;
    uint32_t group_ms = 5;  // longest wait between group syncs
    DurableRole role = DurableRole::kReceiver;
    uint64_t outbox_max_bytes = uint64_t(64) << 20;
    uint64_t compact_bytes = uint64_t(64) << 20;  // journal size that starts a compaction
    uint64_t compact_ms = 300000;                 // journal age that does; 0: never by age
};

// Empty text: the defaults. False with `why` set for anything else that is
// not an object of the keys above with values of their kind and range
// (group_ms 1..60000, the byte bounds at least 1).
bool read_durable_options(std::string_view json, DurableOptions& out, std::string& why);

}  // namespace kv
