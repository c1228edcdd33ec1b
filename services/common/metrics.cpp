/*
 * Keeps per-second reading rates and renders counters in the Prometheus text format. RateHistory
 * is a mutex-guarded ring of counter snapshots, and rates are the differences between neighbouring
 * snapshots. MetricRegistry groups samples into families by name, in first-registration order.
 * render calls each sample's callback at scrape time and prints an integer or a real value. The
 * register_* functions bind callbacks that capture references to caller-owned counters and
 * histories. Those objects must therefore outlive every render of the registry.
 */
#include "metrics.h"

#include <cstdio>

namespace kvs {

void RateHistory::sample(uint64_t counter) {
    std::lock_guard<std::mutex> lock(mu_);
    // Once 60 values are held, each new sample overwrites the oldest and count_ stays at 60.
    values_[next_] = counter;
    next_ = (next_ + 1) % kSamples;
    if (count_ < kSamples) ++count_;
}

std::vector<double> RateHistory::rates() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> out;
    if (count_ < 2) return out;
    // This locates the oldest snapshot. After 3 samples, next_ 3 and count_ 3 give 0. After 65
    // samples, next_ 5 and count_ 60 give 5.
    const size_t first = (next_ + kSamples - count_) % kSamples;
    for (size_t i = 1; i < count_; ++i) {
        const uint64_t a = values_[(first + i - 1) % kSamples], b = values_[(first + i) % kSamples];
        // A counter that went down yields a rate of 0 instead of a wrapped unsigned difference.
        out.push_back(b >= a ? static_cast<double>(b - a) : 0.0);
    }
    return out;
}

// Averages the newest `seconds` rates, or all of them if fewer exist. Rates [4, 6, 8] with seconds
// 2 give (6 + 8) / 2 = 7.
double RateHistory::recent_rate(size_t seconds) const {
    const std::vector<double> r = rates();
    if (r.empty() || seconds == 0) return 0;
    const size_t n = std::min(seconds, r.size());
    double sum = 0;
    for (size_t i = r.size() - n; i < r.size(); ++i) sum += r[i];
    return sum / static_cast<double>(n);
}

// Linear search by name. The first call fixes type and help, and later calls with other values
// reuse the existing family unchanged.
MetricFamily &MetricRegistry::family(const std::string &name, const std::string &type, const std::string &help) {
    for (auto &f : families_)
        if (f.name == name) return f;
    families_.push_back(MetricFamily{name, help, type, {}});
    return families_.back();
}

void MetricRegistry::add(const std::string &name, const std::string &type, const std::string &help,
                         const std::string &labels, std::function<uint64_t()> count) {
    // Exactly one of count and value is set. render tests count to choose the integer or the real
    // form.
    family(name, type, help).samples.push_back({labels, std::move(count), nullptr});
}

void MetricRegistry::add_real(const std::string &name, const std::string &type, const std::string &help,
                              const std::string &labels, std::function<double()> value) {
    family(name, type, help).samples.push_back({labels, nullptr, std::move(value)});
}

std::string MetricRegistry::render() const {
    std::string out;
    char buf[64];
    for (const auto &f : families_) {
        out += "# HELP " + f.name + " " + f.help + "\n";
        out += "# TYPE " + f.name + " " + f.type + "\n";
        for (const auto &s : f.samples) {
            out += f.name;
            if (!s.labels.empty()) out += "{" + s.labels + "}";
            // Integers print in full. Reals print with %.6g, so 12.3456789 shows as 12.3457.
            // Sixty-four bytes hold the longest 64-bit number plus the space and newline.
            if (s.count) std::snprintf(buf, sizeof buf, " %llu\n", static_cast<unsigned long long>(s.count()));
            else std::snprintf(buf, sizeof buf, " %.6g\n", s.value());
            out += buf;
        }
    }
    return out;
}

void register_partition(MetricRegistry &reg, const PartitionCounters &c, const RateHistory &history) {
    // Partition 3 gives the label text partition="3".
    const std::string l = "partition=\"" + std::to_string(c.partition) + "\"";
    // Makes a reader that holds a reference to the atomic, so c must outlive the registry.
    auto load = [](const std::atomic<uint64_t> &v) { return [&v] { return v.load(); }; };
    reg.add("kv_worker_applied_sequence", "gauge", "Last stream sequence of the partition written to its output.", l,
            load(c.applied_seq));
    reg.add("kv_worker_stream_last_sequence", "gauge", "The partition stream's last sequence as last seen.", l,
            load(c.stream_last_seq));
    reg.add("kv_worker_lag", "gauge", "Stream messages not yet applied (last sequence minus applied sequence).", l,
            [&c] { return c.lag(); });
    reg.add("kv_worker_readings_total", "counter", "Packets applied by this process.", l, load(c.readings));
    reg.add_real("kv_worker_readings_per_second", "gauge", "Packets applied per second over the last 10 seconds.", l,
            [&history] { return history.recent_rate(10); });
    reg.add("kv_worker_stale_readings_total", "counter", "Readings output marked stale.", l, load(c.stale));
    reg.add("kv_worker_duplicates_total", "counter", "Packets dropped as already applied.", l, load(c.duplicates));
    reg.add("kv_worker_late_total", "counter", "Packets dropped as behind a newer one of their source.", l,
            load(c.late));
    reg.add("kv_worker_full_requests_total", "counter", "FULL packets asked of sources.", l, load(c.full_requests));
    reg.add("kv_worker_held_total", "counter", "Packets dropped after a gap while its source was asked to resend.", l,
            load(c.held));
    reg.add("kv_worker_resend_requests_total", "counter", "Resends from a gap asked of sources.", l,
            load(c.resend_requests));
    reg.add("kv_worker_dead_letters_total", "counter", "Undecodable packets set aside with their reason.", l,
            load(c.dead_letters));
    reg.add("kv_worker_save_failures_total", "counter", "Output appends that failed (each is retried until it works).", l,
            load(c.write_failures));
    reg.add("kv_worker_partition_up", "gauge", "1 while the partition's thread is applying, else 0.", l,
            [&c] { return uint64_t{c.running.load() ? 1u : 0u}; });
}

void register_gateway(MetricRegistry &reg, const GatewayCounters &c) {
    // The gateway metrics have empty labels, so they render without braces.
    reg.add("kv_gateway_accepted_total", "counter", "Packets taken into the outbox.", "",
            [&c] { return c.accepted.load(); });
    reg.add("kv_gateway_published_total", "counter", "Packets stored by a stream as new.", "",
            [&c] { return c.published.load(); });
    reg.add("kv_gateway_duplicates_total", "counter", "Packets a stream reported as already stored.", "",
            [&c] { return c.duplicates.load(); });
    reg.add("kv_gateway_resent_total", "counter", "Publishes repeated after a failure or timeout.", "",
            [&c] { return c.resent.load(); });
    reg.add("kv_gateway_reissued_total", "counter",
            "Packets a stream called duplicates of a first copy it did not hold, sent again under a new id.", "",
            [&c] { return c.reissued.load(); });
    // Depth is computed from three separate loads at scrape time and clamped at zero, so it cannot
    // wrap when the loads are briefly out of step.
    reg.add("kv_gateway_outbox_depth", "gauge", "Packets accepted and not yet confirmed stored.", "",
            [&c] { return c.outbox_depth(); });
}

void register_gateway_outbox(MetricRegistry &reg, const std::atomic<uint64_t> &packets,
                             const std::atomic<uint64_t> &bytes, const std::atomic<uint64_t> &full_pauses) {
    reg.add("kv_gateway_durable_outbox_packets", "gauge", "Packets in the durable outbox not yet confirmed stored.",
            "", [&packets] { return packets.load(); });
    reg.add("kv_gateway_durable_outbox_bytes", "gauge", "Bytes of those packets.", "",
            [&bytes] { return bytes.load(); });
    reg.add("kv_gateway_outbox_full_pauses_total", "counter",
            "Rounds or packet windows held back because the outbox was full.", "",
            [&full_pauses] { return full_pauses.load(); });
}

void register_gateway_resync(MetricRegistry &reg, const std::atomic<uint64_t> &sources) {
    // One sample with no labels, read from the caller's atomic at every scrape.
    reg.add("kv_gateway_full_requests_total", "counter", "Sources workers asked a FULL packet of.", "",
            [&sources] { return sources.load(); });
}

}  // namespace kvs
