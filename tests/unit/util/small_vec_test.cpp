#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "util/small_vec.h"

namespace {

using Vec = kv::SmallVec<uint32_t, 4>;

Vec filled(size_t n, uint32_t base) {
    Vec v;
    for (size_t i = 0; i < n; ++i) v.push_back(base + uint32_t(i));
    return v;
}

void expect_holds(const Vec& v, size_t n, uint32_t base) {
    ASSERT_EQ(v.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(v[i], base + i) << i;
}

// Inline sources (2 values), heap sources (9), moved into fresh, inline and
// heap targets: the target holds the values, a heap block changes owner
// without a copy, and the source is empty and usable again.
TEST(SmallVec, MovesKeepValuesAndLeaveTheSourceEmptyAndUsable) {
    for (size_t n : {0u, 2u, 9u}) {
        for (int target : {0, 1, 2}) {  // move-constructed, assigned over inline, over heap
            SCOPED_TRACE(testing::Message() << "n=" << n << " target=" << target);
            Vec src = filled(n, 100);
            const uint32_t* block = src.data();
            const bool heap = src.on_heap();
            Vec dst = target == 0 ? std::move(src) : filled(target == 1 ? 3 : 12, 7);
            if (target != 0) dst = std::move(src);
            expect_holds(dst, n, 100);
            EXPECT_EQ(dst.on_heap(), heap);
            if (heap) {
                EXPECT_EQ(dst.data(), block);
            }
            EXPECT_TRUE(src.empty());
            EXPECT_FALSE(src.on_heap());
            src.push_back(5);
            src.push_back(6);
            expect_holds(src, 2, 5);
            expect_holds(dst, n, 100);
        }
    }
}

TEST(SmallVec, SelfMoveAssignmentKeepsTheValues) {
    Vec v = filled(9, 1);
    Vec& alias = v;
    v = std::move(alias);
    expect_holds(v, 9, 1);
}

}  // namespace
