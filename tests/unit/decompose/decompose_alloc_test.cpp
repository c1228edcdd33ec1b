// Decomposition allocates nothing from the general heap in steady state.
#include <gtest/gtest.h>

#include <string>

#include "decompose/decompose.h"
#include "support/alloc_counter.h"

namespace {

TEST(DecomposeAlloc, SteadyStateAllocatesNothing) {
    if (!kvtest::kCanCountAllocations) GTEST_SKIP() << "allocation counting needs the plain allocator";
    const std::string inputs[] = {
        "gw7;node.812|temp>OK:21.5|hum>OK:40||status",
        "dev1.U.AYvP5WgA|t1>U.C:yG|p1>U.P:2Do|w1>U.2q,daW:4Q|a1>ERR.m/s2:-O|x>U.Z:0|&u4pruyd|#eC9h|@aGk",
        "n.1|a>1:2|b>3:4|c>5:6|d>7:8|e>9:10|f>11:12|g>13:14|h>15:16|",  // 16 values, all inline
    };
    std::string tmpl;
    kv::Decomposition d;
    for (const std::string& in : inputs) ASSERT_TRUE(kv::decompose(in, tmpl, d));  // warm up

    long total = 0;
    for (int round = 0; round < 100; ++round) {
        for (const std::string& in : inputs) {
            kvtest::AllocationCounter count;
            ASSERT_TRUE(kv::decompose(in, tmpl, d));
            ASSERT_FALSE(d.values.on_heap());
            total += count.count();
        }
    }
    EXPECT_EQ(total, 0);

    // The counter does see allocations: a first decomposition into a fresh
    // buffer has to grow it.
    std::string fresh;
    kvtest::AllocationCounter count;
    kv::decompose(inputs[1], fresh, d);
    EXPECT_GT(count.count(), 0);
}

}  // namespace
