#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support/flow_support.h"

namespace {

using namespace svc_test;
namespace fs = std::filesystem;

std::string mutate(std::string s, std::mt19937_64& rng) {
    for (int k = 0, n = 1 + int(rng() % 4); k < n && !s.empty(); ++k) {
        switch (rng() % 4) {
            case 0: s[rng() % s.size()] = char(rng()); break;
            case 1: s.resize(rng() % s.size()); break;
            case 2: s.insert(rng() % (s.size() + 1), 1, "{}[]\",:\\u0"[rng() % 10]); break;
            default: s.erase(rng() % s.size(), 1);
        }
    }
    return s;
}

// Damaged requests, packets and registry files: every answer is a whole
// answer (a packet, a fixed error text or a JSON object), never a crash.
TEST(ServiceRobustness, DamagedInputGetsWholeAnswers) {
    TempDir reg;
    std::mt19937_64 rng(99);
    ReadingGen gen(5);
    const uint64_t tx = fresh_ctx();
    const std::string root = reg.root_field();
    std::vector<std::string> packets;
    for (int i = 0; i < 40; ++i) packets.push_back(run(tx, gen.reading(uint32_t(i % 4)), root));

    for (int i = 0; i < 1500; ++i) {
        // Damaged requests carry no registry directory, which damage could
        // otherwise turn into some other directory.
        const std::string req = mutate(run_req(tx, gen.reading(uint32_t(rng() % 4))), rng);
        const std::string ans = call(kv_fusion_run_json_v1, req);
        EXPECT_TRUE(ans.empty() || ans.starts_with("{\"error\":\"") || ans.size() >= 16) << req;

        // A damaged packet, and a damaged request around an intact one.
        const std::string& p = packets[rng() % packets.size()];
        for (const std::string& dreq : {decompress_req(fresh_ctx(), mutate(p, rng), root),
                                        mutate(decompress_req(fresh_ctx(), p), rng)}) {
            const std::string out = call(kv_fusion_decompress_json_v1, dreq);
            EXPECT_TRUE(dreq.empty() || (out.starts_with("{") && out.ends_with("}"))) << dreq;
        }
    }

    // Damaged registry files: a fresh context either loads them or starts over.
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(reg.path))
        if (e.is_regular_file()) files.push_back(e.path());
    ASSERT_FALSE(files.empty());
    for (int i = 0; i < 300; ++i) {
        const fs::path& f = files[rng() % files.size()];
        const std::string good = read_file(f);
        std::ofstream(f, std::ios::trunc | std::ios::binary) << mutate(good, rng);
        const auto aid = uint32_t(std::stoul(f.stem().string()));
        // Zero only when the damaged file names a template id above 255.
        const std::string pkt = run(fresh_ctx(), gen.reading(aid), root);
        EXPECT_TRUE(pkt.empty() || pkt.size() >= 16u);
        const std::string ans = receive(fresh_ctx(), packets[rng() % packets.size()], root);
        EXPECT_TRUE(ans.starts_with("{") && ans.ends_with("}"));
    }
}

}  // namespace
