// The worker's rule for a reading larger than the buffer it offered: the
// packet is applied once (a durable context journals it once) and its
// reading still comes back whole, with the packet's own meta.
#include "../common/base64.h"
#include "../worker/packet_decoder.h"

#include <korvantessel_tamrel.h>
#include <korvantessel_tamrel_ext.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> run(uint64_t ctx, const std::string &raw) {
    const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + raw + "\"}";
    std::vector<uint8_t> out(kvx_run_bound(raw.size()));
    const int32_t n = kv_fusion_run_json_v1(reinterpret_cast<const uint8_t *>(req.data()), req.size(), out.data(),
                                            out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The answer with a buffer large enough at once, on a context of its own.
std::string direct(uint64_t ctx, const std::vector<uint8_t> &packet) {
    std::string b64;
    kvs::base64_append(b64, packet.data(), packet.size());
    const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + b64 + "\"}";
    std::string out(1 << 21, '\0');
    const int32_t n = kv_fusion_decompress_json_v1(reinterpret_cast<const uint8_t *>(req.data()), req.size(),
                                                   reinterpret_cast<uint8_t *>(out.data()), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

TEST(PacketDecoder, ADiffWhoseReadingOverflowsIsAppliedOnceAndAnswered) {
    // 60 sensors with long names: the reading is far past the buffer a
    // HEART or DIFF starts with, and a DIFF can still carry it.
    auto reading = [](int v) {
        std::string raw = "7;n.AAAAAAAB|";
        for (int i = 0; i < 60; ++i) {
            raw += 's';
            raw += std::to_string(i);
            raw.append(1500, 'x');
            raw += ">U:";
            raw += std::to_string(i ? 1 : v);
            raw += '|';
        }
        return raw;
    };
    const std::vector<uint8_t> full = run(7100, reading(1)), diff = run(7100, reading(2));
    ASSERT_EQ(diff.at(0), KV_CMD_DIFF);
    ASSERT_FALSE(direct(7101, full).empty());
    const std::string want = direct(7101, diff);
    ASSERT_GT(want.size(), size_t{KVX_ANSWER_START});
    ASSERT_EQ(want.rfind("{\"__packet_meta__\":{\"base_cmd\":170,\"cmd\":170,", 0), 0u) << want.substr(0, 80);

    const fs::path root = fs::temp_directory_path() / ("kv_decoder_" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const bool durable : {false, true}) {
        SCOPED_TRACE(durable ? "durable" : "registry");
        const std::string dir = (root / (durable ? "durable" : "plain")).string();
        std::string err;
        {
            kvs::PacketDecoder first(7102 + durable, dir);
            ASSERT_TRUE(!durable || first.open_durable(err)) << err;
            ASSERT_FALSE(first.decode(full.data(), full.size()).empty());
        }
        // A decoder whose buffer has not grown yet.
        kvs::PacketDecoder second(7102 + durable, dir);
        ASSERT_TRUE(!durable || second.open_durable(err)) << err;
        EXPECT_EQ(second.decode(diff.data(), diff.size()), want);
    }
    fs::remove_all(root);
}

}  // namespace
