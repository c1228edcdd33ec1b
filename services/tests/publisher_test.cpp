// What the gateway does with a stream's "duplicate" answer: trusted only
// when the first copy is where the stream says, else the packet goes out
// again under an id no stream has seen.
#include "../gateway/publisher.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using kvs::DuplicateVerdict;
using kvs::Lookup;

TEST(DuplicateAnswer, TrustedOnlyWhenTheFirstCopyIsThere) {
    struct Case {
        Lookup lookup;
        const char *stored;
        DuplicateVerdict want;
    } cases[] = {
        {Lookup::kFound, "gw1-42", DuplicateVerdict::kStored},
        // The sequence was taken by another message after the outage lost ours.
        {Lookup::kFound, "gw1-43", DuplicateVerdict::kLost},
        {Lookup::kFound, "", DuplicateVerdict::kLost},
        {Lookup::kFound, "gw1-42~r00000000000000ff", DuplicateVerdict::kLost},
        // The stream ends before that sequence: the copy was never committed.
        {Lookup::kNotFound, "", DuplicateVerdict::kLost},
        // No answer from the stream proves nothing either way.
        {Lookup::kFailed, "", DuplicateVerdict::kUnknown},
        {Lookup::kFailed, "gw1-42", DuplicateVerdict::kUnknown},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kvs::judge_duplicate(c.lookup, c.stored, "gw1-42"), c.want)
            << static_cast<int>(c.lookup) << " " << c.stored;
}

TEST(DuplicateAnswer, ReissuedIdsAreNewAndDoNotGrow) {
    const std::string first = kvs::reissued_id("gw1-42", 1);
    EXPECT_EQ(first, "gw1-42~r0000000000000001");
    const std::string second = kvs::reissued_id(first, 0xabc);
    EXPECT_EQ(second, "gw1-42~r0000000000000abc");
    // Other ids are never mistaken for reissued ones.
    EXPECT_EQ(kvs::reissued_id("a~rb", 2), "a~rb~r0000000000000002");
    std::set<std::string> seen = {"gw1-42", first, second};
    for (uint64_t n = 2; n < 50; ++n) EXPECT_TRUE(seen.insert(kvs::reissued_id(second, n * 0x9e3779b97f4a7c15ull)).second);
}

}  // namespace
