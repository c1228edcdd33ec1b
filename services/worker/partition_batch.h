// What a partition writes for one fetched batch of stream messages, and the
// order that keeps its output, its registry state and its stream position in
// agreement across a crash.
//
// With the journal (a durable registry), a batch is one journal transaction:
// its packets are decoded into it, then the batch's output lines are appended
// with one write, then the transaction is committed as one record carrying
// the batch's last stream sequence, and only then is the batch acknowledged.
// A crash before the commit leaves lines past the journal's position; on
// start, resume_partition() cuts them off, so the partition refetches them
// from the stream and writes them again against the same state. A crash after
// the commit leaves an unacknowledged batch that comes again and is skipped
// (its sequences are at or below the position).
//
// Without the journal (the registry's file mode) every packet saves its
// source's file as it is decoded, so each line is written right after its
// packet: the output's last line is then the checkpoint (partition_log.h).
#pragma once

#include "packet_decoder.h"
#include "partition_log.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvs {

// How a write that fails (a full disk) is waited out: attempts with growing
// pauses until it works or `stop` is set. on_failure is told each failed
// attempt (counted from 0) and why; on_recovered the attempts it took.
struct RetryPolicy {
    const std::atomic<bool> *stop = nullptr;
    std::function<void(unsigned attempt, const std::string &why)> on_failure;
    std::function<void(unsigned attempts)> on_recovered;
    int first_delay_ms = 100, max_delay_ms = 5000;
};

class PartitionBatch {
public:
    // journal: the decoder's registry is a durable context.
    PartitionBatch(PartitionLog &log, PacketDecoder &decoder, bool journal, RetryPolicy retry)
        : log_(log), decoder_(decoder), journal_(journal), retry_(std::move(retry)) {}

    // The last sequence with a line, written or still in this batch.
    uint64_t applied() const { return pending_seq_ != 0 ? pending_seq_ : log_.applied; }
    // Lines in this batch not yet written.
    size_t pending() const { return pending_lines_; }

    // Decodes one packet as part of the batch (see PacketDecoder::decode).
    // Empty also when the journal refuses every call (a failed sync); then
    // failed() is true and the partition must stop.
    std::string_view decode(const uint8_t *packet, size_t len);
    bool failed() const { return failed_; }
    const std::string &failure() const { return failure_; }

    // The line of stream sequence seq (one complete line, ending in a line
    // feed; sequences rise). False only when the worker is stopping while a
    // file-mode write keeps failing.
    bool add(uint64_t seq, std::string_view line);

    // Writes the batch: write_output() then commit(), each retried until it
    // works. False when stopped first or the journal refuses calls; then
    // nothing may be acknowledged.
    bool finish();
    // The two steps of finish(), apart so that a test can crash between them.
    bool write_output();
    bool commit();

private:
    bool begin();
    // Always false: takes the decoder's reason, and notes when retrying
    // cannot help.
    bool refused(std::string &why);
    bool with_retry(const std::function<bool(std::string &why)> &attempt);

    PartitionLog &log_;
    PacketDecoder &decoder_;
    bool journal_;
    RetryPolicy retry_;
    bool open_ = false, failed_ = false;
    std::string failure_;
    std::string lines_;       // the batch's lines not yet in the output
    uint64_t pending_seq_ = 0;  // the last of them, 0 when none
    size_t pending_lines_ = 0;
    // The packets decoded in the open transaction, back to back, to decode
    // again when a commit fails (its changes are forgotten with it).
    std::string packets_;
    std::vector<size_t> packet_ends_;
};

// Brings the output and the journal into agreement on start (journal only):
// lines past the journal's position are cut off; a journal that holds no
// position yet (new, or written before positions were recorded, when the
// output was the checkpoint) gets the output's last sequence. A journal ahead
// of the output (lines lost: its file was replaced, or a machine crash took
// output the journal's sync had covered) cannot be repaired here: false with
// the reason in err.
bool resume_partition(PartitionLog &log, PacketDecoder &decoder, std::string &err);

}  // namespace kvs
