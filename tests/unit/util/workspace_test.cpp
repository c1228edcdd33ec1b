#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/workspace.h"

namespace {

struct Buffers {
    std::string text;
    std::vector<int> ints;
    void keep_small() {
        kv::keep_small(text);
        kv::keep_small(ints);
    }
};

struct Other {
    std::vector<double> values;
    void keep_small() { kv::keep_small(values); }
};

// A record is the thread's own and outlives calls; ending a call lets go of
// exactly the buffers grown past the limit, in every record the thread took.
TEST(Workspace, EndOfCallLetsGoOfWhatGrewPastTheLimitOnly) {
    std::thread([] {
        Buffers& b = kv::thread_work<Buffers>();
        EXPECT_EQ(&b, &kv::thread_work<Buffers>());
        b.text.assign(kv::kKeepBytes + 1, 'x');
        b.ints.assign(1000, 7);
        Other& o = kv::thread_work<Other>();
        o.values.assign(kv::kKeepBytes / sizeof(double) + 1, 1.0);
        {
            kv::CallScope call;
            EXPECT_EQ(b.text.size(), kv::kKeepBytes + 1);  // still there while the call runs
        }
        EXPECT_LE(b.text.capacity(), kv::kKeepBytes);
        EXPECT_TRUE(b.text.empty());
        EXPECT_EQ(o.values.capacity(), 0u);
        EXPECT_EQ(b.ints.size(), 1000u);  // small: kept as it is
        // A later call that takes the record again and grows it is held to
        // the same rule; one that does not take it leaves it alone.
        {
            kv::CallScope call;
            kv::thread_work<Buffers>().text.assign(kv::kKeepBytes + 1, 'y');
        }
        EXPECT_TRUE(b.text.empty());
        { kv::CallScope call; }
        EXPECT_EQ(b.ints.size(), 1000u);
    }).join();
    // Another thread has its own record.
    Buffers* mine = &kv::thread_work<Buffers>();
    Buffers* theirs = nullptr;
    std::thread([&] { theirs = &kv::thread_work<Buffers>(); }).join();
    EXPECT_NE(mine, theirs);
}

}  // namespace
