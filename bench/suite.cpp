// Google Benchmark suite of the hot paths, on readings of the generated
// fleet. Every benchmark reports items per second (one item is one reading,
// packet or batch entry), bytes per second where an input size means
// something, and "allocs/item": heap allocations per item in the measured
// loop (the program counts operator new).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "compress/compressor.h"
#include "decompose/decompose.h"
#include "fleet.h"
#include "fusion/decoder.h"
#include "fusion/encoder.h"
#include "fusion/reading_limits.h"
#include "korvantessel_tamrel.h"
#include "wire/commands.h"
#include "wire/crc.h"
#include "wire/header.h"
#include "wire/packet_writer.h"

using namespace kvbench;

namespace {

constexpr uint32_t kSources = 200;
constexpr uint32_t kTicks = 20;

// Shared inputs, built once before the first benchmark runs.
struct Inputs {
    Fleet fleet;
    std::shared_ptr<kv::FactCompressor> compressor;
    uint64_t compressor_handle = 0;
    std::vector<std::string> records;  // fact record per reading
    std::vector<std::string> texts;    // compressed fact text per reading
};

const Inputs& inputs() {
    static const Inputs* in = [] {
        auto* p = new Inputs;
        FleetOptions fo;
        fo.sources = kSources;
        fo.ticks = kTicks;
        p->fleet = make_fleet(fo);
        const std::string config = compressor_config(4);
        p->compressor = kv::compressor_from_config(reinterpret_cast<const uint8_t*>(config.data()), config.size());
        p->compressor_handle =
            kv_compressor_create_v1(reinterpret_cast<const uint8_t*>(config.data()), config.size());
        for (const Fact& f : p->fleet.readings) {
            std::string rec;
            append_fact_record(rec, f);
            std::string text;
            kv::compress_fact(*p->compressor, reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), text);
            p->records.push_back(std::move(rec));
            p->texts.push_back(std::move(text));
        }
        return p;
    }();
    return *in;
}

// Reports items, bytes and allocations for a loop over `items` items.
class Tally {
public:
    explicit Tally(benchmark::State& st) : st_(st), allocs_(allocations()) {}
    ~Tally() {
        const uint64_t a = allocations() - allocs_;
        st_.SetItemsProcessed(int64_t(items_));
        if (bytes_) st_.SetBytesProcessed(int64_t(bytes_));
        st_.counters["allocs/item"] = items_ ? double(a) / double(items_) : 0.0;
    }
    void add(size_t items, size_t bytes = 0) { items_ += items, bytes_ += bytes; }

private:
    benchmark::State& st_;
    uint64_t allocs_;
    size_t items_ = 0, bytes_ = 0;
};

uint64_t fresh_ctx() {
    static uint64_t next = 0x6b76b00000000000ULL;
    return ++next;
}

// ---- decomposition and fact compression

void BM_Decompose(benchmark::State& st) {
    const Inputs& in = inputs();
    std::string tmpl;
    kv::Decomposition d;
    size_t i = 0;
    Tally t(st);
    for (auto _ : st) {
        const std::string& text = in.texts[i];
        benchmark::DoNotOptimize(kv::decompose(text, tmpl, d));
        t.add(1, text.size());
        if (++i == in.texts.size()) i = 0;
    }
}
BENCHMARK(BM_Decompose);

void BM_CompressFact(benchmark::State& st) {
    const Inputs& in = inputs();
    std::string out;
    size_t i = 0;
    Tally t(st);
    for (auto _ : st) {
        const std::string& rec = in.records[i];
        benchmark::DoNotOptimize(
            kv::compress_fact(*in.compressor, reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), out));
        t.add(1, rec.size());
        if (++i == in.records.size()) i = 0;
    }
}
BENCHMARK(BM_CompressFact);

// ---- fusion encoder and decoder

// One source's template with two value lists that differ in a few
// positions: the fleet's first two readings of source 0, plus the DIFF
// bodies that take the receiver from one to the other.
struct EncodeCase {
    std::string text_a, text_b, tmpl;
    kv::Decomposition a, b;
    uint32_t aid = 0;
};

const EncodeCase& encode_case() {
    static const EncodeCase* c = [] {
        auto* p = new EncodeCase;
        const Inputs& in = inputs();
        p->aid = in.fleet.readings[0].aid;
        // Look for a tick whose template matches tick 0 and whose values differ.
        p->text_a = in.texts[0];
        std::string tb;
        kv::decompose(p->text_a, p->tmpl, p->a);
        for (uint32_t t = 1; t < kTicks; ++t) {
            p->text_b = in.texts[size_t(t) * kSources];
            kv::decompose(p->text_b, tb, p->b);
            if (tb == p->tmpl) break;
        }
        kv::decompose(p->text_a, p->tmpl, p->a);  // views into p->text_a
        return p;
    }();
    return *c;
}

std::span<const std::string_view> values_of(const kv::Decomposition& d) {
    return {d.values.data(), d.values.size()};
}

// kind: 0 HEART (same values again), 1 DIFF (alternating values),
// 2 FULL (full strategy, alternating values so they are stored each time).
void BM_Encode(benchmark::State& st) {
    const EncodeCase& c = encode_case();
    const int kind = int(st.range(0));
    kv::FusionState state;
    kv::FusionFrame frame;
    kv::fusion_encode(state, c.aid, false, c.tmpl, values_of(c.a), frame);
    // HEART repeats B, so B is stored before the loop.
    if (kind == 0) kv::fusion_encode(state, c.aid, false, c.tmpl, values_of(c.b), frame);
    bool flip = false;
    Tally t(st);
    for (auto _ : st) {
        const kv::Decomposition& d = (kind == 0 || !flip) ? c.b : c.a;
        flip = !flip;
        benchmark::DoNotOptimize(kv::fusion_encode(state, c.aid, kind == 2, c.tmpl, values_of(d), frame));
        t.add(1);
    }
    const uint8_t want = kind == 0 ? kv::kHeart : kind == 1 ? kv::kDiff : kv::kFull;
    if (frame.cmd != want) st.SkipWithError("the frame is not of the benchmarked kind");
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Arg(2)->ArgName("heart0_diff1_full2");

void BM_Decode(benchmark::State& st) {
    const EncodeCase& c = encode_case();
    const bool diff = st.range(0) == 1;
    kv::FusionState sender, receiver;
    kv::FusionFrame frame;
    // The receiver's memory equals the sender's after the same encodes.
    kv::fusion_encode(receiver, c.aid, false, c.tmpl, values_of(c.a), frame);
    kv::fusion_encode(sender, c.aid, false, c.tmpl, values_of(c.a), frame);
    const uint32_t tid = frame.tid;
    kv::fusion_encode(sender, c.aid, false, c.tmpl, values_of(c.b), frame);
    const std::string to_b(frame.payload_view());
    kv::fusion_encode(sender, c.aid, false, c.tmpl, values_of(c.a), frame);
    const std::string to_a(frame.payload_view());
    const std::string_view ts = c.b.ts;
    std::string out;
    bool flip = false;
    Tally t(st);
    for (auto _ : st) {
        const std::string& body = flip ? to_a : to_b;
        flip = !flip;
        const bool ok = diff ? kv::fusion_decode(receiver, c.aid, kv::kDiff, tid, ts, body, out)
                             : kv::fusion_decode(receiver, c.aid, kv::kHeart, tid, ts, {}, out);
        if (!ok) {
            st.SkipWithError("decode failed");
            break;
        }
        t.add(1, out.size());
    }
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->ArgName("heart0_diff1");

// ---- packet primitives

void BM_WritePacket(benchmark::State& st) {
    const EncodeCase& c = encode_case();
    kv::FusionState sender;
    kv::FusionFrame frame;
    kv::fusion_encode(sender, c.aid, false, c.tmpl, values_of(c.a), frame);
    kv::fusion_encode(sender, c.aid, false, c.tmpl, values_of(c.b), frame);
    std::string out;
    Tally t(st);
    for (auto _ : st) {
        out.clear();
        benchmark::DoNotOptimize(kv::write_packet(out, frame.cmd, c.aid, frame.tid, c.b.ts, frame.payload_view()));
        t.add(1, out.size());
    }
}
BENCHMARK(BM_WritePacket);

void BM_ParseHeader(benchmark::State& st) {
    const EncodeCase& c = encode_case();
    kv::FusionState sender;
    kv::FusionFrame frame;
    kv::fusion_encode(sender, c.aid, false, c.tmpl, values_of(c.a), frame);
    kv::fusion_encode(sender, c.aid, false, c.tmpl, values_of(c.b), frame);
    std::string packet;
    kv::write_packet(packet, frame.cmd, c.aid, frame.tid, c.b.ts, frame.payload_view());
    kv::HeaderMin h;
    Tally t(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(kv::parse_header_min(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), h));
        benchmark::DoNotOptimize(h);
        t.add(1, packet.size());
    }
}
BENCHMARK(BM_ParseHeader);

void BM_Crc16(benchmark::State& st) {
    std::vector<uint8_t> data(size_t(st.range(0)));
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
    Tally t(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(kv::crc16_packet(data.data(), data.size()));
        t.add(1, data.size());
    }
}
BENCHMARK(BM_Crc16)->Arg(16)->Arg(64)->Arg(512)->Arg(4096);

// ---- entry points of the service layer and the pipeline

// JSON run over the fleet's readings in stream order, one context; after the
// last reading the stream starts again (a DIFF against the last tick).
void BM_JsonRun(benchmark::State& st) {
    const Inputs& in = inputs();
    const uint64_t ctx = fresh_ctx();
    std::vector<std::string> reqs;
    for (size_t i = 0; i < in.texts.size(); ++i) {
        std::string r = "{\"ctx_id\":" + std::to_string(ctx) + ",\"src_aid\":" +
                        std::to_string(in.fleet.readings[i].aid) + ",\"raw_input\":\"";
        append_json_escaped(r, in.texts[i]);
        reqs.push_back(r + "\"}");
    }
    std::vector<uint8_t> out(1 << 16);
    size_t i = 0;
    Tally t(st);
    for (auto _ : st) {
        const std::string& r = reqs[i];
        const int32_t n =
            kv_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(r.data()), r.size(), out.data(), out.size());
        if (n <= 0) {
            st.SkipWithError("kv_fusion_run_json_v1 gave no packet");
            break;
        }
        t.add(1, r.size());
        if (++i == reqs.size()) i = 0;
    }
}
BENCHMARK(BM_JsonRun);

// The pipeline's packets for the whole fleet stream, in order, as
// decompression requests (built once).
const std::vector<std::string>& decompress_requests(uint64_t recv_ctx) {
    static std::vector<std::string>* reqs = nullptr;
    static std::vector<std::string> packets;
    if (!reqs) {
        const Inputs& in = inputs();
        const uint64_t ctx = fresh_ctx();
        std::vector<uint8_t> out(1 << 20);
        std::vector<std::string_view> split;
        for (uint32_t tick = 0; tick < kTicks; ++tick) {
            std::string blob;
            append_batch_header(blob, in.compressor_handle, ctx, kSources, "");
            for (size_t i = size_t(tick) * kSources; i < size_t(tick + 1) * kSources; ++i)
                append_batch_item(blob, in.fleet.readings[i].aid, 0, in.fleet.readings[i]);
            const int32_t n = kv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(blob.data()), blob.size(),
                                                   out.data(), out.size());
            if (n <= 0 || !split_batch_result({reinterpret_cast<const char*>(out.data()), size_t(n)}, split)) break;
            for (std::string_view p : split) packets.emplace_back(p);
        }
        reqs = new std::vector<std::string>;
    }
    reqs->clear();
    for (const std::string& p : packets) {
        std::string r = "{\"ctx_id\":" + std::to_string(recv_ctx) + ",\"packet_b64\":\"";
        append_base64(r, p);
        reqs->push_back(r + "\"}");
    }
    return *reqs;
}

// Decompression of the stream's packets in order on one receiving context;
// after the last packet the stream starts again with its FULL packets.
void BM_Decompress(benchmark::State& st) {
    const std::vector<std::string>& reqs = decompress_requests(fresh_ctx());
    if (reqs.empty()) {
        st.SkipWithError("the batch pipeline gave no packets");
        return;
    }
    std::vector<uint8_t> out(1 << 16);
    size_t i = 0;
    Tally t(st);
    for (auto _ : st) {
        const std::string& r = reqs[i];
        const int32_t n = kv_fusion_decompress_json_v1(reinterpret_cast<const uint8_t*>(r.data()), r.size(),
                                                       out.data(), out.size());
        if (n <= 0 || out[2] != '_') {  // a result starts {"__packet_meta__"
            st.SkipWithError("kv_fusion_decompress_json_v1 failed");
            break;
        }
        t.add(1, r.size());
        if (++i == reqs.size()) i = 0;
    }
}
BENCHMARK(BM_Decompress);

// One FULL packet of about 1 MB per shape, decoded again and again: the cost
// of a packet must stay near linear in its size whatever a peer puts in it.
// Shape 0 holds a single value; the others' time per packet is compared with
// its time.
std::string shaped_body(int shape, size_t size) {
    std::string b = "n.AAAAAAAB|";
    auto fill = [&](std::string_view unit) {
        while (b.size() + unit.size() <= size) b += unit;
    };
    switch (shape) {
        case 0: b += "a>b:" + std::string(size - b.size() - 5, 'c') + "|"; break;
        case 1: fill("a>b:c|"); break;        // sensors: 166,666 readings
        case 2: fill("|"); break;             // empty segments
        case 3: fill("x|"); break;            // segments that are no reading
        case 4: fill("&g|"); break;           // one key set over and over
        case 5: fill("a>\x01:\x01|"); break;  // slot bytes in the values
        case 8:                                 // the most sensors a reading may hold by default, padded
        case 9: {                               // the same, every value made of slot bytes
            const size_t n = kv::kDefaultReadingSensors;
            const size_t len = (size - b.size()) / n - 6;
            const std::string v(len / 2, shape == 8 ? 'v' : '\x01');
            for (size_t i = 0; i < n; ++i) b += "a>" + v + ":" + v + "|";
            break;
        }
        default: fill(">:|"); break;          // more readings than accepted: refused
    }
    return b;
}

void BM_DecompressShape(benchmark::State& st) {
    // Shapes 7, 10 and 11: HEART packets rebuilding the reading of shape 1,
    // 8 and 9.
    const int shape = int(st.range(0));
    const int heart_of = shape == 7 ? 1 : shape == 10 ? 8 : shape == 11 ? 9 : -1;
    const uint64_t ctx = fresh_ctx();
    std::vector<uint8_t> out(size_t(1) << 26);
    auto request = [&](std::string_view packet) {
        std::string r = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"";
        append_base64(r, packet);
        return r + "\"}";
    };
    std::string packet;
    kv::write_packet(packet, 63, 7, 24, "AAAAAAAB", shaped_body(heart_of >= 0 ? heart_of : shape, 1000000));
    if (heart_of >= 0) {
        const std::string full = request(packet);
        kv_fusion_decompress_json_v1(reinterpret_cast<const uint8_t*>(full.data()), full.size(), out.data(),
                                     out.size());
        packet.clear();
        kv::write_packet(packet, 127, 7, 24, "AAAAAAAB", "");
    }
    const std::string req = request(packet);
    for (auto _ : st) {
        const int32_t n = kv_fusion_decompress_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                                                       out.data(), out.size());
        if (n <= 0) {
            st.SkipWithError("kv_fusion_decompress_json_v1 failed");
            break;
        }
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(packet.size()));
}
BENCHMARK(BM_DecompressShape)->DenseRange(0, 11)->ArgName("shape")->Unit(benchmark::kMillisecond);

// One batch per tick of the fleet (200 items), cycling through the ticks on
// one context; with registry:1 every source's file is written below a
// temporary directory.
void BM_Pipeline(benchmark::State& st) {
    const Inputs& in = inputs();
    const bool registry = st.range(0) == 1;
    std::string root;
    if (registry) {
        char tmpl[] = "/tmp/kv_bench.XXXXXX";
        if (!mkdtemp(tmpl)) {
            st.SkipWithError("no temporary directory");
            return;
        }
        root = tmpl;
    }
    const uint64_t ctx = fresh_ctx();
    std::vector<std::string> blobs;
    for (uint32_t tick = 0; tick < kTicks; ++tick) {
        std::string blob;
        append_batch_header(blob, in.compressor_handle, ctx, kSources, root);
        for (size_t i = size_t(tick) * kSources; i < size_t(tick + 1) * kSources; ++i)
            append_batch_item(blob, in.fleet.readings[i].aid, 0, in.fleet.readings[i]);
        blobs.push_back(std::move(blob));
    }
    std::vector<uint8_t> out(1 << 20);
    size_t i = 0;
    {
        Tally t(st);
        for (auto _ : st) {
            const std::string& b = blobs[i];
            const int32_t n = kv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(b.data()), b.size(), out.data(),
                                                   out.size());
            if (n <= 0) {
                st.SkipWithError("kv_pipeline_batch_v1 failed");
                break;
            }
            t.add(kSources, b.size());
            if (++i == blobs.size()) i = 0;
        }
    }
    if (registry) std::filesystem::remove_all(root);
}
BENCHMARK(BM_Pipeline)->Arg(0)->Arg(1)->ArgName("registry");

}  // namespace

BENCHMARK_MAIN();
