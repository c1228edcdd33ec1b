// Failures are never silent: a journal write or sync that fails fails its
// call with the directory and the system's reason, memory never runs ahead
// of the journal, and a full disk loses nothing.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "durable_support.h"

namespace {

using namespace durable_test;
namespace fs = std::filesystem;

// A write that fails (half of it on disk, as a filling disk leaves it) fails
// the call; the next call runs on the state before it, so the failed
// reading's DIFF is made again rather than skipped; the journal holds no
// remains of it after a restart.
TEST(DurableFailures, FailedWriteFailsTheCallAndMemoryFollowsTheJournal) {
    for (int err : {ENOSPC, EIO}) {
        TempDir dir;
        FailingSeam seam;
        SeamScope scope(&seam);
        const uint64_t ref = fresh_ctx();
        Durable d(dir.str(), R"({"level":"none","role":"sender"})");
        ASSERT_TRUE(d.run(reading(7, "TVK"), "1"));
        run(ref, reading(7, "TVK"));
        seam.writes_left = 0;
        seam.write_errno = err;
        EXPECT_FALSE(d.run(reading(7, "TVL", 2), "2"));
        const std::string why = last_error();
        EXPECT_NE(why.find(dir.str()), std::string::npos) << why;
        EXPECT_NE(why.find(std::strerror(err)), std::string::npos) << why;
        EXPECT_EQ(d.status().outbox_packets, 1u);
        EXPECT_EQ(d.position(), "1");

        seam.writes_left = -1;  // space again
        EXPECT_EQ(d.run(reading(7, "TVL", 2), "2"), run(ref, reading(7, "TVL", 2)));
        EXPECT_EQ(d.run(reading(7, "TVM", 3), "3"), run(ref, reading(7, "TVM", 3)));
        d.close();
        Durable again(dir.str(), R"({"level":"none","role":"sender"})");
        ASSERT_NE(again.h, 0u) << last_error();
        EXPECT_EQ(again.position(), "3");
        EXPECT_EQ(again.pending().size(), 3u);
    }
}

// A failed sync is not retried: the context refuses every call, with the
// reason, until it is opened again, which finds what reached the journal.
TEST(DurableFailures, FailedSyncRefusesCallsUntilReopened) {
    TempDir dir;
    FailingSeam seam;
    SeamScope scope(&seam);
    {
        Durable d(dir.str(), R"({"level":"each"})");
        ASSERT_TRUE(d.run(reading(7, "TVK"), "1"));
        seam.fail_syncs = true;
        EXPECT_FALSE(d.run(reading(7, "TVL", 2), "2"));
        EXPECT_NE(last_error().find("cannot sync"), std::string::npos) << last_error();
        seam.fail_syncs = false;
        EXPECT_FALSE(d.run(reading(7, "TVM", 3)));
        EXPECT_NE(last_error().find("refuses calls until it is opened again"), std::string::npos) << last_error();
        EXPECT_EQ(kvx_durable_sync_v1(d.h), 0);
        EXPECT_EQ(d.status().flags & kv::DurableStatus::kRefusing, kv::DurableStatus::kRefusing);
        EXPECT_FALSE(d.close());
    }
    Durable d(dir.str(), R"({"level":"each"})");
    ASSERT_NE(d.h, 0u) << last_error();
    EXPECT_TRUE(d.run(reading(7, "TVN", 4)));
}

// A real full disk: a small tmpfs. Calls fail while it is full and succeed
// again, with nothing lost, once space returns.
TEST(DurableFailures, FullDiskLosesNothing) {
    TempDir dir;
    if (::mount("tmpfs", dir.str().c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    struct Unmount {
        std::string p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{dir.str()};
    const std::string root = dir.str() + "/reg";
    const uint64_t ref = fresh_ctx();
    Durable d(root, R"({"level":"each","role":"sender"})");
    ASSERT_NE(d.h, 0u) << last_error();
    ASSERT_TRUE(d.run(reading(7, "TVK")));
    run(ref, reading(7, "TVK"));
    {
        std::ofstream fill(dir.path / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && fill.write(block.data(), block.size()).flush(); ++i) {
        }
    }
    int refused = 0;
    uint64_t i = 2;
    for (; i < 200; ++i) {
        const std::string raw = reading(7, i % 2 ? "TVK" : "TVL", i);
        if (!d.run(raw)) {
            ++refused;
            EXPECT_NE(last_error().find("No space left"), std::string::npos) << last_error();
            break;
        }
        run(ref, raw);
    }
    ASSERT_EQ(refused, 1);
    fs::remove(dir.path / "filler");
    const std::string raw = reading(7, i % 2 ? "TVK" : "TVL", i);
    EXPECT_EQ(d.run(raw), run(ref, raw));
    const size_t made = d.pending().size();
    EXPECT_TRUE(d.close()) << last_error();
    Durable again(root, R"({"level":"each","role":"sender"})");
    EXPECT_EQ(again.pending().size(), made);
}

}  // namespace
