/*
 * Sends queued packets to their partition streams through JetStream's asynchronous publish and
 * checks every answer. add builds each message (envelope, message id, send time, optional resync
 * subject) into queued_, and flush sends them in passes until nothing is left to resend or the
 * deadline passes. on_ack runs on the client's delivery thread and shares failed_, dups_ and
 * last_error_ with flush under mu_. Duplicate answers are checked in flush by verify_duplicates,
 * which asks the stream what it holds at the named sequence. The JetStream context has to be
 * created with the options from configure, or acknowledgements never reach on_ack.
 */
#include "publisher.h"

#include <korvantessel_tamrel_ext.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace kvs {

// A stored copy counts only when the stream holds a message at that sequence with the same id:
// stored "g-7" against sent "g-7" gives kStored, stored "g-9" or no message gives kLost, and a
// failed lookup gives kUnknown.
DuplicateVerdict judge_duplicate(Lookup lookup, std::string_view stored_id, std::string_view sent_id) {
    switch (lookup) {
        case Lookup::kFound: return stored_id == sent_id ? DuplicateVerdict::kStored : DuplicateVerdict::kLost;
        case Lookup::kNotFound: return DuplicateVerdict::kLost;
        case Lookup::kFailed: break;
    }
    return DuplicateVerdict::kUnknown;
}

namespace {
constexpr std::string_view kReissue = "~r";  // then 16 hex digits
}

// A suffix is stripped only when "~r" is followed by exactly 16 characters up to the end. Nonce
// 255 turns "g-5" into "g-5~r00000000000000ff", and reissuing that with nonce 1 gives
// "g-5~r0000000000000001".
std::string reissued_id(std::string_view id, uint64_t nonce) {
    const size_t at = id.rfind(kReissue);
    if (at != std::string_view::npos && id.size() - at == kReissue.size() + 16) id = id.substr(0, at);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(nonce));
    return std::string(id) + std::string(kReissue) + hex;
}

// Reads the message at seq in the stream and returns its Nats-Msg-Id header, or an empty id when
// the header is absent.
Lookup Publisher::stored_id(const std::string &stream, uint64_t seq, std::string &id) {
    natsMsg *got = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetMsg(&got, js_, stream.c_str(), seq, nullptr, &jerr);
    if (s != NATS_OK) {
        natsMsg_Destroy(got);
        // Only the stream's own "no message there" says the copy is gone; a
        // timeout or a lost leader says nothing.
        return s == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr ? Lookup::kNotFound : Lookup::kFailed;
    }
    const char *v = nullptr;
    id = natsMsgHeader_Get(got, "Nats-Msg-Id", &v) == NATS_OK && v != nullptr ? v : "";
    natsMsg_Destroy(got);
    return Lookup::kFound;
}

// dups_ is swapped out under the lock so that on_ack can keep appending while the lookups run
// unlocked. Each message is either destroyed (kept copy) or moved into resend, renamed when lost
// and unchanged when unknown.
void Publisher::verify_duplicates(std::vector<natsMsg *> &resend) {
    std::vector<Duplicate> dups;
    {
        std::lock_guard<std::mutex> lock(mu_);
        dups.swap(dups_);
    }
    for (Duplicate &d : dups) {
        const char *sent = nullptr;
        if (natsMsgHeader_Get(d.msg, "Nats-Msg-Id", &sent) != NATS_OK || sent == nullptr) sent = "";
        std::string stored;
        // An acknowledgement without a stream name cannot be checked, so the message is resent
        // under the same id.
        const Lookup lookup = d.stream.empty() ? Lookup::kFailed : stored_id(d.stream, d.seq, stored);
        switch (judge_duplicate(lookup, stored, sent)) {
            case DuplicateVerdict::kStored:
                ++stats_.duplicates;
                natsMsg_Destroy(d.msg);
                break;
            case DuplicateVerdict::kLost: {
                const std::string fresh = reissued_id(sent, nonce_());
                const std::string there = lookup == Lookup::kNotFound ? "nothing" : "message '" + stored + "'";
                std::fprintf(stderr,
                             "gateway: %s answered message %s as a duplicate of sequence %llu, which holds %s; "
                             "sending it again as %s\n",
                             d.stream.c_str(), sent, static_cast<unsigned long long>(d.seq), there.c_str(),
                             fresh.c_str());
                const natsStatus s = natsMsgHeader_Set(d.msg, "Nats-Msg-Id", fresh.c_str());
                if (s != NATS_OK) report_nats("renaming a message", s);
                ++stats_.reissued;
                resend.push_back(d.msg);
                break;
            }
            case DuplicateVerdict::kUnknown:
                resend.push_back(d.msg);
                break;
        }
    }
}

// Messages added but never flushed are still owned here.
Publisher::~Publisher() {
    for (natsMsg *m : queued_) natsMsg_Destroy(m);
}

void Publisher::configure(jsOptions &opts) {
    jsOptions_Init(&opts);
    opts.PublishAsync.MaxPending = 1 << 16;
    opts.PublishAsync.AckHandler = &Publisher::on_ack;
    opts.PublishAsync.AckHandlerClosure = this;
}

// A plain acknowledgement is counted and its message destroyed at once. Duplicate answers and
// errors keep the message and pass it to flush through dups_ or failed_.
void Publisher::on_ack(jsCtx *, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure) {
    auto *self = static_cast<Publisher *>(closure);
    if (pa != nullptr && !pa->Duplicate) {
        ++self->stats_.published;
        natsMsg_Destroy(msg);
        return;
    }
    std::lock_guard<std::mutex> lock(self->mu_);
    // Checked by flush, outside the client's delivery thread.
    if (pa != nullptr) {
        self->dups_.push_back({msg, pa->Stream != nullptr ? pa->Stream : "", pa->Sequence});
        return;
    }
    // Kept for the next attempt of this window.
    if (pae != nullptr && pae->ErrText != nullptr) self->last_error_ = pae->ErrText;
    else if (pae != nullptr) self->last_error_ = natsStatus_GetText(pae->Err);
    self->failed_.push_back(msg);
}

bool Publisher::add(uint32_t aid, uint32_t sequence, const uint8_t *packet, size_t len, const std::string &msg_id) {
    // The partition is aid modulo partitions_, so aid 13 with 4 partitions goes to partition 1.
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
    // On any failure the half-built message is destroyed and nothing is queued.
    if (s != NATS_OK) {
        natsMsg_Destroy(msg);
        report_nats("building a message", s);
        return false;
    }
    queued_.push_back(msg);
    ++stats_.accepted;
    return true;
}

// The first pass sends the whole queue, and each later pass adds its size to resent. The deadline
// is checked only after a pass, so even wait_seconds 0 sends once. Past the deadline the remaining
// messages are destroyed and false is returned.
bool Publisher::flush(int wait_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    std::vector<natsMsg *> batch;
    batch.swap(queued_);
    bool first = true;
    while (!batch.empty()) {
        if (!first) stats_.resent += batch.size();
        first = false;
        for (natsMsg *&m : batch) {
            // A refused message that the client leaves with the caller goes to failed_ for the
            // next pass.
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
                    // Clearing the entry keeps the message, now owned by failed_, from being
                    // destroyed with the list.
                    pending.Msgs[i] = nullptr;
                }
                last_error_ = "no acknowledgement in time";
            }
            natsMsgList_Destroy(&pending);
        }
        std::string why;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Acknowledgements that arrive after this swap fill a fresh failed_ for the next pass.
            batch.swap(failed_);
            why = last_error_;
        }
        verify_duplicates(batch);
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
