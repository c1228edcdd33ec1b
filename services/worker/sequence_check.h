// The per-source sequence check of a partition: every message carries its
// source's packet in the link layer's envelope, and the library's receiver
// rules decide whether it is applied, dropped as a duplicate or late one,
// or applied but marked stale (after a gap, a refusal or a new run of the
// sender) until a FULL packet refreshes the source. Sources that need a
// FULL are asked for one over the subject their gateway named.
//
// The decisions depend on everything the partition applied before, so they
// must survive a restart as the registry does: every output line carries
// the source, its sequence, template and command, and on open the output is
// read once to rebuild the receiver before anything new is applied.
#pragma once

#include <cstdint>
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
    kMalformed,  // the envelope or the packet header cannot be read: dead letter
};

enum class Outcome { kExact, kStale, kRefused };

class SequenceCheck {
public:
    explicit SequenceCheck(double retry_seconds = 1.0);
    ~SequenceCheck();
    SequenceCheck(const SequenceCheck &) = delete;
    SequenceCheck &operator=(const SequenceCheck &) = delete;

    bool ok() const { return rx_ != 0; }

    // why is set for kMalformed.
    Admit check(const uint8_t *data, size_t len, SourcePacket &out, std::string &why);
    // decoded: the library produced the reading; false when it could not
    // apply the packet to the state it had (the source needs a FULL).
    Outcome record(const SourcePacket &p, bool decoded);

    // Where the source's FULL requests go (the subject its last message
    // named); sources without one are not asked.
    void set_reply(uint32_t aid, std::string_view subject);
    // Resync requests due now, one per reply subject: (subject, request bytes).
    std::vector<std::pair<std::string, std::vector<uint8_t>>> take_requests();

    // Feeds one line of a partition's output back into the rules (lines
    // without the source fields, e.g. of older versions, are skipped).
    void replay(std::string_view line);

private:
    uint64_t rx_ = 0;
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
