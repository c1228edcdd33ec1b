#include "link/receiver_rules.h"

#include <algorithm>

namespace kv {

namespace {

constexpr uint32_t kHalf = 1u << 31;
constexpr uint32_t kSeenBits = 64;

void want(LinkReceiverRules& r, uint32_t aid, const LinkSourceTrack& t, double now) {
    if (!t.requested || now - t.requested_at >= r.retry_seconds) r.wanted.insert(aid);
}

}  // namespace

LinkCheck link_check(const LinkReceiverRules& r, uint32_t aid, uint32_t sequence) {
    LinkCheck c;
    auto it = r.tracks.find(aid);
    if (it == r.tracks.end()) {
        c.new_run = true;
        return c;
    }
    const LinkSourceTrack& t = it->second;
    // Unsigned subtraction is the comparison modulo 2^32.
    const uint32_t d = sequence - t.last;
    if (d == 0) {
        c.verdict = LinkVerdict::kDuplicate;
    } else if (d >= kHalf) {
        const uint32_t back = 0u - d;
        if (back < kSeenBits && ((t.seen >> back) & 1u) != 0) c.verdict = LinkVerdict::kDuplicate;
        else if (back <= kReorderWindow) c.verdict = LinkVerdict::kLate;
        else c.new_run = true;
    } else {
        c.gap = d - 1;
    }
    return c;
}

LinkOutcome link_record(LinkReceiverRules& r, uint32_t aid, uint32_t sequence, uint8_t template_id, bool is_full,
                        bool decoded, double now) {
    const LinkCheck c = link_check(r, aid, sequence);
    LinkSourceTrack* t = nullptr;
    if (c.new_run) {
        LinkSourceTrack& fresh_track = r.tracks[aid];
        fresh_track = LinkSourceTrack{};
        fresh_track.last = sequence;
        t = &fresh_track;
    } else {
        t = &r.tracks[aid];
        if (c.verdict != LinkVerdict::kApply) return LinkOutcome::kNotApplied;
        const uint32_t step = c.gap + 1;
        // A big jump must not shift the bitmap by billions of bits.
        t->seen = step < kSeenBits ? (t->seen << step) | 1u : 1u;
        t->last = sequence;
        if (c.gap != 0) t->fresh.reset();
    }
    if (!decoded) {
        // A DIFF that failed part-way may have changed stored values.
        t->fresh.reset();
        want(r, aid, *t, now);
        return LinkOutcome::kRefused;
    }
    if (is_full) t->fresh.set(template_id);
    if (t->fresh.test(template_id)) {
        t->requested = false;
        return LinkOutcome::kExact;
    }
    want(r, aid, *t, now);
    return LinkOutcome::kStale;
}

std::vector<uint32_t> link_take_resync(LinkReceiverRules& r, double now) {
    std::vector<uint32_t> aids(r.wanted.begin(), r.wanted.end());
    std::sort(aids.begin(), aids.end());
    r.wanted.clear();
    for (uint32_t aid : aids) {
        auto it = r.tracks.find(aid);
        if (it == r.tracks.end()) continue;
        it->second.requested = true;
        it->second.requested_at = now;
    }
    return aids;
}

size_t link_resync_pending(const LinkReceiverRules& r) { return r.wanted.size(); }

bool link_is_stale(const LinkReceiverRules& r, uint32_t aid, uint8_t template_id) {
    auto it = r.tracks.find(aid);
    return it == r.tracks.end() || !it->second.fresh.test(template_id);
}

}  // namespace kv
