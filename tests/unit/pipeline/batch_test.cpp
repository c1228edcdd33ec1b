#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compress/records.h"
#include "context/registry.h"
#include "flows/render.h"
#include "korvantessel_tamrel.h"
#include "support/alloc_counter.h"
#include "support/flow_support.h"
#include "support/json_tree.h"
#include "util/base64.h"
#include "util/bytes.h"

namespace {

using kv::put_lp;
using kv::put_u32;
using kv::put_u64;

using kvtest::Fact;
using kvtest::record;

// Precision 4 so that the receiver's four-decimal rendering shows the values.
uint64_t make_compressor() {
    const std::string cfg = kvtest::config_blob(4, 1, {{"Cel", "C"}, {"kPa", "P"}}, {{"ok", "U"}});
    return kv_compressor_create_v1(kvtest::bytes(cfg), cfg.size());
}

struct Item {
    uint32_t aid;
    uint8_t strategy;
    std::string record;
};

std::string request(uint64_t comp, uint64_t ctx, uint32_t n, std::string_view root, const std::vector<Item>& items) {
    std::string r;
    put_u64(r, comp);
    put_u64(r, ctx);
    put_u32(r, n);
    put_lp(r, root);
    for (const auto& it : items) {
        put_u32(r, it.aid);
        r.push_back(static_cast<char>(it.strategy));
        put_lp(r, it.record);
    }
    return r;
}

int32_t batch(const std::string& req, std::string& out) {
    out.assign(1 << 20, '\0');
    int32_t n = kv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                                     reinterpret_cast<uint8_t*>(out.data()), out.size());
    out.resize(n > 0 ? n : 0);
    return n;
}

// The entries of a result blob (count first).
std::vector<std::string> entries(const std::string& result, uint32_t* count) {
    kv::ByteReader r(reinterpret_cast<const uint8_t*>(result.data()), result.size());
    std::vector<std::string> out;
    EXPECT_TRUE(r.u32(*count));
    while (!r.at_end()) {
        std::string_view e;
        EXPECT_TRUE(r.lp_bytes(e));
        out.emplace_back(e);
    }
    return out;
}

std::string compress(uint64_t comp, const std::string& record) {
    std::string out(1 << 16, '\0');
    int32_t n = kv_compress_fact_v1(comp, reinterpret_cast<const uint8_t*>(record.data()), record.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? n : 0);
    return out;
}

std::string decompress(uint64_t ctx, const std::string& packet, const std::string& root = "") {
    std::string b64;
    kv::base64_std_encode(b64, packet);
    std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + b64 + "\"";
    if (!root.empty()) req += ",\"registry_root\":\"" + root + "\"";
    req += "}";
    std::string out(1 << 16, '\0');
    int32_t n = kv_fusion_decompress_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                                             reinterpret_cast<uint8_t*>(out.data()), out.size());
    out.resize(n > 0 ? n : 0);
    return out;
}

// The decompression answer without its "__packet_meta__" member (which sorts
// first and holds no nested object).
std::string without_meta(const std::string& answer) {
    const std::string head = "{\"__packet_meta__\":{";
    if (answer.rfind(head, 0) != 0) return "<no meta> " + answer;
    size_t close = answer.find('}', head.size());
    std::string rest = answer.substr(close + 1);
    if (!rest.empty() && rest[0] == ',') rest.erase(0, 1);
    return "{" + rest;
}

std::string rendered(std::string_view text) {
    size_t semi = text.find(';');
    if (semi != std::string_view::npos) text.remove_prefix(semi + 1);
    std::string out;
    kv::json::write_compact(kv::render_tree(text), out);
    return out;
}

Fact sample(const std::string& dev, double ts, double t1, const std::string& st = "ok") {
    return Fact{dev, "ok", ts, {{"t1", st, t1, "Cel"}, {"p1", "ok", 101.3, "kPa"}}, std::nullopt, std::nullopt, std::nullopt};
}

TEST(Batch, RefusesRequestsItCannotRun) {
    const uint64_t comp = make_compressor();
    ASSERT_NE(comp, 0u);
    std::string out;
    EXPECT_EQ(kv_pipeline_batch_v1(nullptr, 30, nullptr, 0), 0);
    std::string req = request(comp, 901, 0, "", {});
    EXPECT_EQ(batch(req.substr(0, 23), out), 0);           // shorter than the header
    std::string long_root = request(comp, 901, 0, "abc", {});
    EXPECT_EQ(batch(long_root.substr(0, 26), out), 0);      // root runs past the end
    EXPECT_EQ(batch(request(999999, 901, 0, "", {}), out), 0);  // unknown compressor

    EXPECT_EQ(batch(req, out), 4);
    EXPECT_EQ(out, std::string(4, '\0'));
    EXPECT_EQ(kv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(), nullptr, 0), -4);
    kv_compressor_free_v1(comp);
}

TEST(Batch, FramingFailuresAndBadRecords) {
    const uint64_t comp = make_compressor();
    const std::string good = record(sample("dev1", 1700000000.0, 21.5));
    std::string out;
    uint32_t count = 0;

    // N = 3 with two items: two entries and the empty entry of the missing one.
    ASSERT_GT(batch(request(comp, 902, 3, "", {{1, 0, good}, {2, 0, good}}), out), 0);
    auto e = entries(out, &count);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_FALSE(e[0].empty());
    EXPECT_FALSE(e[1].empty());
    EXPECT_TRUE(e[2].empty());

    // N = 1 followed by five bytes, too few for an item header.
    std::string req = request(comp, 902, 1, "", {}) + std::string(5, '\x01');
    ASSERT_GT(batch(req, out), 0);
    e = entries(out, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(e, std::vector<std::string>{""});

    // A malformed record gives an empty entry and the batch goes on.
    ASSERT_GT(batch(request(comp, 902, 3, "", {{3, 0, good + "x"}, {3, 0, "\x00"}, {3, 0, good}}), out), 0);
    e = entries(out, &count);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_TRUE(e[0].empty());
    EXPECT_TRUE(e[1].empty());
    EXPECT_EQ(static_cast<uint8_t>(e[2][0]), KV_CMD_FULL);

    // N announces 2^32 - 1 items in a request of a few bytes: answered at once.
    req = request(comp, 902, 0xFFFFFFFFu, "", {{4, 0, good}});
    ASSERT_GT(batch(req, out), 0);
    e = entries(out, &count);
    EXPECT_EQ(count, 0xFFFFFFFFu);
    EXPECT_EQ(e.size(), 2u);
    kv_compressor_free_v1(comp);
}

// Nothing in the fact text is escaped, so a field byte that the receiver
// splits on at that place is refused; every other byte comes back exactly,
// from the FULL packet's own text and from a DIFF rebuilt through the template.
TEST(Batch, FieldBytesAreRefusedOrRenderBackExactly) {
    const std::string cfg = kvtest::config_blob(4, 1, {}, {});
    const uint64_t comp = kv_compressor_create_v1(kvtest::bytes(cfg), cfg.size());
    ASSERT_NE(comp, 0u);
    const uint64_t send_ctx = 905, recv_ctx = 906;
    enum Field { kDevice, kStatus, kSensorId, kSensorStatus, kUnit, kGeohash };
    const char* names[] = {"device id", "device status", "sensor id", "sensor status", "unit", "geohash"};
    const std::string seps[] = {"|", "@", ";", std::string(1, '\x01'), ".", ">", ":", "#", "&", "{TS}", ">1:"};
    auto refused = [](Field f, const std::string& sep, bool first) {
        if (sep == "|" || sep == "@" || sep == ";" || sep == "\x01") return true;
        switch (f) {
            case kDevice:
            case kStatus: return sep == "." || sep == "{TS}";
            case kSensorId: return sep.find('>') != std::string::npos || (first && (sep == "#" || sep == "&"));
            case kSensorStatus: return sep == ".";
            default: return false;
        }
    };
    auto quoted = [](const std::string& v) {
        std::string out;
        kv::json::append_escaped(out, v);
        return out;
    };
    uint32_t aid = 100;
    for (int f = kDevice; f <= kGeohash; ++f) {
        for (const std::string& sep : seps) {
            for (bool first : {true, false}) {
                const std::string piece = first ? sep + "b" : "a" + sep + "b";
                SCOPED_TRACE(std::string(names[f]) + " '" + piece + "'");
                std::string fields[] = {"dev", "ok", "t", "ok", "C", "gh"};
                fields[f] = piece;
                auto fact = [&](double v) {
                    return record(Fact{fields[kDevice], fields[kStatus], 1700000000.0,
                                       {{fields[kSensorId], fields[kSensorStatus], v, fields[kUnit]}},
                                       fields[kGeohash], std::nullopt, std::nullopt});
                };
                ++aid;
                std::string out;
                uint32_t count = 0;
                ASSERT_GT(batch(request(comp, send_ctx, 2, "", {{aid, 0, fact(21.5)}, {aid, 0, fact(22.5)}}), out), 0);
                const auto e = entries(out, &count);
                ASSERT_EQ(e.size(), 2u);
                if (refused(Field(f), sep, first)) {
                    EXPECT_TRUE(e[0].empty() && e[1].empty());
                    const std::string rec = fact(21.5);
                    EXPECT_EQ(kv_compress_fact_v1(comp, kvtest::bytes(rec), rec.size(), nullptr, 0), 0);
                    continue;
                }
                ASSERT_FALSE(e[0].empty() || e[1].empty());
                EXPECT_EQ(static_cast<uint8_t>(e[1][0]), KV_CMD_DIFF);
                auto expect = [&](const char* value) {
                    return "{\"geohash\":" + quoted(fields[kGeohash]) + ",\"id\":" + quoted(fields[kDevice]) +
                           ",\"s\":" + quoted(fields[kStatus]) + ",\"s1_id\":" + quoted(fields[kSensorId]) +
                           ",\"s1_s\":" + quoted(fields[kSensorStatus]) + ",\"s1_u\":" + quoted(fields[kUnit]) +
                           ",\"s1_v\":" + value + ",\"t_raw\":1700000000000}";
                };
                EXPECT_EQ(without_meta(decompress(recv_ctx, e[0])), expect("21.5"));
                EXPECT_EQ(without_meta(decompress(recv_ctx, e[1])), expect("22.5"));
            }
        }
    }
    kv_compressor_free_v1(comp);
}

TEST(Batch, FullThenHeartAndFullStrategy) {
    const uint64_t comp = make_compressor();
    const std::string good = record(sample("dev1", 1700000000.0, 21.5));
    std::string out;
    uint32_t count = 0;
    ASSERT_GT(batch(request(comp, 903, 2, "", {{77, 0, good}, {77, 0, good}}), out), 0);
    auto e = entries(out, &count);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(e[0][0]), KV_CMD_FULL);
    EXPECT_EQ(e[0].substr(13, 3), "77;");
    EXPECT_EQ(e[0].substr(16, e[0].size() - 19), compress(comp, good));
    EXPECT_EQ(e[1].size(), 16u);
    EXPECT_EQ(static_cast<uint8_t>(e[1][0]), KV_CMD_HEART);

    ASSERT_GT(batch(request(comp, 904, 2, "", {{77, 1, good}, {77, 1, good}}), out), 0);
    e = entries(out, &count);
    EXPECT_EQ(static_cast<uint8_t>(e[0][0]), KV_CMD_FULL);
    EXPECT_EQ(static_cast<uint8_t>(e[1][0]), KV_CMD_FULL);
    kv_compressor_free_v1(comp);
}

// A tracker whose geohash changes with every reading: each reading is a new
// template, far more than the 232 one-byte ids. Every reading still gets its
// packet (FULL, under a reused id once all are taken) and renders exactly on
// the receiver, which is replaced half way by one that only has its registry
// files; neither end holds more templates than there are ids.
TEST(Batch, TemplateIdsAreReusedOnceAllAreTaken) {
    const uint64_t comp = make_compressor();
    svc_test::TempDir reg;
    const std::string tx_root = (reg.path / "tx").string(), rx_root = (reg.path / "rx").string();
    const uint64_t tx = 970;
    uint64_t rx = 971;
    std::set<int> tids;
    for (int b = 0; b < 40; ++b) {
        if (b == 20) rx = 972;
        std::vector<Item> items;
        std::vector<std::string> texts;
        for (int i = 0; i < 50; ++i) {
            Fact f = sample("tracker", 1700000000.0 + 5 * (50 * b + i), 21.5);
            f.geohash = "u4pr" + std::to_string(50 * b + i);
            items.push_back({5, 0, record(f)});
            texts.push_back(compress(comp, items.back().record));
        }
        std::string out;
        uint32_t count = 0;
        ASSERT_GT(batch(request(comp, tx, 50, tx_root, items), out), 0);
        const auto e = entries(out, &count);
        ASSERT_EQ(e.size(), 50u);
        for (int i = 0; i < 50; ++i) {
            ASSERT_GT(e[i].size(), 16u) << b << " " << i;
            EXPECT_EQ(static_cast<uint8_t>(e[i][0]), KV_CMD_FULL);
            tids.insert(static_cast<uint8_t>(e[i][6]));
            ASSERT_EQ(without_meta(decompress(rx, e[i], rx_root)), rendered(texts[i])) << b << " " << i;
        }
    }
    EXPECT_EQ(tids.size(), 232u);
    EXPECT_EQ(*tids.begin(), 24);
    EXPECT_EQ(*tids.rbegin(), 255);
    EXPECT_EQ(svc_test::templates_held(tx, 5), 232u);
    EXPECT_EQ(svc_test::templates_held(rx, 5), 232u);
    kv::SourceState on_disk;
    ASSERT_TRUE(kv::registry_source_from_text(svc_test::read_file(kv::registry_path(tx_root, 5)), on_disk));
    EXPECT_EQ(on_disk.sig_by_tid.size(), 232u);
    kv_compressor_free_v1(comp);
}

// The batch writes each changed source's file once, at its end: the files
// hold every source's state after the whole batch (a source that appears
// three times keeps its last values), no temporary file is left, and a
// context that starts from the files alone encodes the next readings as the
// one that ran the batch does.
TEST(Batch, RegistryFilesHoldTheStateAfterTheBatch) {
    const uint64_t comp = make_compressor();
    svc_test::TempDir reg;
    const std::string root = reg.str();
    const uint64_t ctx = svc_test::fresh_ctx(), reloaded = svc_test::fresh_ctx();
    std::vector<Item> items = {{7, 0, record(sample("a", 1700000000.0, 21.5))},
                               {8, 0, record(sample("b", 1700000000.0, 30.0))},
                               {7, 0, record(sample("a", 1700000005.0, 21.6))},
                               {7, 0, record(sample("a", 1700000010.0, 21.7, "warn"))}};
    std::string out;
    ASSERT_GT(batch(request(comp, ctx, uint32_t(items.size()), root, items), out), 0);
    {
        std::shared_ptr<kv::FusionContext> c = kv::acquire_context(ctx);
        std::lock_guard<std::mutex> hold(c->lock);
        for (uint32_t aid : {7u, 8u})
            EXPECT_EQ(svc_test::read_file(kv::registry_path(root, aid)), kv::registry_text(aid, *kv::source_find(*c, aid)))
                << aid;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();

    const std::vector<Item> next = {{7, 0, record(sample("a", 1700000015.0, 21.8, "warn"))},
                                    {8, 0, record(sample("b", 1700000015.0, 30.0))}};
    std::string a, b;
    ASSERT_GT(batch(request(comp, ctx, 2, "", next), a), 0);
    ASSERT_GT(batch(request(comp, reloaded, 2, root, next), b), 0);
    EXPECT_EQ(a, b);
    uint32_t count = 0;
    const auto e = entries(a, &count);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(e[0][0]), KV_CMD_DIFF);
    EXPECT_EQ(static_cast<uint8_t>(e[1][0]), KV_CMD_HEART);
    kv_compressor_free_v1(comp);
}

TEST(Batch, InvalidUtf8RootMeansNoRegistry) {
    const uint64_t comp = make_compressor();
    auto dir = std::filesystem::temp_directory_path() / ("kv_batch_root_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::string good = record(sample("dev1", 1700000000.0, 21.5));
    std::string out;
    std::string bad_root = dir.string() + "\xff";
    ASSERT_GT(batch(request(comp, 906, 1, bad_root, {{9, 0, good}}), out), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.string()));
    ASSERT_GT(batch(request(comp, 907, 1, dir.string(), {{9, 0, good}}), out), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "00" / "00" / "9.json"));
    std::filesystem::remove_all(dir);
    kv_compressor_free_v1(comp);
}

TEST(Batch, FleetRoundTripThroughTheDecompression) {
    const uint64_t comp = make_compressor();
    auto dir = std::filesystem::temp_directory_path() / ("kv_batch_fleet_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> step(-0.5, 0.5);
    const int kSources = 6, kBatches = 40;
    std::vector<Fact> fleet;
    for (int s = 0; s < kSources; ++s) {
        Fact f{"node" + std::to_string(s), "ok", 1700000000.0, {}, std::nullopt, std::nullopt, std::nullopt};
        for (int k = 0; k < 3 + s % 3; ++k)
            f.sensors.push_back({"s" + std::to_string(k), "ok", 20.0 + k, k % 2 ? "kPa" : "Cel"});
        if (s % 2) f.geohash = "u4pruyd";
        if (s == 1) f.msg = "hello";
        fleet.push_back(f);
    }
    std::map<uint8_t, int> kinds;
    int checked = 0;
    for (int b = 0; b < kBatches; ++b) {
        std::vector<Item> items;
        std::vector<std::string> texts;
        for (int s = 0; s < kSources; ++s) {
            Fact& f = fleet[s];
            f.ts += 5;
            for (auto& sen : f.sensors)
                if (rng() % 10 < 3) sen.value = std::round((sen.value + step(rng)) * 100) / 100;
            if (rng() % 25 == 0) f.sensors[0].status = f.sensors[0].status == "ok" ? "warn" : "ok";
            if (b == kBatches / 4 && s == 0) f.device = "moved";  // another device under the same source id
            items.push_back({static_cast<uint32_t>(100 + s), static_cast<uint8_t>(rng() % 20 == 0), record(f)});
            texts.push_back(compress(comp, items.back().record));
        }
        std::string out;
        uint32_t count = 0;
        // The sender's context is replaced too, at another point: its sources
        // come back from their files, without what the old one kept in memory.
        const uint64_t tx = b < kBatches / 3 ? 910 : 911;
        ASSERT_GT(batch(request(comp, tx, kSources, (dir / "tx").string(), items), out), 0);
        auto e = entries(out, &count);
        ASSERT_EQ(e.size(), items.size());
        for (size_t i = 0; i < e.size(); ++i) {
            ASSERT_FALSE(e[i].empty());
            ++kinds[static_cast<uint8_t>(e[i][0])];
            // Half way, the receiver's context is replaced: it goes on from the registry.
            const uint64_t rx = b < kBatches / 2 ? 920 : 921;
            const std::string answer = decompress(rx, e[i], (dir / "rx").string());
            EXPECT_EQ(without_meta(answer), rendered(texts[i])) << "batch " << b << " item " << i;
            ++checked;
        }
    }
    EXPECT_EQ(checked, kSources * kBatches);
    EXPECT_GT(kinds[KV_CMD_FULL], 0);
    EXPECT_GT(kinds[KV_CMD_DIFF], 0);
    EXPECT_GT(kinds[KV_CMD_HEART], 0);
    std::filesystem::remove_all(dir);
    kv_compressor_free_v1(comp);
}

// The encoder leans on what a source's memo of its last record shows
// repeated, which must never change a packet. The JSON run of the same fact
// texts keeps no memo: fed one item per call on both sides (so both trim and
// reload their sources at the same points), with registries, three sources
// that send every tick and three that send now and then, four kept in memory
// (evictions and reloads), both contexts replaced a third of the way, a
// reading now and then sent through the JSON run on the batch's context too,
// and a fleet with every kind of change, every packet must be the same bytes.
TEST(Batch, SendsThePacketsOfThePathWithoutMemo) {
    const uint64_t comp = make_compressor();
    svc_test::TempDir reg;
    const std::string tx_root = reg.str() + "/tx", run_root = reg.str() + "/run";
    std::mt19937 rng(77);
    auto chance = [&](unsigned percent) { return rng() % 100 < percent; };
    std::uniform_real_distribution<double> step(-0.5, 0.5);
    const int kSources = 6, kTicks = 300;
    std::vector<Fact> fleet;
    for (int s = 0; s < kSources; ++s) {
        Fact f{"node" + std::to_string(s), "ok", 1700000000.0, {}, std::nullopt, std::nullopt, std::nullopt};
        for (int k = 0; k < 4 + s; ++k) f.sensors.push_back({"s" + std::to_string(k), "ok", 20.0 + k, k % 2 ? "kPa" : "Cel"});
        fleet.push_back(f);
    }
    const std::optional<std::string> geohashes[] = {std::nullopt, "u4pruyd", "a>b"};  // "a>b" reads back as a sensor
    auto run_extra = [](const std::string& root, bool full) {
        return "\"registry_root\":" + svc_test::json_quoted(root) + (full ? ",\"strategy\":\"full\"" : "");
    };
    uint64_t tx = 0, run = 0;
    std::map<uint8_t, int> kinds;
    int refused = 0, by_run = 0;
    for (int t = 0; t < kTicks; ++t) {
        if (t == 0 || t == kTicks / 3) {
            tx = svc_test::fresh_ctx();
            run = svc_test::fresh_ctx();
            kv::acquire_context(tx)->max_sources = 4;
            kv::acquire_context(run)->max_sources = 4;
        }
        for (int s = 0; s < kSources; ++s) {
            if (s >= 3 && !chance(10)) continue;
            Fact& f = fleet[s];
            f.ts += 5;
            for (auto& x : f.sensors) {
                if (chance(30))
                    x.value = std::round((x.value + step(rng)) * 100) / 100;
                else if (chance(5))
                    x.value += 1e-7;  // new bytes, the same text at this precision
            }
            // A switch goes back and forth: a value comes back to what it was.
            if (chance(50)) f.sensors[0].value = f.sensors[0].value == 1.0 ? 0.0 : 1.0;
            if (chance(3)) f.sensors[rng() % f.sensors.size()].status = chance(50) ? "ok" : "warn";
            if (chance(2)) f.sensors.push_back({"n" + std::to_string(t), "ok", 1.5, "Cel"});
            if (chance(2) && f.sensors.size() > 1) f.sensors.pop_back();
            if (chance(3)) f.geohash = geohashes[rng() % 3];
            if (chance(2)) f.msg = f.msg ? std::optional<std::string>() : std::optional<std::string>("hello");
            // Source 0 names a new node status every tick for a while: more
            // templates than one-byte ids, so ids are taken over.
            if (s == 0 && t < 250) f.status = "st" + std::to_string(t);
            if (s == 1 && t == 100) f.device = "moved";  // another device under the same source id
            Fact sent = f;
            if (chance(3)) sent.sensors[rng() % sent.sensors.size()].value = std::nan("");  // refused
            const bool full = chance(4);
            const Item item{static_cast<uint32_t>(100 + s), static_cast<uint8_t>(full), record(sent)};
            const std::string where = "tick " + std::to_string(t) + " source " + std::to_string(s);

            std::string text(1 << 16, '\0');
            const int32_t n = kv_compress_fact_v1(comp, kvtest::bytes(item.record), item.record.size(),
                                                  reinterpret_cast<uint8_t*>(text.data()), text.size());
            text.resize(size_t(std::max(n, 0)));
            const std::string raw = std::to_string(item.aid) + ";" + text;
            std::string sent_packet;
            if (n > 0 && chance(15)) {
                sent_packet = svc_test::run(tx, raw, run_extra(tx_root, full));
                ++by_run;
            } else {
                std::string out;
                uint32_t count = 0;
                ASSERT_GT(batch(request(comp, tx, 1, tx_root, {item}), out), 0);
                const auto e = entries(out, &count);
                ASSERT_EQ(e.size(), 1u);
                sent_packet = e[0];
            }
            if (n <= 0) {
                EXPECT_TRUE(sent_packet.empty()) << where;
                ++refused;
                continue;
            }
            const std::string packet = svc_test::run(run, raw, run_extra(run_root, full));
            ASSERT_FALSE(packet.empty()) << where;
            ASSERT_EQ(sent_packet, packet) << where;
            ++kinds[static_cast<uint8_t>(packet[0])];
        }
    }
    EXPECT_GT(refused, 10);
    EXPECT_GT(by_run, 10);
    EXPECT_GT(kinds[KV_CMD_FULL], 100);
    EXPECT_GT(kinds[KV_CMD_DIFF], 300);
    EXPECT_GT(kinds[KV_CMD_HEART], 5);
    kv_compressor_free_v1(comp);
}

TEST(Batch, CompressorFreedDuringABatchStaysAlive) {
    std::atomic<bool> stop{false};
    const std::string good = record(sample("dev1", 1700000000.0, 21.5));
    for (int round = 0; round < 20; ++round) {
        const uint64_t comp = make_compressor();
        std::vector<Item> items(200, Item{11, 0, good});
        std::string req = request(comp, 930 + round, 200, "", items);
        std::thread freer([&] { kv_compressor_free_v1(comp); });
        std::string out;
        int32_t n = batch(req, out);
        freer.join();
        if (n > 0) {  // the batch took the compressor before the free
            uint32_t count = 0;
            auto e = entries(out, &count);
            ASSERT_EQ(e.size(), 200u);
            for (const auto& x : e) EXPECT_FALSE(x.empty());
        }
    }
}

}  // namespace

namespace {

// Items whose templates are known (HEART and small DIFF) allocate nothing per
// item beyond the growth of the result buffer: the batch reuses one set of
// buffers for all items, and the result is reserved for the announced items.
TEST(BatchAlloc, SteadyStateItemsAllocateNothing) {
    if (!kvtest::kCanCountAllocations) GTEST_SKIP() << "allocation counting needs the plain allocator";
    const uint64_t comp = make_compressor();
    std::vector<Fact> fleet;
    for (int s = 0; s < 8; ++s) {
        Fact f = sample("node" + std::to_string(s), 1700000000.0, 20.0 + s);
        for (int k = 0; k < 6; ++k) f.sensors.push_back({"x" + std::to_string(k), "ok", 1.0 * k, "kPa"});
        fleet.push_back(f);
    }
    auto make_batch = [&](int step) {
        std::vector<Item> items;
        for (size_t s = 0; s < fleet.size(); ++s) {
            Fact f = fleet[s];
            f.ts += 5 * step;
            if (step % 4 == 1) f.sensors[s % f.sensors.size()].value += 0.25 * step;  // DIFF, back, HEART
            items.push_back({static_cast<uint32_t>(500 + s), 0, record(f)});
        }
        return request(comp, 950, static_cast<uint32_t>(items.size()), "", items);
    };
    std::string out(1 << 16, '\0');
    auto run = [&](const std::string& req) {
        return kv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), out.size());
    };
    ASSERT_GT(run(make_batch(0)), 0);  // FULL packets, templates learned
    ASSERT_GT(run(make_batch(1)), 0);  // warm the per-thread buffers
    std::map<uint8_t, int> kinds;
    long total = 0;
    for (int step = 2; step < 40; ++step) {
        const std::string req = make_batch(step);
        int32_t n;
        {
            kvtest::AllocationCounter count;
            n = run(req);
            total += count.count();
        }
        ASSERT_GT(n, 0);
        uint32_t c = 0;
        for (const auto& e : entries(out.substr(0, n), &c)) ++kinds[static_cast<uint8_t>(e[0])];
    }
    EXPECT_EQ(total, 0);
    EXPECT_EQ(kinds[KV_CMD_FULL], 0);
    EXPECT_GT(kinds[KV_CMD_DIFF], 0);
    EXPECT_GT(kinds[KV_CMD_HEART], 0);
    kv_compressor_free_v1(comp);
}

}  // namespace
