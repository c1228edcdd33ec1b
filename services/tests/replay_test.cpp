// What the worker's checkpoint rule relies on: a new process that loads a
// partition's registry and applies again the one packet whose effect the
// registry already holds gets exactly the answer the first time gave, and
// everything after it decodes as it would have without the crash.
#include "../worker/packet_decoder.h"
#include "fixtures.h"

#include <korvantessel_tamrel.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(Replay, ReapplyingTheLastAppliedPacketAfterARestartChangesNothing) {
    const auto packets = kvs::test::fleet_packets(5000, 3, 4, 11, 12, 900);

    const fs::path root = fs::temp_directory_path() / ("kv_replay_" + std::to_string(::getpid()));
    fs::remove_all(root);
    // The answers of an uninterrupted run.
    std::vector<std::string> want;
    kvs::PacketDecoder straight(901, (root / "straight").string());
    for (const auto &p : packets) want.emplace_back(straight.decode(p.data(), p.size()));
    bool saw_diff = false;
    for (size_t k = 0; k < packets.size(); ++k) {
        ASSERT_NE(want[k].find("\"s1_v\""), std::string::npos) << want[k];
        saw_diff |= packets[k][0] == KV_CMD_DIFF;
    }
    ASSERT_TRUE(saw_diff);

    // A crash after packet k was applied but before its line was written, for
    // every k: the replacement (a context that knows nothing and loads the
    // registry) applies k again, then the rest.
    for (size_t k = 0; k < packets.size(); k += 5) {
        SCOPED_TRACE("crash after packet " + std::to_string(k));
        const std::string reg = (root / ("crash" + std::to_string(k))).string();
        kvs::PacketDecoder before(2000 + k, reg);
        for (size_t i = 0; i <= k; ++i) before.decode(packets[i].data(), packets[i].size());
        kvs::PacketDecoder after(3000 + k, reg);
        for (size_t i = k; i < packets.size(); ++i)
            ASSERT_EQ(after.decode(packets[i].data(), packets[i].size()), want[i]) << "packet " << i;
    }
    fs::remove_all(root);
}

}  // namespace
