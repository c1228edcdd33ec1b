// The outbox keeps its packets in one buffer that drops confirmed ones in
// steps; whatever the steps, the packets left and their numbers stay right.
#include <gtest/gtest.h>

#include <string>

#include "durable/outbox.h"

namespace {

TEST(Outbox, PacketsAndSequencesSurviveAnyConfirmationSteps) {
    for (uint64_t step : {1u, 2u, 3u, 7u, 50u}) {
        SCOPED_TRACE(step);
        kv::Outbox box;
        box.reset(5);
        std::vector<std::string> made;
        uint64_t confirmed = 4;
        for (int round = 0; round < 40; ++round) {
            for (int k = 0; k < 3; ++k) {
                made.push_back(std::string(size_t(1 + (made.size() * 7) % 40), char('a' + made.size() % 26)));
                box.push(made.back());
            }
            confirmed = std::min(confirmed + step, box.next() - 1);
            box.drop_to(confirmed);
            box.drop_to(confirmed - 1);  // an older confirmation changes nothing
            ASSERT_EQ(box.first(), confirmed + 1);
            ASSERT_EQ(box.next(), 5 + made.size());
            uint64_t live = 0;
            for (size_t i = 0; i < box.size(); ++i) {
                const std::string& want = made[size_t(box.first() - 5 + i)];
                ASSERT_EQ(box.at(i), want) << "sequence " << box.first() + i;
                live += want.size();
            }
            ASSERT_EQ(box.bytes(), live);
        }
        box.drop_to(box.next() - 1);
        EXPECT_EQ(box.size(), 0u);
        EXPECT_EQ(box.bytes(), 0u);
    }
}

}  // namespace
