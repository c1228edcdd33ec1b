// Counters both programs keep for operators, and their rendering in the
// Prometheus text format. The counters are plain atomics the working threads
// bump; the HTTP thread only reads them, so a scrape never slows the
// partitions down.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kvs {

// What one partition of a worker has done so far. The partition's thread
// writes; the metrics endpoint, the status page and the final report read.
struct PartitionCounters {
    unsigned partition = 0;
    std::atomic<uint64_t> applied_seq{0};      // stream sequence of the last output line
    std::atomic<uint64_t> stream_last_seq{0};  // the stream's last sequence, as last seen
    std::atomic<uint64_t> readings{0};         // lines with a reading (exact or stale)
    std::atomic<uint64_t> stale{0};            // readings marked stale
    std::atomic<uint64_t> duplicates{0};       // packets dropped: applied before
    std::atomic<uint64_t> late{0};             // packets dropped: behind a newer one
    std::atomic<uint64_t> full_requests{0};    // sources asked for a FULL packet
    std::atomic<uint64_t> held{0};             // packets dropped: after a gap, waiting for a resend
    std::atomic<uint64_t> resend_requests{0};  // sources asked to resend from a gap
    std::atomic<uint64_t> dead_letters{0};     // messages sent to the dead-letter stream
    std::atomic<uint64_t> write_failures{0};   // output appends that failed (and were retried)
    std::atomic<bool> running{false};          // the partition's thread is applying
    uint64_t lag() const {
        const uint64_t last = stream_last_seq.load(), applied = applied_seq.load();
        return last > applied ? last - applied : 0;
    }
};

// One gateway.
struct GatewayCounters {
    std::atomic<uint64_t> accepted{0};    // packets taken into the outbox
    std::atomic<uint64_t> published{0};   // stored by a stream as new
    std::atomic<uint64_t> duplicates{0};  // reported by a stream as already stored
    std::atomic<uint64_t> resent{0};      // publishes repeated after a failure or timeout
    // Called duplicates of a first copy the stream turned out not to hold,
    // and sent again under a new id.
    std::atomic<uint64_t> reissued{0};
    uint64_t outbox_depth() const {
        const uint64_t done = published.load() + duplicates.load(), in = accepted.load();
        return in > done ? in - done : 0;
    }
};

// Readings per second over the last minute, one sample a second. The worker
// samples its partitions' reading counters from one thread; readers copy.
class RateHistory {
public:
    static constexpr size_t kSamples = 60;
    // Records the counter's value at one more second.
    void sample(uint64_t counter);
    // Rates from oldest to newest (at most kSamples - 1 of them).
    std::vector<double> rates() const;
    // The mean rate over the last `seconds` samples (0 before two samples).
    double recent_rate(size_t seconds) const;

private:
    mutable std::mutex mu_;
    std::array<uint64_t, kSamples> values_{};
    size_t next_ = 0, count_ = 0;
};

// A family of samples sharing a metric name; each sample reads its value
// when rendered. Counters and sequences are read as integers, so a 64-bit
// sequence is printed exactly rather than rounded through a double.
struct MetricFamily {
    std::string name, help, type;  // type: "counter" or "gauge"
    struct Sample {
        std::string labels;  // already rendered, e.g. partition="3"; empty for none
        std::function<uint64_t()> count;
        std::function<double()> value;  // used when count is empty
    };
    std::vector<Sample> samples;
};

class MetricRegistry {
public:
    // Adds one sample to the family `name` (created on first use).
    void add(const std::string &name, const std::string &type, const std::string &help, const std::string &labels,
             std::function<uint64_t()> count);
    void add_real(const std::string &name, const std::string &type, const std::string &help,
                  const std::string &labels, std::function<double()> value);
    std::string render() const;

private:
    MetricFamily &family(const std::string &name, const std::string &type, const std::string &help);
    std::vector<MetricFamily> families_;
};

// Registers a worker partition's counters and its recent rate under the
// metric names the operations guide lists.
void register_partition(MetricRegistry &reg, const PartitionCounters &c, const RateHistory &history);
void register_gateway(MetricRegistry &reg, const GatewayCounters &c);
// A gateway's durable outbox: packets and bytes made but not yet confirmed
// stored, and rounds (or packet windows) held back because it was full.
void register_gateway_outbox(MetricRegistry &reg, const std::atomic<uint64_t> &packets,
                             const std::atomic<uint64_t> &bytes, const std::atomic<uint64_t> &full_pauses);
// The FULL packets workers asked a gateway for (source ids named).
void register_gateway_resync(MetricRegistry &reg, const std::atomic<uint64_t> &sources);

}  // namespace kvs
