/*
 * Collects the source ids that workers ask this gateway to answer with a FULL packet. start
 * subscribes to the per-gateway subject and passes this object as the callback closure. on_msg
 * runs on the NATS client's callback thread: it parses a resync request, or a resend request when
 * the resync parse reports a version error, and updates the atomic counters. It then adds the ids
 * to wanted_ under mu_. The gateway drains the set with take and can put an id back with request.
 */
#include "resync_listener.h"

#include <korvantessel_tamrel_ext.h>

#include <cstdio>

namespace kvs {

ResyncListener::~ResyncListener() {
    if (sub_ != nullptr) natsSubscription_Destroy(sub_);
}

bool ResyncListener::start(natsConnection *conn, const std::string &gateway_id) {
    subject_ = "kv.resync." + gateway_id;
    // this is the closure, so the listener must outlive the subscription; the destructor destroys
    // it.
    const natsStatus s = natsConnection_Subscribe(&sub_, conn, subject_.c_str(), &ResyncListener::on_msg, this);
    if (s != NATS_OK) {
        report_nats(("gateway: subscribing to " + subject_).c_str(), s);
        return false;
    }
    return true;
}

void ResyncListener::on_msg(natsConnection *, natsSubscription *, natsMsg *msg, void *closure) {
    auto *self = static_cast<ResyncListener *>(closure);
    const auto *data = reinterpret_cast<const uint8_t *>(natsMsg_GetData(msg));
    const size_t len = static_cast<size_t>(natsMsg_GetDataLength(msg));
    uint32_t count = 0;
    // The count is checked against the message's size before anything is
    // reserved for it. A resend request is answered with a FULL packet: the
    // gateway keeps no envelopes once the stream confirmed them, and a
    // confirmed one is not missing.
    int32_t r = kvx_link_resync_read_v1(data, len, nullptr, 0, &count);
    // Only a version error from the resync parser leads to trying the resend format; any other
    // failure stays malformed.
    const bool resend = r == KVX_LINK_ERR_VERSION && kvx_link_resend_read_v1(data, len, nullptr, nullptr, 0, &count) >= 1;
    std::vector<uint32_t> ids(r >= 1 || resend ? count : 0), froms(resend ? count : 0);
    if (resend) r = kvx_link_resend_read_v1(data, len, ids.data(), froms.data(), ids.size(), &count);
    else if (r >= 1) r = kvx_link_resync_read_v1(data, len, ids.data(), ids.size(), &count);
    if (r != 1) {
        // The post-increment makes only the first malformed message print; later ones are only
        // counted.
        if (self->malformed++ == 0) std::fprintf(stderr, "gateway: a malformed resync request on %s was ignored\n",
                                                 self->subject_.c_str());
    } else {
        ++self->requests;
        self->sources += count;
        if (resend) self->resends += count;
        // The counters are atomic and stay outside the lock; only wanted_ needs mu_.
        std::lock_guard<std::mutex> lock(self->mu_);
        self->wanted_.insert(ids.begin(), ids.end());
    }
    natsMsg_Destroy(msg);
}

std::unordered_set<uint32_t> ResyncListener::take() {
    std::unordered_set<uint32_t> out;
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping under the lock empties wanted_, so each id is handed out once per batch of
    // requests, and duplicates collapse in the set.
    out.swap(wanted_);
    return out;
}

void ResyncListener::request(uint32_t aid) {
    std::lock_guard<std::mutex> lock(mu_);
    wanted_.insert(aid);
}

}  // namespace kvs
