// Crash test of durable contexts.
//
//   kv_durable_crash kill <kills> [seed]   writers killed with SIGKILL at random moments
//   kv_durable_crash machine <calls> [seed] machine crashes rebuilt from recorded writes
//
// Both run every mode (receiver: one decompression per call; sender: JSON runs
// with the outbox, delivered and confirmed as it goes; worker: transactions
// of four decompressions committed with the stream position) at every level
// (none, group, each). Every call carries its index as position, so the
// state a directory recovers names the calls it holds.
//
// kill: a child process opens the directory and calls until it is killed;
// the parent then opens it and checks that it loads, that its position k
// holds every call that returned (none is lost by a process kill at any
// level) and at most the one under way, that its state equals the state
// after calls 1..k, and for the sender that the packets it delivered and the
// packets still pending reach a receiver with no gap (no confirmed packet
// lost) and no packet against a base the receiver lacks.
//
// machine: the calls run in this process over a file-system seam that
// records every write, sync, truncation and rename. The directory is then
// rebuilt as a crash would leave it after each recorded operation: the
// operations before it whole, and for a write its torn forms (half of it,
// all but its last byte, its length in zero bytes). Every rebuilt directory
// must load, hold at least every call reported durable by then (levels group
// and each) and at most the calls made, with the state after them.
//
// Ends with one line "N passed, N failed".
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "durable/durable_support.h"
#include "flows/json_calls.h"

namespace {

using namespace durable_test;
namespace fs = std::filesystem;

enum class Mode { kReceiver, kSender, kWorker };
constexpr int kWorkerBatch = 4;  // packets per worker transaction
const char* const kLevels[] = {"none", "group", "each"};

const char* mode_name(Mode m) { return m == Mode::kReceiver ? "receiver" : m == Mode::kSender ? "sender" : "worker"; }

std::string options(Mode m, const char* level) {
    // A small compaction threshold, so kills and crashes meet compactions.
    return std::string(R"({"level":")") + level + R"(","group_ms":2,"compact_bytes":6000,"role":")" +
           (m == Mode::kSender ? "sender" : "receiver") + "\"}";
}

// Reading i (from 1): five sources, values that repeat (HEART), change
// (DIFF) and a status that changes now and then (a new template, FULL).
std::string raw_reading(uint64_t i) {
    static const char* const vals[] = {"TVK", "TVK", "TVL", "a1", "a1", "b2", "TVM"};
    const auto aid = uint32_t(i % 5);
    const uint64_t round = i / 5;
    return reading(aid, vals[round % 7], i, round % 11 == 10 ? "warn" : "ok");
}

struct Counts {
    int passed = 0, failed = 0;
    void check(bool ok, const std::string& what) {
        if (ok) {
            ++passed;
            return;
        }
        ++failed;
        if (failed <= 20) std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    }
};

// A context advanced by the calls in order, and its state after each.
struct Model {
    std::unique_ptr<kv::FusionContext> ctx = std::make_unique<kv::FusionContext>(0);
    uint64_t at = 0;
    std::vector<std::string> packets{""};  // packets[i]: what call i made (sender) or reading i's packet
    std::vector<StateView> states{StateView()};
};

// Reading i's packet, as the sender of the receiving modes sends it.
struct PacketSource {
    Model sender;
    const std::string& packet(uint64_t i) {
        while (sender.packets.size() <= i) {
            kv::CallNote note;
            kv::run_json_on(*sender.ctx, run_request(raw_reading(sender.packets.size())), note);
            sender.packets.emplace_back(note.packet);
        }
        return sender.packets[i];
    }
};

// The state after calls 1..k of a mode.
struct Expected {
    Mode mode;
    PacketSource& source;
    Model model;
    const StateView& after(uint64_t k) {
        while (model.states.size() <= k) {
            const uint64_t i = model.states.size();
            kv::CallNote note;
            if (mode == Mode::kSender) {
                kv::run_json_on(*model.ctx, run_request(raw_reading(i)), note);
                model.packets.emplace_back(note.packet);
            } else {
                const uint64_t first = mode == Mode::kWorker ? (i - 1) * kWorkerBatch + 1 : i;
                const uint64_t last = mode == Mode::kWorker ? i * kWorkerBatch : i;
                for (uint64_t p = first; p <= last; ++p)
                    kv::decompress_json_on(*model.ctx, decompress_req(0, source.packet(p)), note);
            }
            model.states.push_back(state_view(*model.ctx));
        }
        return model.states[k];
    }
    const std::string& sent(uint64_t i) {
        after(i);
        return model.packets[i];
    }
};

uint64_t position_of(const kv::DurableContext& c) {
    const std::string p = c.position().second;
    return p.empty() ? 0 : std::stoull(p);
}

// One call of a mode; false when it failed.
bool do_call(kv::DurableContext& c, Mode mode, uint64_t i, PacketSource& source) {
    std::string err;
    const std::string pos = std::to_string(i);
    if (mode == Mode::kSender)
        return c.call(kv::DurableCall::kRun, run_request(raw_reading(i)), pos, nullptr, err).has_value();
    if (mode == Mode::kReceiver)
        return c.call(kv::DurableCall::kDecompress, decompress_req(0, source.packet(i)), pos, nullptr, err).has_value();
    if (!c.begin(err)) return false;
    for (uint64_t p = (i - 1) * kWorkerBatch + 1; p <= i * kWorkerBatch; ++p)
        if (!c.call(kv::DurableCall::kDecompress, decompress_req(0, source.packet(p)), std::nullopt, nullptr, err)) return false;
    return c.commit(pos, err);
}

std::shared_ptr<kv::DurableContext> open_dir(const std::string& dir, Mode m, const char* level, std::string& err) {
    kv::DurableOptions o;
    kv::read_durable_options(options(m, level), o, err);
    return kv::DurableContext::open(dir, o, err);
}

// ---------------------------------------------------------------- kill

// Messages from the child, each one atomic pipe write: 'R' + the index of a
// call that returned, or 'P' + outbox sequence + a packet it delivered.
void send_msg(int fd, char kind, uint64_t v, std::string_view packet = {}) {
    std::string m(1, kind);
    kv::put_u64(m, v);
    kv::put_lp(m, packet);
    if (::write(fd, m.data(), m.size()) < 0) _exit(5);
}

[[noreturn]] void child(const std::string& dir, Mode mode, const char* level, PacketSource& source, uint64_t limit,
                        int out) {
    std::string err;
    auto c = open_dir(dir, mode, level, err);
    if (!c) _exit(3);
    send_msg(out, 'O', 0);
    for (uint64_t i = position_of(*c) + 1; i <= limit; ++i) {
        if (!do_call(*c, mode, i, source)) _exit(4);
        send_msg(out, 'R', i);
        if (mode == Mode::kSender && i % 3 == 0) {
            std::string blob;
            c->pending(0, 0, blob);
            kv::ByteReader r(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
            uint32_t n = 0;
            r.u32(n);
            uint64_t seq = 0;
            for (uint32_t k = 0; k < n; ++k) {
                std::string_view p;
                r.u64(seq);
                r.lp_bytes(p);
                send_msg(out, 'P', seq, p);  // delivered before it is confirmed
            }
            if (n && !c->confirm(seq, err)) _exit(6);
        }
    }
    for (;;) ::pause();  // waits for the kill
}

// The receiving end of the sender mode: applies delivered packets in outbox
// order, once each.
struct Receiver {
    std::unique_ptr<kv::FusionContext> ctx = std::make_unique<kv::FusionContext>(0);
    uint64_t delivered = 0;
    // An empty text when fine, else what went wrong.
    std::string take(uint64_t seq, std::string_view packet) {
        if (seq <= delivered) return "";  // again after a restart: at least once
        if (seq != delivered + 1)
            return "outbox packet " + std::to_string(delivered + 1) + " lost (next delivered: " + std::to_string(seq) + ")";
        kv::CallNote note;
        const kv::JsonAnswer a = kv::decompress_json_on(*ctx, decompress_req(0, packet), note);
        delivered = seq;
        if (!a || a->find("\"error\"") != std::string_view::npos)
            return "packet " + std::to_string(seq) + " does not decode at the receiver: " + std::string(a.value_or("none"));
        return "";
    }
};

// Returns the calls the directory holds at the end.
uint64_t kill_mode(Mode mode, const char* level, int kills, std::mt19937_64& rng, Counts& counts) {
    TempDir dir;
    PacketSource source;
    Expected expected{mode, source, {}};
    Receiver rx;
    uint64_t verified = 0;
    for (int it = 0; it < kills; ++it) {
        const std::string what = std::string(mode_name(mode)) + "/" + level + " kill " + std::to_string(it);
        const uint64_t limit = verified + 3000;
        if (mode != Mode::kSender) source.packet(limit * (mode == Mode::kWorker ? kWorkerBatch : 1));
        int fds[2];
        if (::pipe(fds) != 0) {
            counts.check(false, what + ": pipe");
            return verified;
        }
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            child(dir.str(), mode, level, source, limit, fds[1]);
        }
        ::close(fds[1]);
        // Now and then during the open; else once it is open (its first
        // message), a moment into the calls.
        if (rng() % 8 == 0) {
            ::usleep(useconds_t(rng() % 3000));
        } else {
            char opened[13];
            size_t got = 0;
            for (ssize_t n; got < sizeof opened && (n = ::read(fds[0], opened + got, sizeof opened - got)) > 0;)
                got += size_t(n);
            ::usleep(useconds_t(rng() % 15000));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            counts.check(false, what + ": the writer ended with status " + std::to_string(status));
            ::close(fds[0]);
            continue;
        }
        std::string msgs;
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msgs.append(buf, size_t(n));
        ::close(fds[0]);
        uint64_t returned = verified;
        std::string problem;
        kv::ByteReader r(reinterpret_cast<const uint8_t*>(msgs.data()), msgs.size());
        for (uint8_t kind; r.u8(kind);) {
            uint64_t v = 0;
            std::string_view p;
            r.u64(v);
            r.lp_bytes(p);
            if (kind == 'R') returned = v;
            else if (kind == 'P' && problem.empty()) problem = rx.take(v, p);
        }

        std::string err;
        auto c = open_dir(dir.str(), mode, level, err);
        if (!c) {
            counts.check(false, what + ": does not open: " + err);
            return verified;  // the directory is of no further use
        }
        const uint64_t k = position_of(*c);
        if (k < returned || k > returned + 1)
            problem = "recovered position " + std::to_string(k) + " with calls 1.." + std::to_string(returned) + " returned";
        else if (state_view(*c) != expected.after(k))
            problem = "state after recovery is not the state after calls 1.." + std::to_string(k);
        if (problem.empty() && mode == Mode::kSender) {
            std::string blob;
            c->pending(0, 0, blob);
            kv::ByteReader pr(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
            uint32_t n = 0;
            pr.u32(n);
            uint64_t seq = 0;
            for (uint32_t j = 0; j < n && problem.empty(); ++j) {
                std::string_view p;
                pr.u64(seq);
                pr.lp_bytes(p);
                if (p != expected.sent(seq)) problem = "pending packet " + std::to_string(seq) + " is not the one made";
                else problem = rx.take(seq, p);
            }
            if (problem.empty() && rx.delivered != k)
                problem = "the receiver got " + std::to_string(rx.delivered) + " packets of " + std::to_string(k) + " calls";
            if (problem.empty() && n && !c->confirm(seq, err)) problem = "confirm: " + err;
            if (problem.empty() && state_view(*rx.ctx) != state_view(*c))
                problem = "the receiver's state differs from the sender's";
        }
        counts.check(problem.empty(), what + ": " + problem);
        verified = k;
        if (!c->close(err)) counts.check(false, what + ": close: " + err);
    }
    return verified;
}

// ---------------------------------------------------------------- machine

struct Op {
    enum Kind { kOpen, kWrite, kTruncate, kRename, kMkdir, kSync, kCallDone } kind;
    std::string path, to;  // relative to the directory
    std::string data;
    uint64_t at = 0;       // write offset, truncation length; kCallDone: the call
    bool trunc = false;    // kOpen with O_TRUNC
    uint64_t durable = 0;  // kCallDone: the last call reported durable by then
};

struct Recorder : kv::FileSeam {
    std::string root;
    std::mutex lock;
    std::vector<Op> ops;
    std::string rel(const std::string& p) const { return p.compare(0, root.size(), root) == 0 ? p.substr(root.size()) : p; }
    void add(Op op) {
        std::lock_guard<std::mutex> g(lock);
        ops.push_back(std::move(op));
    }
    std::map<int, std::string> names;
    int open(const std::string& path, int flags, mode_t mode) override {
        const int fd = kv::FileSeam::open(path, flags, mode);
        if (fd >= 0 && (flags & O_CREAT)) add({Op::kOpen, rel(path), "", "", 0, (flags & O_TRUNC) != 0, 0});
        return fd;
    }
    ssize_t pwrite(int fd, const std::string& path, const void* d, size_t n, off_t at) override {
        const ssize_t w = kv::FileSeam::pwrite(fd, path, d, n, at);
        if (w > 0) add({Op::kWrite, rel(path), "", std::string(static_cast<const char*>(d), size_t(w)), uint64_t(at), false, 0});
        return w;
    }
    int ftruncate(int fd, const std::string& path, off_t len) override {
        const int r = kv::FileSeam::ftruncate(fd, path, len);
        if (r == 0) add({Op::kTruncate, rel(path), "", "", uint64_t(len), false, 0});
        return r;
    }
    int rename(const std::string& from, const std::string& to) override {
        const int r = kv::FileSeam::rename(from, to);
        if (r == 0) add({Op::kRename, rel(from), rel(to), "", 0, false, 0});
        return r;
    }
    int mkdir(const std::string& path) override {
        const int r = kv::FileSeam::mkdir(path);
        if (r == 0) add({Op::kMkdir, rel(path), "", "", 0, false, 0});
        return r;
    }
    int fdatasync(int fd, const std::string& path) override {
        const int r = kv::FileSeam::fdatasync(fd, path);
        add({Op::kSync, rel(path), "", "", 0, false, 0});
        return r;
    }
};

// The files a crash after ops[0..n) leaves, the last one cut to `keep` bytes
// (or zeroed, with `zeros`).
void rebuild(const std::vector<Op>& ops, size_t n, size_t keep, bool zeros, const fs::path& into) {
    std::map<std::string, std::string> files;
    std::vector<std::string> dirs;
    for (size_t i = 0; i < n; ++i) {
        const Op& op = ops[i];
        const bool last = i + 1 == n;
        switch (op.kind) {
            case Op::kOpen:
                if (op.trunc || !files.count(op.path)) files[op.path].clear();
                break;
            case Op::kWrite: {
                std::string data = op.data;
                if (last) data = zeros ? std::string(data.size(), '\0') : data.substr(0, keep);
                std::string& f = files[op.path];
                if (f.size() < op.at + data.size()) f.resize(op.at + data.size(), '\0');
                f.replace(op.at, data.size(), data);
                break;
            }
            case Op::kTruncate:
                files[op.path].resize(op.at, '\0');
                break;
            case Op::kRename:
                files[op.to] = std::move(files[op.path]);
                files.erase(op.path);
                break;
            case Op::kMkdir:
                dirs.push_back(op.path);
                break;
            default:
                break;
        }
    }
    for (const auto& d : dirs) fs::create_directories(into.string() + d);
    for (const auto& [p, data] : files) {
        fs::create_directories(fs::path(into.string() + p).parent_path());
        std::ofstream(into.string() + p, std::ios::binary) << data;
    }
}

// Returns the number of rebuilt directories.
size_t machine_mode(Mode mode, const char* level, uint64_t calls, Counts& counts) {
    const std::string name = std::string(mode_name(mode)) + "/" + level + " machine crash";
    TempDir dir;
    PacketSource source;
    Expected expected{mode, source, {}};
    Recorder rec;
    rec.root = dir.str();
    kv::set_file_seam(&rec);
    {
        std::string err;
        auto c = open_dir(dir.str(), mode, level, err);
        if (!c) {
            kv::set_file_seam(nullptr);
            counts.check(false, name + ": open: " + err);
            return 0;
        }
        std::vector<uint64_t> seq_of{0};
        for (uint64_t i = 1; i <= calls; ++i) {
            if (!do_call(*c, mode, i, source)) {
                counts.check(false, name + ": call " + std::to_string(i) + " failed");
                break;
            }
            seq_of.push_back(c->status().written_seq);
            if (mode == Mode::kSender && i % 4 == 0) c->confirm(c->status().outbox_next - 1, err);
            const uint64_t durable_seq = c->status().durable_seq;
            uint64_t durable = 0;
            if (std::string(level) != "none")
                while (durable + 1 < seq_of.size() && seq_of[durable + 1] <= durable_seq) ++durable;
            Op done{Op::kCallDone, "", "", "", i, false, durable};
            rec.add(done);
        }
        c->close(err);
    }
    kv::set_file_seam(nullptr);

    // A crash leaves the journal as of its last sync plus any prefix of the
    // writes after it, so the image after op n may meet every durability
    // claim made before the journal's next sync: that is what it must hold.
    const size_t nops = rec.ops.size();
    std::vector<uint64_t> claimed(nops + 1, 0);  // claimed[i]: the last claim among ops[0..i)
    for (size_t i = 0; i < nops; ++i)
        claimed[i + 1] = rec.ops[i].kind == Op::kCallDone ? rec.ops[i].durable : claimed[i];
    std::vector<size_t> next_sync(nops + 1, nops);
    for (size_t i = nops; i-- > 0;)
        next_sync[i] = rec.ops[i].kind == Op::kSync && rec.ops[i].path.starts_with("/journal.kvj") ? i : next_sync[i + 1];
    uint64_t made = 0, durable = 0;
    size_t images = 0;
    for (size_t n = 0; n <= rec.ops.size(); ++n) {
        struct Variant {
            size_t keep;
            bool zeros;
            const char* name;
        };
        std::vector<Variant> variants{{SIZE_MAX, false, "whole"}};
        if (n > 0 && rec.ops[n - 1].kind == Op::kWrite) {
            const size_t len = rec.ops[n - 1].data.size();
            variants.push_back({len / 2, false, "half"});
            if (len > 1) variants.push_back({len - 1, false, "all but one byte"});
            variants.push_back({0, true, "zeroed"});
        }
        if (n > 0 && rec.ops[n - 1].kind == Op::kCallDone) {
            made = rec.ops[n - 1].at;
            continue;  // the same files as before it
        }
        durable = claimed[next_sync[n]];
        for (const Variant& v : variants) {
            const std::string what = name + " after op " + std::to_string(n) + " (" + v.name + ")";
            TempDir image;
            ++images;
            rebuild(rec.ops, n, v.keep, v.zeros, image.path);
            std::string err;
            auto c = open_dir(image.str(), mode, "none", err);
            if (!c) {
                counts.check(false, what + ": does not load: " + err);
                continue;
            }
            const uint64_t k = position_of(*c);
            std::string problem;
            if (k < durable || k > made + 1)
                problem = "position " + std::to_string(k) + " with " + std::to_string(durable) +
                          " calls reported durable, " + std::to_string(made) + " returned";
            else if (state_view(*c) != expected.after(k))
                problem = "state is not the state after calls 1.." + std::to_string(k);
            else if (mode == Mode::kSender) {
                const kv::DurableStatus s = c->status();
                if (s.outbox_next != k + 1) problem = "outbox ends at " + std::to_string(s.outbox_next - 1);
                std::string blob;
                c->pending(0, 0, blob);
                kv::ByteReader r(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
                uint32_t cnt = 0;
                r.u32(cnt);
                for (uint32_t j = 0; j < cnt && problem.empty(); ++j) {
                    uint64_t seq = 0;
                    std::string_view p;
                    r.u64(seq);
                    r.lp_bytes(p);
                    if (p != expected.sent(seq)) problem = "pending packet " + std::to_string(seq) + " differs";
                }
            }
            counts.check(problem.empty(), what + ": " + problem);
        }
    }
    return images;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    const long count = argc > 2 ? std::atol(argv[2]) : 0;
    const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : std::random_device()();
    if ((what != "kill" && what != "machine") || count <= 0) {
        std::fprintf(stderr, "usage: kv_durable_crash kill <kills> [seed] | machine <calls> [seed]\n");
        return 2;
    }
    std::printf("%s, seed %llu\n", what.c_str(), static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);
    Counts counts;
    for (Mode m : {Mode::kReceiver, Mode::kSender, Mode::kWorker})
        for (const char* level : kLevels) {
            const Counts before = counts;
            std::string note;
            if (what == "kill") note = std::to_string(kill_mode(m, level, int((count + 8) / 9), rng, counts)) + " calls survived";
            else note = std::to_string(machine_mode(m, level, uint64_t(count), counts)) + " crash images";
            std::printf("  %-8s %-5s %d passed, %d failed (%s)\n", mode_name(m), level, counts.passed - before.passed,
                        counts.failed - before.failed, note.c_str());
            std::fflush(stdout);
        }
    std::printf("%d passed, %d failed\n", counts.passed, counts.failed);
    return counts.failed ? 1 : 0;
}
