#include "outbox.h"

#include "publisher.h"

#include <korvantessel_tamrel_ext.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include <unistd.h>

namespace kvs {

namespace {

uint64_t be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

uint32_t be32(const uint8_t *p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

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
    if (!(in >> gateway_id_)) {
        char id[17];
        std::random_device rd;
        std::snprintf(id, sizeof id, "%08x%08x", static_cast<unsigned>(rd()), static_cast<unsigned>(rd()));
        gateway_id_ = preferred_id.empty() ? std::string(id) : preferred_id;
        FILE *f = std::fopen(id_path.c_str(), "we");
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
    uint8_t pos[32];
    const int32_t n = kvx_durable_position_v1(handle_, pos, sizeof pos);
    next_round_ = n == 16 ? be64(pos + 8) : 0;
    return true;
}

bool Outbox::pending(uint64_t after, uint32_t max, std::vector<OutboxPacket> &out, std::string &err) {
    out.clear();
    if (buf_.size() < 65536) buf_.resize(65536);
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
    c.outbox_packets.store(be64(st + 32));
    c.outbox_bytes.store(be64(st + 40));
}

bool Outbox::close(std::string &err) {
    if (handle_ == 0) return true;
    const bool ok = kvx_durable_close_v1(handle_) == 1;
    handle_ = 0;
    if (!ok) err = "closing the outbox: " + durable_error();
    return ok;
}

uint32_t first_sequence(const std::string &gateway_id, uint32_t aid) {
    // FNV-1a: stable across builds, unlike std::hash.
    uint32_t h = 2166136261u;
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
    for (char c : gateway_id) mix(static_cast<uint8_t>(c));
    for (int i = 24; i >= 0; i -= 8) mix(static_cast<uint8_t>(aid >> i));
    return h;
}

bool drain_outbox(Outbox &outbox, Publisher &pub, const std::vector<uint32_t> &fleet_aids, int wait_seconds,
                  OutboxCounters &counters) {
    const uint64_t n = fleet_aids.size();
    std::vector<OutboxPacket> window;
    std::string err;
    for (;;) {
        uint8_t st[72];
        if (kvx_durable_status_v1(outbox.handle(), st, sizeof st) != 72) return false;
        const uint64_t first = be64(st + 16), next = be64(st + 24);
        if (first >= next) {
            outbox.update(counters);
            return true;
        }
        // The window ends with the round of its first packet.
        const uint64_t round_end = ((first - 1) / n + 1) * n;
        if (!outbox.pending(first - 1, static_cast<uint32_t>(round_end - first + 1), window, err)) {
            std::fprintf(stderr, "gateway: %s\n", err.c_str());
            return false;
        }
        for (const OutboxPacket &p : window) {
            const uint64_t round = (p.seq - 1) / n;
            const uint32_t aid = fleet_aids[(p.seq - 1) % n];
            const uint32_t seq = first_sequence(outbox.gateway_id(), aid) + static_cast<uint32_t>(round);
            if (!pub.add(aid, seq, p.bytes.data(), p.bytes.size(),
                         outbox.gateway_id() + "-" + std::to_string(p.seq)))
                return false;
        }
        if (!pub.flush(wait_seconds)) return false;
        if (!outbox.confirm(window.back().seq, err)) {
            std::fprintf(stderr, "gateway: %s\n", err.c_str());
            return false;
        }
        counters.published += window.size();
        outbox.update(counters);
    }
}

}  // namespace kvs
