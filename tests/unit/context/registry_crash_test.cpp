// Crash safety of registry files: writers killed with SIGKILL in the middle
// of a stream of saves never leave a file that fails to load, and what they
// leave behind (temporary files) neither loads as a source nor stops a later
// save.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "context/registry.h"
#include "support/flow_support.h"

namespace {

using namespace svc_test;
namespace fs = std::filesystem;

constexpr uint32_t kSources = 4;

// A source memory of a few KB to a few hundred KB, different on every call,
// so that saves take long enough to be cut short now and then.
kv::SourceState big_source(std::mt19937_64& rng) {
    kv::SourceState s;
    const uint32_t templates = 8 + uint32_t(rng() % 24);
    for (uint32_t i = 0; i < templates; ++i) {
        const uint32_t tid = 24 + i;
        std::string sig = "node.{TS}|t" + std::to_string(i) + ">\x01:\x01|" + std::string(rng() % 200, 'x');
        s.tid_by_sig[sig] = tid;
        s.sig_by_tid[tid] = sig;
        const size_t len = rng() % 4 == 0 ? 20000 + rng() % 20000 : rng() % 300;
        s.last_vals[tid] = {std::to_string(rng()), std::string(len, char('a' + rng() % 26))};
    }
    s.next_tid = 24 + templates;
    return s;
}

// Saves forever, telling the parent through `progress` after each save.
[[noreturn]] void writer(const std::string& root, uint64_t seed, int progress) {
    std::mt19937_64 rng(seed);
    for (;;) {
        kv::FusionState st;
        const uint32_t aid = uint32_t(rng() % kSources);
        kv::source_replace(st, aid, big_source(rng));
        kv::save_registry(st, aid, root);
        (void)!::write(progress, "s", 1);
    }
}

TEST(RegistryCrash, KilledWritersLeaveOnlyLoadableFiles) {
    TempDir dir;
    const std::string root = dir.str();
    std::mt19937_64 rng(20261216);
    int kills = 0;
    for (int round = 0; round < 40; ++round) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) writer(root, rng(), pipe_fds[1]);
        ::close(pipe_fds[1]);
        // Once the writer has finished a first save, kill it at a random
        // moment of the saves that follow (however slow the machine is).
        pollfd p{pipe_fds[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1);
        ::usleep(useconds_t(rng() % 15000));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ::close(pipe_fds[0]);
        ++kills;
    }

    size_t files = 0, leftovers = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (name.front() == '.') {
            ++leftovers;
            continue;
        }
        ++files;
        SCOPED_TRACE(e.path().string());
        kv::SourceState src;
        EXPECT_TRUE(kv::registry_source_from_text(read_file(e.path()), src));
        const uint32_t aid = uint32_t(std::stoul(name));
        kv::FusionState st;
        kv::load_registry(st, aid, root);
        EXPECT_NE(kv::source_find(st, aid), nullptr);
    }
    std::printf("[ crash    ] %d writers killed, %zu registry files all load, %zu temporary files left\n", kills,
                files, leftovers);
    EXPECT_GT(files, 0u);
    EXPECT_LE(leftovers, kSources);  // at most one per source, whatever the number of kills

    // Later saves go through whatever was left behind, and replace the files.
    for (uint32_t aid = 0; aid < kSources; ++aid) {
        kv::FusionState st;
        kv::source_replace(st, aid, big_source(rng));
        const std::string want = kv::registry_text(aid, *kv::source_find(st, aid));
        kv::save_registry(st, aid, root);
        EXPECT_EQ(read_file(kv::registry_path(root, aid)), want);
    }
    for (const auto& e : fs::recursive_directory_iterator(dir.path))
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
}

// What a killed writer leaves (its temporary beside the file) is taken over
// by the next save of the source and removed when the source is next
// loaded; only a temporary that a live writer holds stays.
TEST(RegistryCrash, LeftoverTemporariesAreReusedOrSweptUnlessAWriterHoldsThem) {
    enum Next { kSave, kLoad };
    for (const Next next : {kSave, kLoad}) {
        for (const bool held : {false, true}) {
            SCOPED_TRACE(std::string(next == kSave ? "save" : "load") + (held ? ", held" : ", left over"));
            TempDir dir;
            const std::string root = dir.str();
            const std::string path = kv::registry_path(root, 7);
            const fs::path tmp = fs::path(path).parent_path() / ("." + fs::path(path).filename().string() + ".tmp");
            std::mt19937_64 rng(7);
            kv::FusionState st;
            kv::source_replace(st, 7, big_source(rng));
            kv::save_registry(st, 7, root);
            // Cut short by a kill, yet longer than the text a save writes:
            // whatever it leaves past that text must go.
            std::ofstream(tmp) << "{\"aid\":" << std::string(read_file(path).size() + 100, ' ');
            const int holder = held ? ::open(tmp.c_str(), O_RDONLY) : -1;
            if (held) {
                ASSERT_EQ(::flock(holder, LOCK_EX), 0);
            }

            kv::FusionState back;
            if (next == kSave) {
                std::thread save([&] { kv::save_registry(st, 7, root); });
                if (held) {
                    ::usleep(50000);  // the save waits for the holder
                    EXPECT_TRUE(fs::exists(tmp));
                    ::close(holder);
                }
                save.join();
                EXPECT_FALSE(fs::exists(tmp));
            } else {
                kv::load_registry(back, 7, root);
                EXPECT_EQ(fs::exists(tmp), held);
                ASSERT_NE(kv::source_find(back, 7), nullptr);
                if (held) ::close(holder);
            }
            EXPECT_EQ(read_file(path), kv::registry_text(7, *kv::source_find(st, 7)));
        }
    }
}

}  // namespace
