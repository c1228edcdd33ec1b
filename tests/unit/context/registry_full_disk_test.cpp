// A save that fails must not leave the previous file looking current: a
// sender that reloaded it after a restart would encode against values the
// receiver no longer has, and the receiver would show wrong values from then
// on. Run on a small tmpfs, so the disk really fills up.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "context/registry.h"
#include "korvantessel_tamrel_ext.h"
#include "support/flow_support.h"

namespace {

using namespace svc_test;
namespace fs = std::filesystem;

// A 64 KiB tmpfs on a scratch directory, unmounted at the end.
struct SmallDisk {
    TempDir dir;
    bool mounted = false;
    SmallDisk() { mounted = ::mount("tmpfs", dir.str().c_str(), "tmpfs", 0, "size=64k") == 0; }
    ~SmallDisk() {
        if (mounted) ::umount2(dir.str().c_str(), MNT_DETACH);
    }
    // Writes a file until the disk is full.
    void fill(const fs::path& p) {
        std::ofstream f(p, std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && f.write(block.data(), block.size()).flush(); ++i) {
        }
    }
};

TEST(RegistryFullDisk, AFailedSaveLeavesNoStaleFileAndTheSenderStartsOverWithFull) {
    SmallDisk disk;
    if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string root = (disk.dir.path / "reg").string();
    const std::string extra = "\"registry_root\":" + json_quoted(root);
    const uint64_t sender = fresh_ctx(), receiver = fresh_ctx(), restarted = fresh_ctx();
    auto reading = [](std::string_view v) { return "7;n.ok." + ts_text(1) + "|t>ok.C:" + std::string(v) + "|"; };

    const std::string p1 = run(sender, reading("TVK"), extra);
    ASSERT_EQ(uint8_t(p1[0]), 63);
    ASSERT_NE(receive(receiver, p1).find("\"s1_v\":21.5,"), std::string::npos);
    const std::string file = kv::registry_path(root, 7);
    ASSERT_TRUE(fs::exists(file));

    disk.fill(disk.dir.path / "filler");
    const uint64_t failures = kvx_registry_failure_count();
    const std::string p2 = run(sender, reading("TVL"), extra);  // a DIFF whose save fails
    ASSERT_EQ(uint8_t(p2[0]), 170);
    EXPECT_FALSE(fs::exists(file));
    // The host hears of it: the save failed for want of room, the older file is gone.
    ASSERT_EQ(kvx_registry_failure_count(), failures + 1);
    std::string report(4096, '\0');
    const int32_t n = kvx_registry_last_failure(reinterpret_cast<uint8_t*>(report.data()), report.size());
    ASSERT_GT(n, 0);
    report.resize(size_t(n));
    EXPECT_NE(report.find("\"errno\":" + std::to_string(ENOSPC) + ",\"operation\":\"save\""), std::string::npos)
        << report;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(root)))
        EXPECT_NE(e.path().filename().string().front(), '.') << "temporary left: " << e.path();
    EXPECT_NE(receive(receiver, p2).find("\"s1_v\":21.5001"), std::string::npos);

    // After a restart (a new context) with room again, the source starts
    // fresh: its first packet is FULL, so the receiver shows the true value.
    fs::remove(disk.dir.path / "filler");
    const std::string p3 = run(restarted, reading("TVK"), extra);
    EXPECT_EQ(uint8_t(p3[0]), 63);
    EXPECT_NE(receive(receiver, p3).find("\"s1_v\":21.5,"), std::string::npos);
    EXPECT_TRUE(fs::exists(file));
}

}  // namespace
