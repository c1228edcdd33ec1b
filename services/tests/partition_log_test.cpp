// Recovery of a partition's output: the last complete line is the
// checkpoint, a torn line after it is dropped, and a partition has one owner.
#include "../worker/partition_log.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace fs = std::filesystem;

namespace {

// The per-process directory keeps concurrent test runs apart, and TearDown deletes it.
fs::path test_root() { return fs::temp_directory_path() / ("kv_partition_log_" + std::to_string(::getpid())); }

fs::path fresh_dir(const std::string &name) {
    const fs::path dir = test_root() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

using kvs::test::read_file;

class PartitionLog : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(test_root()); }
};

// applied is the seq of the last complete line, and truncated_bytes is what was cut after it. For
// example, torn_tail drops the 13 bytes of "{\"seq\":9,\"rea" and resumes at 7.
TEST_F(PartitionLog, ResumesAfterTheLastCompleteLine) {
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
    // kept is set after the array is built because it must equal that element's own 200000-byte
    // content, which shows a very long last line is read whole.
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

TEST_F(PartitionLog, RefusesALastLineWithoutSequence) {
    const fs::path dir = fresh_dir("garbage");
    // A complete last line that has no seq is refused, rather than falling back to the earlier
    // line.
    std::ofstream(dir / "out.jsonl", std::ios::binary) << "{\"seq\":3}\nnot a line of ours\n";
    kvs::PartitionLog log;
    std::string err;
    EXPECT_FALSE(kvs::open_partition_log(log, dir.string(), 1, err));
    EXPECT_NE(err.find("sequence"), std::string::npos) << err;
    // close is called even after a failed open, releasing whatever the open left.
    kvs::close_partition_log(log);
}

TEST_F(PartitionLog, OneOwnerAtATime) {
    const fs::path dir = fresh_dir("owner");
    kvs::PartitionLog first, second;
    std::string err;
    ASSERT_TRUE(kvs::open_partition_log(first, dir.string(), 1, err)) << err;
    // The first owner's open log keeps the second out until it is closed.
    EXPECT_FALSE(kvs::open_partition_log(second, dir.string(), 1, err));
    EXPECT_NE(err.find("another worker"), std::string::npos) << err;
    kvs::close_partition_log(second);
    kvs::close_partition_log(first);  // the owner goes away: the next one gets in
    ASSERT_TRUE(kvs::open_partition_log(second, dir.string(), 1, err)) << err;
    kvs::close_partition_log(second);
}

// A write that fails part-way (here the file size limit stands in for a full
// disk) leaves no torn line behind, and the same line goes in once there is
// room again.
TEST_F(PartitionLog, AFailedAppendLeavesOnlyCompleteLines) {
    const fs::path dir = fresh_dir("full");
    kvs::PartitionLog log;
    std::string err;
    ASSERT_TRUE(kvs::open_partition_log(log, dir.string(), 1, err)) << err;
    const std::string first = "{\"seq\":1}\n", second = "{\"seq\":2,\"reading\":\"" + std::string(4000, 'x') + "\"}\n";
    ASSERT_TRUE(kvs::append_partition_line(log, 1, first));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the test
    // process.
    auto *previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // The limit is 1024 bytes: the 10-byte first line is already in, and the second line of over
    // 4000 bytes cannot fit.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = kvs::append_partition_line(log, 2, second);
    // errno is captured at once, before setrlimit and signal run and may change it.
    const int why = errno;
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_EQ(why, EFBIG);
    // A failed append leaves the position at 1 and the file holding only the first line.
    EXPECT_EQ(log.applied, 1u);
    EXPECT_EQ(read_file(dir / "out.jsonl"), first);
    // The same seq 2 goes in once the limit is lifted, so a failure does not advance or skip a
    // sequence.
    ASSERT_TRUE(kvs::append_partition_line(log, 2, second));
    EXPECT_EQ(read_file(dir / "out.jsonl"), first + second);
    kvs::close_partition_log(log);
}

}  // namespace
