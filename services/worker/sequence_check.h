// The per-source sequence check of a partition: every message carries its
// source's packet in the link layer's envelope, and the library's receiver
// rules decide whether it is applied, dropped as a duplicate or late one,
// or applied but marked stale (after a gap, a refusal or a new run of the
// sender) until a FULL packet refreshes the source. Sources that need a
// FULL are asked for one over the subject their gateway named.
//
// With resending on, a gap is not applied at once: the source's later
// packets are held (dropped, acknowledged, and written as such) and the
// source is asked to publish its envelopes again from the first missing
// sequence. MQTT devices keep their last envelopes, and their broker may
// confirm a publish that the stream then never stores; resending turns
// such a loss into a delay. A source that does not resend within the tries
// is handled as without resending (FULL request, stale readings); one that
// no longer has the envelopes answers with a FULL packet, which ends the
// hold.
//
// The decisions depend on everything the partition applied before, so they
// must survive a restart as the registry does: every output line carries
// the source, its sequence, template and command, and on open the output is
// read once to rebuild the receiver before anything new is applied. A held
// packet's line rebuilds its hold, so a restarted worker asks again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvs {

struct SourcePacket {
    uint32_t aid = 0, sequence = 0, tid = 0, cmd = 0, gap = 0;
    bool new_run = false;
    const uint8_t *packet = nullptr;
    size_t len = 0;
};

enum class Admit {
    kApply,      // decode it, then record()
    kDuplicate,  // the same sequence applied before: drop
    kLate,       // behind a newer packet of its source: drop (values never roll back)
    kHold,       // after a gap its source is asked to resend: drop, then hold()
    kMalformed,  // the envelope or the packet header cannot be read: dead letter
};

enum class Outcome { kExact, kStale, kRefused };

// A request for the sources that named one reply subject: FULL packets
// (the resync request) or envelopes again from a sequence (the resend
// request).
struct SourceRequest {
    std::string subject;
    std::vector<uint8_t> bytes;
    size_t sources = 0;
    bool resend = false;
};

struct ResendPolicy {
    double seconds = 0;  // first wait for a resend; 0: gaps are not held
    uint32_t tries = 0;  // requests before giving up on a gap
};

class SequenceCheck {
public:
    explicit SequenceCheck(double retry_seconds = 1.0, ResendPolicy resend = {});
    ~SequenceCheck();
    SequenceCheck(const SequenceCheck &) = delete;
    SequenceCheck &operator=(const SequenceCheck &) = delete;

    bool ok() const { return rx_ != 0; }

    // why is set for kMalformed.
    Admit check(const uint8_t *data, size_t len, SourcePacket &out, std::string &why);
    // decoded: the library produced the reading; false when it could not
    // apply the packet to the state it had (the source needs a FULL).
    Outcome record(const SourcePacket &p, bool decoded);
    // Enters a packet check() answered kHold for.
    void hold(const SourcePacket &p);

    // Where the source's FULL requests go (the subject its last message
    // named); sources without one are not asked.
    void set_reply(uint32_t aid, std::string_view subject);
    // Requests due now: resend requests first (a source given up on is
    // asked for a FULL in the same call), one of each kind per subject.
    std::vector<SourceRequest> take_requests();

    // Feeds one line of a partition's output back into the rules (lines
    // without the source fields, e.g. of older versions, are skipped).
    void replay(std::string_view line);

    // The monotonic clock in seconds (tests replace it).
    void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

private:
    // What a take_ call of the receiver writes now, into buf_ (size
    // negotiated); its length, 0 for nothing.
    size_t take_bytes(int32_t (*take_fn)(uint64_t, double, uint8_t *, size_t), double now);

    uint64_t rx_ = 0;
    std::function<double()> clock_;
    std::unordered_map<uint32_t, std::string> reply_;
    std::vector<uint8_t> buf_;
};

// Reads the output file at path line by line into check.replay; false with
// the reason in err when it cannot be read.
bool replay_output(SequenceCheck &check, const std::string &path, std::string &err);

// The fields of an output line that replay() reads, written in this order
// right after the stream sequence.
void append_source_fields(std::string &line, const SourcePacket &p);

}  // namespace kvs
