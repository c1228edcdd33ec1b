// Fixed work for instruction counting: the steady state of the batch
// pipeline, the JSON run and the JSON decompression over a generated fleet,
// and the fact compression of every reading.
// Everything a host would prepare (batch requests, JSON requests) is built
// before the measured functions run, and the first tick, which registers
// every template, runs outside them. scripts/callgrind.sh runs this under
// callgrind with collection switched on inside one kvb_*_pass function at a
// time and divides the instructions by the reading count printed here.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fleet.h"
#include "korvantessel_tamrel.h"

using namespace kvbench;

namespace {

struct Pass {
    std::vector<std::string> requests;
    std::vector<std::vector<uint8_t>> results;  // one output buffer per request
    std::vector<int32_t> lengths;
};

void prepare_outputs(Pass& p, size_t cap) {
    p.results.assign(p.requests.size(), std::vector<uint8_t>(cap));
    p.lengths.assign(p.requests.size(), 0);
}

}  // namespace

namespace {

// The library calls of one pass. The priming passes call these directly;
// the measured ones below go through a kvb_*_pass function, which is what
// callgrind counts, so the priming never weighs in.
void pipeline_calls(Pass* p) {
    for (size_t i = 0; i < p->requests.size(); ++i)
        p->lengths[i] = kv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(p->requests[i].data()),
                                             p->requests[i].size(), p->results[i].data(), p->results[i].size());
}

void json_run_calls(Pass* p) {
    for (size_t i = 0; i < p->requests.size(); ++i)
        p->lengths[i] = kv_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(p->requests[i].data()),
                                              p->requests[i].size(), p->results[i].data(), p->results[i].size());
}

void decompress_calls(Pass* p) {
    for (size_t i = 0; i < p->requests.size(); ++i)
        p->lengths[i] = kv_fusion_decompress_json_v1(reinterpret_cast<const uint8_t*>(p->requests[i].data()),
                                                     p->requests[i].size(), p->results[i].data(),
                                                     p->results[i].size());
}

}  // namespace

// The measured functions: nothing but the library calls.
extern "C" __attribute__((noinline)) void kvb_pipeline_pass(Pass* p) { pipeline_calls(p); }

extern "C" __attribute__((noinline)) void kvb_compress_pass(Pass* p, uint64_t compressor) {
    for (size_t i = 0; i < p->requests.size(); ++i)
        p->lengths[i] = kv_compress_fact_v1(compressor, reinterpret_cast<const uint8_t*>(p->requests[i].data()),
                                            p->requests[i].size(), p->results[i].data(), p->results[i].size());
}

extern "C" __attribute__((noinline)) void kvb_json_run_pass(Pass* p) { json_run_calls(p); }

extern "C" __attribute__((noinline)) void kvb_decompress_pass(Pass* p) { decompress_calls(p); }

namespace {

size_t failures(const Pass& p) {
    size_t n = 0;
    for (int32_t r : p.lengths) n += r <= 0;
    return n;
}

std::string decompress_request(uint64_t ctx, std::string_view packet) {
    std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"";
    append_base64(req, packet);
    req += "\"}";
    return req;
}

}  // namespace

int main(int argc, char** argv) {
    FleetOptions fo;
    fo.ticks = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
        if (a == "--sources") fo.sources = uint32_t(v);
        else if (a == "--ticks") fo.ticks = uint32_t(v);
        else if (a == "--seed") fo.seed = v;
        else {
            std::fprintf(stderr, "usage: kv_instr [--sources N] [--ticks N] [--seed N]\n");
            return 2;
        }
    }
    if (fo.ticks < 2 || fo.sources == 0) return 2;
    const Fleet fleet = make_fleet(fo);
    const size_t per_tick = fo.sources;
    const size_t steady = fleet.readings.size() - per_tick;

    const std::string config = compressor_config(4);
    const uint64_t comp = kv_compressor_create_v1(reinterpret_cast<const uint8_t*>(config.data()), config.size());
    const uint64_t send_ctx = 0x6b76100000000001ULL, run_ctx = 0x6b76100000000002ULL,
                   recv_ctx = 0x6b76100000000003ULL;

    // Batch pipeline: one batch per tick; the first tick primes the context.
    Pass warm, pipe;
    for (uint32_t t = 0; t < fo.ticks; ++t) {
        std::string blob;
        append_batch_header(blob, comp, send_ctx, uint32_t(per_tick), "");
        for (size_t i = t * per_tick; i < (t + 1) * per_tick; ++i)
            append_batch_item(blob, fleet.readings[i].aid, 0, fleet.readings[i]);
        (t == 0 ? warm : pipe).requests.push_back(std::move(blob));
    }
    prepare_outputs(warm, 1 << 20);
    prepare_outputs(pipe, 1 << 20);
    pipeline_calls(&warm);
    kvb_pipeline_pass(&pipe);

    // Fact compression alone, every reading's record.
    Pass comp_pass;
    for (const Fact& f : fleet.readings) {
        std::string record;
        append_fact_record(record, f);
        comp_pass.requests.push_back(std::move(record));
    }
    prepare_outputs(comp_pass, 4096);
    kvb_compress_pass(&comp_pass, comp);

    // JSON run on the compressed texts of the same readings.
    Pass run_warm, run;
    std::vector<uint8_t> text(1 << 16);
    for (size_t i = 0; i < fleet.readings.size(); ++i) {
        std::string record;
        append_fact_record(record, fleet.readings[i]);
        const int32_t n = kv_compress_fact_v1(comp, reinterpret_cast<const uint8_t*>(record.data()), record.size(),
                                              text.data(), text.size());
        std::string req = "{\"ctx_id\":" + std::to_string(run_ctx) + ",\"src_aid\":" +
                          std::to_string(fleet.readings[i].aid) + ",\"raw_input\":\"";
        append_json_escaped(req, std::string_view(reinterpret_cast<const char*>(text.data()), n > 0 ? size_t(n) : 0));
        req += "\"}";
        (i < per_tick ? run_warm : run).requests.push_back(std::move(req));
    }
    prepare_outputs(run_warm, 1 << 16);
    prepare_outputs(run, 1 << 16);
    json_run_calls(&run_warm);
    kvb_json_run_pass(&run);

    // Decompression of the pipeline's packets, in order.
    Pass dec_warm, dec;
    std::vector<std::string_view> packets;
    size_t pipeline_failed = failures(warm) + failures(pipe);
    for (size_t b = 0; b < fo.ticks; ++b) {
        const Pass& src = b == 0 ? warm : pipe;
        const size_t k = b == 0 ? 0 : b - 1;
        if (src.lengths[k] <= 0 ||
            !split_batch_result({reinterpret_cast<const char*>(src.results[k].data()), size_t(src.lengths[k])},
                                packets))
            continue;
        for (std::string_view p : packets) {
            if (p.empty()) {
                ++pipeline_failed;
                continue;
            }
            (b == 0 ? dec_warm : dec).requests.push_back(decompress_request(recv_ctx, p));
        }
    }
    prepare_outputs(dec_warm, 1 << 16);
    prepare_outputs(dec, 1 << 16);
    decompress_calls(&dec_warm);
    kvb_decompress_pass(&dec);

    std::printf("readings %zu steady %zu\n", fleet.readings.size(), steady);
    std::printf("pipeline_readings %zu failed %zu\n", steady, pipeline_failed);
    std::printf("compress_readings %zu failed %zu\n", comp_pass.requests.size(), failures(comp_pass));
    std::printf("json_run_readings %zu failed %zu\n", run.requests.size(), failures(run_warm) + failures(run));
    std::printf("decompress_readings %zu failed %zu\n", dec.requests.size(), failures(dec_warm) + failures(dec));
    kv_compressor_free_v1(comp);
    return 0;
}
