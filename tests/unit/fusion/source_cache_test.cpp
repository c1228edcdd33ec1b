// A source's cache for the floors above fusion: it owns what it holds
// exactly once, a copied source starts without it, and a move hands it on.
#include <gtest/gtest.h>

#include <utility>

#include "fusion/fusion_state.h"
#include "fusion/source_cache.h"

namespace kv {
namespace {

struct Counted {
    static inline int alive = 0;
    int value = 0;
    Counted() { ++alive; }
    ~Counted() { --alive; }
};

struct Other {
    int value = 7;
};

TEST(SourceCache, OwnsWhatItHoldsOnceThroughCopiesAndMoves) {
    ASSERT_EQ(Counted::alive, 0);
    {
        SourceCache a;
        a.get<Counted>().value = 5;
        EXPECT_EQ(a.get<Counted>().value, 5);  // the same object again
        EXPECT_EQ(Counted::alive, 1);

        SourceCache copy(a);  // a copy starts empty
        EXPECT_EQ(copy.get<Counted>().value, 0);
        EXPECT_EQ(Counted::alive, 2);
        copy = a;  // assigning a copy drops what was held
        EXPECT_EQ(Counted::alive, 1);

        SourceCache moved(std::move(a));
        EXPECT_EQ(moved.get<Counted>().value, 5);
        EXPECT_EQ(Counted::alive, 1);
        SourceCache target;
        target.get<Counted>();
        target = std::move(moved);  // the target's own one goes
        EXPECT_EQ(Counted::alive, 1);
        EXPECT_EQ(target.get<Counted>().value, 5);

        EXPECT_EQ(target.get<Other>().value, 7);  // another type replaces it
        EXPECT_EQ(Counted::alive, 0);
        target.get<Counted>();
    }
    EXPECT_EQ(Counted::alive, 0);  // dropped with its holder
}

TEST(SourceCache, ACopiedSourceStartsWithoutIt) {
    SourceState src;
    src.answers.get<Counted>().value = 3;
    SourceState copy = src;
    EXPECT_EQ(copy.answers.get<Counted>().value, 0);
    EXPECT_EQ(src.answers.get<Counted>().value, 3);
    src.answers.reset();
    copy.answers.reset();
    EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
}  // namespace kv
