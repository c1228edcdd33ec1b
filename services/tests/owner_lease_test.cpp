// Fencing of a partition's owner: a newer lease stops the old owner from
// renewing or writing, and a lease another host still renews keeps a new
// owner out even when the lock is free.
#include "../worker/owner_lease.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const std::string &name) {
    const fs::path dir = fs::temp_directory_path() / ("kv_owner_lease_" + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(OwnerLease, ANewerEpochFencesTheOldOwner) {
    const fs::path dir = fresh_dir("fence");
    const std::string path = (dir / "lease").string();
    kvs::OwnerLease old_owner, new_owner;
    std::string err;
    ASSERT_TRUE(kvs::take_lease(old_owner, path, err)) << err;
    EXPECT_TRUE(kvs::renew_lease(old_owner));
    ASSERT_TRUE(kvs::take_lease(new_owner, path, err)) << err;
    EXPECT_EQ(new_owner.epoch, old_owner.epoch + 1);
    EXPECT_FALSE(kvs::lease_held(old_owner));
    EXPECT_FALSE(kvs::renew_lease(old_owner));  // and it does not write its epoch back
    EXPECT_TRUE(kvs::lease_held(new_owner));
    kvs::drop_lease(old_owner);
    kvs::drop_lease(new_owner);
    fs::remove_all(dir.parent_path());
}

TEST(OwnerLease, ALeaseRenewedElsewhereKeepsANewOwnerWaitingUntilItIsOld) {
    const fs::path dir = fresh_dir("remote");
    struct Case {
        const char *name;
        int64_t age_ms;
        bool acquired;
    } cases[] = {{"renewed", 0, false}, {"stale", 60000, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / "lease", std::ios::trunc)
            << "epoch 41 pid 1 host elsewhere.example beat_ms " << kvs::wall_ms() - c.age_ms << "\n";
        kvs::PartitionLog log;
        kvs::OwnerLease lease;
        std::string err;
        // Stop already set: a waiting owner gives up at once instead of waiting.
        const std::atomic<bool> stop{true};
        EXPECT_EQ(kvs::acquire_partition(log, lease, dir.string(), 3, 5, stop, err), c.acquired) << err;
        if (c.acquired) {
            EXPECT_EQ(lease.epoch, 42u);
        }
        kvs::drop_lease(lease);
        kvs::close_partition_log(log);
    }
    fs::remove_all(dir.parent_path());
}

}  // namespace
