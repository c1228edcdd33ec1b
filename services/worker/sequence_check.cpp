/*
 * Wraps one receiver handle from the link library. check() classifies each incoming envelope,
 * record() and hold() tell the receiver what became of an admitted packet, and take_requests()
 * turns the receiver's pending resend and resync lists into one request per reply subject.
 * Requests go only to sources whose subject set_reply() has stored. replay_output() passes each
 * line of an existing output file to replay(), which reads the source fields that
 * append_source_fields() wrote and reports them to the receiver again. A single scratch buffer,
 * grown on demand, holds the lists the library returns.
 */
#include "sequence_check.h"

#include <korvantessel_tamrel_ext.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

namespace kvs {

namespace {

// Seconds of the steady clock, which every receiver call gets as its time.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The unsigned value after "key": within text; false when absent.
bool field_u32(std::string_view text, std::string_view key, uint32_t &v) {
    // Matches the first "key": in text and reads at most 11 digits. It fails with no digits or
    // when the value is above 4294967295; in ,"src":42, the key src gives 42.
    std::string pat;
    pat.reserve(key.size() + 3);
    pat += '"';
    pat += key;
    pat += "\":";
    const size_t at = text.find(pat);
    if (at == std::string_view::npos) return false;
    uint64_t n = 0;
    size_t i = at + pat.size(), digits = 0;
    // The 11-digit cap keeps n far from uint64 overflow while still catching values just over 32
    // bits.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 11; ++i, ++digits)
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    if (digits == 0 || n > 0xFFFFFFFFull) return false;
    v = static_cast<uint32_t>(n);
    return true;
}

}  // namespace

SequenceCheck::SequenceCheck(double retry_seconds, ResendPolicy resend)
    : rx_(kvx_link_receiver_create_v1(retry_seconds)), clock_(now_seconds) {
    // rx_ is left 0 when creation or the resend setting fails; the resend setting is applied only
    // when seconds is positive.
    if (rx_ != 0 && resend.seconds > 0 && kvx_link_receiver_set_resend_v1(rx_, resend.seconds, resend.tries) != 1) {
        kvx_link_receiver_free_v1(rx_);
        rx_ = 0;
    }
}

SequenceCheck::~SequenceCheck() {
    if (rx_ != 0) kvx_link_receiver_free_v1(rx_);
}

Admit SequenceCheck::check(const uint8_t *data, size_t len, SourcePacket &out, std::string &why) {
    uint32_t info[KVX_LINK_INFO_WORDS] = {};
    const int32_t v = kvx_link_receiver_check_v1(rx_, data, len, 1, 0, info);
    // out is reset so that a malformed result carries only the sequence.
    out = SourcePacket{};
    out.sequence = info[KVX_LINK_INFO_SEQUENCE];
    switch (v) {
        case KVX_LINK_APPLY:
        case KVX_LINK_DUPLICATE:
        case KVX_LINK_LATE:
        case KVX_LINK_HOLD:
            out.aid = info[KVX_LINK_INFO_SOURCE];
            out.tid = info[KVX_LINK_INFO_TEMPLATE];
            out.cmd = info[KVX_LINK_INFO_COMMAND];
            out.gap = info[KVX_LINK_INFO_GAP];
            out.new_run = info[KVX_LINK_INFO_NEW_RUN] != 0;
            // packet points into data past the envelope, so out is only valid while data is.
            out.packet = data + info[KVX_LINK_INFO_OFFSET];
            out.len = len - info[KVX_LINK_INFO_OFFSET];
            return v == KVX_LINK_APPLY       ? Admit::kApply
                   : v == KVX_LINK_DUPLICATE ? Admit::kDuplicate
                   : v == KVX_LINK_LATE      ? Admit::kLate
                                             : Admit::kHold;
        case KVX_LINK_ERR_EMPTY: why = "empty message"; break;
        case KVX_LINK_ERR_VERSION: why = "not a version-1 envelope"; break;
        case KVX_LINK_ERR_TRUNCATED: why = "envelope without a packet"; break;
        case KVX_LINK_PACKET_TOO_SHORT: why = "packet too short"; break;
        case KVX_LINK_PACKET_INCOMPLETE: why = "packet shorter than its header"; break;
        default: why = "sequence check unavailable"; break;
    }
    return Admit::kMalformed;
}

Outcome SequenceCheck::record(const SourcePacket &p, bool decoded) {
    // decoded false reports a refused decode; any result other than the two kinds of reading maps
    // to kRefused.
    const int32_t o = kvx_link_receiver_record_v1(rx_, p.aid, p.sequence, p.tid, p.cmd, decoded ? 1 : 0, clock_());
    return o == KVX_LINK_EXACT ? Outcome::kExact : o == KVX_LINK_STALE ? Outcome::kStale : Outcome::kRefused;
}

void SequenceCheck::hold(const SourcePacket &p) { kvx_link_receiver_hold_v1(rx_, p.aid, p.sequence, clock_()); }

void SequenceCheck::set_reply(uint32_t aid, std::string_view subject) {
    auto it = reply_.find(aid);
    // Keeps the latest reply subject per source; an unchanged subject is not assigned again.
    if (it == reply_.end()) reply_.emplace(aid, subject);
    else if (it->second != subject) it->second.assign(subject);
}

size_t SequenceCheck::take_bytes(int32_t (*take_fn)(uint64_t, double, uint8_t *, size_t), double now) {
    // A negative result is taken as the size needed: -300 resizes buf_ to 300 bytes and repeats
    // the call. Zero or a second failure gives 0.
    int32_t n = take_fn(rx_, now, buf_.data(), buf_.size());
    if (n < 0) {
        buf_.resize(static_cast<size_t>(-static_cast<int64_t>(n)));
        n = take_fn(rx_, now, buf_.data(), buf_.size());
    }
    return n > 0 ? static_cast<size_t>(n) : 0;
}

std::vector<SourceRequest> SequenceCheck::take_requests() {
    std::vector<SourceRequest> out;
    const double now = clock_();
    uint32_t count = 0;
    // Resends first: a source given up on here joins the FULL requests below.
    size_t n = take_bytes(kvx_link_receiver_take_resend_v1, now);
    // The first read, with null arrays, only counts the entries; the second fills ids and froms.
    if (n > 0 && kvx_link_resend_read_v1(buf_.data(), n, nullptr, nullptr, 0, &count) >= 1 && count > 0) {
        std::vector<uint32_t> ids(count), froms(count);
        kvx_link_resend_read_v1(buf_.data(), n, ids.data(), froms.data(), count, &count);
        // Grouping in a std::map gives one request per subject, in subject order, and sources with
        // no stored subject are skipped.
        std::map<std::string, std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> by_subject;
        for (uint32_t i = 0; i < count; ++i) {
            auto it = reply_.find(ids[i]);
            if (it == reply_.end()) continue;
            auto &[subject_ids, subject_froms] = by_subject[it->second];
            subject_ids.push_back(ids[i]);
            subject_froms.push_back(froms[i]);
        }
        for (auto &[subject, entries] : by_subject) {
            const auto &[subject_ids, subject_froms] = entries;
            // A write into no buffer returns minus the size it needs. Only then is the request
            // built, and true marks it as a resend.
            const int32_t need =
                kvx_link_resend_write_v1(subject_ids.data(), subject_froms.data(), subject_ids.size(), nullptr, 0);
            std::vector<uint8_t> req(need < 0 ? static_cast<size_t>(-static_cast<int64_t>(need)) : 0);
            if (need < 0 && kvx_link_resend_write_v1(subject_ids.data(), subject_froms.data(), subject_ids.size(),
                                                     req.data(), req.size()) > 0)
                out.push_back({subject, std::move(req), subject_ids.size(), true});
        }
    }
    n = take_bytes(kvx_link_receiver_take_resync_v1, now);
    count = 0;
    // An empty or unreadable resync list returns only the resend requests.
    if (n == 0 || kvx_link_resync_read_v1(buf_.data(), n, nullptr, 0, &count) < 1 || count == 0) return out;
    std::vector<uint32_t> aids(count);
    kvx_link_resync_read_v1(buf_.data(), n, aids.data(), aids.size(), &count);
    std::map<std::string, std::vector<uint32_t>> by_subject;
    for (uint32_t aid : aids) {
        auto it = reply_.find(aid);
        if (it != reply_.end()) by_subject[it->second].push_back(aid);
    }
    for (auto &[subject, ids] : by_subject) {
        const int32_t need = kvx_link_resync_write_v1(ids.data(), ids.size(), nullptr, 0);
        std::vector<uint8_t> req(need < 0 ? static_cast<size_t>(-static_cast<int64_t>(need)) : 0);
        // false marks a resync (FULL) request.
        if (need < 0 && kvx_link_resync_write_v1(ids.data(), ids.size(), req.data(), req.size()) > 0)
            out.push_back({subject, std::move(req), ids.size(), false});
    }
    return out;
}

void SequenceCheck::replay(std::string_view line) {
    // Only the fields before the reading are ours; the reading is the
    // library's text and is not searched.
    const size_t reading = line.find("\"reading\":");
    // With no reading, npos makes head the whole line.
    const std::string_view head = line.substr(0, reading);
    SourcePacket p;
    if (!field_u32(head, "src", p.aid) || !field_u32(head, "lseq", p.sequence) || !field_u32(head, "tid", p.tid) ||
        !field_u32(head, "cmd", p.cmd))
        return;
    const bool refused = head.find("\"refused\":true") != std::string_view::npos;
    if (head.find("\"dropped\":\"held\"") != std::string_view::npos) {
        // Still waiting for the gap before it: asked again from now.
        kvx_link_receiver_hold_v1(rx_, p.aid, p.sequence, clock_());
        return;
    }
    // A line with no reading that was not refused was dropped, so the receiver is not told
    // anything.
    if (reading == std::string_view::npos && !refused) return;  // dropped as a duplicate or late
    // Refused lines are recorded as not decoded, in the same way as record(p, false).
    kvx_link_receiver_record_v1(rx_, p.aid, p.sequence, p.tid, p.cmd, refused ? 0 : 1, clock_());
}

bool replay_output(SequenceCheck &check, const std::string &path, std::string &err) {
    // The e in the mode opens the file close-on-exec, and a missing file means there is nothing to
    // replay.
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        if (errno == ENOENT) return true;
        err = path + ": " + std::strerror(errno);
        return false;
    }
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&buf, &cap, f)) > 0) check.replay(std::string_view(buf, static_cast<size_t>(n)));
    const bool bad = std::ferror(f) != 0;
    std::free(buf);
    std::fclose(f);
    if (bad) err = "reading " + path + " failed";
    return !bad;
}

// The fields use the form field_u32 searches for, so they must come before any "reading" key for
// replay() to find them.
void append_source_fields(std::string &line, const SourcePacket &p) {
    line += ",\"src\":";
    line += std::to_string(p.aid);
    line += ",\"lseq\":";
    line += std::to_string(p.sequence);
    line += ",\"tid\":";
    line += std::to_string(p.tid);
    line += ",\"cmd\":";
    line += std::to_string(p.cmd);
}

}  // namespace kvs
