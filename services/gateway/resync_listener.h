// The gateway's end of the FULL requests: workers that find a source's
// packets stale or refused publish a resync request (the link layer's
// format) on the subject the gateway put into each message's Kv-Resync
// header, kv.resync.<gateway id>; the listener collects the sources, and the
// gateway sends each one's next packet as a FULL. A worker holding a source
// at a gap asks for a resend from it instead; the gateway answers that with
// a FULL too. Its packets reach the streams through publishes the streams
// acknowledge, in windows that complete before the next one starts, so a
// gap in what it sent is not expected; the FULL ends the worker's hold.
#pragma once

#include "../common/nats_link.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace kvs {

class ResyncListener {
public:
    ResyncListener() = default;
    ~ResyncListener();
    ResyncListener(const ResyncListener &) = delete;
    ResyncListener &operator=(const ResyncListener &) = delete;

    // Subscribes to kv.resync.<gateway_id>; false (after saying why) when
    // the subscription fails.
    bool start(natsConnection *conn, const std::string &gateway_id);
    const std::string &subject() const { return subject_; }

    // Sources asked for since the last call (each once).
    std::unordered_set<uint32_t> take();
    // Puts a source back (its request could not be answered yet).
    void request(uint32_t aid);

    std::atomic<uint64_t> requests{0};  // requests received
    std::atomic<uint64_t> sources{0};   // source ids named in them
    std::atomic<uint64_t> resends{0};   // of those, named in resend requests (answered with a FULL)
    std::atomic<uint64_t> malformed{0};

private:
    static void on_msg(natsConnection *, natsSubscription *, natsMsg *msg, void *closure);

    std::string subject_;
    natsSubscription *sub_ = nullptr;
    std::mutex mu_;
    std::unordered_set<uint32_t> wanted_;  // guarded by mu_
};

}  // namespace kvs
