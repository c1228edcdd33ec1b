// Gateway: turns readings into packets (a simulated fleet through the batch
// pipeline, or ready packets read one per line as Base64 from a file or
// stdin) and publishes each to the stream of its partition (source id mod
// P) with a message id made of the source id and the source's packet count,
// so a packet sent again is stored once.
#include "../common/base64.h"
#include "../common/config.h"
#include "../common/nats_link.h"
#include "../common/ops_endpoint.h"
#include "fleet.h"
#include "fleet_batch.h"
#include "outbox.h"
#include "publisher.h"
#include "resync_listener.h"

#include <korvantessel_tamrel.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

struct Args {
    std::string servers = "nats://127.0.0.1:4222";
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
    kvs::ServiceOptions svc;
};

void usage() {
    std::fprintf(stderr,
                 "usage: kv_gateway --servers URL[,URL...] --partitions P [--replicas 3] [--dup-window 120]\n"
                 "                  [--max-age SECONDS (604800, 0: none)] [--max-bytes BYTES (0: none)]\n"
                 "                  [--setup-only | --packets FILE|- | fleet options]\n"
                 "fleet options: --first-aid 1000 --sources 200 --sensors 6 --rounds 60 --rate 0 --seed 1\n"
                 "               --facts FILE (expected rendering of every stored reading, JSON lines)\n"
                 "               --state DIR (durable outbox: survives the gateway's crash and cluster outages)\n"
                 "               --outbox-bytes N (67108864; when full, no new readings are taken until it drains)\n"
                 "other: --id-prefix TEXT (prepended to message ids), --wait SECONDS (60)\n"
                 "       --gateway-id ID (letters, digits, - and _; workers ask for FULL packets on\n"
                 "       kv.resync.<ID>; random when not given)\n%s",
                 kvs::kServiceOptionsUsage);
}

bool parse(int argc, char **argv, Args &a) {
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--setup-only") {
            a.setup_only = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        char *end = nullptr;
        const unsigned long long n = std::strtoull(v, &end, 10);
        const bool num = end != v && *end == '\0';
        std::string err;
        const kvs::OptionResult r = kvs::take_service_option(k, v, a.svc, err);
        if (r == kvs::OptionResult::Invalid) std::fprintf(stderr, "gateway: %s\n", err.c_str());
        if (r == kvs::OptionResult::Invalid) return false;
        if (r == kvs::OptionResult::Taken) continue;
        if (k == "--servers") a.servers = v;
        else if (k == "--packets") a.packets = v;
        else if (k == "--facts") a.facts = v;
        else if (k == "--state") a.state = v;
        else if (k == "--id-prefix") a.id_prefix = v;
        else if (k == "--gateway-id") {
            // It becomes one token of a NATS subject: nothing that would add
            // tokens or wildcards.
            a.gateway_id = v;
            if (a.gateway_id.empty() || a.gateway_id.size() > 64) return false;
            for (char c : a.gateway_id)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
        }
        else if (k == "--rate") {
            char *rend = nullptr;
            a.rate = std::strtod(v, &rend);
            if (rend == v || *rend != '\0' || !(a.rate >= 0)) return false;
        }
        else if (!num) return false;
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
    }
    return static_cast<uint64_t>(a.first_aid) + a.sources - 1 <= 0xFFFFFFFFull;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sends the fleet round by round; every round is one batch call and one
// publish window (a source has one reading per round).
// Each source's packets are numbered from a random start, so the numbers of
// a restarted gateway land far from its old run instead of among the
// packets a worker would take for late ones.
uint32_t random_start(std::mt19937_64 &rng) { return static_cast<uint32_t>(rng()); }

int run_fleet(const Args &a, kvs::Publisher &pub, kvs::ResyncListener &resync) {
    const std::vector<uint8_t> cfg = kvs::compressor_config();
    const uint64_t comp = kv_compressor_create_v1(cfg.data(), cfg.size());
    if (comp == 0) {
        std::fprintf(stderr, "gateway: compressor refused its configuration\n");
        return 1;
    }
    FILE *facts = a.facts.empty() ? nullptr : std::fopen(a.facts.c_str(), "w");
    if (!a.facts.empty() && facts == nullptr) {
        std::perror(a.facts.c_str());
        return 1;
    }
    auto fleet = kvs::make_fleet(a.first_aid, a.sources, a.sensors, a.seed);
    std::mt19937_64 rng(std::random_device{}());
    std::vector<uint32_t> first_seq(fleet.size());
    for (auto &f : first_seq) f = random_start(rng);
    // The sender's context lives in memory only; its id just has to be
    // distinct from anything else this process uses.
    const uint64_t ctx = 7;
    kvs::RoundBatch batch;
    uint64_t kinds[3] = {0, 0, 0}, readings = 0, wire = 0;
    const auto t0 = std::chrono::steady_clock::now();
    int rc = 0;
    for (uint64_t round = 0; round < a.rounds && rc == 0; ++round) {
        kvs::step_fleet(fleet);
        std::string err;
        const std::unordered_set<uint32_t> full = resync.take();
        if (!kvs::encode_round(comp, ctx, fleet, round, full, batch, err)) {
            std::fprintf(stderr, "gateway: %s\n", err.c_str());
            rc = 1;
            break;
        }
        for (size_t i = 0; i < fleet.size() && rc == 0; ++i) {
            const kvs::PacketRef pkt = batch.packets[i];
            kinds[pkt.data[0] == KV_CMD_FULL ? 0 : pkt.data[0] == KV_CMD_DIFF ? 1 : 2]++;
            wire += pkt.len;
            const uint32_t aid = fleet[i].aid;
            const uint32_t seq = first_seq[i] + static_cast<uint32_t>(round);
            const std::string id = a.id_prefix + a.run_id + std::to_string(aid) + "-" + std::to_string(round);
            if (!pub.add(aid, seq, pkt.data, pkt.len, id))
                rc = 1;
        }
        if (rc != 0 || !pub.flush(a.wait_s)) {
            rc = 1;
            break;
        }
        readings += fleet.size();
        if (facts != nullptr) {
            for (const auto &src : fleet) {
                const std::string line = kvs::expected_rendering(src, round);
                std::fwrite(line.data(), 1, line.size(), facts);
                std::fputc('\n', facts);
            }
            std::fflush(facts);
        }
        if (a.rate > 0) {
            const double due = static_cast<double>(readings) / a.rate;
            const double ahead = due - seconds_since(t0);
            if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        }
    }
    const double secs = seconds_since(t0);
    if (facts != nullptr) std::fclose(facts);
    kv_compressor_free_v1(comp);
    const auto &st = pub.stats();
    std::printf("gateway: %llu readings from %u sources in %.2f s (%.0f readings/s), FULL %llu DIFF %llu HEART %llu, "
                "%.1f bytes/packet, resent %llu, duplicates %llu, FULL requests %llu\n",
                static_cast<unsigned long long>(readings), a.sources, secs, secs > 0 ? readings / secs : 0.0,
                static_cast<unsigned long long>(kinds[0]), static_cast<unsigned long long>(kinds[1]),
                static_cast<unsigned long long>(kinds[2]), readings ? static_cast<double>(wire) / readings : 0.0,
                static_cast<unsigned long long>(st.resent.load()), static_cast<unsigned long long>(st.duplicates.load()),
                static_cast<unsigned long long>(resync.sources.load()));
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
    const std::vector<uint8_t> cfg = kvs::compressor_config();
    const uint64_t comp = kv_compressor_create_v1(cfg.data(), cfg.size());
    if (comp == 0) {
        std::fprintf(stderr, "gateway: compressor refused its configuration\n");
        return 1;
    }
    auto fleet = kvs::make_fleet(a.first_aid, a.sources, a.sensors, a.seed);
    std::vector<uint32_t> aids;
    for (const auto &src : fleet) aids.push_back(src.aid);
    const uint64_t resume = outbox.next_round();
    // The expected renderings of every round made, including one whose
    // record was journaled just before a crash cut off its facts.
    FILE *facts = nullptr;
    if (!a.facts.empty() && (facts = std::fopen(a.facts.c_str(), "we")) == nullptr) {
        std::perror(a.facts.c_str());
        return 1;
    }
    auto write_facts = [&](uint64_t round) {
        if (facts == nullptr) return;
        for (const auto &src : fleet) {
            const std::string line = kvs::expected_rendering(src, round);
            std::fwrite(line.data(), 1, line.size(), facts);
            std::fputc('\n', facts);
        }
        std::fflush(facts);
    };
    for (uint64_t r = 0; r < resume; ++r) {
        kvs::step_fleet(fleet);
        write_facts(r);
    }
    if (resume > 0)
        std::fprintf(stderr, "gateway %s: resuming at round %llu from the outbox in %s\n", outbox.gateway_id().c_str(),
                     static_cast<unsigned long long>(resume), a.state.c_str());
    kvs::RoundBatch batch;
    const uint64_t ctx = 7;  // ignored by the durable call; its handle names the state
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t round = resume, made = 0;
    bool stepped = false, full_said = false;
    int backoff_ms = 200;
    for (;;) {
        bool progress = false;
        if (round < a.rounds) {
            if (!stepped) {
                kvs::step_fleet(fleet);
                stepped = true;
            }
            std::string err;
            std::unordered_set<uint32_t> full = resync.take();
            if (kvs::encode_round(comp, ctx, fleet, round, full, batch, err, outbox.handle(), round + 1)) {
                write_facts(round);
                ++round;
                ++made;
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
        if (kvs::drain_outbox(outbox, pub, aids, 5, counters)) {
            backoff_ms = 200;
            if (round >= a.rounds) break;
        } else {
            std::fprintf(stderr, "gateway: outbox holds %llu packets (%llu bytes); retrying in %d ms\n",
                         static_cast<unsigned long long>(counters.outbox_packets.load()),
                         static_cast<unsigned long long>(counters.outbox_bytes.load()), backoff_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
            backoff_ms = backoff_ms < 5000 ? backoff_ms * 2 : 5000;
        }
        if (a.rate > 0 && progress) {
            const double due = static_cast<double>(made * fleet.size()) / a.rate;
            const double ahead = due - seconds_since(t0);
            if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        }
    }
    const double secs = seconds_since(t0);
    if (facts != nullptr) std::fclose(facts);
    kv_compressor_free_v1(comp);
    const auto &st = pub.stats();
    std::printf("gateway %s: rounds %llu to %llu of %u sources made and stored in %.2f s through the outbox, resent "
                "%llu, duplicates %llu, FULL requests %llu, rounds held back by a full outbox %llu\n",
                outbox.gateway_id().c_str(), static_cast<unsigned long long>(resume),
                static_cast<unsigned long long>(round), a.sources, secs,
                static_cast<unsigned long long>(st.resent.load()), static_cast<unsigned long long>(st.duplicates.load()),
                static_cast<unsigned long long>(resync.sources.load()),
                static_cast<unsigned long long>(counters.full_pauses.load()));
    return 0;
}

// Reads Base64 packets, one per line. A window is published when a source
// would appear in it twice, when it is large, at the end, and whenever the
// input has nothing more to read right now (so a live feed is not held back).
// Ready packets cannot be turned into FULL ones here: requests for their
// sources are counted, and those sources stay marked stale at the workers
// until their own sender sends a FULL.
int run_packets(const Args &a, kvs::Publisher &pub, kvs::ResyncListener &resync) {
    const int fd = a.packets == "-" ? 0 : ::open(a.packets.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(a.packets.c_str());
        return 1;
    }
    std::unordered_map<uint32_t, uint64_t> count;
    std::unordered_map<uint32_t, uint32_t> first_seq;
    std::mt19937_64 rng(std::random_device{}());
    std::unordered_set<uint32_t> in_window;
    std::vector<uint8_t> packet;
    std::string buf;
    uint64_t lines = 0, published = 0;
    char chunk[65536];
    bool eof = false;
    int rc = 0;
    auto flush = [&]() {
        if (pub.queued() == 0) return true;
        published += pub.queued();
        in_window.clear();
        return pub.flush(a.wait_s);
    };
    while (!eof && rc == 0) {
        pollfd p{fd, POLLIN, 0};
        if (pub.queued() > 0 && ::poll(&p, 1, 0) == 0 && !flush()) {
            rc = 1;
            break;
        }
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            std::perror("reading packets");
            rc = 1;
            break;
        }
        if (got == 0) eof = true;
        buf.append(chunk, static_cast<size_t>(got));
        size_t start = 0;
        for (;;) {
            size_t nl = buf.find('\n', start);
            if (nl == std::string::npos) {
                if (!eof) break;
                nl = buf.size();
            }
            std::string_view line(buf.data() + start, nl - start);
            start = nl + 1;
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
            if (!line.empty()) {
                ++lines;
                uint64_t words[9];
                if (!kvs::base64_decode(line, packet) ||
                    kv_parse_header_min(packet.data(), packet.size(), words, 9) != 1 || words[8] != 1) {
                    std::fprintf(stderr, "gateway: line %llu is not a Base64 packet with a valid CRC\n",
                                 static_cast<unsigned long long>(lines));
                    rc = 1;
                    break;
                }
                const uint32_t aid = static_cast<uint32_t>(words[5]);
                if ((in_window.count(aid) != 0 || pub.queued() >= 4096) && !flush()) {
                    rc = 1;
                    break;
                }
                in_window.insert(aid);
                const uint64_t n = count[aid]++;
                auto [at, added] = first_seq.try_emplace(aid, 0);
                if (added) at->second = random_start(rng);
                if (!pub.add(aid, at->second + static_cast<uint32_t>(n), packet.data(), packet.size(),
                             a.id_prefix + a.run_id + std::to_string(aid) + "-" + std::to_string(n))) {
                    rc = 1;
                    break;
                }
            }
            if (start > buf.size()) break;
        }
        buf.erase(0, std::min(start, buf.size()));
    }
    // What came before a bad line still goes out.
    if (!flush()) rc = 1;
    if (fd != 0) ::close(fd);
    std::printf("gateway: %llu packets from %zu sources published, FULL requests %llu (not answerable for ready "
                "packets)\n",
                static_cast<unsigned long long>(published), count.size(),
                static_cast<unsigned long long>(resync.sources.load()));
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    Args a;
    kvs::CommandLine cl;
    if (!kvs::expand_command_line(argc, argv, cl, "gateway")) return 2;
    if (!parse(cl.argc(), cl.argv.data(), a)) {
        usage();
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    kvs::Outbox outbox;
    if (!a.state.empty()) {
        std::string err;
        if (!a.packets.empty() || a.setup_only) {
            std::fprintf(stderr, "gateway: --state is for the fleet mode\n");
            return 2;
        }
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
    kvs::NatsLink link;
    if (!kvs::nats_connect(link, a.servers, a.wait_s, &jo, &a.svc.nats)) return 1;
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
    kvs::MetricRegistry metrics;
    kvs::register_gateway(metrics, pub.stats());
    kvs::register_gateway_resync(metrics, resync.sources);
    kvs::OutboxCounters outbox_counters;
    if (!a.state.empty())
        kvs::register_gateway_outbox(metrics, outbox_counters.outbox_packets, outbox_counters.outbox_bytes,
                                     outbox_counters.full_pauses);
    kvs::HttpServer http;
    if (!kvs::start_ops_endpoint(http, a.svc.http, "gateway", metrics, [&link] { return kvs::nats_problem(link.conn); })) {
        kvs::nats_close(link);
        return 1;
    }
    int rc = 0;
    if (!kvs::ensure_partition_streams(link, a.partitions, a.replicas, a.limits, a.setup_only, a.wait_s)) rc = 1;
    else if (a.setup_only) std::printf("gateway: %u partition streams ready\n", a.partitions);
    else if (!a.packets.empty()) rc = run_packets(a, pub, resync);
    else if (!a.state.empty()) rc = run_fleet_durable(a, pub, resync, outbox, outbox_counters);
    else rc = run_fleet(a, pub, resync);
    http.stop();
    kvs::nats_close(link);
    nats_Close();
    return rc;
}
