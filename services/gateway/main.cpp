// Gateway: turns readings into packets (a simulated fleet through the batch
// pipeline, or ready packets read one per line as Base64 from a file or
// stdin) and publishes each to the stream of its partition (source id mod
// P) under a message id the stream stores once, so a packet sent again is
// stored once. With --state every packet goes through a durable outbox
// first (outbox.h), which survives the gateway's crash and cluster outages.
#include "../common/service_start.h"
#include "fleet.h"
#include "fleet_batch.h"
#include "outbox.h"
#include "packet_feed.h"
#include "publisher.h"
#include "resync_listener.h"

#include <korvantessel_tamrel.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>

namespace {

struct Args {
    unsigned partitions = 8;
    int replicas = 3;
    kvs::StreamLimits limits;
    bool setup_only = false;
    std::string packets;  // "-" = stdin
    uint32_t first_aid = 1000;
    uint32_t sources = 200;
    unsigned sensors = 6;
    uint64_t rounds = 60;
    double rate = 0;  // readings per second, 0 = as fast as possible
    uint64_t seed = 1;
    std::string facts;
    std::string state;                 // the outbox's directory (fleet mode); empty: no outbox
    uint64_t outbox_bytes = 64u << 20;  // its bound, in packet bytes
    std::string id_prefix;
    std::string gateway_id;  // names the subject of FULL requests; random when not given
    // Random per start and part of every message id: the packet counts of a
    // restarted gateway begin again, and its new packets must not be taken
    // for resends of the old ones and dropped by the stream.
    std::string run_id;
    int wait_s = 60;
};

const char *const kUsage =
    "usage: kv_gateway --servers URL[,URL...] --partitions P [--replicas 3] [--dup-window 120]\n"
    "                  [--max-age SECONDS (604800, 0: none)] [--max-bytes BYTES (0: none)]\n"
    "                  [--setup-only | --packets FILE|- | fleet options]\n"
    "fleet options: --first-aid 1000 --sources 200 --sensors 6 --rounds 60 --rate 0 --seed 1\n"
    "               --facts FILE (expected rendering of every stored reading, JSON lines)\n"
    "--state DIR (fleet and packet feed: a durable outbox that survives the gateway's crash and cluster\n"
    "            outages; a packet feed from a file continues where it stopped)\n"
    "--outbox-bytes N (67108864; when full, no new readings or packets are taken until it drains)\n"
    "other: --id-prefix TEXT (prepended to message ids without --state), --wait SECONDS (60)\n"
    "       --gateway-id ID (letters, digits, - and _; workers ask for FULL packets on\n"
    "       kv.resync.<ID>; random when not given)\n";

bool take_option(Args &a, const std::string &k, const kvs::OptionValue &v) {
    const unsigned long long n = v.n;
    if (k == "--setup-only") a.setup_only = true;
    else if (k == "--packets") a.packets = v.text;
    else if (k == "--facts") a.facts = v.text;
    else if (k == "--state") a.state = v.text;
    else if (k == "--id-prefix") a.id_prefix = v.text;
    else if (k == "--gateway-id") {
        // It becomes one token of a NATS subject: nothing that would add
        // tokens or wildcards.
        a.gateway_id = v.text;
        if (a.gateway_id.empty() || a.gateway_id.size() > 64) return false;
        for (char c : a.gateway_id)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    else if (k == "--rate") {
        char *rend = nullptr;
        a.rate = std::strtod(v.text, &rend);
        if (rend == v.text || *rend != '\0' || !(a.rate >= 0)) return false;
    }
    else if (!v.numeric) return false;
    else if (k == "--partitions" && n > 0 && n < 100000) a.partitions = static_cast<unsigned>(n);
    else if (k == "--replicas" && n >= 1 && n <= 5) a.replicas = static_cast<int>(n);
    else if (k == "--dup-window" && n > 0 && n <= 7 * 86400) a.limits.dup_window_s = static_cast<int>(n);
    else if (k == "--max-age" && n <= 100ull * 365 * 86400) a.limits.max_age_s = static_cast<int64_t>(n);
    else if (k == "--max-bytes" && n <= (1ull << 60)) a.limits.max_bytes = n == 0 ? -1 : static_cast<int64_t>(n);
    else if (k == "--first-aid" && n <= 0xFFFFFFFFull) a.first_aid = static_cast<uint32_t>(n);
    else if (k == "--sources" && n > 0 && n <= 1000000) a.sources = static_cast<uint32_t>(n);
    else if (k == "--sensors" && n > 0 && n <= 64) a.sensors = static_cast<unsigned>(n);
    else if (k == "--rounds") a.rounds = n;
    else if (k == "--outbox-bytes" && n >= 4096) a.outbox_bytes = n;
    else if (k == "--seed") a.seed = n;
    else if (k == "--wait" && n > 0 && n < 86400) a.wait_s = static_cast<int>(n);
    else return false;
    return true;
}

// What the options say together.
bool complete(const Args &a) {
    if (!a.state.empty() && a.setup_only) {
        std::fprintf(stderr, "gateway: --state is for sending, not for --setup-only\n");
        return false;
    }
    return static_cast<uint64_t>(a.first_aid) + a.sources - 1 <= 0xFFFFFFFFull;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What both fleet modes share: the compressor, the fleet, the expected
// renderings, the pace and the summary at the end.
struct FleetRun {
    uint64_t comp = 0;
    FILE *facts = nullptr;
    std::vector<kvs::FleetSource> fleet;
    kvs::RoundBatch batch;
    uint64_t kinds[3] = {0, 0, 0}, readings = 0, wire = 0;
    std::chrono::steady_clock::time_point t0;

    ~FleetRun() {
        if (facts != nullptr) std::fclose(facts);
        if (comp != 0) kv_compressor_free_v1(comp);
    }
    bool start(const Args &a) {
        const std::vector<uint8_t> cfg = kvs::compressor_config();
        if ((comp = kv_compressor_create_v1(cfg.data(), cfg.size())) == 0) {
            std::fprintf(stderr, "gateway: compressor refused its configuration\n");
            return false;
        }
        if (!a.facts.empty() && (facts = std::fopen(a.facts.c_str(), "we")) == nullptr) {
            std::perror(a.facts.c_str());
            return false;
        }
        fleet = kvs::make_fleet(a.first_aid, a.sources, a.sensors, a.seed);
        t0 = std::chrono::steady_clock::now();
        return true;
    }
    // The renderings every reading of the round must have at the workers.
    void write_facts(uint64_t round) {
        if (facts == nullptr) return;
        for (const auto &src : fleet) {
            const std::string line = kvs::expected_rendering(src, round);
            std::fwrite(line.data(), 1, line.size(), facts);
            std::fputc('\n', facts);
        }
        std::fflush(facts);
    }
    // Counts the round just encoded into `batch`.
    void count_round() {
        for (const kvs::PacketRef &pkt : batch.packets) {
            kinds[pkt.data[0] == KV_CMD_FULL ? 0 : pkt.data[0] == KV_CMD_DIFF ? 1 : 2]++;
            wire += pkt.len;
        }
        readings += fleet.size();
    }
    // Keeps the readings of this start at `rate` a second (0: no limit).
    void pace(double rate) const {
        if (rate <= 0) return;
        const double ahead = static_cast<double>(readings) / rate - seconds_since(t0);
        if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
    }
    void summary(const std::string &who, const kvs::PublishStats &st, const kvs::ResyncListener &resync,
                 const std::string &more) const {
        const double secs = seconds_since(t0);
        std::printf("%s: %llu readings from %zu sources in %.2f s (%.0f readings/s), FULL %llu DIFF %llu HEART %llu, "
                    "%.1f bytes/packet, resent %llu, duplicates %llu, reissued %llu, FULL requests %llu%s\n",
                    who.c_str(), static_cast<unsigned long long>(readings), fleet.size(), secs,
                    secs > 0 ? readings / secs : 0.0, static_cast<unsigned long long>(kinds[0]),
                    static_cast<unsigned long long>(kinds[1]), static_cast<unsigned long long>(kinds[2]),
                    readings ? static_cast<double>(wire) / readings : 0.0,
                    static_cast<unsigned long long>(st.resent.load()),
                    static_cast<unsigned long long>(st.duplicates.load()),
                    static_cast<unsigned long long>(st.reissued.load()),
                    static_cast<unsigned long long>(resync.sources.load()), more.c_str());
    }
};

// The sender's context lives in memory only (or, with an outbox, in the
// outbox's directory, named by its handle); its id just has to be distinct
// from anything else this process uses.
constexpr uint64_t kSenderCtx = 7;

// Sends the fleet round by round; every round is one batch call and one
// publish window (a source has one reading per round). Each source's
// packets are numbered from a random start, and its message ids carry this
// start's run id, so a restarted gateway is a new run at the workers and
// its new packets are never taken for resends.
int run_fleet(const Args &a, kvs::Publisher &pub, kvs::ResyncListener &resync) {
    FleetRun run;
    if (!run.start(a)) return 1;
    std::mt19937_64 rng(std::random_device{}());
    std::vector<uint32_t> first_seq(run.fleet.size());
    for (auto &f : first_seq) f = static_cast<uint32_t>(rng());
    int rc = 0;
    for (uint64_t round = 0; round < a.rounds && rc == 0; ++round) {
        kvs::step_fleet(run.fleet);
        std::string err;
        if (!kvs::encode_round(run.comp, kSenderCtx, run.fleet, round, resync.take(), run.batch, err)) {
            std::fprintf(stderr, "gateway: %s\n", err.c_str());
            rc = 1;
            break;
        }
        for (size_t i = 0; i < run.fleet.size() && rc == 0; ++i) {
            const kvs::PacketRef pkt = run.batch.packets[i];
            const uint32_t aid = run.fleet[i].aid;
            const std::string id = a.id_prefix + a.run_id + std::to_string(aid) + "-" + std::to_string(round);
            if (!pub.add(aid, first_seq[i] + static_cast<uint32_t>(round), pkt.data, pkt.len, id)) rc = 1;
        }
        if (rc != 0 || !pub.flush(a.wait_s)) {
            rc = 1;
            break;
        }
        run.count_round();
        run.write_facts(round);
        run.pace(a.rate);
    }
    run.summary("gateway", pub.stats(), resync, "");
    return rc;
}

// The fleet through the durable outbox: a round is journaled (with the next
// round as its position) before any of it is published, so a restart
// continues with the round after the last one made and first publishes what
// was made but not stored. While the streams cannot be reached, rounds keep
// going into the outbox until it is full; then no new readings are taken
// until it drains. It never gives up on the cluster: it ends when every round
// is made and stored.
int run_fleet_durable(const Args &a, kvs::Publisher &pub, kvs::ResyncListener &resync, kvs::Outbox &outbox,
                      kvs::OutboxCounters &counters) {
    if (!outbox.position().empty() && outbox.position().size() != 8) {
        std::fprintf(stderr, "gateway: the outbox's position is not a fleet's (a packet feed's state directory?)\n");
        return 1;
    }
    FleetRun run;
    if (!run.start(a)) return 1;
    std::vector<uint32_t> aids;
    for (const auto &src : run.fleet) aids.push_back(src.aid);
    // A round's packets are its sources' in fleet order, so the outbox
    // sequence names the source and the round.
    const uint64_t n = aids.size();
    const kvs::Framing framing = [&](const kvs::OutboxPacket &p, kvs::Framed &f) {
        f.aid = aids[(p.seq - 1) % n];
        f.sequence = kvs::first_sequence(outbox.gateway_id(), f.aid) + static_cast<uint32_t>((p.seq - 1) / n);
        f.packet = p.bytes.data();
        f.len = p.bytes.size();
        return true;
    };
    const uint64_t resume = outbox.next_round();
    // The expected renderings of every round made, including one whose
    // record was journaled just before a crash cut off its facts.
    for (uint64_t r = 0; r < resume; ++r) {
        kvs::step_fleet(run.fleet);
        run.write_facts(r);
    }
    if (resume > 0)
        std::fprintf(stderr, "gateway %s: resuming at round %llu from the outbox in %s\n", outbox.gateway_id().c_str(),
                     static_cast<unsigned long long>(resume), a.state.c_str());
    uint64_t round = resume;
    bool stepped = false, full_said = false;
    int backoff_ms = 200;
    for (;;) {
        bool progress = false;
        if (round < a.rounds) {
            if (!stepped) {
                kvs::step_fleet(run.fleet);
                stepped = true;
            }
            std::string err;
            std::unordered_set<uint32_t> full = resync.take();
            if (kvs::encode_round(run.comp, kSenderCtx, run.fleet, round, full, run.batch, err, outbox.handle(),
                                  round + 1)) {
                run.count_round();
                run.write_facts(round);
                ++round;
                stepped = false;
                full_said = false;
                progress = true;
            } else {
                ++counters.full_pauses;
                if (!full_said)
                    std::fprintf(stderr, "gateway: round %llu not taken: %s; waiting for the streams to store the "
                                 "outbox\n", static_cast<unsigned long long>(round), err.c_str());
                full_said = true;
                // The requests stay wanted for the next attempt.
                for (uint32_t aid : full) resync.request(aid);
            }
        }
        if (kvs::drain_outbox(outbox, pub, framing, 5, counters)) {
            backoff_ms = 200;
            if (round >= a.rounds) break;
        } else {
            std::fprintf(stderr, "gateway: outbox holds %llu packets (%llu bytes); retrying in %d ms\n",
                         static_cast<unsigned long long>(counters.outbox_packets.load()),
                         static_cast<unsigned long long>(counters.outbox_bytes.load()), backoff_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
            backoff_ms = backoff_ms < 5000 ? backoff_ms * 2 : 5000;
        }
        if (progress) run.pace(a.rate);
    }
    run.summary("gateway " + outbox.gateway_id(), pub.stats(), resync,
                ", rounds " + std::to_string(resume) + " to " + std::to_string(round) +
                    " made and stored through the outbox, rounds held back by a full outbox " +
                    std::to_string(counters.full_pauses.load()));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Args a;
    kvs::Service service("gateway");
    const auto take = [&a](const std::string &k, const kvs::OptionValue &v) { return take_option(a, k, v); };
    if (!service.read_command_line(argc, argv, {"--setup-only"}, take, [&a] { return complete(a); }, kUsage))
        return 2;
    kvs::Outbox outbox;
    if (!a.state.empty()) {
        std::string err;
        if (!outbox.open(a.state, a.outbox_bytes, a.gateway_id, err)) {
            std::fprintf(stderr, "gateway: %s\n", err.c_str());
            return 1;
        }
        a.gateway_id = outbox.gateway_id();
        // The cluster may be down when the gateway starts: with an outbox it
        // waits for it rather than give up.
        a.wait_s = 86400;
    }
    kvs::Publisher pub(a.partitions);
    jsOptions jo;
    pub.configure(jo);
    if (!service.connect(a.wait_s, &jo)) return 1;
    kvs::NatsLink &link = service.link;
    pub.attach(link.js);
    if (a.gateway_id.empty()) {
        char id[17];
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(std::random_device{}()) << 32 ^
                                                    std::random_device{}());
        a.gateway_id = id;
    }
    {
        char run[18];
        std::snprintf(run, sizeof run, "%08x-", static_cast<unsigned>(std::random_device{}()));
        a.run_id = run;
    }
    kvs::ResyncListener resync;
    if (!a.setup_only) {
        if (!resync.start(link.conn, a.gateway_id)) return 1;
        pub.set_resync_subject(resync.subject());
    }
    kvs::register_gateway(service.metrics, pub.stats());
    kvs::register_gateway_resync(service.metrics, resync.sources);
    kvs::OutboxCounters outbox_counters;
    if (!a.state.empty())
        kvs::register_gateway_outbox(service.metrics, outbox_counters.outbox_packets, outbox_counters.outbox_bytes,
                                     outbox_counters.full_pauses);
    if (!service.serve()) return 1;
    kvs::Outbox *const durable = a.state.empty() ? nullptr : &outbox;
    int rc = 0;
    if (!kvs::ensure_partition_streams(link, a.partitions, a.replicas, a.limits, a.setup_only, a.wait_s)) rc = 1;
    else if (a.setup_only) std::printf("gateway: %u partition streams ready\n", a.partitions);
    else if (!a.packets.empty())
        rc = kvs::run_packet_feed({a.packets, a.id_prefix, a.run_id, a.wait_s}, pub, resync, durable, outbox_counters);
    else if (durable != nullptr) rc = run_fleet_durable(a, pub, resync, outbox, outbox_counters);
    else rc = run_fleet(a, pub, resync);
    service.finish();
    return rc;
}
