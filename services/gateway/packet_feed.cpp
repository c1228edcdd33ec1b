#include "packet_feed.h"

#include "../common/base64.h"
#include "fleet.h"

#include <korvantessel_tamrel.h>
#include <korvantessel_tamrel_ext.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace kvs {

namespace {

// The input, line by line. A line is handed out whole; `idle` says that the
// input has nothing more to read right now (a live feed waits there).
class LineInput {
public:
    explicit LineInput(int fd) : fd_(fd) {}
    // Next line (without its end and trailing blanks) and the input offset
    // just after it; false at the end of the input or on a read error
    // (failed() then).
    bool next(std::string_view &line, uint64_t &end_offset) {
        for (;;) {
            const size_t nl = buf_.find('\n', start_);
            if (nl != std::string::npos || (eof_ && start_ < buf_.size())) {
                const size_t stop = nl == std::string::npos ? buf_.size() : nl;
                line = std::string_view(buf_.data() + start_, stop - start_);
                const size_t used = std::min(stop + 1, buf_.size()) - start_;
                start_ += used;
                offset_ += used;
                end_offset = offset_;
                while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
                return true;
            }
            if (eof_) return false;
            buf_.erase(0, start_);
            start_ = 0;
            char chunk[65536];
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got < 0) {
                std::perror("reading packets");
                failed_ = true;
                eof_ = true;
                return false;
            }
            if (got == 0) eof_ = true;
            buf_.append(chunk, static_cast<size_t>(got));
        }
    }
    // Nothing buffered and nothing to read at once.
    bool idle() const {
        if (eof_ || buf_.find('\n', start_) != std::string::npos) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    bool failed() const { return failed_; }

private:
    int fd_;
    std::string buf_;
    size_t start_ = 0;
    uint64_t offset_ = 0;
    bool eof_ = false, failed_ = false;
};

// A line's packet and its source; false after saying which line is bad.
bool read_packet(std::string_view line, uint64_t number, std::vector<uint8_t> &packet, uint32_t &aid) {
    uint64_t words[9];
    if (!base64_decode(line, packet) || kv_parse_header_min(packet.data(), packet.size(), words, 9) != 1 ||
        words[8] != 1) {
        std::fprintf(stderr, "gateway: line %llu is not a Base64 packet with a valid CRC\n",
                     static_cast<unsigned long long>(number));
        return false;
    }
    aid = static_cast<uint32_t>(words[5]);
    return true;
}

uint64_t be64(const char *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

// Every packet as it comes, in windows that hold a source at most once.
// Each source's packets are numbered from a random start, so the numbers of
// a restarted gateway land far from its old run instead of among the
// packets a worker would take for late ones.
int publish_directly(const FeedOptions &o, LineInput &in, Publisher &pub, std::unordered_map<uint32_t, uint64_t> &count,
                     uint64_t &published) {
    std::unordered_map<uint32_t, uint32_t> first_seq;
    std::mt19937_64 rng(std::random_device{}());
    std::unordered_set<uint32_t> in_window;
    std::vector<uint8_t> packet;
    auto flush = [&]() {
        if (pub.queued() == 0) return true;
        published += pub.queued();
        in_window.clear();
        return pub.flush(o.wait_s);
    };
    std::string_view line;
    uint64_t lines = 0, end = 0;
    for (;;) {
        // A live feed is not held back while it pauses.
        if (pub.queued() > 0 && in.idle() && !flush()) return 1;
        if (!in.next(line, end)) break;
        if (line.empty()) continue;
        uint32_t aid = 0;
        if (!read_packet(line, ++lines, packet, aid)) {
            flush();  // what came before a bad line still goes out
            return 1;
        }
        if ((in_window.count(aid) != 0 || pub.queued() >= 4096) && !flush()) return 1;
        in_window.insert(aid);
        const uint64_t n = count[aid]++;
        auto [at, added] = first_seq.try_emplace(aid, 0);
        if (added) at->second = static_cast<uint32_t>(rng());
        if (!pub.add(aid, at->second + static_cast<uint32_t>(n), packet.data(), packet.size(),
                     o.id_prefix + o.run_id + std::to_string(aid) + "-" + std::to_string(n)))
            return 1;
    }
    if (!flush() || in.failed()) return 1;
    return 0;
}

// The position of a packet feed's records: the run (a new one after every
// restart on an input that cannot be read again) and the input offset
// after the last packet journaled, 8 bytes each.
constexpr size_t kFeedPosition = 16;

// Through the outbox. On a file the input continues after the offset
// journaled last, and the packets before it are read once more only to
// count each source's packets, so a source's numbering continues without a
// gap. Input that cannot be read again (a pipe) starts a new run: the
// workers see each source's numbers jump and mark its readings stale until
// a FULL packet, as they must, since packets in the pipe may have been lost
// with the gateway.
int publish_through_outbox(int fd, LineInput &in, Publisher &pub, Outbox &outbox, OutboxCounters &counters,
                           std::unordered_map<uint32_t, uint64_t> &count, uint64_t &published) {
    const std::string &pos = outbox.position();
    if (!pos.empty() && pos.size() != kFeedPosition) {
        std::fprintf(stderr, "gateway: the outbox's position is not a packet feed's (a fleet's state directory?)\n");
        return 1;
    }
    uint64_t run = pos.empty() ? 0 : be64(pos.data()), resume = pos.empty() ? 0 : be64(pos.data() + 8);
    struct stat st;
    const bool file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::vector<uint8_t> packet;
    std::string_view line;
    uint64_t lines = 0, end = 0;
    if (file) {
        while (end < resume && in.next(line, end)) {
            uint32_t aid = 0;
            if (!line.empty() && !read_packet(line, ++lines, packet, aid)) return 1;
            if (!line.empty()) ++count[aid];
        }
        if (end != resume) {
            std::fprintf(stderr, "gateway: the input ends before offset %llu, where the outbox says it continues\n",
                         static_cast<unsigned long long>(resume));
            return 1;
        }
    } else if (!pos.empty()) {
        ++run;
    }
    if (!pos.empty())
        std::fprintf(stderr, "gateway %s: resuming %s from the outbox (%llu packets held)\n",
                     outbox.gateway_id().c_str(),
                     file ? ("at input offset " + std::to_string(resume)).c_str() : "a new run on a fresh input",
                     static_cast<unsigned long long>(counters.outbox_packets.load()));
    const std::string run_name = outbox.gateway_id() + "/" + std::to_string(run);
    const Framing framing = [](const OutboxPacket &p, Framed &f) {
        const int32_t off = kvx_link_envelope_read_v1(p.bytes.data(), p.bytes.size(), &f.sequence);
        uint64_t words[9];
        if (off <= 0 || kv_parse_header_min(p.bytes.data() + off, p.bytes.size() - off, words, 9) != 1) return false;
        f.aid = static_cast<uint32_t>(words[5]);
        f.packet = p.bytes.data() + off;
        f.len = p.bytes.size() - static_cast<size_t>(off);
        return true;
    };
    std::vector<uint8_t> list, position, env;
    uint32_t listed = 0;
    uint64_t through = end;  // the input offset after the last line taken
    int backoff_ms = 200;
    bool full_said = false;
    auto retry_later = [&]() {
        std::fprintf(stderr, "gateway: outbox holds %llu packets (%llu bytes); retrying in %d ms\n",
                     static_cast<unsigned long long>(counters.outbox_packets.load()),
                     static_cast<unsigned long long>(counters.outbox_bytes.load()), backoff_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        backoff_ms = std::min(backoff_ms * 2, 5000);
    };
    auto drain = [&]() {
        if (drain_outbox(outbox, pub, framing, 5, counters)) {
            backoff_ms = 200;
            return true;
        }
        retry_later();
        return false;
    };
    // Journals what was read so far; while the outbox is full, drains it first.
    auto commit = [&]() {
        if (listed == 0) return;
        for (int i = 0; i < 4; ++i) list[i] = static_cast<uint8_t>(listed >> (24 - 8 * i));
        position.clear();
        put_u64(position, run);
        put_u64(position, through);
        std::string err;
        while (!outbox.forward(list, position, err)) {
            ++counters.full_pauses;
            if (!full_said)
                std::fprintf(stderr, "gateway: packets not taken: %s; waiting for the streams to store the outbox\n",
                             err.c_str());
            full_said = true;
            drain();
        }
        full_said = false;
        published += listed;
        listed = 0;
        list.clear();
        outbox.update(counters);
    };
    int rc = 0;
    for (;;) {
        if (listed > 0 && in.idle()) {
            commit();
            drain();
        }
        if (!in.next(line, end)) break;
        if (line.empty()) {
            through = end;
            continue;
        }
        uint32_t aid = 0;
        if (!read_packet(line, ++lines, packet, aid)) {
            rc = 1;
            break;
        }
        if (listed == 0) put_u32(list, 0);  // the count, filled in by commit
        env.resize(packet.size() + KVX_LINK_ENVELOPE_OVERHEAD);
        const uint32_t seq = first_sequence(run_name, aid) + static_cast<uint32_t>(count[aid]++);
        if (kvx_link_envelope_wrap_v1(seq, packet.data(), packet.size(), env.data(), env.size()) <= 0) {
            std::fprintf(stderr, "gateway: line %llu cannot be put in an envelope\n",
                         static_cast<unsigned long long>(lines));
            rc = 1;
            break;
        }
        put_u32(list, static_cast<uint32_t>(env.size()));
        list.insert(list.end(), env.begin(), env.end());
        through = end;
        if (++listed >= 4096) {
            commit();
            drain();
        }
    }
    // What came before a bad line still goes out, and all of it is stored
    // before the gateway ends.
    commit();
    while (!drain()) {
    }
    return rc != 0 || in.failed() ? 1 : 0;
}

}  // namespace

int run_packet_feed(const FeedOptions &o, Publisher &pub, ResyncListener &resync, Outbox *outbox,
                    OutboxCounters &counters) {
    const int fd = o.path == "-" ? 0 : ::open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(o.path.c_str());
        return 1;
    }
    LineInput in(fd);
    std::unordered_map<uint32_t, uint64_t> count;
    uint64_t published = 0;
    if (outbox != nullptr) outbox->update(counters);
    const int rc = outbox != nullptr ? publish_through_outbox(fd, in, pub, *outbox, counters, count, published)
                                     : publish_directly(o, in, pub, count, published);
    if (fd != 0) ::close(fd);
    const auto &st = pub.stats();
    std::printf("gateway%s%s: %llu packets from %zu sources %s, resent %llu, duplicates %llu, reissued %llu, "
                "FULL requests %llu (not answerable for ready packets)\n",
                outbox != nullptr ? " " : "", outbox != nullptr ? outbox->gateway_id().c_str() : "",
                static_cast<unsigned long long>(published), count.size(),
                outbox != nullptr ? "taken into the outbox by this start, all of the outbox stored" : "published",
                static_cast<unsigned long long>(st.resent.load()), static_cast<unsigned long long>(st.duplicates.load()),
                static_cast<unsigned long long>(st.reissued.load()),
                static_cast<unsigned long long>(resync.sources.load()));
    return rc;
}

}  // namespace kvs
