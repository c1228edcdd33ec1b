// Sources whose readings hold more than 128 values (65 sensors and more: a
// status and a value each). A DIFF marks only positions 0 to 127 and a
// receiver refuses every DIFF of a template past 128 values, so the packet
// paths send such a reading FULL whenever a value changed. Every reading
// must arrive, whether it changed below position 128, past it, or not at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress/records.h"
#include "fusion/reading_limits.h"
#include "korvantessel_tamrel.h"
#include "support/flow_support.h"
#include "util/bytes.h"

namespace {

using namespace svc_test;

// The readings of one round: the first is new, then each changes one
// sensor's value (its value is at position 2i + 1) or nothing.
struct Round {
    const char* what;
    int sensor;  // -1: nothing changes
    uint8_t cmd_if_wide, cmd_if_narrow;
};

std::vector<Round> rounds(size_t sensors) {
    const int last = int(sensors) - 1;
    return {
        {"first reading", -1, 63, 63},
        {"unchanged", -1, 127, 127},
        {"change at position 1", 0, 63, 170},
        {"change at position 127", 63, 63, 170},
        {"change past position 128", last, 63, 170},
        {"unchanged again", -1, 127, 127},
    };
}

std::string raw_reading(size_t sensors, const std::vector<int>& values, uint64_t ts) {
    std::string raw = "7;wide.ok." + ts_text(ts);
    for (size_t i = 0; i < sensors; ++i) raw += "|s" + std::to_string(i) + ">ok.C:" + std::to_string(values[i]);
    return raw + "|";
}

TEST(WideSources, EveryReadingArrivesThroughTheJsonRun) {
    for (size_t sensors : {64, 65, 100, 130}) {
        SCOPED_TRACE(sensors);
        const uint64_t tx = fresh_ctx(), rx = fresh_ctx();
        std::vector<int> values(sensors, 10);
        uint64_t ts = 1;
        for (const Round& r : rounds(sensors)) {
            SCOPED_TRACE(r.what);
            if (r.sensor >= 0) values[size_t(r.sensor)] += 1;
            const std::string raw = raw_reading(sensors, values, ts++);
            const std::string pkt = run(tx, raw);
            ASSERT_FALSE(pkt.empty()) << "the run refused the reading";
            const bool wide = sensors * 2 > 128;
            EXPECT_EQ(uint8_t(pkt[0]), wide ? r.cmd_if_wide : r.cmd_if_narrow);
            EXPECT_EQ(receive(rx, pkt), expected_answer(raw, pkt));
        }
    }
}

TEST(WideSources, EveryReadingArrivesThroughTheBatch) {
    const std::string cfg = kvtest::config_blob(4, 1, {{"Cel", "C"}}, {{"ok", "U"}});
    const uint64_t comp = kv_compressor_create_v1(reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    ASSERT_NE(comp, 0u);
    for (size_t sensors : {65, 100, 130}) {
        SCOPED_TRACE(sensors);
        const uint64_t tx = fresh_ctx(), rx = fresh_ctx();
        kvtest::Fact f;
        f.device = "wide";
        f.status = "ok";
        for (size_t i = 0; i < sensors; ++i) f.sensors.push_back({"s" + std::to_string(i), "ok", 1.0, "Cel"});
        for (const Round& r : rounds(sensors)) {
            SCOPED_TRACE(r.what);
            if (r.sensor >= 0) f.sensors[size_t(r.sensor)].value += 0.5;
            f.ts += 1000;
            const std::string rec = kvtest::record(f);
            std::string req;
            kv::put_u64(req, comp);
            kv::put_u64(req, tx);
            kv::put_u32(req, 1);
            kv::put_u32(req, 0);
            kv::put_u32(req, 7);
            kv::put_u8(req, 0);
            kv::put_lp(req, rec);
            std::string out(1 << 20, '\0');
            const int32_t n = kv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                                                   reinterpret_cast<uint8_t*>(out.data()), out.size());
            ASSERT_GT(n, 8);
            const std::string pkt = out.substr(8, size_t(n) - 8);
            ASSERT_FALSE(pkt.empty()) << "the batch gave the item no packet";
            EXPECT_EQ(uint8_t(pkt[0]), r.cmd_if_wide);
            // The reading as the compressor wrote it, to compare the answer with.
            std::string text(1 << 16, '\0');
            const int32_t t = kv_compress_fact_v1(comp, reinterpret_cast<const uint8_t*>(rec.data()), rec.size(),
                                                  reinterpret_cast<uint8_t*>(text.data()), text.size());
            ASSERT_GT(t, 0);
            text.resize(size_t(t));
            EXPECT_EQ(receive(rx, pkt), expected_answer("7;" + text, pkt));
        }
    }
    kv_compressor_free_v1(comp);
}

// A batch item past the receiver's limits gets an empty entry and changes
// nothing; the items around it are handled as usual.
TEST(WideSources, TheBatchRefusesAReadingPastTheSensorLimit) {
    const std::string cfg = kvtest::config_blob(4, 1, {}, {});
    const uint64_t comp = kv_compressor_create_v1(reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    ASSERT_NE(comp, 0u);
    const uint64_t tx = fresh_ctx();
    auto fact = [](size_t sensors) {
        kvtest::Fact f;
        for (size_t i = 0; i < sensors; ++i) f.sensors.push_back({"s", "ok", 1.0, ""});
        return kvtest::record(f);
    };
    std::string req;
    kv::put_u64(req, comp);
    kv::put_u64(req, tx);
    kv::put_u32(req, 3);
    kv::put_u32(req, 0);
    for (size_t sensors : {size_t(1), kv::reading_sensor_limit() + 1, size_t(2)}) {
        kv::put_u32(req, 9);
        kv::put_u8(req, 0);
        kv::put_lp(req, fact(sensors));
    }
    std::string out(1 << 20, '\0');
    const int32_t n = kv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                                           reinterpret_cast<uint8_t*>(out.data()), out.size());
    ASSERT_GT(n, 0);
    kv::ByteReader r(reinterpret_cast<const uint8_t*>(out.data()), size_t(n));
    uint32_t count = 0;
    ASSERT_TRUE(r.u32(count));
    std::vector<size_t> sizes;
    for (std::string_view e; r.lp_bytes(e);) sizes.push_back(e.size());
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_GT(sizes[0], 0u);
    EXPECT_EQ(sizes[1], 0u);
    EXPECT_GT(sizes[2], 0u);
    EXPECT_EQ(templates_held(tx, 9), 2u);  // the refused reading's template was never registered
    kv_compressor_free_v1(comp);
}

}  // namespace
