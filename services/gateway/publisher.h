// Publishes packets to their partition streams in windows. Within a window
// every source has at most one packet; the window is complete only when the
// stream has stored every one of them (failed or unanswered ones are sent
// again, their message id makes the stream store each once). The next window
// starts after that, so a source's packets are stored in the order they were
// made even while a node restarts or a stream changes its leader.
#pragma once

#include "../common/metrics.h"
#include "../common/nats_link.h"

#include <atomic>
#include <mutex>
#include <random>
#include <string_view>
#include <string>
#include <vector>

namespace kvs {

// Atomics: the metrics endpoint reads them while acknowledgements arrive.
using PublishStats = GatewayCounters;

// A stream that answers "duplicate" names the sequence of the first copy it
// remembers. After an outage that memory can outlive the copy (the leader
// took the id into its duplicate window but the write was never committed),
// so the answer is checked against what the stream holds there.
enum class Lookup { kFound, kNotFound, kFailed };
enum class DuplicateVerdict {
    kStored,   // the first copy is there: nothing to send
    kLost,     // it is not: send again under a new id, or the stream drops it once more
    kUnknown,  // the stream could not be asked: ask again on the next attempt
};
DuplicateVerdict judge_duplicate(Lookup lookup, std::string_view stored_id, std::string_view sent_id);
// A message id never used before for a packet first sent as `id` (the
// stream's duplicate window may remember every earlier one). Reissuing a
// reissued id replaces its suffix instead of growing it.
std::string reissued_id(std::string_view id, uint64_t nonce);

class Publisher {
public:
    explicit Publisher(unsigned partitions) : partitions_(partitions) {}
    ~Publisher();
    Publisher(const Publisher &) = delete;
    Publisher &operator=(const Publisher &) = delete;
    // The options to create the JetStream context with (they route the
    // publish acknowledgements here).
    void configure(jsOptions &opts);
    void attach(jsCtx *js) { js_ = js; }

    // Where workers send their FULL requests (the Kv-Resync header of every
    // message); empty: not set.
    void set_resync_subject(std::string subject) { resync_subject_ = std::move(subject); }

    // Queues one packet of source aid, in the link layer's envelope with the
    // source's sequence, under its message id; false when the message
    // cannot be built.
    bool add(uint32_t aid, uint32_t sequence, const uint8_t *packet, size_t len, const std::string &msg_id);
    size_t queued() const { return queued_.size(); }
    // Publishes the queued packets and waits until all are stored; false
    // (after saying why) when that does not happen within wait_seconds.
    bool flush(int wait_seconds);

    const PublishStats &stats() const { return stats_; }

private:
    static void on_ack(jsCtx *js, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure);
    struct Duplicate {
        natsMsg *msg;
        std::string stream;
        uint64_t seq;
    };
    // Checks the duplicates answered so far; the ones to send again go to `resend`.
    void verify_duplicates(std::vector<natsMsg *> &resend);
    Lookup stored_id(const std::string &stream, uint64_t seq, std::string &id);

    unsigned partitions_;
    std::string resync_subject_;
    std::vector<uint8_t> envelope_;
    jsCtx *js_ = nullptr;
    std::vector<natsMsg *> queued_;
    std::mutex mu_;
    std::vector<natsMsg *> failed_;  // guarded by mu_
    std::vector<Duplicate> dups_;    // guarded by mu_
    std::mt19937_64 nonce_{std::random_device{}()};
    std::string last_error_;         // guarded by mu_
    PublishStats stats_;
};

}  // namespace kvs
