// A partition killed at any point of a batch resumes with output, registry
// state and stream position in agreement: every line comes out once, and
// exactly as an uninterrupted run writes it.
#include "../worker/partition_batch.h"
#include "fixtures.h"

#include <korvantessel_tamrel.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr size_t kBatch = 7;

std::vector<std::vector<uint8_t>> fleet_packets() { return kvs::test::fleet_packets(7000, 3, 4, 5, 10, 950); }

using kvs::test::read_file;

// A worker's partition reduced to what this test needs: stream sequence i+1
// carries packets[i], and its line holds the decoder's answer.
struct Partition {
    kvs::PartitionLog log;
    std::unique_ptr<kvs::PacketDecoder> decoder;
    std::unique_ptr<kvs::PartitionBatch> batch;

    // journal false: the file mode, lines written as packets are decoded.
    bool open(const fs::path &dir, bool journal, std::string &err) {
        if (!kvs::open_partition_log(log, dir.string(), 1, err)) return false;
        decoder = std::make_unique<kvs::PacketDecoder>(4000, (dir / "registry").string());
        if (journal && (!decoder->open_durable(err) || !kvs::resume_partition(log, *decoder, err))) return false;
        batch = std::make_unique<kvs::PartitionBatch>(log, *decoder, journal, kvs::RetryPolicy{});
        return true;
    }
    ~Partition() {
        batch.reset();
        decoder.reset();
        kvs::close_partition_log(log);
    }

    // Applies sequences from..to (inclusive) into the open batch.
    void apply(const std::vector<std::vector<uint8_t>> &packets, uint64_t from, uint64_t to) {
        for (uint64_t seq = from; seq <= to; ++seq) {
            const auto &p = packets[seq - 1];
            const std::string_view answer = batch->decode(p.data(), p.size());
            ASSERT_FALSE(answer.empty()) << "sequence " << seq;
            ASSERT_TRUE(batch->add(seq, "{\"seq\":" + std::to_string(seq) + ",\"reading\":" + std::string(answer) + "}\n"));
        }
    }

    // Everything after the checkpoint, a batch at a time.
    void run_to_end(const std::vector<std::vector<uint8_t>> &packets) {
        for (uint64_t from = batch->applied() + 1; from <= packets.size(); from += kBatch) {
            apply(packets, from, std::min<uint64_t>(from + kBatch - 1, packets.size()));
            ASSERT_TRUE(batch->finish());
        }
    }
};

fs::path test_root() { return fs::temp_directory_path() / ("kv_partition_batch_" + std::to_string(::getpid())); }

fs::path fresh_dir(const std::string &name) {
    const fs::path dir = test_root() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The output of an uninterrupted run.
std::string straight_output(const std::vector<std::vector<uint8_t>> &packets, const std::string &name) {
    Partition straight;
    std::string err;
    const fs::path dir = fresh_dir(name);
    EXPECT_TRUE(straight.open(dir, true, err)) << err;
    straight.run_to_end(packets);
    return read_file(dir / "out.jsonl");
}

class PartitionBatch : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(test_root()); }
};

enum class Crash { kBeforeOutput, kBetweenOutputAndRecord, kAfterRecord };

// Runs in a child process killed with SIGKILL at the given point of the
// batch after `batches` complete ones (counted from the checkpoint), so
// nothing is closed or flushed.
void crash_child(const fs::path &dir, const std::vector<std::vector<uint8_t>> &packets, size_t batches, Crash at,
                 bool journal) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        {
            Partition part;
            std::string err;
            if (!part.open(dir, journal, err)) ::_exit(3);
            uint64_t from = part.batch->applied() + 1;
            for (size_t b = 0; b < batches; ++b, from += kBatch) {
                part.apply(packets, from, from + kBatch - 1);
                if (!part.batch->finish()) ::_exit(4);
            }
            part.apply(packets, from, from + kBatch - 1);
            if (at != Crash::kBeforeOutput && !part.batch->write_output()) ::_exit(5);
            if (at == Crash::kAfterRecord && !part.batch->commit()) ::_exit(6);
            ::raise(SIGKILL);
        }
        ::_exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
}

TEST_F(PartitionBatch, ACrashAnywhereInABatchNeitherLosesNorRepeatsALine) {
    const auto packets = fleet_packets();
    ASSERT_GT(packets.size(), 4 * kBatch);
    const std::string want = straight_output(packets, "straight");
    bool saw_diff = false;
    for (const auto &p : packets) saw_diff |= p[0] == KV_CMD_DIFF;
    ASSERT_TRUE(saw_diff);
    ASSERT_NE(want.find("\"s1_v\""), std::string::npos);

    struct Case {
        const char *name;
        Crash at;
        uint64_t resumes_after, cut_lines;
    } cases[] = {
        {"before_output", Crash::kBeforeOutput, 2 * kBatch, 0},
        {"between_output_and_record", Crash::kBetweenOutputAndRecord, 2 * kBatch, kBatch},
        {"after_record", Crash::kAfterRecord, 3 * kBatch, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir(c.name);
        crash_child(dir, packets, 2, c.at, true);
        Partition again;
        std::string err;
        ASSERT_TRUE(again.open(dir, true, err)) << err;
        EXPECT_EQ(again.log.applied, c.resumes_after);
        EXPECT_EQ(again.log.cut_lines, c.cut_lines);
        again.run_to_end(packets);
        EXPECT_EQ(read_file(dir / "out.jsonl"), want);
    }
}

// A partition written before positions were recorded (the file mode, or a
// journal of one record per packet) has the output as its checkpoint; the
// first start with transactions takes the output's last line as the
// position, and a crash right after that start still resumes exactly.
TEST_F(PartitionBatch, TakesOverAnOutputWithoutAJournalPosition) {
    const auto packets = fleet_packets();
    const std::string want = straight_output(packets, "straight2");
    const fs::path dir = fresh_dir("older");
    {
        Partition older;
        std::string err;
        ASSERT_TRUE(older.open(dir, false, err)) << err;
        older.apply(packets, 1, 10);
    }
    crash_child(dir, packets, 0, Crash::kBetweenOutputAndRecord, true);  // sequences 11..17 written, not recorded
    Partition again;
    std::string err;
    ASSERT_TRUE(again.open(dir, true, err)) << err;
    EXPECT_EQ(again.log.applied, 10u);
    EXPECT_EQ(again.log.cut_lines, kBatch);
    again.run_to_end(packets);
    EXPECT_EQ(read_file(dir / "out.jsonl"), want);
}

TEST_F(PartitionBatch, RefusesAJournalAheadOfItsOutput) {
    const auto packets = fleet_packets();
    const fs::path dir = fresh_dir("ahead");
    {
        Partition part;
        std::string err;
        ASSERT_TRUE(part.open(dir, true, err)) << err;
        part.run_to_end(packets);
    }
    fs::remove(dir / "out.jsonl");  // output lost, the state kept
    Partition again;
    std::string err;
    EXPECT_FALSE(again.open(dir, true, err));
    EXPECT_NE(err.find("output lines were lost"), std::string::npos) << err;
}

}  // namespace
