#include "link/receiver_rules.h"

#include <algorithm>

namespace kv {

namespace {

constexpr uint32_t kHalf = 1u << 31;
constexpr uint32_t kSeenBits = 64;

void want(LinkReceiverRules& r, uint32_t aid, const LinkSourceTrack& t, double now) {
    if (!t.requested || now - t.requested_at >= r.retry_seconds) r.wanted.insert(aid);
}

void end_hold(LinkReceiverRules& r, uint32_t aid, LinkSourceTrack& t) {
    t.resend = LinkResend::kNone;
    t.resend_asked = 0;
    r.holding.erase(aid);
}

// The wait after the n-th resend request of a hold: doubling, at most 8
// times the first, so a source that was away a while is still asked often.
double resend_wait(const LinkReceiverRules& r, uint32_t asked) {
    const uint32_t doublings = asked > 4 ? 3 : asked - 1;
    return r.resend_seconds * static_cast<double>(1u << doublings);
}

// The rules without holding: what a packet means for the source's state.
LinkCheck order_check(const LinkReceiverRules& r, uint32_t aid, uint32_t sequence) {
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

}  // namespace

LinkCheck link_check(const LinkReceiverRules& r, uint32_t aid, uint32_t sequence, bool is_full) {
    LinkCheck c = order_check(r, aid, sequence);
    // A FULL packet needs nothing before it; a source that gave up on the
    // gap's resend is applied after it.
    if (c.verdict == LinkVerdict::kApply && !c.new_run && c.gap != 0 && !is_full && r.resend_seconds > 0 &&
        r.tracks.at(aid).resend != LinkResend::kGivenUp)
        c.verdict = LinkVerdict::kHold;
    return c;
}

void link_set_resend(LinkReceiverRules& r, double seconds, uint32_t tries) {
    r.resend_seconds = seconds;
    r.resend_tries = tries;
    if (seconds > 0) return;
    for (auto& [aid, t] : r.tracks) t.resend = LinkResend::kNone;
    r.holding.clear();
}

LinkOutcome link_record(LinkReceiverRules& r, uint32_t aid, uint32_t sequence, uint8_t template_id, bool is_full,
                        bool decoded, double now) {
    const LinkCheck c = order_check(r, aid, sequence);
    LinkSourceTrack* t = nullptr;
    if (c.new_run) {
        LinkSourceTrack& fresh_track = r.tracks[aid];
        fresh_track = LinkSourceTrack{};
        fresh_track.last = sequence;
        r.holding.erase(aid);
        t = &fresh_track;
    } else {
        t = &r.tracks[aid];
        if (c.verdict != LinkVerdict::kApply) return LinkOutcome::kNotApplied;
        end_hold(r, aid, *t);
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

LinkOutcome link_hold(LinkReceiverRules& r, uint32_t aid, uint32_t sequence, double now) {
    auto it = r.tracks.find(aid);
    if (it == r.tracks.end() || !(r.resend_seconds > 0)) return LinkOutcome::kNotApplied;
    LinkSourceTrack& t = it->second;
    const uint32_t d = sequence - t.last;
    if (d == 0 || d >= kHalf) return LinkOutcome::kNotApplied;
    if (t.resend != LinkResend::kHolding) {
        t.resend = LinkResend::kHolding;
        t.resend_asked = 0;
        t.resend_due = now;
        r.holding.insert(aid);
    }
    return LinkOutcome::kHeld;
}

std::vector<LinkResendRequest> link_take_resend(LinkReceiverRules& r, double now) {
    std::vector<uint32_t> aids(r.holding.begin(), r.holding.end());
    std::sort(aids.begin(), aids.end());
    std::vector<LinkResendRequest> out;
    for (uint32_t aid : aids) {
        LinkSourceTrack& t = r.tracks.at(aid);
        if (now < t.resend_due) continue;
        if (t.resend_asked >= r.resend_tries) {
            // The source cannot or does not resend: continue after the gap,
            // stale until a FULL packet, as without holding.
            end_hold(r, aid, t);
            t.resend = LinkResend::kGivenUp;
            t.requested = false;
            r.wanted.insert(aid);
            continue;
        }
        out.push_back({aid, t.last + 1});
        ++t.resend_asked;
        t.resend_due = now + resend_wait(r, t.resend_asked);
    }
    return out;
}

size_t link_resend_due(const LinkReceiverRules& r, double now) {
    size_t n = 0;
    for (uint32_t aid : r.holding) {
        const LinkSourceTrack& t = r.tracks.at(aid);
        n += now >= t.resend_due && t.resend_asked < r.resend_tries ? 1 : 0;
    }
    return n;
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
