// What a receiver decides about each numbered packet of a source, and what
// it asks back for. A source's packets only rebuild the right readings when
// they are applied in order and without gaps, so the receiver keeps, per
// source, the newest sequence, which of the last 64 arrived, and which
// template ids a FULL packet refreshed since the last gap:
//
// * a sequence up to 2^31 - 1 ahead of the newest is newer (the ones between
//   were lost or are still on the way: a gap);
// * one up to kReorderWindow behind is a duplicate or late and is dropped
//   without touching the state, so values never roll back;
// * one further behind starts a new run (the sender restarted; senders
//   start each source at a random number so a restart lands far away).
//
// Readings are stale from a gap, a refused packet or the first packet after
// the receiver started until a FULL packet refreshes their template id.
// Stale and refused sources are collected for a resync request; a source is
// asked again after the retry interval if it still is not exact.
//
// A receiver can instead hold a source at a gap (off unless resend_seconds
// is set): when its sources keep their last envelopes, nothing after the
// gap is decoded; the packets after it are dropped (held) and the source is
// asked to send its envelopes again from the first missing sequence, so the
// readings are applied in order and none is lost. A FULL packet ends the
// hold (a source that no longer has the missing envelopes answers with
// one). When nothing arrives after resend_tries requests, spaced from
// resend_seconds doubling up to 8 times that, the receiver gives up on the
// gap: the next packet is applied after it as without holding (stale until
// a FULL) and a FULL is asked for.
//
// Deciding is split in two because the packet is decoded in between by
// whatever decoder the host uses: check() says whether to decode at all and
// changes nothing, record() enters the decoder's result. The caller keeps
// the two under one lock (the handle's, for the C interface).
#pragma once

#include <bitset>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kv {

inline constexpr uint32_t kReorderWindow = 1024;

enum class LinkVerdict : int32_t {
    kApply = 1,      // decode it, then record()
    kDuplicate = 2,  // arrived before: drop
    kLate = 3,       // behind a newer packet: drop
    kHold = 6,       // after a gap the source is asked to fill: drop, then link_hold()
};

enum class LinkOutcome : int32_t {
    kNotApplied = 0,  // check() would drop it: nothing recorded
    kExact = 1,    // the reading is the one the sender encoded
    kStale = 2,    // decoded, but values may be out of date
    kRefused = 3,  // the decoder could not apply it
    kHeld = 4,     // dropped while waiting for the source to resend a gap
};

enum class LinkResend : uint8_t {
    kNone,     // not waiting for anything
    kHolding,  // dropping packets after a gap until its first one arrives
    kGivenUp,  // the resend did not come: the next packet is applied after the gap
};

struct LinkCheck {
    LinkVerdict verdict = LinkVerdict::kApply;
    uint32_t gap = 0;      // sequences missing right before this one
    bool new_run = false;  // nothing is known about what came before
};

struct LinkSourceTrack {
    uint32_t last = 0;
    uint64_t seen = 1;        // bit i: sequence last - i arrived
    std::bitset<256> fresh;   // template ids refreshed since the last gap
    bool requested = false;
    double requested_at = 0;  // caller's clock, seconds
    LinkResend resend = LinkResend::kNone;
    uint32_t resend_asked = 0;  // resend requests sent for the current hold
    double resend_due = 0;      // when the next one may go
};

struct LinkResendRequest {
    uint32_t aid = 0;
    uint32_t from = 0;  // the first sequence missing
};

struct LinkReceiverRules {
    std::mutex lock;
    double retry_seconds = 1.0;
    double resend_seconds = 0;  // 0: gaps are not held
    uint32_t resend_tries = 0;
    std::unordered_map<uint32_t, LinkSourceTrack> tracks;
    std::unordered_set<uint32_t> wanted;
    std::unordered_set<uint32_t> holding;  // sources in LinkResend::kHolding
};

// is_full: the packet is a FULL one (it ends a hold).
LinkCheck link_check(const LinkReceiverRules& r, uint32_t aid, uint32_t sequence, bool is_full);

// Turns holding on (seconds > 0) or off (0, which releases every hold).
void link_set_resend(LinkReceiverRules& r, double seconds, uint32_t tries);

// decoded: the decoder produced a reading; false when it failed to apply the
// packet to known state (a template it lacks, a damaged body). A packet
// whose header cannot be trusted is not recorded at all. A packet is
// recorded as applied even where check() would hold it (the host gave up on
// the gap itself, or replays what it applied before); that ends any hold.
LinkOutcome link_record(LinkReceiverRules& r, uint32_t aid, uint32_t sequence, uint8_t template_id, bool is_full,
                        bool decoded, double now);

// Enters a packet check() answered kHold for: starts the source's hold (its
// first resend request is due at once) or continues it. kNotApplied when
// the source is unknown or the sequence is not ahead of its newest.
LinkOutcome link_hold(LinkReceiverRules& r, uint32_t aid, uint32_t sequence, double now);

// The resend requests due now, by ascending source; taking them starts each
// one's next wait. A source asked resend_tries times without an answer is
// given up on instead (and wanted for a FULL packet).
std::vector<LinkResendRequest> link_take_resend(LinkReceiverRules& r, double now);
// How many take_resend would return now (nothing changes).
size_t link_resend_due(const LinkReceiverRules& r, double now);

// The sources that need a FULL packet now, ascending; taking them starts
// their retry interval.
std::vector<uint32_t> link_take_resync(LinkReceiverRules& r, double now);
// How many take_resync would return now (nothing changes).
size_t link_resync_pending(const LinkReceiverRules& r);

bool link_is_stale(const LinkReceiverRules& r, uint32_t aid, uint8_t template_id);

}  // namespace kv
