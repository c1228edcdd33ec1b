// Recovery of a partition's output: the last complete line is the
// checkpoint, a torn line after it is dropped, and a partition has one owner.
#include "../worker/partition_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const std::string &name) {
    const fs::path dir = fs::temp_directory_path() / ("kv_partition_log_" + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(PartitionLog, ResumesAfterTheLastCompleteLine) {
    const std::string two = "{\"seq\":3,\"reading\":{}}\n{\"seq\":7,\"reading\":{}}\n";
    struct Case {
        const char *name;
        std::string content;
        uint64_t applied;
        std::string kept;
    } cases[] = {
        {"empty", "", 0, ""},
        {"complete", two, 7, two},
        {"torn_tail", two + "{\"seq\":9,\"rea", 7, two},
        {"torn_only_line", "{\"seq\":4,\"re", 0, ""},
        {"long_last_line", "{\"seq\":5,\"reading\":\"" + std::string(200000, 'x') + "\"}\n", 5, {}},
    };
    cases[4].kept = cases[4].content;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir(c.name);
        std::ofstream(dir / "out.jsonl", std::ios::binary) << c.content;
        kvs::PartitionLog log;
        std::string err;
        ASSERT_TRUE(kvs::open_partition_log(log, dir.string(), 1, err)) << err;
        EXPECT_EQ(log.applied, c.applied);
        EXPECT_EQ(log.truncated_bytes, c.content.size() - c.kept.size());
        EXPECT_EQ(read_file(dir / "out.jsonl"), c.kept);
        // The next line goes right after the checkpoint, and a reopen finds it.
        ASSERT_TRUE(kvs::append_partition_line(log, c.applied + 1, "{\"seq\":" + std::to_string(c.applied + 1) + "}\n"));
        kvs::close_partition_log(log);
        ASSERT_TRUE(kvs::open_partition_log(log, dir.string(), 1, err)) << err;
        EXPECT_EQ(log.applied, c.applied + 1);
        EXPECT_EQ(log.truncated_bytes, 0u);
        kvs::close_partition_log(log);
    }
}

TEST(PartitionLog, RefusesALastLineWithoutSequence) {
    const fs::path dir = fresh_dir("garbage");
    std::ofstream(dir / "out.jsonl", std::ios::binary) << "{\"seq\":3}\nnot a line of ours\n";
    kvs::PartitionLog log;
    std::string err;
    EXPECT_FALSE(kvs::open_partition_log(log, dir.string(), 1, err));
    EXPECT_NE(err.find("sequence"), std::string::npos) << err;
    kvs::close_partition_log(log);
}

TEST(PartitionLog, OneOwnerAtATime) {
    const fs::path dir = fresh_dir("owner");
    kvs::PartitionLog first, second;
    std::string err;
    ASSERT_TRUE(kvs::open_partition_log(first, dir.string(), 1, err)) << err;
    EXPECT_FALSE(kvs::open_partition_log(second, dir.string(), 1, err));
    EXPECT_NE(err.find("another worker"), std::string::npos) << err;
    kvs::close_partition_log(second);
    kvs::close_partition_log(first);  // the owner goes away: the next one gets in
    ASSERT_TRUE(kvs::open_partition_log(second, dir.string(), 1, err)) << err;
    kvs::close_partition_log(second);
}

}  // namespace
