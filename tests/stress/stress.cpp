// Concurrency stress: every entry point at once from several threads, on
// shared handles and contexts. Handles are created and freed while other
// threads use them, more context numbers are used than the context cache
// holds (so contexts are evicted under running calls), and the JSON calls and
// the batch call save registry files into one shared directory. Every answer
// must respect the size negotiation rule and the fixed shapes of its entry
// point; afterwards every registry file must still read back.
//
// Usage: kv_stress [seconds] [threads] [registry dir]. Built under the asan
// and tsan presets it is a CTest test with a short duration.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compress/records.h"
#include "context/context_cache.h"
#include "context/registry.h"
#include "korvantessel_tamrel.h"
#include "util/base64.h"
#include "util/bytes.h"

namespace {

constexpr size_t kStateSlots = 8;
constexpr size_t kCompressorSlots = 4;
constexpr uint64_t kContexts = 2600;  // more than the cache's 2048 (and as many mirrors)
// Source numbers are drawn from 0 to 39 in readings, batches and decompositions.
constexpr uint32_t kSources = 40;

// Shared handle slots. Threads swap in new handles and free the old ones while other threads may
// still hold the old numbers, so calls also reach freed handles.
std::atomic<uint64_t> g_states[kStateSlots];
std::atomic<uint64_t> g_compressors[kCompressorSlots];
std::atomic<bool> g_stop{false};
// Counts failed checks from all threads; a failure is logged and counted, and the run goes on.
std::atomic<uint64_t> g_failures{0};
// Written only in main before the threads start; the workers only read it.
std::string g_root;

// kOps is both the number of operations and the size of the arrays below; kOpNames must list the
// names in enum order.
enum Op { kFrame, kHandles, kApply, kReceive, kSeed, kDecompose, kCompress, kRun, kDecompress, kBatch, kOps };
const char* const kOpNames[kOps] = {"frame", "handles", "apply", "receive", "seed",
                                    "decompose", "compress", "json_run", "json_decompress", "batch"};
std::atomic<uint64_t> g_calls[kOps];
std::atomic<uint64_t> g_packets{0};

// Logs the failing condition with its file and line and counts it; the do/while makes it one
// statement after an if.
#define STRESS_CHECK(cond)                                                                   \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                                    \
        }                                                                                    \
    } while (0)

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string config_blob(uint32_t precision) {
    return kvtest::config_blob(precision, 1, {{"cel", "C"}}, {{"ok", "U"}});
}

// Devices dev0 to dev4, timestamps in a 1000-second window, sensor values 0, 0.5, 1 or 1.5, and
// all three optional fields absent.
std::string fact_record(std::mt19937_64& rng, uint32_t sensors) {
    std::string b;
    kv::put_lp(b, "dev" + std::to_string(rng() % 5));
    kv::put_lp(b, "OK");
    kv::put_f64(b, 1700000000.0 + double(rng() % 1000));
    kv::put_u32(b, sensors);
    for (uint32_t i = 0; i < sensors; ++i) {
        kv::put_lp(b, "s" + std::to_string(i));
        kv::put_lp(b, "ok");
        kv::put_f64(b, double(rng() % 4) * 0.5);
        kv::put_lp(b, "Cel");
    }
    for (int i = 0; i < 3; ++i) kv::put_u32(b, 0xFFFFFFFFu);
    return b;
}

// A reading whose values change now and then, so FULL, DIFF and HEART occur.
std::string reading(std::mt19937_64& rng, uint32_t aid) {
    // Three fixed timestamp texts and values 0 to 2 make readings repeat often. Source 7 gives
    // "7;n1." plus a timestamp, then segments such as "t0>ok.C:2|".
    static const char* const ts[] = {"AAAAAAAB", "AYvP5WgA", "AYvP5Wh7"};
    std::string r = std::to_string(aid) + ";n" + std::to_string(aid % 3) + "." + ts[rng() % 3] + "|";
    const int segs = 1 + int(rng() % 3);
    for (int i = 0; i < segs; ++i) r += "t" + std::to_string(i) + ">ok.C:" + std::to_string(rng() % 3) + "|";
    return r;
}

// raw and g_root are pasted into the JSON without escaping.
std::string run_request(uint64_t ctx, const std::string& raw, bool full, bool registry) {
    std::string j = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + raw + "\"";
    if (full) j += ",\"strategy\":\"full\"";
    if (registry) j += ",\"registry_root\":\"" + g_root + "\"";
    return j + "}";
}

// The positional array form: context, base64 packet, and the registry root only when asked for.
std::string decompress_request(uint64_t ctx, const std::string& packet, bool registry) {
    std::string b64;
    kv::base64_std_encode(b64, packet);
    return "[" + std::to_string(ctx) + ",\"" + b64 + "\"" + (registry ? ",\"" + g_root + "\"]" : "]");
}

// Context numbers walk through more contexts than the cache holds, so
// entries are evicted while other threads still use them.
std::atomic<uint64_t> g_next_ctx{0};
// Three draws in four walk the shared counter through 0..2599, and one in four picks from 0..15,
// so a few contexts are shared under heavy contention.
uint64_t next_ctx(std::mt19937_64& rng) {
    return rng() % 4 ? g_next_ctx.fetch_add(1) % kContexts : rng() % 16;
}

// A relaxed load may return a handle another thread is freeing or has already freed.
uint64_t pick(std::atomic<uint64_t>* slots, size_t n, std::mt19937_64& rng) {
    return slots[rng() % n].load(std::memory_order_relaxed);
}

// Calls an entry point first to learn the size, then with that size. A
// stateful call may answer differently the next time (another thread changed
// or evicted the context meanwhile) and then asks for a larger buffer again;
// what it may never do is fail to fit the size it asked for.
template <class F>
std::string call(F&& f) {
    // A first call with no buffer returns minus the needed size. Each retry with that size must
    // fit or ask for strictly more: after -120, a 120-byte buffer must give 0 or more, or -121 and
    // below.
    int32_t n = f(nullptr, 0);
    std::string out;
    for (int round = 0; round < 8 && n < 0; ++round) {
        out.assign(size_t(-n), '\0');
        const int32_t m = f(reinterpret_cast<uint8_t*>(out.data()), out.size());
        STRESS_CHECK(m >= 0 || size_t(-m) > out.size());
        n = m;
    }
    // An answer still negative after eight rounds, or an answer of zero, leaves the output empty.
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

void worker(unsigned seed) {
    std::mt19937_64 rng(seed);
    // One 64 KiB buffer per thread, reused by every call that does not negotiate its size.
    std::vector<uint8_t> buf(1 << 16);
    while (!g_stop.load(std::memory_order_relaxed)) {
        const Op op = Op(rng() % kOps);
        ++g_calls[op];
        switch (op) {
        case kFrame: {
            // A fixed 16-byte header that must parse to 1 with its ninth word equal to 1. It is
            // masked in place afterwards and built again on the next pass.
            uint8_t hdr[16] = {0x7F, 0x01, 0x01, 0x02, 0x03, 0x04, 0x18, 0, 0, 0, 0, 0, 0x01, 0x00, 0x99, 0x5A};
            uint64_t w[9];
            STRESS_CHECK(kv_parse_header_min(hdr, sizeof hdr, w, 9) == 1 && w[8] == 1);
            char t[16];
            const int64_t v = int64_t(rng());
            int32_t ok = 0;
            // Random 64-bit values, negative ones among them, must round-trip exactly.
            STRESS_CHECK(kv_b62_encode_i64(v, t, sizeof t) == 1 && kv_b62_decode_i64(t, &ok) == v && ok == 1);
            uint8_t key[32];
            kv_derive_session_key(rng(), rng(), key);
            kv_xor_payload(hdr, sizeof hdr, key, sizeof key, int32_t(rng()), hdr);
            // A null, empty input must answer exactly 2.
            STRESS_CHECK(kv_standardize_json_v1(nullptr, 0, buf.data(), buf.size()) == 2);
            break;
        }
        case kHandles: {
            // Half the time a state handle, otherwise a compressor. exchange hands each old handle
            // to exactly one thread, so each is freed once and must free with 1.
            if (rng() % 2) {
                const uint64_t h = kv_fusion_state_create_v1();
                STRESS_CHECK(h != 0);
                const uint64_t old = g_states[rng() % kStateSlots].exchange(h);
                if (old) STRESS_CHECK(kv_fusion_state_free_v1(old) == 1);
            } else {
                const std::string cfg = config_blob(uint32_t(rng() % 5));
                const uint64_t h = kv_compressor_create_v1(u8(cfg), cfg.size());
                STRESS_CHECK(h != 0);
                const uint64_t old = g_compressors[rng() % kCompressorSlots].exchange(h);
                if (old) STRESS_CHECK(kv_compressor_free_v1(old) == 1);
            }
            break;
        }
        // Ids 0 to 3 and a flag set one time in eight, so several threads push values under the
        // same few ids on shared handles.
        case kApply: {
            std::string b;
            kv::put_u32(b, uint32_t(rng() % 4));
            kv::put_u8(b, uint8_t(rng() % 8 == 0));
            kv::put_lp(b, "n.{TS}|t>\x01:\x01|");
            kv::put_u32(b, 2);
            kv::put_lp(b, "ok");
            kv::put_lp(b, std::to_string(rng() % 3));
            const int32_t n = kv_fusion_state_apply_v1(pick(g_states, kStateSlots, rng), u8(b), b.size(), buf.data(),
                                                       buf.size());
            STRESS_CHECK(n == 0 || n == 10 || n == 12 || n == 13);  // freed handle, FULL/HEART, DIFF
            break;
        }
        case kReceive: {
            std::string b;
            kv::put_u32(b, uint32_t(rng() % 4));
            // Command byte 127 or 170, chosen at random.
            kv::put_u8(b, rng() % 2 ? 127 : 170);
            kv::put_u32(b, 24);
            kv::put_lp(b, "AAAAAAAB");
            kv::put_lp(b, std::string("\x02\x01", 2) + char('0' + rng() % 3));
            const int32_t n = kv_fusion_state_receive_apply_v1(pick(g_states, kStateSlots, rng), u8(b), b.size(),
                                                               buf.data(), buf.size());
            STRESS_CHECK(n >= 0);
            break;
        }
        case kSeed: {
            std::string b;
            kv::put_u32(b, uint32_t(rng() % 4));
            kv::put_u32(b, 1);
            kv::put_u32(b, 24);
            kv::put_lp(b, "n.{TS}|t>\x01:\x01|");
            kv::put_u32(b, 2);
            kv::put_lp(b, "ok");
            kv::put_lp(b, "1");
            (void)kv_fusion_state_seed_v1(pick(g_states, kStateSlots, rng), u8(b), b.size());
            break;
        }
        case kDecompose: {
            const std::string r = reading(rng, uint32_t(rng() % kSources));
            const std::string blob = call([&](uint8_t* o, size_t c) {
                return kv_auto_decompose_input(u8(r), r.size(), o, c);
            });
            // Every reading built here must decompose to a non-empty blob.
            STRESS_CHECK(!blob.empty());
            break;
        }
        case kCompress: {
            const std::string rec = fact_record(rng, uint32_t(rng() % 20));
            const uint64_t h = pick(g_compressors, kCompressorSlots, rng);
            (void)call([&](uint8_t* o, size_t c) { return kv_compress_fact_v1(h, u8(rec), rec.size(), o, c); });
            break;
        }
        // Both ops send a reading; only kDecompress goes on to decode the answer.
        case kRun:
        case kDecompress: {
            // Send on one context, receive on its mirror.
            const uint64_t ctx = next_ctx(rng);
            const bool registry = rng() % 4 == 0;
            const std::string req =
                run_request(ctx, reading(rng, uint32_t(rng() % kSources)), rng() % 8 == 0, registry);
            // Run or relay at random; with the 64 KiB buffer neither may return a negative size.
            const int32_t n = (rng() % 2 ? kv_fusion_run_json_v1 : kv_fusion_relay_json_v1)(
                u8(req), req.size(), buf.data(), buf.size());
            STRESS_CHECK(n >= 0);
            if (n < 16 || op != kDecompress) break;
            ++g_packets;
            // The mirror is ctx + 2600. Sender contexts stay below 2600, so mirrors (2600..5199)
            // never share a number with a sender.
            const std::string dreq = decompress_request(ctx + kContexts, std::string(buf.begin(), buf.begin() + n), registry);
            const std::string answer = call([&](uint8_t* o, size_t c) {
                return kv_fusion_decompress_json_v1(u8(dreq), dreq.size(), o, c);
            });
            // A decode answer is either empty or a JSON object.
            STRESS_CHECK(answer.empty() || answer.front() == '{');
            break;
        }
        case kBatch: {
            // One to six items; a registry root is passed one time in four, otherwise an empty
            // string.
            const uint32_t items = 1 + uint32_t(rng() % 6);
            std::string b;
            kv::put_u64(b, pick(g_compressors, kCompressorSlots, rng));
            kv::put_u64(b, next_ctx(rng));
            kv::put_u32(b, items);
            kv::put_lp(b, rng() % 4 == 0 ? g_root : std::string());
            for (uint32_t i = 0; i < items; ++i) {
                const std::string rec = fact_record(rng, 1 + uint32_t(rng() % 3));
                kv::put_u32(b, uint32_t(rng() % kSources));
                kv::put_u8(b, uint8_t(rng() % 8 == 0));
                kv::put_lp(b, rec);
            }
            const int32_t n = kv_pipeline_batch_v1(u8(b), b.size(), buf.data(), buf.size());
            // A result is either 0 or at least its 4-byte head.
            STRESS_CHECK(n == 0 || n >= 4);
            break;
        }
        case kOps:
            break;
        }
    }
}

// Every file below dir (temporary leftovers aside) must be a complete
// registry file; the library replaces them whole even under concurrent saves.
size_t check_registry_dir(const std::string& dir, size_t& bad) {
    size_t files = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) continue;
        ++files;
        std::ifstream f(it->path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        kv::SourceState src;
        if (!kv::registry_source_from_text(text, src)) {
            std::fprintf(stderr, "unreadable registry file %s\n", it->path().c_str());
            ++bad;
        }
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults are 2 seconds and 6 threads.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const unsigned threads = argc > 2 ? unsigned(std::atoi(argv[2])) : 6;
    if (argc > 3) {
        g_root = argv[3];
    } else {
        char tmpl[] = "/tmp/kv_stress.XXXXXX";
        // Without a given directory, mkdtemp makes a fresh one; on failure the program exits with
        // 2.
        if (!mkdtemp(tmpl)) return 2;
        g_root = tmpl;
    }
    // Every slot holds a live handle before any thread starts, so pick never sees 0.
    for (auto& s : g_states) s = kv_fusion_state_create_v1();
    for (auto& c : g_compressors) {
        const std::string cfg = config_blob(2);
        c = kv_compressor_create_v1(u8(cfg), cfg.size());
    }

    // Fill the context cache first, so every new context number the threads
    // use evicts another, even in a short run.
    for (uint64_t ctx = 0; ctx < kContexts; ++ctx) (void)kv::acquire_context(3 * kContexts + ctx);

    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    // Seeds 1234 + i give each thread its own fixed draw sequence, though the interleaving still
    // varies from run to run.
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker, 1234 + i);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    g_stop = true;
    for (auto& t : pool) t.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // exchange(0) takes each handle out of its slot before freeing it.
    for (auto& s : g_states) kv_fusion_state_free_v1(s.exchange(0));
    for (auto& c : g_compressors) kv_compressor_free_v1(c.exchange(0));

    size_t bad = 0;
    const size_t files = check_registry_dir(g_root, bad);
    uint64_t total = 0;
    for (int i = 0; i < kOps; ++i) total += g_calls[i];
    std::printf("stress: %u threads, %.1f s, %llu calls (", threads, took, (unsigned long long)total);
    for (int i = 0; i < kOps; ++i)
        std::printf("%s%s %llu", i ? ", " : "", kOpNames[i], (unsigned long long)g_calls[i].load());
    // The counter may pass 2600; the report caps the count at the number of distinct sender
    // contexts.
    const uint64_t walked = std::min<uint64_t>(g_next_ctx.load(), kContexts);
    std::printf("), %llu packets decoded, %llu context numbers walked (+ mirrors), cache holds %zu, "
                "%zu registry files (%zu unreadable), %llu failed checks\n",
                (unsigned long long)g_packets.load(), (unsigned long long)walked, kv::context_cache().size(), files,
                bad, (unsigned long long)g_failures.load());
    // Only a directory made by mkdtemp is removed; a directory given on the command line is kept.
    if (argc <= 3) {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    }
    // Exits with 0 only when no check failed and every registry file read back.
    return g_failures == 0 && bad == 0 ? 0 : 1;
}
