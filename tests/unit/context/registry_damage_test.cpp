// Registry files that must not be trusted: damaged ones, oversized ones, and
// ones a failed save left older than the source's state. What a later load
// sees is the source's current state or nothing, never older values taken
// for current ones, and the host learns which file and why.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "context/registry.h"
#include "korvantessel_tamrel_ext.h"
#include "support/flow_support.h"

namespace {

using namespace svc_test;
namespace fs = std::filesystem;

// This thread's latest registry failure, as the host reads it ("" when none).
std::string last_failure() {
    const int32_t need = kvx_registry_last_failure(nullptr, 0);
    if (need == 0) return "";
    std::string out(size_t(-need), '\0');
    EXPECT_EQ(kvx_registry_last_failure(reinterpret_cast<uint8_t*>(out.data()), out.size()), -need);
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void write_text(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Source 7 with one template of two sensors (four slots), its values 'ok.C',
// 'TVK', 'ok.C', '1'.
constexpr std::string_view kSig = "n.{TS}|t>\\u0001:\\u0001|h>\\u0001:\\u0001|";
std::string file_with(std::string_view vals) {
    return "{\"aid\":\"7\",\"templates\":{\"30\":{\"sig\":\"" + std::string(kSig) + "\",\"last_vals_bin\":[" +
           std::string(vals) + "]}}}";
}
constexpr std::string_view kSoundVals = R"("b2suQw==","VFZL","b2suQw==","MQ==")";

TEST(RegistryDamage, OnlyWholeTemplatesAreLoadedAndTheHostHearsWhich) {
    struct Case {
        const char* what;
        std::string text;
        const char* reason;  // empty: loaded
    } cases[] = {
        {"sound file", file_with(kSoundVals), ""},
        {"a value that does not decode", file_with(R"("b2suQw==","VFZL","b2suQw=!","MQ==")"),
         "template 30: value 3 is not valid Base64"},
        {"a value missing", file_with(R"("b2suQw==","VFZL","b2suQw==")"), "template 30: 3 values for 4 slots"},
        {"no values", file_with(""), "template 30: 0 values for 4 slots"},
        {"a value too many", file_with(R"("b2suQw==","VFZL","b2suQw==","MQ==","MQ==")"),
         "template 30: 5 values for 4 slots"},
        {"not JSON", "{\"templates\":", "not a registry file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = kv::registry_path(dir.str(), 7);
        write_text(path, c.text);
        const uint64_t before = kvx_registry_failure_count();
        const uint64_t rx = fresh_ctx();
        const std::string heart = receive(rx, packet(127, 7, 30, 1, ""), dir.root_field());
        if (*c.reason == '\0') {
            EXPECT_EQ(kvx_registry_failure_count(), before);
            EXPECT_TRUE(has(heart, R"("s1_s":"ok","s1_u":"C","s1_v":21.5,"s2_id":"h")")) << heart;
            continue;
        }
        // Refused as for a template never seen, until a FULL teaches it.
        EXPECT_EQ(heart, R"({"error":"fusion_receive_apply_failed"})");
        ASSERT_EQ(kvx_registry_failure_count(), before + 1);
        const std::string failure = last_failure();
        EXPECT_TRUE(has(failure, "\"operation\":\"load\"")) << failure;
        EXPECT_TRUE(has(failure, "\"path\":" + json_quoted(path))) << failure;
        EXPECT_TRUE(has(failure, c.reason)) << failure;
        const std::string full = packet(63, 7, 30, 2, "n.ok.AAAAAAAC|t>ok.C:TVK|h>ok.C:2|");
        ASSERT_EQ(receive(rx, full, dir.root_field()).find("error"), std::string::npos);
        EXPECT_TRUE(has(receive(rx, packet(127, 7, 30, 3, ""), dir.root_field()), R"("s2_v":0.0002)"));
    }
}

// One damaged template leaves the others of the file in use; a template
// without slots keeps its empty list.
TEST(RegistryDamage, ADamagedTemplateLeavesTheOthers) {
    kv::SourceState s;
    std::string why;
    ASSERT_TRUE(kv::registry_source_from_text(
        R"({"templates":{"24":{"sig":"n.{TS}|plain|","last_vals_bin":[]},)"
        R"("25":{"sig":"m.{TS}|t>\u0001:\u0001|","last_vals_bin":["QQ=="]},)"
        R"("26":{"sig":"m.{TS}|h>\u0001:\u0001|","last_vals_bin":["QQ==","Qg=="]}}})",
        s, &why));
    EXPECT_EQ(why, "template 25: 1 values for 2 slots");
    EXPECT_EQ(s.sig_by_tid.count(25u), 0u);
    EXPECT_EQ(s.tid_by_sig.size(), 2u);
    EXPECT_TRUE(s.last_vals.at(24u).empty());
    EXPECT_EQ(s.last_vals.at(26u), (std::vector<std::string>{"A", "B"}));
}

// What a file can cost is bounded: one past the size cap is refused without
// being read, one with more templates than a source can have as soon as the
// reader meets the one too many, and a refused version of a file is read
// once per context, not on every packet, until it changes.
TEST(RegistryDamage, AFileCostsBoundedWorkOnce) {
    TempDir dir;
    const std::string path = kv::registry_path(dir.str(), 7);
    std::string many = "{\"templates\":{";
    for (size_t id = 1; id <= kv::kMaxRegistryTemplates + 1; ++id)
        many += (id > 1 ? ",\"" : "\"") + std::to_string(id) + "\":{\"sig\":\"x\"}";
    many += "}}";
    kv::SourceState s;
    std::string why;
    EXPECT_FALSE(kv::registry_source_from_text(many, s, &why));
    EXPECT_EQ(why, "more than 232 templates, more than a source can have");

    write_text(path, many);
    const uint64_t rx = fresh_ctx();
    const std::string heart = packet(127, 7, 30, 1, "");
    const uint64_t before = kvx_registry_failure_count();
    for (int i = 0; i < 3; ++i) receive(rx, heart, dir.root_field());
    EXPECT_EQ(kvx_registry_failure_count(), before + 1);  // read and refused once

    // Grown past the cap (a sparse file): refused on its size alone. A new
    // version of the file, so it is looked at again, once.
    ASSERT_EQ(::truncate(path.c_str(), off_t(kv::kMaxRegistryFileBytes + 1)), 0);
    for (int i = 0; i < 3; ++i) receive(rx, heart, dir.root_field());
    EXPECT_EQ(kvx_registry_failure_count(), before + 2);
    EXPECT_TRUE(has(last_failure(), "larger than the " + std::to_string(kv::kMaxRegistryFileBytes)));

    // Another context pays for it once more, then a sound file is taken.
    receive(fresh_ctx(), heart, dir.root_field());
    EXPECT_EQ(kvx_registry_failure_count(), before + 3);
    write_text(path, file_with(kSoundVals));
    EXPECT_TRUE(has(receive(rx, heart, dir.root_field()), R"("s1_v":21.5)"));
    EXPECT_EQ(kvx_registry_failure_count(), before + 3);
}

// Runs `fn` in a child process and answers what it returned ("" for
// success), or nothing when the child could not give up root's right to
// ignore permissions (`unprivileged`: it runs as user nobody). The child has
// its own copy of the context cache and of the process-wide registry memory.
std::optional<std::string> in_child(bool unprivileged, const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        if (unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            result = "\x01";
        else
            result = fn();
        (void)!::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "the child did not end normally";
    if (result == "\x01") return std::nullopt;
    return result;
}

auto reading(std::string_view v) { return "7;n.ok." + ts_text(1) + "|t>ok.C:" + std::string(v) + "|"; }

// The sender's DIFF whose save fails, then what a new context (a restart,
// or the old one evicted from the cache) makes of the registry: it must
// start the source fresh (FULL), never from the older file.
std::string save_fails_then_restart(const std::string& root, uint64_t tx, const char* op, int err) {
    const std::string extra = "\"registry_root\":" + json_quoted(root);
    const std::string path = kv::registry_path(root, 7);
    const uint64_t before = kvx_registry_failure_count();
    const std::string diff = run(tx, reading("TVL"), extra);
    if (diff.empty() || uint8_t(diff[0]) != 170) return "the DIFF was not sent";
    if (kvx_registry_failure_count() != before + 1) return "the failed save was not reported";
    const std::string failure = last_failure();
    for (const std::string& part : {"\"operation\":\"" + std::string(op) + "\"", "\"errno\":" + std::to_string(err) + ",",
                                    "\"path\":" + json_quoted(path)})
        if (!has(failure, part)) return "the report lacks " + part + ": " + failure;
    const std::string again = run(fresh_ctx(), reading("TVL"), extra);
    if (again.empty() || uint8_t(again[0]) != 63) return "a new context did not start the source fresh";
    return "";
}

// Sets up a sender whose source 7 is saved under root, and gives every user
// the right to pass through the scratch directory (mkdtemp makes it 0700).
uint64_t saved_sender(const TempDir& dir, const std::string& root) {
    ::chmod(dir.str().c_str(), 0755);
    const uint64_t tx = fresh_ctx();
    const std::string full = run(tx, reading("TVK"), "\"registry_root\":" + json_quoted(root));
    EXPECT_EQ(uint8_t(full[0]), 63);
    EXPECT_TRUE(fs::exists(kv::registry_path(root, 7)));
    return tx;
}

TEST(RegistrySaveFailure, AReadOnlyFolderIsReportedAndItsStaleFileNeverLoaded) {
    TempDir dir;
    const std::string root = dir.str() + "/reg";
    const uint64_t tx = saved_sender(dir, root);
    const fs::path folder = fs::path(kv::registry_path(root, 7)).parent_path();
    ::chmod(folder.c_str(), 0555);
    const auto result = in_child(true, [&] {
        if (::access(folder.c_str(), W_OK) == 0) return std::string("\x01");  // permissions are not enforced here
        std::string bad = save_fails_then_restart(root, tx, "remove", EACCES);
        if (!bad.empty()) return bad;
        // A receiver's new context does not take the stale file either.
        const std::string heart = receive(fresh_ctx(), packet(127, 7, 24, 1, ""), "\"registry_root\":" + json_quoted(root));
        if (heart != R"({"error":"fusion_receive_apply_failed"})") return "a receiver loaded the stale file: " + heart;
        return std::string();
    });
    ::chmod(folder.c_str(), 0755);
    if (!result || *result == "\x01") GTEST_SKIP() << "cannot run a helper process that file permissions bind";
    EXPECT_EQ(*result, "");
}

TEST(RegistrySaveFailure, AQuotaOrFullDiskRemovesTheOlderFile) {
    TempDir dir;
    const std::string root = dir.str() + "/reg";
    const uint64_t tx = saved_sender(dir, root);
    // A file size limit refuses the write as a quota or a full disk does.
    const auto result = in_child(false, [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{16, 16};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return std::string("no file size limit");
        std::string bad = save_fails_then_restart(root, tx, "save", EFBIG);
        if (bad.empty() && fs::exists(kv::registry_path(root, 7)) && fs::file_size(kv::registry_path(root, 7)) > 16)
            bad = "the older file is still there";
        return bad;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "");
}

TEST(RegistrySaveFailure, ADirectoryInThePlaceOfTheFileIsReportedAndNotLoaded) {
    TempDir dir;
    const std::string root = dir.str() + "/reg";
    const uint64_t tx = saved_sender(dir, root);
    const std::string path = kv::registry_path(root, 7);
    fs::remove(path);
    fs::create_directories(fs::path(path) / "inside");
    EXPECT_EQ(save_fails_then_restart(root, tx, "save", EISDIR), "");
}

}  // namespace
