// Registry reloads that must give a receiver back everything it could decode
// before the reload.
#include <gtest/gtest.h>

#include <string>

#include "context/registry.h"
#include "support/flow_support.h"

namespace {

using namespace svc_test;

// A template without value slots is remembered with an empty value list; a
// receiver that reloads it from its registry file must still rebuild it from
// a HEART (the fuzzed JSON round trip lost it after a context switch).
TEST(RegistryReload, TemplateWithoutValuesKeepsItsEmptyList) {
    kv::SourceState back;
    ASSERT_TRUE(kv::registry_source_from_text(
        R"({"aid":"7","templates":{"24":{"sig":"n.{TS}|plain|","last_vals_bin":[]},)"
        R"("25":{"sig":"m.{TS}|t>)" "\\u0001" R"(:|","last_vals_bin":["!!"]}}})",
        back));
    ASSERT_EQ(back.last_vals.count(24u), 1u);
    EXPECT_TRUE(back.last_vals.at(24u).empty());
    EXPECT_EQ(back.last_vals.count(25u), 0u);  // values that all fail to decode are still dropped

    TempDir dir;
    const uint64_t tx = fresh_ctx(), rx = fresh_ctx(), rx2 = fresh_ctx();
    const std::string full = run(tx, "n.AAAAAAAB|plain|", R"("src_aid":7,"strategy":"full")");
    ASSERT_EQ(full.size(), 16u + 17u);
    ASSERT_NE(receive(rx, full, dir.root_field()).find(R"("id":"n")"), std::string::npos);
    const std::string heart = run(tx, "n.AAAAAAAC|plain|", R"("src_aid":7)");
    ASSERT_EQ(heart.size(), 16u);
    const std::string again = receive(rx2, heart, dir.root_field());
    EXPECT_EQ(again.find("error"), std::string::npos) << again;
    EXPECT_NE(again.find(R"("s":"AAAAAAAC")"), std::string::npos) << again;
}

}  // namespace
