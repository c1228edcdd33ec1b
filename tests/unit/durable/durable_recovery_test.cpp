// A durable context comes back after a kill or a close with the state of the
// calls it recorded: a torn last record is cut, a damaged one stops the open,
// compaction keeps everything and leaves registry files the file mode reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "context/registry.h"
#include "durable_support.h"

namespace {

using namespace durable_test;
namespace fs = std::filesystem;

// Values of the first sensor, one per reading; repeats give HEARTs.
const std::vector<std::string> kValues = {"TVK", "TVK", "TVL", "TVM", "TVM", "a1", "a2", "a2", "TVK"};

std::shared_ptr<kv::DurableContext> open_internal(const std::string& dir, std::string_view opts, std::string* err = nullptr) {
    kv::DurableOptions o;
    std::string e;
    EXPECT_TRUE(kv::read_durable_options(opts, o, e)) << e;
    auto c = kv::DurableContext::open(dir, o, e);
    if (err) *err = e;
    return c;
}

std::optional<std::string> run_on(kv::DurableContext& c, std::string_view raw, kv::Position pos = std::nullopt) {
    std::string err;
    auto a = c.call(kv::DurableCall::kRun, run_request(raw), pos, nullptr, err);
    if (!a) return std::nullopt;
    return std::string(*a);
}

std::optional<std::string> receive_on(kv::DurableContext& c, std::string_view packet) {
    std::string err;
    auto a = c.call(kv::DurableCall::kDecompress, decompress_req(0, packet), std::nullopt, nullptr, err);
    if (!a) return std::nullopt;
    return std::string(*a);
}

// The sender's packets for two sources through a durable context, killed
// (dropped without close) after every third reading and opened again,
// equal those of an in-memory context that never stopped; so do the
// receiver's answers.
TEST(DurableRecovery, KilledAndReopenedContextsGoOnAsIfNeverStopped) {
    for (std::string_view opts : {R"({"level":"none"})", R"({"level":"group","group_ms":1})",
                                  R"({"level":"each","role":"sender"})"}) {
        SCOPED_TRACE(opts);
        TempDir send_dir, recv_dir;
        const uint64_t ref_send = fresh_ctx(), ref_recv = fresh_ctx();
        auto sender = open_internal(send_dir.str(), opts);
        auto receiver = open_internal(recv_dir.str(), opts);
        ASSERT_TRUE(sender && receiver);
        for (size_t i = 0; i < kValues.size() * 2; ++i) {
            const std::string raw = reading(7 + uint32_t(i % 2), kValues[i / 2], i + 1);
            const std::string expect = run(ref_send, raw);
            const std::optional<std::string> got = run_on(*sender, raw, std::to_string(i));
            ASSERT_TRUE(got) << i;
            ASSERT_EQ(*got, expect) << "reading " << i;
            ASSERT_EQ(receive_on(*receiver, *got), receive(ref_recv, expect)) << "reading " << i;
            if (i % 3 == 2) {
                const kv::DurableStatus before = sender->status();
                sender.reset();
                receiver.reset();
                sender = open_internal(send_dir.str(), opts);
                receiver = open_internal(recv_dir.str(), opts);
                ASSERT_TRUE(sender && receiver);
                EXPECT_EQ(sender->status().written_seq, before.written_seq);
                EXPECT_EQ(sender->position().second, std::to_string(i));
            }
        }
    }
}

// A directory written by the file mode opens with its sources, and one that
// a durable context compacted is read by the file mode: the files are the
// same format.
TEST(DurableRecovery, RegistryFilesAreSharedWithTheFileMode) {
    TempDir dir;
    const uint64_t file_ctx = fresh_ctx(), ref = fresh_ctx();
    const std::string first = run(file_ctx, reading(7, "TVK"), dir.root_field());
    run(ref, reading(7, "TVK"));
    ASSERT_TRUE(fs::exists(kv::registry_path(dir.str(), 7)));
    {
        Durable d(dir.str(), R"({"level":"each"})");
        ASSERT_NE(d.h, 0u) << last_error();
        EXPECT_EQ(d.status().sources, 1u);
        // Known source: the next reading is a DIFF, as for the context that wrote the file.
        EXPECT_EQ(d.run(reading(7, "TVL", 2)), run(ref, reading(7, "TVL", 2)));
        EXPECT_EQ(d.run(reading(9, "TVL", 2)), run(ref, reading(9, "TVL", 2)));
        EXPECT_TRUE(d.close()) << last_error();
    }
    // A fresh file-mode context reads what the compaction wrote.
    const uint64_t later = fresh_ctx();
    EXPECT_EQ(run(later, reading(7, "TVM", 3), dir.root_field()), run(ref, reading(7, "TVM", 3)));
    EXPECT_EQ(run(later, reading(9, "TVL", 3), dir.root_field()), run(ref, reading(9, "TVL", 3)));
}

// What a crash can leave at the end of the journal: a record cut anywhere,
// or the file grown with zeros before the data arrived. Each opens with the
// records before it, and the end is cut off so new records follow directly.
TEST(DurableRecovery, TornTailIsCutAndTheRecordsBeforeItLoad) {
    TempDir base;
    std::vector<std::string> packets;
    uint64_t size_after_two = 0, size_after_three = 0;
    {
        auto c = open_internal(base.str(), R"({"level":"none"})");
        for (int i = 0; i < 3; ++i) {
            packets.push_back(*run_on(*c, reading(7, kValues[size_t(i) + 2], uint64_t(i) + 1)));
            if (i == 1) size_after_two = c->status().journal_bytes;
        }
        size_after_three = c->status().journal_bytes;
    }
    const std::string journal = read_file(base.path / "journal.kvj");
    ASSERT_EQ(journal.size(), size_after_three);
    const size_t last = size_after_three - size_after_two;
    struct Case {
        const char* name;
        size_t keep;        // bytes of the last record kept
        size_t zeros;       // zero bytes after them
    } cases[] = {{"header cut", 5, 0}, {"payload cut", last - 1, 0}, {"nothing but zeros", 0, 4096},
                 {"cut, then zeros", last / 2, 100}, {"whole record zeroed", 0, last}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        std::ofstream(dir.path / "journal.kvj", std::ios::binary)
            << journal.substr(0, size_after_two + k.keep) << std::string(k.zeros, '\0');
        auto c = open_internal(dir.str(), R"({"level":"none"})");
        ASSERT_TRUE(c);
        EXPECT_EQ(c->status().written_seq, 2u);
        EXPECT_EQ(fs::file_size(dir.path / "journal.kvj"), size_after_two);
        // The third reading again gives the third packet: the state is that
        // of the first two.
        EXPECT_EQ(run_on(*c, reading(7, kValues[4], 3)), packets[2]);
    }
}

// A record that fails its check with good records after it is damage, not a
// torn write: the open fails and names the place, and leaves the file alone.
TEST(DurableRecovery, DamagedRecordStopsTheOpenWithItsOffset) {
    TempDir dir;
    uint64_t first_end = 0;
    {
        auto c = open_internal(dir.str(), R"({"level":"none"})");
        run_on(*c, reading(7, "TVK"));
        first_end = c->status().journal_bytes;
        run_on(*c, reading(7, "TVL", 2));
        run_on(*c, reading(7, "TVM", 3));
    }
    const fs::path jp = dir.path / "journal.kvj";
    std::string journal = read_file(jp);
    journal[first_end + kv::kRecordHeader + 2] ^= 0x40;  // inside the second record's payload
    std::ofstream(jp, std::ios::binary | std::ios::trunc) << journal;

    std::string err;
    EXPECT_FALSE(open_internal(dir.str(), R"({"level":"none"})", &err));
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    EXPECT_NE(err.find("offset " + std::to_string(first_end)), std::string::npos) << err;
    EXPECT_EQ(read_file(jp), journal);

    // Not a journal at all.
    std::ofstream(jp, std::ios::binary | std::ios::trunc) << "something else entirely";
    EXPECT_FALSE(open_internal(dir.str(), R"({"level":"none"})", &err));
    EXPECT_NE(err.find("not a journal"), std::string::npos) << err;
}

// Compaction writes the changed sources' files and starts the journal over
// with a base record; a kill at any point after it loses nothing, with or
// without more records after the base.
TEST(DurableRecovery, CompactionKeepsStateOutboxAndPosition) {
    TempDir dir;
    const uint64_t ref = fresh_ctx();
    {
        auto c = open_internal(dir.str(), R"({"level":"each","role":"sender"})");
        for (uint32_t aid = 1; aid <= 20; ++aid) {
            run(ref, reading(aid, "TVK"));
            run_on(*c, reading(aid, "TVK"), "p1");
        }
        std::string err;
        ASSERT_TRUE(c->compact(err)) << err;
        // One record left: the base, which holds the unconfirmed packets.
        EXPECT_EQ(c->status().written_seq, 21u);
        EXPECT_EQ(fs::file_size(dir.path / "journal.kvj"), c->status().journal_bytes);
        for (uint32_t aid = 1; aid <= 20; ++aid) EXPECT_TRUE(fs::exists(kv::registry_path(dir.str(), aid)));
        EXPECT_EQ(c->status().outbox_packets, 20u);
        run(ref, reading(3, "TVL", 2));
        run_on(*c, reading(3, "TVL", 2), "p2");
        // Killed here: the base and one record after it.
    }
    auto c = open_internal(dir.str(), R"({"level":"each","role":"sender"})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->position().second, "p2");
    EXPECT_EQ(c->status().outbox_packets, 21u);
    for (uint32_t aid = 1; aid <= 20; ++aid)
        EXPECT_EQ(run_on(*c, reading(aid, "TVM", 4)), run(ref, reading(aid, "TVM", 4))) << aid;

    // Once confirmed and written to the files, the journal holds next to nothing.
    std::string err;
    ASSERT_TRUE(c->confirm(c->status().outbox_next - 1, err)) << err;
    ASSERT_TRUE(c->compact(err) && c->compact(err)) << err;
    EXPECT_LT(c->status().journal_bytes, 100u);

    // Compaction by size: a tiny threshold compacts as calls go.
    TempDir small;
    auto s = open_internal(small.str(), R"({"level":"none","compact_bytes":300})");
    for (int i = 0; i < 50; ++i) run_on(*s, reading(7, i % 2 ? "TVK" : "TVL", uint64_t(i) + 1));
    EXPECT_LT(s->status().journal_bytes, 1000u);
    EXPECT_TRUE(fs::exists(kv::registry_path(small.str(), 7)));
}

TEST(DurableRecovery, OneContextPerDirectory) {
    TempDir dir;
    Durable a(dir.str(), "");
    ASSERT_NE(a.h, 0u) << last_error();
    Durable b(dir.str(), "");
    EXPECT_EQ(b.h, 0u);
    EXPECT_NE(last_error().find("journal.lock"), std::string::npos) << last_error();
    a.close();
    Durable c(dir.str(), "");
    EXPECT_NE(c.h, 0u) << last_error();
}

TEST(DurableRecovery, OptionsAreCheckedWithAReason) {
    TempDir dir;
    for (std::string_view bad : {R"({"level":"sometimes"})", R"({"group_ms":0})", R"({"role":1})", "[", "{} x",
                                 R"({"outbox_max_bytes":0})"}) {
        Durable d(dir.str(), bad);
        EXPECT_EQ(d.h, 0u) << bad;
        EXPECT_NE(last_error().find("invalid options"), std::string::npos) << bad;
    }
}

}  // namespace
