/*
 * Sets up the stream that holds undecodable messages and stores such messages in it.
 * ensure_dead_letter_stream must succeed first, and the worker calls it before any partition runs.
 * send_dead_letter then copies a message's data under kv.dead.<partition>, with headers naming its
 * reason and origin.
 */
#include "dead_letter.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace kvs {

bool ensure_dead_letter_stream(NatsLink &link, int replicas, int wait_seconds) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = kDeadLetterStream;
    const char *subjects[] = {"kv.dead.>"};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.Replicas = replicas;
    // The duplicate window is 24 hours in nanoseconds. A second publish with the same Nats-Msg-Id
    // inside that window is not stored again.
    cfg.Duplicates = 24LL * 3600 * 1000000000LL;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    for (;;) {
        jsStreamInfo *si = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        natsStatus s = js_AddStream(&si, link.js, &cfg, nullptr, &jerr);
        // A stream that already exists counts as success, so several workers can start at once.
        if (s != NATS_OK && jerr == JSStreamNameExistErr) s = NATS_OK;  // made by another worker
        if (si != nullptr) jsStreamInfo_Destroy(si);
        if (s == NATS_OK) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            report_nats("worker: creating the dead-letter stream", s, jerr);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool send_dead_letter(NatsLink &link, unsigned partition, uint64_t stream_seq, natsMsg *original,
                      const std::string &reason, const std::atomic<bool> &stop) {
    const std::string subject = "kv.dead." + std::to_string(partition);
    // The id depends only on partition and stream sequence. For example, partition 3 and sequence
    // 17 give "dead-3-17", so a message applied again after a restart reuses it.
    const std::string id = "dead-" + std::to_string(partition) + "-" + std::to_string(stream_seq);
    const std::string seq = std::to_string(stream_seq);
    int delay_ms = 100;
    for (unsigned attempt = 0;; ++attempt) {
        natsMsg *msg = nullptr;
        natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, natsMsg_GetData(original),
                                      natsMsg_GetDataLength(original));
        if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
        if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Kv-Reason", reason.c_str());
        if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Kv-Stream", partition_stream(partition).c_str());
        if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Kv-Stream-Seq", seq.c_str());
        jsErrCode jerr = static_cast<jsErrCode>(0);
        jsPubAck *ack = nullptr;
        if (s == NATS_OK) s = js_PublishMsg(&ack, link.js, msg, nullptr, &jerr);
        if (ack != nullptr) jsPubAck_Destroy(ack);
        // The message is built anew on each attempt and freed here whether or not publishing
        // worked.
        natsMsg_Destroy(msg);
        if (s == NATS_OK) return true;
        // Failures are logged on attempts 0, 20, 40 and so on.
        if (attempt % 20 == 0)
            report_nats(("worker: partition " + std::to_string(partition) + ": storing dead letter of sequence " + seq)
                            .c_str(),
                        s, jerr);
        // Stop is checked only after a failure, so a stored message still returns true.
        if (stop.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        // The waits run 100, 200, 400, 800, 1600, 3200 and 6400 ms, then 5000 ms each time after
        // that.
        delay_ms = delay_ms < 5000 ? delay_ms * 2 : 5000;
    }
}

}  // namespace kvs
