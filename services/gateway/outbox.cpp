/*
 * Wraps a durable sender handle as the gateway's outbox. open starts it with a byte limit, keeps
 * the gateway id in a file beside it and reads the journaled position. encode_round journals
 * rounds through the handle, and drain_outbox reads pending packets back in sequence order,
 * publishes them in windows and confirms them. Message ids are the gateway id plus the outbox
 * sequence, so a packet published again after a crash carries the id it had before. close releases
 * the handle; the destructor calls it too, and it may run more than once.
 */
#include "outbox.h"

#include "publisher.h"

#include <korvantessel_tamrel_ext.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <unordered_set>

#include <unistd.h>

namespace kvs {

namespace {

uint64_t be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

uint32_t be32(const uint8_t *p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

// One NATS subject token: 1 to 64 letters, digits, - or _, the same rule main applies to
// --gateway-id.
bool valid_id(const std::string &id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

}  // namespace

std::string durable_error() {
    char why[512];
    const int32_t n = kvx_durable_last_error_v1(reinterpret_cast<uint8_t *>(why), sizeof why);
    return n > 0 ? std::string(why, static_cast<size_t>(n)) : std::string("no reason given");
}

Outbox::~Outbox() {
    std::string ignored;
    close(ignored);
}

bool Outbox::open(const std::string &dir, uint64_t max_bytes, const std::string &preferred_id, std::string &err) {
    const std::string options = "{\"role\":\"sender\",\"level\":\"group\",\"outbox_max_bytes\":" +
                                std::to_string(max_bytes) + "}";
    handle_ = kvx_durable_open_v1(reinterpret_cast<const uint8_t *>(dir.data()), dir.size(),
                                  reinterpret_cast<const uint8_t *>(options.data()), options.size());
    if (handle_ == 0) {
        err = "opening the outbox in " + dir + ": " + durable_error();
        return false;
    }
    // The id names this gateway's message ids for as long as its outbox
    // lives, so it is kept beside it.
    const std::string id_path = dir + "/gateway-id";
    std::ifstream in(id_path);
    // An existing id file wins over preferred_id. Only a missing or empty file makes a new id,
    // from preferred_id or else 16 random hex digits.
    if (!(in >> gateway_id_)) {
        char id[17];
        std::random_device rd;
        std::snprintf(id, sizeof id, "%08x%08x", static_cast<unsigned>(rd()), static_cast<unsigned>(rd()));
        gateway_id_ = preferred_id.empty() ? std::string(id) : preferred_id;
        FILE *f = std::fopen(id_path.c_str(), "we");
        // The new id is flushed and fsynced before it is used, so the next start finds the same
        // id.
        if (f == nullptr || std::fprintf(f, "%s\n", gateway_id_.c_str()) < 0 || std::fflush(f) != 0 || ::fsync(fileno(f)) != 0) {
            err = id_path + ": " + std::strerror(errno);
            if (f != nullptr) std::fclose(f);
            return false;
        }
        std::fclose(f);
    } else if (!valid_id(gateway_id_)) {
        err = id_path + ": not a gateway id (letters, digits, - and _)";
        return false;
    }
    std::vector<uint8_t> pos(64);
    // A negative answer is the size needed; the call is repeated once with that size.
    int32_t n = kvx_durable_position_v1(handle_, pos.data(), pos.size());
    if (n < 0) {
        pos.resize(static_cast<size_t>(-static_cast<int64_t>(n)));
        n = kvx_durable_position_v1(handle_, pos.data(), pos.size());
    }
    if (n < 8) {
        err = "reading the outbox's position: " + durable_error();
        return false;
    }
    // The first 8 bytes of the answer are skipped; the rest is kept as position_.
    position_.assign(reinterpret_cast<const char *>(pos.data()) + 8, static_cast<size_t>(n) - 8);
    return true;
}

uint64_t Outbox::next_round() const {
    // Only an 8-byte position is read as a fleet's next round; any other size, including an empty
    // one, gives round 0.
    return position_.size() == 8 ? be64(reinterpret_cast<const uint8_t *>(position_.data())) : 0;
}

bool Outbox::forward(const std::vector<uint8_t> &packets, const std::vector<uint8_t> &pos, std::string &err) {
    if (kvx_durable_forward_v1(handle_, packets.data(), packets.size(), pos.data(), pos.size()) == 1) {
        // position_ changes only after the library accepted the forward.
        position_.assign(pos.begin(), pos.end());
        return true;
    }
    err = durable_error();
    return false;
}

bool Outbox::pending(uint64_t after, uint32_t max, std::vector<OutboxPacket> &out, std::string &err) {
    out.clear();
    if (buf_.size() < 65536) buf_.resize(65536);
    // Asks for packets after `after`, so after 0 starts at sequence 1. A negative answer is the
    // size needed, and buf_ keeps the larger size for later calls.
    int32_t n = kvx_durable_pending_v1(handle_, after + 1, max, buf_.data(), buf_.size());
    if (n < 0) {
        buf_.resize(static_cast<size_t>(-static_cast<int64_t>(n)));
        n = kvx_durable_pending_v1(handle_, after + 1, max, buf_.data(), buf_.size());
    }
    if (n < 4) {
        err = "reading the outbox: " + durable_error();
        return false;
    }
    const size_t total = static_cast<size_t>(n);
    // The layout is a 4-byte count, then per packet an 8-byte sequence, a 4-byte length and the
    // bytes. A truncated entry stops parsing and then fails the count check.
    const uint32_t count = be32(buf_.data());
    size_t off = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (off + 12 > total) break;
        OutboxPacket p;
        p.seq = be64(buf_.data() + off);
        const uint32_t len = be32(buf_.data() + off + 8);
        off += 12;
        if (len > total - off) break;
        p.bytes.assign(buf_.data() + off, buf_.data() + off + len);
        off += len;
        out.push_back(std::move(p));
    }
    if (out.size() != count) {
        err = "the outbox answered a malformed list of packets";
        return false;
    }
    return true;
}

bool Outbox::confirm(uint64_t up_to, std::string &err) {
    if (kvx_durable_confirm_v1(handle_, up_to) == 1) return true;
    err = "confirming the outbox: " + durable_error();
    return false;
}

void Outbox::update(OutboxCounters &c) {
    uint8_t st[72];
    if (kvx_durable_status_v1(handle_, st, sizeof st) != 72) return;
    // Bytes 32 to 39 and 40 to 47 of the 72-byte status go to the packet and byte counters; an
    // answer of any other size leaves the counters unchanged.
    c.outbox_packets.store(be64(st + 32));
    c.outbox_bytes.store(be64(st + 40));
}

bool Outbox::close(std::string &err) {
    if (handle_ == 0) return true;
    const bool ok = kvx_durable_close_v1(handle_) == 1;
    // handle_ is zeroed even on failure, so a later close or the destructor does not close it
    // again.
    handle_ = 0;
    if (!ok) err = "closing the outbox: " + durable_error();
    return ok;
}

// Hashes the id's bytes, then the four bytes of aid, high byte first, so each source of a given
// gateway id starts at the same sequence on every start.
uint32_t first_sequence(const std::string &gateway_id, uint32_t aid) {
    // FNV-1a: stable across builds, unlike std::hash.
    uint32_t h = 2166136261u;
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
    for (char c : gateway_id) mix(static_cast<uint8_t>(c));
    for (int i = 24; i >= 0; i -= 8) mix(static_cast<uint8_t>(aid >> i));
    return h;
}

bool drain_outbox(Outbox &outbox, Publisher &pub, const Framing &framing, int wait_seconds,
                  OutboxCounters &counters) {
    // A window of the publisher holds a source at most once; more than this
    // many packets in one window only lengthens the wait for its slowest one.
    constexpr uint32_t kWindow = 4096;
    std::vector<OutboxPacket> pending;
    std::unordered_set<uint32_t> in_window;
    std::string err;
    // after is 0 on every call, so a drain that failed before starts again from the oldest
    // unconfirmed packet.
    uint64_t after = 0;
    // The depth reported while the streams cannot be reached is the one now.
    outbox.update(counters);
    for (;;) {
        if (!outbox.pending(after, kWindow, pending, err)) {
            std::fprintf(stderr, "gateway: %s\n", err.c_str());
            return false;
        }
        if (pending.empty()) {
            outbox.update(counters);
            return true;
        }
        in_window.clear();
        uint64_t last = 0;
        size_t taken = 0;
        for (const OutboxPacket &p : pending) {
            Framed f;
            if (!framing(p, f)) {
                std::fprintf(stderr, "gateway: outbox packet %llu cannot be read back\n",
                             static_cast<unsigned long long>(p.seq));
                return false;
            }
            // A second packet from a source already in the window ends the window; it and the rest
            // are read again on the next pass, after `last`. The first packet always fits, so each
            // pass advances.
            if (!in_window.insert(f.aid).second) break;
            // The id depends only on the gateway id and the outbox sequence, so a resend after a
            // crash repeats the earlier id.
            if (!pub.add(f.aid, f.sequence, f.packet, f.len, outbox.gateway_id() + "-" + std::to_string(p.seq)))
                return false;
            last = p.seq;
            ++taken;
        }
        if (!pub.flush(wait_seconds)) return false;
        // Packets are confirmed up to the last one taken, and only after the flush succeeded; a
        // failed flush leaves every one of them in the outbox.
        if (!outbox.confirm(last, err)) {
            std::fprintf(stderr, "gateway: %s\n", err.c_str());
            return false;
        }
        after = last;
        counters.published += taken;
        outbox.update(counters);
    }
}

}  // namespace kvs
