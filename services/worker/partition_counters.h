// What a partition thread has done so far, as plain atomic counters that
// other threads (the metrics endpoint, the final report) read while it runs.
#pragma once

#include <atomic>
#include <cstdint>

namespace kvs {

struct PartitionCounters {
    unsigned partition = 0;
    std::atomic<uint64_t> applied_seq{0};      // stream sequence of the last output line
    std::atomic<uint64_t> stream_last_seq{0};  // the stream's last sequence when last asked
    std::atomic<uint64_t> readings{0};         // lines with a reading (exact or stale)
    std::atomic<uint64_t> stale{0};            // readings marked stale
    std::atomic<uint64_t> duplicates{0};       // packets dropped: applied before
    std::atomic<uint64_t> late{0};             // packets dropped: behind a newer one
    std::atomic<uint64_t> full_requests{0};    // sources asked for a FULL packet
    std::atomic<uint64_t> dead_letters{0};     // messages sent to the dead-letter stream
    std::atomic<uint64_t> write_failures{0};   // output appends that failed (and were retried)
};

}  // namespace kvs
