#include "publisher.h"

#include <korvantessel_tamrel_ext.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace kvs {

Publisher::~Publisher() {
    for (natsMsg *m : queued_) natsMsg_Destroy(m);
}

void Publisher::configure(jsOptions &opts) {
    jsOptions_Init(&opts);
    opts.PublishAsync.MaxPending = 1 << 16;
    opts.PublishAsync.AckHandler = &Publisher::on_ack;
    opts.PublishAsync.AckHandlerClosure = this;
}

void Publisher::on_ack(jsCtx *, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure) {
    auto *self = static_cast<Publisher *>(closure);
    if (pa != nullptr) {
        ++(pa->Duplicate ? self->stats_.duplicates : self->stats_.published);
        natsMsg_Destroy(msg);
        return;
    }
    std::lock_guard<std::mutex> lock(self->mu_);
    // Kept for the next attempt of this window.
    if (pae != nullptr && pae->ErrText != nullptr) self->last_error_ = pae->ErrText;
    else if (pae != nullptr) self->last_error_ = natsStatus_GetText(pae->Err);
    self->failed_.push_back(msg);
}

bool Publisher::add(uint32_t aid, uint32_t sequence, const uint8_t *packet, size_t len, const std::string &msg_id) {
    const std::string subject = partition_subject(aid % partitions_);
    natsMsg *msg = nullptr;
    char sent[24];
    std::snprintf(sent, sizeof sent, "%lld", static_cast<long long>(now_ns()));
    envelope_.resize(len + KVX_LINK_ENVELOPE_OVERHEAD);
    natsStatus s = kvx_link_envelope_wrap_v1(sequence, packet, len, envelope_.data(), envelope_.size()) > 0
                       ? natsMsg_Create(&msg, subject.c_str(), nullptr, reinterpret_cast<const char *>(envelope_.data()),
                                        static_cast<int>(envelope_.size()))
                       : NATS_INVALID_ARG;
    // The id travels in the message itself, so a resend carries it too.
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", msg_id.c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Kv-Sent-Ns", sent);
    if (s == NATS_OK && !resync_subject_.empty()) s = natsMsgHeader_Set(msg, "Kv-Resync", resync_subject_.c_str());
    if (s != NATS_OK) {
        natsMsg_Destroy(msg);
        report_nats("building a message", s);
        return false;
    }
    queued_.push_back(msg);
    ++stats_.accepted;
    return true;
}

bool Publisher::flush(int wait_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    std::vector<natsMsg *> batch;
    batch.swap(queued_);
    bool first = true;
    while (!batch.empty()) {
        if (!first) stats_.resent += batch.size();
        first = false;
        for (natsMsg *&m : batch) {
            if (js_PublishMsgAsync(js_, &m, nullptr) != NATS_OK && m != nullptr) {
                std::lock_guard<std::mutex> lock(mu_);
                failed_.push_back(m);
                last_error_ = "publish refused by the client";
            }
        }
        batch.clear();
        jsPubOptions po;
        jsPubOptions_Init(&po);
        // Short: an unanswered packet is only sent again, and a duplicate is
        // recognised; waiting long only stalls the window after a node loss.
        po.MaxWait = 2000;
        if (js_PublishAsyncComplete(js_, &po) != NATS_OK) {
            // Unanswered ones are taken back; a late answer is dropped and the
            // resend is recognised as a duplicate if the first one was stored.
            natsMsgList pending{nullptr, 0};
            if (js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) {
                std::lock_guard<std::mutex> lock(mu_);
                for (int i = 0; i < pending.Count; ++i) {
                    failed_.push_back(pending.Msgs[i]);
                    pending.Msgs[i] = nullptr;
                }
                last_error_ = "no acknowledgement in time";
            }
            natsMsgList_Destroy(&pending);
        }
        std::string why;
        {
            std::lock_guard<std::mutex> lock(mu_);
            batch.swap(failed_);
            why = last_error_;
        }
        if (batch.empty()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "gateway: %zu packets not stored after %d s (%s)\n", batch.size(), wait_seconds,
                         why.c_str());
            for (natsMsg *m : batch) natsMsg_Destroy(m);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

}  // namespace kvs
