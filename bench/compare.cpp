// Side-by-side comparison: the same fleet's readings sent with this
// library's batch pipeline and JSON run, and with the formats a user would
// otherwise pick (compact JSON + zstd, with and without a trained
// dictionary, MessagePack, Protocol Buffers). Per reading it reports wire
// bytes, sender CPU time and receiver CPU time, absolute and as ratios
// against the batch pipeline, then checks the performance targets.
//
// The fleet is generated from a fixed seed before anything is measured.
// Every pass of every format starts from fresh state; passes of the formats
// are interleaved and the fastest of --repeat passes counts, which keeps the
// figures steady on a machine that other work shares. The targets' ratios
// set each pass against the other side's pass of the same round and take
// the median over the rounds.
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "alloc_count.h"
#include "korvantessel_tamrel.h"
#include "peers.h"
#include "registry_floor.h"
#include "svg_chart.h"

using namespace kvbench;

namespace {

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Options {
    FleetOptions fleet;
    size_t batch = 0;  // 0: one tick of the whole fleet per batch
    int repeat = 5;
    int zstd_level = 3;
    size_t dict_readings = 0;  // 0: the first 5 ticks
    uint32_t precision = 4;
    bool registry = true;
    std::string registry_dir;
    std::string svg;  // where the chart goes; empty: no chart
};

void usage() {
    std::puts(
        "kv_compare: wire bytes and CPU per reading, this library against other formats\n"
        "  --sources N        sources in the fleet (200)\n"
        "  --sensors N        sensors per source (8)\n"
        "  --ticks N          readings per source, one every 5 s (100)\n"
        "  --seed N           fleet seed (20240611)\n"
        "  --change-p X       chance that a value moves per reading (0.3)\n"
        "  --batch N          readings per batch call (one tick: --sources)\n"
        "  --repeat N         passes per format; the fastest counts (5)\n"
        "  --zstd-level N     zstd level (3)\n"
        "  --dict-readings N  readings the zstd dictionary is trained on (5 ticks)\n"
        "  --precision N      compressor precision (4)\n"
        "  --registry DIR     where the registry rows keep their files (a fresh temporary directory)\n"
        "  --no-registry      leave out the rows with a registry\n"
        "  --svg FILE         also write the table as a bar chart (SVG) to FILE");
}

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", what);
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&](const char* what) { return std::strtoull(value(what), nullptr, 10); };
        if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        } else if (a == "--sources") o.fleet.sources = uint32_t(number("--sources"));
        else if (a == "--sensors") o.fleet.sensors = uint32_t(number("--sensors"));
        else if (a == "--ticks") o.fleet.ticks = uint32_t(number("--ticks"));
        else if (a == "--seed") o.fleet.seed = number("--seed");
        else if (a == "--change-p") o.fleet.change_p = std::strtod(value("--change-p"), nullptr);
        else if (a == "--batch") o.batch = number("--batch");
        else if (a == "--repeat") o.repeat = int(number("--repeat"));
        else if (a == "--zstd-level") o.zstd_level = int(number("--zstd-level"));
        else if (a == "--dict-readings") o.dict_readings = number("--dict-readings");
        else if (a == "--precision") o.precision = uint32_t(number("--precision"));
        else if (a == "--registry") o.registry_dir = value("--registry");
        else if (a == "--no-registry") o.registry = false;
        else if (a == "--svg") o.svg = value("--svg");
        else {
            std::fprintf(stderr, "unknown option %s (try --help)\n", a.c_str());
            return false;
        }
    }
    if (o.fleet.sources == 0 || o.fleet.ticks < 2 || o.repeat < 1) {
        std::fprintf(stderr, "need at least 1 source, 2 ticks and 1 pass\n");
        return false;
    }
    if (o.batch == 0) o.batch = o.fleet.sources;
    if (o.dict_readings == 0) o.dict_readings = size_t(o.fleet.sources) * std::min<uint32_t>(5, o.fleet.ticks);
    return true;
}

struct Row {
    std::string tag;
    std::unique_ptr<Peer> peer;
    Messages wire;
    // Fastest pass: whole stream and its steady part (every tick after the first).
    double send_all = 1e300, send_steady = 1e300, recv_all = 1e300, recv_steady = 1e300;
    // Every pass's whole stream, in round order.
    std::vector<double> send_passes, recv_passes;
    uint64_t send_allocs = 0, recv_allocs = 0;  // steady part, last pass
    size_t send_failed = 0, recv_failed = 0;
    bool receive_run = true;
};

void add_row(std::vector<Row>& rows, const char* tag, std::unique_ptr<Peer> peer) {
    rows.emplace_back();
    rows.back().tag = tag;
    rows.back().peer = std::move(peer);
}

struct KindStats {
    size_t count = 0, bytes = 0;
};

// Allocations inside kv_pipeline_batch_v1 for steady-state items of one
// kind: a batch of k items and one of 2k items on a primed context; the
// difference per added item is what each further item allocates.
struct AllocProbe {
    double heart_per_item = 0, diff_per_item = 0;
    double heart_batch = 0, diff_batch = 0;  // whole call, k items
    bool ok = false;
};

AllocProbe probe_pipeline_allocations(const Fleet& fleet, uint32_t precision) {
    AllocProbe probe;
    const std::string config = compressor_config(precision);
    const uint64_t comp = kv_compressor_create_v1(reinterpret_cast<const uint8_t*>(config.data()), config.size());
    if (!comp) return probe;
    const uint32_t k = fleet.opt.sources;
    std::vector<Fact> base(fleet.readings.begin(), fleet.readings.begin() + k), bumped = base;
    for (Fact& f : bumped) f.sensors[0].value += 1;  // one changed value: a DIFF against base
    std::vector<uint8_t> out(1 << 22);
    std::string blob;
    auto run = [&](uint64_t ctx, const std::vector<Fact>& a, const std::vector<Fact>* b, uint64_t& allocs) {
        blob.clear();
        append_batch_header(blob, comp, ctx, uint32_t(a.size() * (b ? 2 : 1)), "");
        for (size_t i = 0; i < a.size(); ++i) {
            append_batch_item(blob, a[i].aid, 0, a[i]);
            if (b) append_batch_item(blob, (*b)[i].aid, 0, (*b)[i]);
        }
        const uint64_t before = allocations();
        const int32_t r = kv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(blob.data()), blob.size(), out.data(),
                                               out.size());
        allocs = allocations() - before;
        return r > 0;
    };
    static uint64_t ctx = 0x6b76a110c0000000ULL;
    uint64_t a1 = 0, a2 = 0, ignored = 0;
    bool ok = true;
    // HEART: the primed reading again, k items, then 2k items (each source twice).
    ok &= run(++ctx, base, nullptr, ignored) && run(ctx, base, nullptr, ignored);  // prime, settle buffers
    ok &= run(ctx, base, nullptr, a1) && run(ctx, base, &base, a2);
    probe.heart_batch = double(a1);
    probe.heart_per_item = (double(a2) - double(a1)) / k;
    // DIFF: alternate between the two readings, so every item changes one value.
    ok &= run(++ctx, base, nullptr, ignored) && run(ctx, bumped, &base, ignored);
    ok &= run(ctx, bumped, nullptr, a1) && run(ctx, base, &bumped, a2);
    probe.diff_batch = double(a1);
    probe.diff_per_item = (double(a2) - double(a1)) / k;
    probe.ok = ok;
    kv_compressor_free_v1(comp);
    return probe;
}

std::string fmt(double v, int prec = 0) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", prec, v);
    return b;
}

std::string ratio(double v, double base) {
    if (base <= 0 || v <= 0) return "-";
    const double r = v / base;
    return fmt(r, r < 10 ? 2 : 1) + "x";
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse_options(argc, argv, opt)) return 2;

    const double g0 = cpu_seconds();
    const Fleet fleet = make_fleet(opt.fleet);
    const double gen_s = cpu_seconds() - g0;
    const size_t total = fleet.readings.size();
    const size_t first_tick = fleet.opt.sources;
    const size_t steady = total - first_tick;

    std::string registry_dir = opt.registry_dir;
    bool own_registry_dir = false;
    if (opt.registry && registry_dir.empty()) {
        char tmpl[] = "/tmp/kv_compare.XXXXXX";
        if (!mkdtemp(tmpl)) {
            std::perror("mkdtemp");
            return 1;
        }
        registry_dir = tmpl;
        own_registry_dir = true;
    }

    std::vector<Row> rows;
    LibraryOptions lib;
    lib.batch = opt.batch;
    lib.precision = opt.precision;
    add_row(rows, "(a)", make_library_batch(lib));
    add_row(rows, "(b)", make_library_json_run(lib));
    if (opt.registry) {
        LibraryOptions reg = lib;
        reg.registry_root = registry_dir;
        add_row(rows, "(a+r)", make_library_batch(reg));
        for (const char* level : {"none", "group", "each"})
            add_row(rows, level[0] == 'g' ? "(a+j)" : level[0] == 'n' ? "(a+j0)" : "(a+j1)",
                    make_library_durable(lib, registry_dir, level));
    }
#if KV_PEER_JSON_ZSTD
    add_row(rows, "(c)", make_json_zstd(opt.zstd_level, 0));
    add_row(rows, "(c+d)", make_json_zstd(opt.zstd_level, opt.dict_readings));
#endif
#if KV_PEER_MSGPACK
    add_row(rows, "(d)", make_msgpack());
#endif
#if KV_PEER_PROTOBUF
    add_row(rows, "(e)", make_protobuf());
#endif
#if KV_PEER_JSON_ZSTD
    add_row(rows, "(ref)", make_json_plain());
#endif

    for (Row& r : rows) {
        r.peer->setup(fleet);
        r.wire.reserve(total * 1024, total);
    }

    // The file system floor of the registry row: its files, as its first send
    // pass left them (every pass writes the same), written once per saving
    // reading with nothing else. From the second send pass on, the row's
    // passes run batch by batch with the floor's writes for the same
    // readings after each batch (see FloorPass), and its ratios compare the
    // row and the floor of those passes only.
    const Row* reg = nullptr;
    for (const Row& r : rows)
        if (r.tag == "(a+r)") reg = &r;
    FloorPlan floor_plan;
    FloorResult floor_send, floor_recv;
    int floor_passes = 0;
    // Runs part(from, count) over readings [0, total) as the row's own pass
    // would, in the same batches; with the floor beside it once it is known.
    // Answers the row's CPU seconds of the whole and of the steady part and
    // the allocations of the steady part.
    struct Timed {
        double all = 0, steady = 0;
        uint64_t allocs = 0;
    };
    auto run_pass = [&](bool registry_row, FloorResult& floor, auto part) {
        Timed t;
        const bool beside = registry_row && floor_plan.ok;
        if (!beside) {
            const double t0 = cpu_seconds();
            part(size_t(0), first_tick);
            const double t1 = cpu_seconds();
            const uint64_t a0 = allocations();
            part(first_tick, steady);
            const uint64_t a1 = allocations();
            const double t2 = cpu_seconds();
            return Timed{t2 - t0, t2 - t1, a1 - a0};
        }
        FloorPass fp(floor_plan, registry_dir, floor_passes++);
        double floor_s = 0;
        for (const auto& [begin, end] : {std::pair{size_t(0), first_tick}, std::pair{first_tick, total}}) {
            for (size_t at = begin; at < end; at += opt.batch) {
                const size_t n = std::min(opt.batch, end - at);
                const double t0 = cpu_seconds();
                const uint64_t a0 = allocations();
                part(at, n);
                const uint64_t a1 = allocations();
                const double dt = cpu_seconds() - t0;
                t.all += dt;
                if (begin == first_tick) t.steady += dt, t.allocs += a1 - a0;
                floor_s += fp.write(at + n);
            }
        }
        if (fp.ok()) floor.keep(t.all, floor_s, floor_plan.writes.size(), fp.bytes());
        return t;
    };

    // Send passes, formats interleaved within each round.
    for (int rep = 0; rep < opt.repeat; ++rep) {
        for (Row& r : rows) {
            r.wire.clear();
            r.peer->begin_send_pass();
            const Timed t = run_pass(&r == reg, floor_send,
                                     [&](size_t from, size_t count) { r.peer->send(fleet, from, count, r.wire); });
            if (t.all < r.send_all) r.send_all = t.all, r.send_steady = t.steady;
            r.send_passes.push_back(t.all);
            r.send_allocs = t.allocs;
            if (&r == reg && !floor_plan.ok && rep == 0) {
                std::vector<std::pair<uint32_t, FloorFile>> files;
                if (read_registry_files(r.peer->send_registry_root(), files))
                    floor_plan = plan_registry_floor(fleet, r.wire, std::move(files));
            }
        }
    }
    for (Row& r : rows) {
        r.send_failed = 0;
        for (size_t i = 0; i < total; ++i) r.send_failed += r.wire.at(i).empty();
    }
    size_t saved_steady = 0;
    if (reg)
        for (size_t i = first_tick; i < total; ++i) saved_steady += packet_saves_registry(reg->wire.at(i));
    // Receive passes over the last send pass's messages.
    for (int rep = 0; rep < opt.repeat; ++rep) {
        for (Row& r : rows) {
            r.peer->begin_receive_pass();
            size_t failed = 0;
            const Timed t = run_pass(&r == reg, floor_recv,
                                     [&](size_t from, size_t count) { failed += r.peer->receive(r.wire, from, count); });
            if (t.all < r.recv_all) r.recv_all = t.all, r.recv_steady = t.steady;
            r.recv_passes.push_back(t.all);
            r.recv_allocs = t.allocs;
            r.recv_failed = failed;
        }
    }
    const AllocProbe probe = probe_pipeline_allocations(fleet, opt.precision);
    if (own_registry_dir) std::filesystem::remove_all(registry_dir);

    // ---- report
    std::printf("fleet: %u sources x %u sensors, %u readings each (every 5 s), change p %.2f, seed %" PRIu64
                "; %zu readings, %zu after the first tick\n",
                fleet.opt.sources, fleet.opt.sensors, fleet.opt.ticks, fleet.opt.change_p, fleet.opt.seed, total,
                steady);
    std::printf("generated in %.2f s before measuring; batch %zu readings; fastest of %d passes; compressor "
                "precision %u\n\n",
                gen_s, opt.batch, opt.repeat, opt.precision);

    const Row& a = rows[0];
    const double a_bytes = [&] {
        size_t b = 0;
        for (size_t i = 0; i < total; ++i) b += a.wire.at(i).size();
        return double(b) / double(total);
    }();
    const double a_send = a.send_all / double(total) * 1e9, a_recv = a.recv_all / double(total) * 1e9;

    std::printf("| | format | bytes/reading | steady bytes/reading | bytes x(a) | send ns/reading | send x(a) | "
                "receive ns/reading | receive x(a) | allocs/reading send, receive |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Row& r : rows) {
        size_t bytes = 0, steady_bytes = 0;
        for (size_t i = 0; i < total; ++i) {
            const size_t n = r.wire.at(i).size();
            bytes += n;
            if (i >= first_tick) steady_bytes += n;
        }
        const double b = double(bytes) / double(total);
        const double sb = double(steady_bytes) / double(steady);
        const double s = r.send_all / double(total) * 1e9, v = r.recv_all / double(total) * 1e9;
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s, %s |\n", r.tag.c_str(), r.peer->name().c_str(),
                    fmt(b, 1).c_str(), fmt(sb, 1).c_str(), ratio(b, a_bytes).c_str(), fmt(s).c_str(),
                    ratio(s, a_send).c_str(), fmt(v).c_str(), ratio(v, a_recv).c_str(),
                    fmt(double(r.send_allocs) / double(steady), 2).c_str(),
                    fmt(double(r.recv_allocs) / double(steady), 2).c_str());
    }
    for (const Row& r : rows) {
        if (r.send_failed || r.recv_failed)
            std::printf("!! %s %s: %zu readings not sent, %zu not received\n", r.tag.c_str(), r.peer->name().c_str(),
                        r.send_failed, r.recv_failed);
    }

    // Packet kinds of the library's stream.
    std::printf("\npackets of (a) by kind:\n\n| kind | count | bytes/packet | steady count | steady bytes/packet |\n"
                "|---|---:|---:|---:|---:|\n");
    std::map<std::string, KindStats> all, st;
    for (size_t i = 0; i < total; ++i) {
        const std::string_view p = a.wire.at(i);
        const char* k = p.empty() ? "none" : packet_kind(p);
        all[k].count++, all[k].bytes += p.size();
        if (i >= first_tick) st[k].count++, st[k].bytes += p.size();
    }
    for (const auto& [k, s] : all) {
        const KindStats& t = st[k];
        std::printf("| %s | %zu | %s | %zu | %s |\n", k.c_str(), s.count,
                    fmt(double(s.bytes) / double(s.count), 1).c_str(), t.count,
                    t.count ? fmt(double(t.bytes) / double(t.count), 1).c_str() : "-");
    }

    // Targets.
    std::printf("\ntargets:\n");
    const Row* c = nullptr;
    for (const Row& r : rows)
        if (r.tag == "(c)") c = &r;
    if (c) {
        // The machine this runs on changes pace for seconds at a time, which
        // can fall on one format's passes and not on the other's. So each of
        // our passes is set against the peer's pass of the same round, and
        // the ratio is the median over the rounds; the times are the fastest
        // passes.
        auto paired = [](const std::vector<double>& peer, const std::vector<double>& ours) {
            std::vector<double> r;
            for (size_t k = 0; k < peer.size() && k < ours.size(); ++k) r.push_back(peer[k] / ours[k]);
            return median(r);
        };
        const double send_ratio = paired(c->send_passes, a.send_passes);
        std::printf("- batch pipeline send: %.0f ns per reading, JSON + zstd -%d: %.0f ns; 1/%.2f of it, the median "
                    "of the %d rounds (target: 1/10 or less): %s\n",
                    a_send, opt.zstd_level, c->send_all / double(total) * 1e9, send_ratio, opt.repeat,
                    send_ratio >= 10 ? "met" : "NOT met");
        const double recv_ratio = paired(c->recv_passes, a.recv_passes);
        std::printf("- decompression of a packet to its JSON answer: %.0f ns, JSON + zstd decompress and parse: "
                    "%.0f ns; 1/%.2f of it, the median of the %d rounds (target: 1/3 or less): %s\n",
                    a_recv, c->recv_all / double(total) * 1e9, recv_ratio, opt.repeat,
                    recv_ratio >= 3 ? "met" : "NOT met");
    } else {
        std::printf("- JSON + zstd peer not built: CPU targets not checked\n");
    }
    if (reg && floor_send.ok && floor_recv.ok && floor_send.files > 0) {
        const double send_floor = floor_send.seconds / double(floor_send.files) * 1e9;
        const double recv_floor = floor_recv.seconds / double(floor_recv.files) * 1e9;
        const size_t saved = floor_send.files;
        const double send_per = floor_send.row_seconds / double(saved) * 1e9;
        const double recv_per = floor_recv.row_seconds / double(saved) * 1e9;
        std::printf("- registry floor: a bare write to a temporary file and rename, the same %zu files of %.0f bytes "
                    "on average, after each batch of the row's passes: %.0f ns per file beside the send passes, "
                    "%.0f beside the receive passes\n",
                    floor_send.files, double(floor_send.bytes) / double(floor_send.files), send_floor, recv_floor);
        // Each pass against the floor written beside it, the median over
        // those passes, as for the CPU targets.
        const double send_x = median(floor_send.ratios), recv_x = median(floor_recv.ratios);
        std::printf("- batch pipeline + registry per changed reading (%zu of %zu readings save a file): send %.0f ns, "
                    "%.2fx its floor, receive %.0f ns, %.2fx, each the median over the passes of the row against "
                    "the floor beside it (target: 1.5x or less): %s\n",
                    saved, total, send_per, send_x, recv_per, recv_x, send_x <= 1.5 && recv_x <= 1.5 ? "met" : "NOT met");
        const double sa = saved_steady ? double(reg->send_allocs) / double(saved_steady) : 0;
        const double ra = saved_steady ? double(reg->recv_allocs) / double(saved_steady) : 0;
        std::printf("- allocations per saved file, steady part: send %.2f, receive %.2f (target: 2 or less): %s\n", sa,
                    ra, sa <= 2 && ra <= 2 ? "met" : "NOT met");
    } else if (reg) {
        std::printf("- registry floor could not be measured\n");
    }
    for (const Row& r : rows) {
        if (r.tag != "(a+j)") continue;
        // Paired by round, as above: each durable pass against the in-memory
        // pass of the same round.
        std::vector<double> sx, rx;
        for (size_t k = 0; k < r.send_passes.size() && k < a.send_passes.size(); ++k) sx.push_back(r.send_passes[k] / a.send_passes[k]);
        for (size_t k = 0; k < r.recv_passes.size() && k < a.recv_passes.size(); ++k) rx.push_back(r.recv_passes[k] / a.recv_passes[k]);
        std::printf("- durable contexts (a+j0 none, a+j group, a+j1 each): the calling thread's CPU, so neither the "
                    "group thread's syncs nor the wait for a sync at each are in it; target 2.0x or less at group: %s\n",
                    median(sx) <= 2.0 && median(rx) <= 2.0 ? "met" : "NOT met");
        std::printf("durable: send %.2fx, receive %.2fx the in-memory cost (group commit)\n", median(sx), median(rx));
    }
    if (probe.ok) {
        std::printf("- allocations per further steady item in kv_pipeline_batch_v1: HEART %.3f, DIFF %.3f "
                    "(whole call of %u items: %.0f and %.0f; target: 0 per item): %s\n",
                    probe.heart_per_item, probe.diff_per_item, fleet.opt.sources, probe.heart_batch,
                    probe.diff_batch, probe.heart_per_item <= 0 && probe.diff_per_item <= 0 ? "met" : "NOT met");
    } else {
        std::printf("- allocation probe of kv_pipeline_batch_v1 failed to run\n");
    }

    if (!opt.svg.empty()) {
        // One bar per format; the registry row is left out, its CPU is of
        // another order (the file system) and would flatten every other bar.
        std::vector<ChartRow> chart;
        for (const Row& r : rows) {
            if (&r == reg) continue;
            size_t bytes = 0;
            for (size_t i = 0; i < total; ++i) bytes += r.wire.at(i).size();
            chart.push_back(ChartRow{r.tag + " " + r.peer->name(), double(bytes) / double(total),
                                     r.send_all / double(total) * 1e9, r.recv_all / double(total) * 1e9,
                                     r.peer->packets()});
        }
        char title[160];
        std::snprintf(title, sizeof title, "%u sources x %u sensors x %u readings, per reading (shorter is better)",
                      fleet.opt.sources, fleet.opt.sensors, fleet.opt.ticks);
        if (FILE* f = std::fopen(opt.svg.c_str(), "w")) {
            const std::string svg = svg_chart(title, chart);
            std::fwrite(svg.data(), 1, svg.size(), f);
            std::fclose(f);
            std::printf("\nchart written to %s\n", opt.svg.c_str());
        } else {
            std::perror(opt.svg.c_str());
            return 1;
        }
    }
    return 0;
}
