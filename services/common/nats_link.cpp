/*
 * Builds the NATS link both programs share. nats_connect splits the comma-separated URLs and sets
 * endless reconnects plus optional security. It retries the first connect until a deadline, then
 * makes the JetStream context; nats_close releases both in reverse order. ensure_partition_streams
 * walks partitions 0..P-1, and through ensure_stream either creates each partition's file-backed
 * stream bound to its one subject or, when asked, updates an existing one whose limits differ.
 * Failures print through report_nats, which adds the client's error stack.
 */
#include "nats_link.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace kvs {

// Partition 3 gives stream "KV_P3" and subject "kv.in.3"; the stream's only subject is the
// partition subject.
std::string partition_stream(unsigned p) { return "KV_P" + std::to_string(p); }
std::string partition_subject(unsigned p) { return "kv.in." + std::to_string(p); }
std::string device_resync_subject(uint32_t aid) { return "kv.resync.device." + std::to_string(aid); }

// Wall-clock time since the Unix epoch, not steady time, so it moves when the system clock is set.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void report_nats(const char *what, natsStatus s, jsErrCode jerr) {
    // Zeroing first leaves stack[0] at '\0' when nothing is written, which skips the stack line
    // below.
    char stack[1024] = {0};
    nats_GetLastErrorStack(stack, sizeof stack);
    std::fprintf(stderr, "%s: %s", what, natsStatus_GetText(s));
    if (jerr != 0) std::fprintf(stderr, " (JetStream error %d)", static_cast<int>(jerr));
    if (stack[0] != '\0') std::fprintf(stderr, "\n%s", stack);
    std::fprintf(stderr, "\n");
}

static std::vector<std::string> split_urls(const std::string &urls) {
    std::vector<std::string> out;
    size_t start = 0;
    // Running while start <= size takes a last piece with no trailing comma. Empty pieces are
    // dropped, so "a,,b," gives {"a","b"} and "" gives none, which nats_connect refuses.
    while (start <= urls.size()) {
        size_t comma = urls.find(',', start);
        if (comma == std::string::npos) comma = urls.size();
        if (comma > start) out.push_back(urls.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

bool nats_connect(NatsLink &link, const std::string &urls, int wait_seconds, jsOptions *js_opts,
                  const NatsSecurity *sec) {
    std::vector<std::string> list = split_urls(urls);
    std::vector<const char *> ptrs;
    // The pointers point into list's strings, which stay alive until the function returns.
    for (const auto &u : list) ptrs.push_back(u.c_str());
    if (ptrs.empty()) {
        std::fprintf(stderr, "no server URL given\n");
        return false;
    }
    natsOptions *opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetServers(opts, ptrs.data(), static_cast<int>(ptrs.size()));
    // A node may be restarted at any time: keep reconnecting, and keep what
    // is published meanwhile in the client's buffer.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    // Reconnect attempts come 200 ms apart. Up to 64 MiB of publishes are held while disconnected,
    // and each connect attempt gets 2000 ms.
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 200);
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts, 64 * 1024 * 1024);
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
    if (s == NATS_OK && sec != nullptr) {
        std::string err;
        // This early return must destroy opts itself, since the shared cleanup below is not
        // reached.
        if (!apply_nats_security(opts, *sec, err)) {
            std::fprintf(stderr, "connecting to NATS: %s\n", err.c_str());
            natsOptions_Destroy(opts);
            return false;
        }
    }
    // A wait_seconds of zero or less still makes one connect attempt. If building the options
    // failed, s is not NATS_OK and the loop never runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    while (s == NATS_OK) {
        s = natsConnection_Connect(&link.conn, opts);
        if (s == NATS_OK || std::chrono::steady_clock::now() >= deadline) break;
        // A failed attempt is reset to NATS_OK so the loop tries again. Only the attempt that
        // meets the deadline keeps its failure status for the report.
        s = NATS_OK;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (s == NATS_OK) {
        jsOptions jo;
        if (js_opts == nullptr) {
            jsOptions_Init(&jo);
            js_opts = &jo;
        }
        // A Wait of 0 becomes 5000 ms; this writes into the caller's jsOptions when one was given.
        // jo lives only in this block, which also holds the call that reads it.
        if (js_opts->Wait == 0) js_opts->Wait = 5000;
        s = natsConnection_JetStream(&link.js, link.conn, js_opts);
    }
    natsOptions_Destroy(opts);
    if (s != NATS_OK) {
        report_nats("connecting to NATS", s);
        // Releases a half-made connection and resets link, so a failed connect leaves both
        // pointers null.
        nats_close(link);
        return false;
    }
    return true;
}

// The JetStream context goes before the connection it uses. Pending publishes get up to 2000 ms to
// flush. Resetting link makes a second call do nothing.
void nats_close(NatsLink &link) {
    if (link.js != nullptr) jsCtx_Destroy(link.js);
    if (link.conn != nullptr) {
        natsConnection_FlushTimeout(link.conn, 2000);
        natsConnection_Destroy(link.conn);
    }
    link = NatsLink{};
}

static void set_limits(jsStreamConfig &cfg, const StreamLimits &limits) {
    // Seconds become nanoseconds. dup_window_s is widened to 64 bits before multiplying, so 120 s
    // gives 120000000000 ns without int overflow.
    cfg.Duplicates = static_cast<int64_t>(limits.dup_window_s) * 1000000000LL;
    cfg.MaxAge = limits.max_age_s * 1000000000LL;
    cfg.MaxBytes = limits.max_bytes;
}

static natsStatus ensure_stream(NatsLink &link, unsigned p, int replicas, const StreamLimits &limits, bool update,
                                jsErrCode *jerr) {
    const std::string name = partition_stream(p), subject = partition_subject(p);
    jsStreamInfo *si = nullptr;
    // Any lookup failure, not only a missing stream, leads to an add attempt, whose error then
    // goes to the caller.
    natsStatus s = js_GetStreamInfo(&si, link.js, name.c_str(), nullptr, jerr);
    if (s == NATS_OK) {
        jsStreamConfig *have = si->Config;
        const int64_t dup = static_cast<int64_t>(limits.dup_window_s) * 1000000000LL;
        // Only these three limits are compared. Replicas and subjects of an existing stream are
        // neither checked nor changed, and the fetched config is sent back so its other settings
        // stay.
        if (update && (have->Duplicates != dup || have->MaxAge != limits.max_age_s * 1000000000LL ||
            have->MaxBytes != limits.max_bytes)) {
            set_limits(*have, limits);
            jsStreamInfo *updated = nullptr;
            s = js_UpdateStream(&updated, link.js, have, nullptr, jerr);
            if (updated != nullptr) jsStreamInfo_Destroy(updated);
        }
        // si owns the config that have points into, so it is destroyed only after the update.
        jsStreamInfo_Destroy(si);
        return s;
    }
    // name, subject and subjects are locals that outlive js_AddStream, which is all the config
    // needs.
    const char *subjects[] = {subject.c_str()};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.Replicas = replicas;
    set_limits(cfg, limits);
    // Random reads by sequence fill the rare hole a lost delivery leaves.
    cfg.AllowDirect = true;
    s = js_AddStream(&si, link.js, &cfg, nullptr, jerr);
    if (s == NATS_OK) jsStreamInfo_Destroy(si);
    return s;
}

bool ensure_partition_streams(NatsLink &link, unsigned partitions, int replicas, const StreamLimits &limits,
                              bool update, int wait_seconds) {
    // One deadline covers all partitions, so time spent on early ones shortens what later ones
    // get. Every error is retried every 250 ms, not only a missing meta leader.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    for (unsigned p = 0; p < partitions; ++p) {
        for (;;) {
            jsErrCode jerr = static_cast<jsErrCode>(0);
            natsStatus s = ensure_stream(link, p, replicas, limits, update, &jerr);
            if (s == NATS_OK) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                report_nats(("creating stream " + partition_stream(p)).c_str(), s, jerr);
                return false;
            }
            // JetStream needs a meta leader before it creates anything.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    return true;
}

}  // namespace kvs
