// Ingest worker: owns a fixed set of partitions (a static map: partition p
// belongs to slot p mod W). For each it pulls the partition's stream through
// a durable consumer, decodes the packets in stream order on one library
// context with the partition's own registry directory, appends one JSON line
// per packet to the partition's output and acknowledges only after that: per
// fetched batch, one output write, one journal record carrying the batch's
// last stream sequence, one acknowledgement. Killed at any moment and started
// again with the same slot and storage, it resumes from the journal's
// position (see partition_batch.h).
#include "../common/metrics.h"
#include "../common/nats_link.h"
#include "../common/service_start.h"
#include "../common/status_page.h"
#include "dead_letter.h"
#include "owner_lease.h"
#include "packet_decoder.h"
#include "partition_batch.h"
#include "partition_log.h"
#include "sequence_check.h"

#include <korvantessel_tamrel_ext.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Args {
    unsigned partitions = 8;
    unsigned slot = 0, slots = 1;
    std::string data;
    std::string durable = "ingest";
    int batch = 256;
    int wait_s = 60;
    int dead_replicas = 3;
    int lease_timeout_s = 5;
    bool journal = true;  // the library's durable mode for each partition's registry
    // How long a gap waits for its source to resend (first wait, doubling up
    // to 8 times) and how often it is asked before the partition continues
    // without it.
    kvs::ResendPolicy resend{1.0, 6};
};

std::atomic<bool> g_stop{false};
std::atomic<int> g_failed{0};

bool take_option(Args &a, const std::string &k, const kvs::OptionValue &v) {
    const unsigned long long n = v.n;
    if (k == "--data") a.data = v.text;
    else if (k == "--durable") a.durable = v.text;
    else if (!v.numeric) return false;
    else if (k == "--partitions" && n > 0 && n < 100000) a.partitions = static_cast<unsigned>(n);
    else if (k == "--slot" && n < 100000) a.slot = static_cast<unsigned>(n);
    else if (k == "--slots" && n > 0 && n < 100000) a.slots = static_cast<unsigned>(n);
    else if (k == "--batch" && n > 0 && n <= 4096) a.batch = static_cast<int>(n);
    else if (k == "--wait" && n > 0 && n < 86400) a.wait_s = static_cast<int>(n);
    else if (k == "--dead-replicas" && n >= 1 && n <= 5) a.dead_replicas = static_cast<int>(n);
    else if (k == "--lease-timeout" && n >= 2 && n <= 3600) a.lease_timeout_s = static_cast<int>(n);
    else if (k == "--journal" && n <= 1) a.journal = n == 1;
    else if (k == "--resend-ms" && n <= 3600000) a.resend.seconds = static_cast<double>(n) / 1000.0;
    else if (k == "--resend-tries" && n >= 1 && n <= 1000) a.resend.tries = static_cast<uint32_t>(n);
    else return false;
    return true;
}

// What the options say together.
bool complete(const Args &a) {
    if (a.data.empty() || a.slot >= a.slots) return false;
    // The registry path goes into a JSON request as it is.
    for (char c : a.data)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

struct PartitionStats {
    uint64_t applied = 0, skipped = 0, filled = 0;
};

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class PartitionWorker {
public:
    PartitionWorker(const Args &a, kvs::NatsLink &link, unsigned p)
        : args_(a), link_(link), p_(p), dir_(a.data + "/p" + std::to_string(p)), check_(1.0, a.resend) {
        counters_.partition = p;
    }

    void run() {
        if (!open() || !subscribe()) {
            g_failed.store(1);
            g_stop.store(true);
        }
        counters_.running.store(!g_stop.load());
        const double cpu_start = thread_cpu_seconds();
        while (!g_stop.load() && !g_failed.load()) {
            jsErrCode jerr = static_cast<jsErrCode>(0);
            const natsStatus s = fetch(fetched_);
            if (s == NATS_TIMEOUT) {
                ask_for_fulls();
                if (!catch_up_tail()) {
                    g_failed.store(1);
                    g_stop.store(true);
                }
                continue;
            }
            if (s != NATS_OK) {
                // A node restart or a leader change: the client reconnects.
                if (++fetch_errors_ % 50 == 1) kvs::report_nats(("worker: fetching " + stream_).c_str(), s, jerr);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            bool ok = still_owner();
            natsMsg *ack = nullptr;
            uint64_t ack_seq = 0;
            for (size_t i = 0; i < fetched_.size() && ok; ++i) {
                const uint64_t seq = stream_sequence(fetched_[i]);
                if (seq == 0) {
                    ok = false;
                    break;
                }
                if (seq <= batch_->applied()) {
                    if (stats_.skipped++ == 0)
                        std::fprintf(stderr, "worker: partition %u: skipping redelivered sequence %llu\n", p_,
                                     static_cast<unsigned long long>(seq));
                } else {
                    ok = fill_to(seq) && apply(fetched_[i], seq);
                }
                if (ok && seq >= ack_seq) {
                    ack = fetched_[i];
                    ack_seq = seq;
                }
            }
            // The batch's lines and its journal record, then one
            // acknowledgement that covers everything up to it.
            ok = finish_batch() && ok;
            if (ack != nullptr && ok) natsMsg_Ack(ack, nullptr);
            for (natsMsg *m : fetched_) natsMsg_Destroy(m);
            fetched_.clear();
            ask_for_fulls();
            if (!ok) {
                g_failed.store(1);
                g_stop.store(true);
            }
        }
        counters_.running.store(false);
        // What applying cost this partition's own thread (start-up excluded).
        const double cpu = thread_cpu_seconds() - cpu_start;
        std::fprintf(stderr, "worker: partition %u: %llu lines, %.3f s of its thread's CPU (%.2f us per line)\n", p_,
                     static_cast<unsigned long long>(stats_.applied), cpu,
                     stats_.applied ? cpu * 1e6 / static_cast<double>(stats_.applied) : 0.0);
        if (sub_ != nullptr) natsSubscription_Destroy(sub_);
        std::lock_guard<std::mutex> lock(lease_mu_);
        kvs::drop_lease(lease_);
        kvs::close_partition_log(log_);
    }

    unsigned partition() const { return p_; }
    const PartitionStats &stats() const { return stats_; }
    const kvs::PartitionCounters &counters() const { return counters_; }

    // Called every second by the heartbeat thread.
    void heartbeat() {
        std::lock_guard<std::mutex> lock(lease_mu_);
        if (lease_.fd >= 0 && !kvs::renew_lease(lease_)) fenced_.store(true);
    }

private:
    bool open() {
        std::string err;
        {
            std::lock_guard<std::mutex> lock(lease_mu_);
            if (!kvs::acquire_partition(log_, lease_, dir_, p_, args_.lease_timeout_s, g_stop, err)) {
                std::fprintf(stderr, "worker: partition %u: %s\n", p_, err.c_str());
                return false;
            }
        }
        decoder_ = std::make_unique<kvs::PacketDecoder>(1000 + p_, dir_ + "/registry");
        if (args_.journal && !open_journal()) return false;
        batch_ = std::make_unique<kvs::PartitionBatch>(log_, *decoder_, args_.journal, retry_policy());
        stream_ = kvs::partition_stream(p_);
        counters_.partition = p_;
        counters_.applied_seq.store(log_.applied);
        // The sequence rules continue where the output ends, as the registry does.
        if (!check_.ok() || !kvs::replay_output(check_, dir_ + "/out.jsonl", err)) {
            std::fprintf(stderr, "worker: partition %u: rebuilding its sequence check: %s\n", p_,
                         check_.ok() ? err.c_str() : "no receiver");
            return false;
        }
        std::fprintf(stderr, "worker: partition %u resumes after sequence %llu%s\n", p_,
                     static_cast<unsigned long long>(log_.applied), log_.truncated_bytes ? " (torn last line dropped)" : "");
        return true;
    }

    // Opens the registry's journal and cuts the output back to the position
    // its last record carries (lines of a batch that was never committed).
    bool open_journal() {
        std::string err;
        if (!decoder_->open_durable(err) || !kvs::resume_partition(log_, *decoder_, err)) {
            std::fprintf(stderr, "worker: partition %u: %s\n", p_, err.c_str());
            return false;
        }
        if (log_.cut_lines > 0)
            std::fprintf(stderr,
                         "worker: partition %u: %llu output lines past the journal's position dropped (a batch "
                         "interrupted before its record was written; applied again from the stream)\n",
                         p_, static_cast<unsigned long long>(log_.cut_lines));
        return true;
    }

    // A full disk stops the partition where it is: nothing of the batch is
    // acknowledged, and the write is tried again with back-off until space
    // returns (or the worker is asked to stop).
    kvs::RetryPolicy retry_policy() {
        kvs::RetryPolicy r;
        r.stop = &g_stop;
        r.on_failure = [this](unsigned attempt, const std::string &why) {
            ++counters_.write_failures;
            if (attempt % 10 == 0)
                std::fprintf(stderr,
                             "worker: partition %u: STOPPED, %s (in %s); sequences up to %llu not acknowledged, "
                             "retrying\n",
                             p_, why.c_str(), dir_.c_str(), static_cast<unsigned long long>(batch_->applied()));
        };
        r.on_recovered = [this](unsigned attempts) {
            std::fprintf(stderr, "worker: partition %u: writing %s works again after %u attempts\n", p_, dir_.c_str(),
                         attempts);
        };
        return r;
    }

    bool finish_batch() {
        if (batch_->finish()) {
            counters_.applied_seq.store(log_.applied);
            return true;
        }
        if (batch_->failed())
            std::fprintf(stderr, "worker: partition %u: STOPPED, %s; restart the worker to read the journal back\n", p_,
                         batch_->failure().c_str());
        return false;
    }

    bool subscribe() {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = stream_.c_str();
        so.Config.AckPolicy = js_AckAll;
        so.Config.DeliverPolicy = js_DeliverAll;
        so.Config.AckWait = 30LL * 1000000000LL;
        so.Config.MaxAckPending = 4 * args_.batch;
        const std::string subject = kvs::partition_subject(p_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args_.wait_s);
        for (;;) {
            jsErrCode jerr = static_cast<jsErrCode>(0);
            keep_consumer_bound(so);
            const natsStatus s =
                js_PullSubscribe(&sub_, link_.js, subject.c_str(), args_.durable.c_str(), nullptr, &so, &jerr);
            if (s == NATS_OK) return true;
            if (g_stop.load() || std::chrono::steady_clock::now() >= deadline) {
                kvs::report_nats(("worker: consumer on " + stream_).c_str(), s, jerr);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    // A consumer made earlier (by a worker with another --batch) keeps its
    // bound on unacknowledged messages: the server refuses a subscription
    // that asks for a different one. A fetch never asks for more than it.
    void keep_consumer_bound(jsSubOptions &so) {
        fetch_ = args_.batch;
        jsConsumerInfo *ci = nullptr;
        if (js_GetConsumerInfo(&ci, link_.js, stream_.c_str(), args_.durable.c_str(), nullptr, nullptr) != NATS_OK)
            return;
        if (ci->Config != nullptr && ci->Config->MaxAckPending > 0) {
            so.Config.MaxAckPending = ci->Config->MaxAckPending;
            if (so.Config.MaxAckPending < fetch_) fetch_ = static_cast<int>(so.Config.MaxAckPending);
        }
        jsConsumerInfo_Destroy(ci);
    }

    // What the stream holds for the partition now, up to a batch, without
    // waiting for a batch to fill: a request that waits for `fetch_`
    // messages would hold a slow partition's readings back until they add up
    // to a batch or it expires. Only when nothing is there does it wait, up to
    // half a second, for the first message. The messages are appended to
    // `out` (empty on entry); NATS_TIMEOUT when none came.
    natsStatus fetch(std::vector<natsMsg *> &out) {
        if (take_queued(out)) return NATS_OK;
        jsFetchRequest req;
        jsFetchRequest_Init(&req);
        req.Batch = fetch_;
        req.NoWait = true;
        req.Expires = 500LL * 1000000LL;
        natsMsgList list{nullptr, 0};
        natsStatus s = natsSubscription_FetchRequest(&list, sub_, &req);
        if (s != NATS_OK || list.Count == 0) {
            natsMsgList_Destroy(&list);
            jsFetchRequest_Init(&req);
            req.Batch = 1;
            req.Expires = 500LL * 1000000LL;
            s = natsSubscription_FetchRequest(&list, sub_, &req);
        }
        move_messages(list, out);
        return s == NATS_OK && out.empty() ? NATS_TIMEOUT : s;
    }

    // A pull request the server still serves after our fetch stopped waiting
    // for it (it expired here first, or the consumer's bound on
    // unacknowledged messages held its messages back until our
    // acknowledgement came) delivers them later, and they wait on the
    // subscription. The NATS client (libnats 3.4.1) takes such messages first
    // and then counts against what is left of the batch instead of the
    // batch: with more than half a batch waiting it stores messages past the
    // end of the array it sized for the batch, which corrupts the heap. A
    // fetch of one cannot overrun, so the messages waiting now are taken one
    // at a time, up to a batch. Without an expiry such a fetch does not wait:
    // it returns what is queued (a status message there makes it ask the
    // server for one, whose answer comes with a later fetch).
    bool take_queued(std::vector<natsMsg *> &out) {
        int queued = 0, queued_bytes = 0;
        if (natsSubscription_GetPending(sub_, &queued, &queued_bytes) != NATS_OK) return false;
        for (int i = 0; i < queued && static_cast<int>(out.size()) < fetch_; ++i) {
            jsFetchRequest req;
            jsFetchRequest_Init(&req);
            req.Batch = 1;
            req.NoWait = true;
            natsMsgList one{nullptr, 0};
            const natsStatus s = natsSubscription_FetchRequest(&one, sub_, &req);
            const size_t before = out.size();
            move_messages(one, out);
            if (s != NATS_OK || out.size() == before) break;
        }
        return !out.empty();
    }

    // Moves the messages of a fetched list to `out`; frees the list's array.
    static void move_messages(natsMsgList &list, std::vector<natsMsg *> &out) {
        for (int i = 0; i < list.Count; ++i) out.push_back(list.Msgs[i]);
        list.Count = 0;
        natsMsgList_Destroy(&list);
    }

    // Also notes how far the stream reaches: what the consumer still has
    // pending lies beyond this message.
    uint64_t stream_sequence(natsMsg *msg) {
        jsMsgMetaData *meta = nullptr;
        if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) return 0;
        const uint64_t seq = meta->Sequence.Stream;
        const uint64_t reach = seq + meta->NumPending;
        if (reach > counters_.stream_last_seq.load()) counters_.stream_last_seq.store(reach);
        jsMsgMetaData_Destroy(meta);
        return seq;
    }

    // A delivery can be lost (a connection dropped in the middle of a fetch)
    // and come again only later; the partition's sequence has no holes, so a
    // gap is read straight from the stream before anything after it.
    bool fill_to(uint64_t seq) {
        if (batch_->applied() + 1 < seq)
            std::fprintf(stderr, "worker: partition %u: sequences %llu to %llu read from the stream\n", p_,
                         static_cast<unsigned long long>(batch_->applied() + 1), static_cast<unsigned long long>(seq - 1));
        while (batch_->applied() + 1 < seq) {
            const uint64_t want = batch_->applied() + 1;
            natsMsg *msg = nullptr;
            natsStatus s = NATS_OK;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args_.wait_s);
            for (;;) {
                jsErrCode jerr = static_cast<jsErrCode>(0);
                s = js_GetMsg(&msg, link_.js, stream_.c_str(), want, nullptr, &jerr);
                if (s == NATS_OK) break;
                if (removed_by_retention(want)) return false;
                if (std::chrono::steady_clock::now() >= deadline) {
                    kvs::report_nats(("worker: reading " + stream_ + " message " + std::to_string(want)).c_str(), s,
                                     jerr);
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            const bool ok = apply(msg, want);
            natsMsg_Destroy(msg);
            if (!ok) return false;
            ++stats_.filled;
            // A long gap is written in batches of the usual size, not held
            // in memory whole.
            if (batch_->pending() >= static_cast<size_t>(fetch_) && !finish_batch()) return false;
        }
        return true;
    }

    // A message the stream's age or size limit removed before it was
    // applied cannot be had any more; skipping it would decode what follows
    // against the wrong state, so the partition stops and says which.
    bool removed_by_retention(uint64_t want) {
        jsStreamInfo *si = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        if (js_GetStreamInfo(&si, link_.js, stream_.c_str(), nullptr, &jerr) != NATS_OK) return false;
        const uint64_t first = si->State.FirstSeq;
        jsStreamInfo_Destroy(si);
        if (first <= want) return false;
        std::fprintf(stderr,
                     "worker: partition %u: sequence %llu of %s was removed by the stream's retention limits before "
                     "it was applied (the stream now starts at %llu); stopping\n",
                     p_, static_cast<unsigned long long>(want), stream_.c_str(), static_cast<unsigned long long>(first));
        return true;
    }

    // Messages a killed predecessor had fetched come again only when their
    // acknowledgement time runs out; when nothing newer arrives to reveal the
    // gap, an idle partition reads them from the stream: those up to what
    // the consumer has handed out. What it has not handed out yet comes by
    // fetching (a fetch that found nothing on a busy machine does not mean
    // the partition is idle).
    bool catch_up_tail() {
        jsStreamInfo *si = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        if (js_GetStreamInfo(&si, link_.js, stream_.c_str(), nullptr, &jerr) != NATS_OK) return true;
        const uint64_t last = si->State.LastSeq;
        jsStreamInfo_Destroy(si);
        counters_.stream_last_seq.store(last);
        if (last <= log_.applied) return true;
        jsConsumerInfo *ci = nullptr;
        if (js_GetConsumerInfo(&ci, link_.js, stream_.c_str(), args_.durable.c_str(), nullptr, &jerr) != NATS_OK)
            return true;
        const uint64_t delivered = ci->Delivered.Stream;
        jsConsumerInfo_Destroy(ci);
        const uint64_t upto = delivered < last ? delivered : last;
        if (upto <= log_.applied) return true;
        if (!still_owner()) return false;
        const bool filled = fill_to(upto + 1);
        return finish_batch() && filled;
    }

    // A paused owner whose lease was taken over while it stood still must
    // not write anything more: checked before every batch it would write.
    bool still_owner() {
        bool held;
        {
            std::lock_guard<std::mutex> lock(lease_mu_);
            held = !fenced_.load() && kvs::lease_held(lease_);
        }
        if (held) return true;
        kvs::LeaseRecord now;
        kvs::read_lease(dir_ + "/lease", now);
        std::fprintf(stderr,
                     "worker: partition %u: its lease was taken over (epoch %llu by pid %ld on %s) while this owner "
                     "stood still; stopping without writing\n",
                     p_, static_cast<unsigned long long>(now.epoch), now.pid, now.host.c_str());
        return false;
    }

    // Publishes the resend and FULL requests due now to the sources that
    // named a subject for them. A request lost here is asked again after
    // its wait, as long as the source stays held or stale.
    void ask_for_fulls() {
        for (const kvs::SourceRequest &r : check_.take_requests()) {
            const natsStatus s = natsConnection_Publish(link_.conn, r.subject.c_str(), r.bytes.data(),
                                                        static_cast<int>(r.bytes.size()));
            if (s != NATS_OK)
                kvs::report_nats(("worker: asking for " + std::string(r.resend ? "resends" : "FULL packets") + " on " +
                                  r.subject).c_str(), s);
            else
                (r.resend ? counters_.resend_requests : counters_.full_requests) += r.sources;
        }
    }

    // One line per stream message, whatever became of it, so the output
    // stays the checkpoint: a reading (marked stale when it may be out of
    // date), a packet dropped as a duplicate or late one, or one that went
    // to the dead-letter stream with its reason.
    bool apply(natsMsg *msg, uint64_t seq) {
        const auto *data = reinterpret_cast<const uint8_t *>(natsMsg_GetData(msg));
        const int len = natsMsg_GetDataLength(msg);
        kvs::SourcePacket sp;
        std::string why;
        kvs::Admit admit = check_.check(data, len > 0 ? static_cast<size_t>(len) : 0, sp, why);
        line_.assign("{\"seq\":");
        line_ += std::to_string(seq);
        if (admit == kvs::Admit::kMalformed) {
            if (!dead_letter(msg, seq, why)) return false;
        } else {
            kvs::append_source_fields(line_, sp);
            const char *reply = nullptr;
            if (natsMsgHeader_Get(msg, "Kv-Resync", &reply) == NATS_OK && reply != nullptr) {
                check_.set_reply(sp.aid, reply);
                // A gateway keeps no envelopes to resend (the stream
                // confirmed each before the next window): its gap is
                // applied at once, stale until the FULL asked for.
                if (admit == kvs::Admit::kHold) admit = kvs::Admit::kApply;
            } else {  // a device publishing over MQTT hears its own topic, kv/resync/<aid>
                check_.set_reply(sp.aid, kvs::device_resync_subject(sp.aid));
            }
            if (admit == kvs::Admit::kHold) {
                // Written and acknowledged like a duplicate: the source
                // sends it again after the gap it waits for.
                check_.hold(sp);
                ++counters_.held;
                line_ += ",\"dropped\":\"held\"";
            } else if (admit == kvs::Admit::kDuplicate || admit == kvs::Admit::kLate) {
                const bool dup = admit == kvs::Admit::kDuplicate;
                ++(dup ? counters_.duplicates : counters_.late);
                line_ += dup ? ",\"dropped\":\"duplicate\"" : ",\"dropped\":\"late\"";
            } else if (!decode(msg, seq, sp)) {
                return false;
            }
        }
        line_ += "}\n";
        if (!batch_->add(seq, line_)) return false;
        ++stats_.applied;
        return true;
    }

    // Decodes an admitted packet and records what the decoder made of it.
    bool decode(natsMsg *msg, uint64_t seq, const kvs::SourcePacket &sp) {
        const std::string_view answer = batch_->decode(sp.packet, sp.len);
        if (batch_->failed()) return false;
        std::string error = error_code(answer);
        if (error.empty()) {
            const bool stale = check_.record(sp, true) == kvs::Outcome::kStale;
            const char *sent = nullptr;
            if (natsMsgHeader_Get(msg, "Kv-Sent-Ns", &sent) != NATS_OK || sent == nullptr) sent = "0";
            line_ += ",\"sent_ns\":";
            line_ += sent;
            line_ += ",\"done_ns\":";
            line_ += std::to_string(kvs::now_ns());
            if (stale) {
                line_ += ",\"stale\":true";
                ++counters_.stale;
            }
            ++counters_.readings;
            line_ += ",\"reading\":";
            line_ += answer;
            return true;
        }
        // A packet the state could not take (a template this side lacks) is
        // refused and its source asked for a FULL; a damaged one says nothing
        // trustworthy about its source and is only set aside.
        if (error == "fusion_receive_apply_failed") {
            check_.record(sp, false);
            line_ += ",\"refused\":true";
        }
        return dead_letter(msg, seq, error);
    }

    static std::string error_code(std::string_view answer) {
        if (answer.empty()) return "no_answer";
        constexpr std::string_view kError = "{\"error\":\"";
        if (answer.substr(0, kError.size()) != kError) return {};
        const size_t end = answer.find('"', kError.size());
        return std::string(answer.substr(kError.size(), end == std::string_view::npos ? 0 : end - kError.size()));
    }

    bool dead_letter(natsMsg *msg, uint64_t seq, const std::string &why) {
        if (!kvs::send_dead_letter(link_, p_, seq, msg, why, g_stop)) return false;
        ++counters_.dead_letters;
        if (counters_.dead_letters.load() <= 5)
            std::fprintf(stderr, "worker: partition %u: sequence %llu to the dead-letter stream: %s\n", p_,
                         static_cast<unsigned long long>(seq), why.c_str());
        line_ += ",\"dead\":\"";
        line_ += why;  // library error codes and our own texts: no quotes
        line_ += '"';
        return true;
    }

    const Args &args_;
    kvs::NatsLink &link_;
    unsigned p_;
    std::string dir_, stream_;
    std::unique_ptr<kvs::PacketDecoder> decoder_;
    std::unique_ptr<kvs::PartitionBatch> batch_;
    kvs::PartitionLog log_;
    natsSubscription *sub_ = nullptr;
    PartitionStats stats_;
    kvs::PartitionCounters counters_;
    kvs::SequenceCheck check_;
    std::mutex lease_mu_;
    kvs::OwnerLease lease_;  // guarded by lease_mu_
    std::atomic<bool> fenced_{false};
    uint64_t fetch_errors_ = 0;
    int fetch_ = 0;  // messages asked for per fetch
    std::vector<natsMsg *> fetched_;  // the batch being applied, reused
    std::string line_;
};

long rss_kib(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string k;
    long v = -1;
    while (in >> k) {
        if (k == key) {
            in >> v;
            break;
        }
        std::getline(in, k);
    }
    return v;
}

}  // namespace

const char *const kUsage =
    "usage: kv_worker --servers URL[,URL...] --partitions P --data DIR [--slot I --slots W]\n"
    "                 [--durable ingest] [--batch 256] [--wait 60] [--dead-replicas 3]\n"
    "                 [--lease-timeout 5] [--journal 1|0] [--resend-ms 1000] [--resend-tries 6]\n"
    "Owns the partitions p with p mod W == I; DIR/p<p>/ holds each one's output (out.jsonl),\n"
    "registry and lock. After a gap in a source's sequence its later packets are held and the\n"
    "source asked to resend from the gap (first wait --resend-ms, doubling up to 8 times, at\n"
    "most --resend-tries requests; --resend-ms 0: gaps are applied at once, stale).\n";

int main(int argc, char **argv) {
    Args a;
    kvs::Service service("worker");
    const auto take = [&a](const std::string &k, const kvs::OptionValue &v) { return take_option(a, k, v); };
    if (!service.read_command_line(argc, argv, {}, take, [&a] { return complete(a); }, kUsage)) return 2;
    kvs::Service::stop_on_signals(g_stop);

    kvs::NatsLink &link = service.link;
    if (!service.connect(a.wait_s)) return 1;
    if (!kvs::ensure_dead_letter_stream(link, a.dead_replicas, a.wait_s)) return 1;
    std::vector<std::unique_ptr<PartitionWorker>> workers;
    std::vector<std::unique_ptr<kvs::RateHistory>> histories;
    std::vector<kvs::StatusPartition> status;
    for (unsigned p = a.slot; p < a.partitions; p += a.slots) {
        workers.push_back(std::make_unique<PartitionWorker>(a, link, p));
        histories.push_back(std::make_unique<kvs::RateHistory>());
        kvs::register_partition(service.metrics, workers.back()->counters(), *histories.back());
        status.push_back({&workers.back()->counters(), histories.back().get()});
    }
    const std::string title = "kv_worker slot " + std::to_string(a.slot) + " of " + std::to_string(a.slots);
    service.http.route("/", [&title, &status] {
        return kvs::HttpReply{200, "text/html; charset=utf-8", kvs::render_status_page(title, status)};
    });
    const bool http_ok = service.serve([&status] {
        std::string why;
        for (const auto &s : status)
            if (!s.counters->running.load())
                why += (why.empty() ? "" : "; ") + ("partition " + std::to_string(s.counters->partition) +
                                                    " is not applying");
        return why;
    });
    if (!http_ok) return 1;
    // Once a second, for the rates on the status page and in the metrics.
    std::thread sampler([&] {
        auto next = std::chrono::steady_clock::now();
        while (!g_stop.load()) {
            for (size_t i = 0; i < status.size(); ++i) histories[i]->sample(status[i].counters->readings.load());
            next += std::chrono::seconds(1);
            while (!g_stop.load() && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // One thread per partition: each partition is strictly sequential, and
    // partitions share nothing but the connection.
    std::vector<std::thread> threads;
    for (auto &w : workers) threads.emplace_back([&w] { w->run(); });
    // The heartbeat beside each partition's lock: a replacement tells a
    // paused or hung owner by its age.
    std::atomic<bool> threads_done{false};
    std::thread beat([&] {
        while (!threads_done.load()) {
            for (auto &w : workers) w->heartbeat();
            for (int i = 0; i < 10 && !threads_done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (auto &t : threads) t.join();
    threads_done.store(true);
    beat.join();
    g_stop.store(true);
    sampler.join();
    service.http.stop();
    PartitionStats total;
    uint64_t stale = 0, dead = 0, fulls = 0, dropped = 0, held = 0, resends = 0;
    std::string owned;
    for (const auto &w : workers) {
        stale += w->counters().stale.load();
        dead += w->counters().dead_letters.load();
        fulls += w->counters().full_requests.load();
        dropped += w->counters().duplicates.load() + w->counters().late.load();
        held += w->counters().held.load();
        resends += w->counters().resend_requests.load();
        total.applied += w->stats().applied;
        total.skipped += w->stats().skipped;
        total.filled += w->stats().filled;
        if (!owned.empty()) owned += ',';
        owned += std::to_string(w->partition());
    }
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf("worker: slot %u of %u (partitions %s): applied %llu, skipped %llu already applied, filled %llu "
                "from the stream, stale %llu, dead letters %llu, FULL requests %llu, dropped %llu duplicate or late, "
                "held %llu after a gap, resend requests %llu, peak memory %ld KiB, cpu %.2f s\n",
                a.slot, a.slots, owned.c_str(), static_cast<unsigned long long>(total.applied),
                static_cast<unsigned long long>(total.skipped), static_cast<unsigned long long>(total.filled),
                static_cast<unsigned long long>(stale), static_cast<unsigned long long>(dead),
                static_cast<unsigned long long>(fulls), static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(held), static_cast<unsigned long long>(resends), rss_kib("VmHWM:"), cpu);
    service.finish();
    return g_failed.load() ? 1 : 0;
}
