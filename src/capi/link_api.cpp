// Entry points of the link layer's sequence rules: the envelope and resync
// request formats, and receivers by handle. The receiver's own lock covers
// one check, one record or one take; nothing else is held across calls.
#include <cmath>
#include <memory>
#include <mutex>
#include <span>

#include "capi/handles.h"
#include "korvantessel_tamrel_ext.h"
#include "link/envelope.h"
#include "link/receiver_rules.h"
#include "wire/commands.h"
#include "wire/header.h"

using namespace kv;

namespace {

// The largest length a call can report as a positive int32_t.
constexpr int32_t kMaxNegotiated = 0x7FFFFFFF;

// Returns need when out holds it, the negated need when out is null or too short, and 0 when need
// passes kMaxNegotiated. Callers write only on a positive result, so a short buffer stays
// untouched: need 30 with cap 16 gives -30.
int32_t too_large_or(size_t need, uint8_t* out, size_t cap) {
    if (need > static_cast<size_t>(kMaxNegotiated)) return 0;
    if (out == nullptr || cap < need) return -static_cast<int32_t>(need);
    return static_cast<int32_t>(need);
}

}  // namespace

extern "C" {

int32_t kvx_link_envelope_wrap_v1(uint32_t sequence, const uint8_t* packet, size_t len, uint8_t* out,
                                  size_t out_cap) noexcept {
    // This bound keeps len plus kEnvelopeOverhead within kMaxNegotiated, so the sum below cannot
    // overflow size_t.
    if (packet == nullptr || len == 0 || len > static_cast<size_t>(kMaxNegotiated) - kEnvelopeOverhead) return 0;
    const int32_t r = too_large_or(len + kEnvelopeOverhead, out, out_cap);
    if (r > 0) write_envelope(sequence, packet, len, out);
    return r;
}

int32_t kvx_link_envelope_read_v1(const uint8_t* data, size_t len, uint32_t* sequence) noexcept {
    if (sequence == nullptr) return 0;
    EnvelopeView v;
    const LinkFormatError e = read_envelope(data, len, v);
    // A failed read returns the error's value and leaves *sequence unchanged.
    if (e != LinkFormatError::kNone) return static_cast<int32_t>(e);
    *sequence = v.sequence;
    return static_cast<int32_t>(kEnvelopeOverhead);
}

int32_t kvx_link_resync_write_v1(const uint32_t* ids, size_t count, uint8_t* out, size_t out_cap) noexcept {
    if (ids == nullptr && count != 0) return 0;
    // The first test keeps count within 32 bits. The second allows four bytes per id after
    // kResyncHeader within kMaxNegotiated.
    if (count > 0xFFFFFFFFull || count > (static_cast<size_t>(kMaxNegotiated) - kResyncHeader) / 4) return 0;
    const int32_t r = too_large_or(resync_size(count), out, out_cap);
    if (r > 0) write_resync(std::span<const uint32_t>(ids, count), out);
    return r;
}

int32_t kvx_link_resync_read_v1(const uint8_t* data, size_t len, uint32_t* ids, size_t cap,
                                uint32_t* count) noexcept {
    if (count == nullptr) return 0;
    uint32_t n = 0;
    // A null ids gives an empty span whatever cap says, so nothing can be stored and only n comes
    // back.
    const std::span<uint32_t> room(ids, ids == nullptr ? 0 : cap);
    const LinkFormatError e = read_resync(data, len, room, n);
    if (e != LinkFormatError::kNone) return static_cast<int32_t>(e);
    *count = n;
    // Returns 1 when every id fit and 2 when there were more than the room holds. *count gets the
    // full number either way, so a caller can size its array from it.
    return room.size() >= n ? 1 : 2;
}

int32_t kvx_link_resend_write_v1(const uint32_t* ids, const uint32_t* froms, size_t count, uint8_t* out,
                                 size_t out_cap) noexcept {
    if ((ids == nullptr || froms == nullptr) && count != 0) return 0;
    // The count is bounded by kResendEntry bytes per entry after kResyncHeader, which keeps the
    // size within kMaxNegotiated.
    if (count > (static_cast<size_t>(kMaxNegotiated) - kResyncHeader) / kResendEntry) return 0;
    const int32_t r = too_large_or(resend_size(count), out, out_cap);
    if (r > 0) write_resend(std::span<const uint32_t>(ids, count), std::span<const uint32_t>(froms, count), out);
    return r;
}

int32_t kvx_link_resend_read_v1(const uint8_t* data, size_t len, uint32_t* ids, uint32_t* froms, size_t cap,
                                uint32_t* count) noexcept {
    if (count == nullptr) return 0;
    uint32_t n = 0;
    // Both arrays are needed to receive anything. If either is null, both spans are empty and any
    // nonzero count returns 2.
    const bool room_given = ids != nullptr && froms != nullptr;
    const std::span<uint32_t> id_room(ids, room_given ? cap : 0), from_room(froms, room_given ? cap : 0);
    const LinkFormatError e = read_resend(data, len, id_room, from_room, n);
    if (e != LinkFormatError::kNone) return static_cast<int32_t>(e);
    *count = n;
    return id_room.size() >= n ? 1 : 2;
}

uint64_t kvx_link_receiver_create_v1(double retry_seconds) noexcept {
    // The negated comparison refuses NaN as well as negatives, and isinf refuses infinity; zero is
    // accepted.
    if (!(retry_seconds >= 0) || std::isinf(retry_seconds)) return 0;
    // If allocation or insert throws, the call returns 0. This table's handles start at
    // 2,000,000,000, and its get and release treat 0 as unknown.
    try {
        auto r = std::make_shared<LinkReceiverRules>();
        r->retry_seconds = retry_seconds;
        return link_receiver_table().insert(std::move(r));
    } catch (...) {
        return 0;
    }
}

int32_t kvx_link_receiver_free_v1(uint64_t receiver) noexcept {
    // Returns 1 only for a live handle, so a second free of the same number returns 0. A call
    // already holding the receiver keeps it alive until that call ends.
    return link_receiver_table().release(receiver) ? 1 : 0;
}

int32_t kvx_link_receiver_check_v1(uint64_t receiver, const uint8_t* data, size_t len, int32_t has_envelope,
                                   uint32_t sequence, uint32_t* info) noexcept {
    if (info == nullptr) return 0;
    std::shared_ptr<LinkReceiverRules> r = link_receiver_table().get(receiver);
    if (!r) return 0;
    const uint8_t* packet = data;
    size_t packet_len = len;
    // With an envelope, its sequence replaces the argument and the packet is the slice it names.
    if (has_envelope != 0) {
        EnvelopeView v;
        const LinkFormatError e = read_envelope(data, len, v);
        if (e != LinkFormatError::kNone) return static_cast<int32_t>(e);
        sequence = v.sequence;
        packet = v.packet;
        packet_len = v.packet_len;
    }
    // These words are zeroed first, so any word the early returns below skip reads 0.
    for (int i = 0; i < KVX_LINK_INFO_WORDS; ++i) info[i] = 0;
    info[KVX_LINK_INFO_SEQUENCE] = sequence;
    // The offset is 0 without an envelope, because packet is then data itself.
    info[KVX_LINK_INFO_OFFSET] = static_cast<uint32_t>(packet - data);
    HeaderMin h{};
    // data may be null when no envelope is read. A failed parse under five bytes gives
    // KVX_LINK_PACKET_TOO_SHORT, while twelve failing bytes give KVX_LINK_PACKET_INCOMPLETE.
    if (packet == nullptr || !parse_header_min(packet, packet_len, h))
        return packet_len < 5 ? KVX_LINK_PACKET_TOO_SHORT : KVX_LINK_PACKET_INCOMPLETE;
    const uint32_t aid = static_cast<uint32_t>(h.source_aid);
    info[KVX_LINK_INFO_SOURCE] = aid;
    info[KVX_LINK_INFO_TEMPLATE] = static_cast<uint32_t>(h.tid);
    info[KVX_LINK_INFO_COMMAND] = static_cast<uint32_t>(h.cmd);
    LinkCheck c;
    {
        // Only link_check runs under the receiver's lock; the header parse and the copies into
        // info stay outside it.
        std::lock_guard<std::mutex> g(r->lock);
        c = link_check(*r, aid, sequence, h.cmd == kFull || h.cmd == kFullSecure);
    }
    info[KVX_LINK_INFO_GAP] = c.gap;
    info[KVX_LINK_INFO_NEW_RUN] = c.new_run ? 1 : 0;
    return static_cast<int32_t>(c.verdict);
}

int32_t kvx_link_receiver_record_v1(uint64_t receiver, uint32_t source, uint32_t sequence, uint32_t template_id,
                                    uint32_t command, int32_t decoded, double now) noexcept {
    // The id is narrowed to uint8_t below, so a larger one is refused rather than wrapped.
    if (template_id > 255) return 0;
    std::shared_ptr<LinkReceiverRules> r = link_receiver_table().get(receiver);
    if (!r) return 0;
    const bool full = command == kFull || command == kFullSecure;
    try {
        // The guard sits inside the try, so a throw from link_record releases the lock before the
        // catch returns 0.
        std::lock_guard<std::mutex> g(r->lock);
        return static_cast<int32_t>(
            link_record(*r, source, sequence, static_cast<uint8_t>(template_id), full, decoded != 0, now));
    } catch (...) {
        return 0;  // out of memory for a new source: nothing recorded
    }
}

int32_t kvx_link_receiver_take_resync_v1(uint64_t receiver, double now, uint8_t* out, size_t out_cap) noexcept {
    std::shared_ptr<LinkReceiverRules> r = link_receiver_table().get(receiver);
    if (!r) return 0;
    try {
        std::lock_guard<std::mutex> g(r->lock);
        // Sizing and taking share one hold of the lock, so the pending count cannot change between
        // them. A short or null buffer returns before link_take_resync, which leaves the requests
        // pending.
        const size_t need = resync_size(link_resync_pending(*r));
        const int32_t n = too_large_or(need, out, out_cap);
        if (n <= 0) return n;
        const std::vector<uint32_t> aids = link_take_resync(*r, now);
        write_resync(aids, out);
        return n;
    } catch (...) {
        return 0;
    }
}

int32_t kvx_link_receiver_set_resend_v1(uint64_t receiver, double timeout_seconds, uint32_t tries) noexcept {
    // Refuses NaN, negative and infinite timeouts, and a positive timeout with zero tries. A zero
    // timeout is accepted with any number of tries.
    if (!(timeout_seconds >= 0) || std::isinf(timeout_seconds) || (timeout_seconds > 0 && tries == 0)) return 0;
    std::shared_ptr<LinkReceiverRules> r = link_receiver_table().get(receiver);
    if (!r) return 0;
    std::lock_guard<std::mutex> g(r->lock);
    link_set_resend(*r, timeout_seconds, tries);
    return 1;
}

int32_t kvx_link_receiver_hold_v1(uint64_t receiver, uint32_t source, uint32_t sequence, double now) noexcept {
    std::shared_ptr<LinkReceiverRules> r = link_receiver_table().get(receiver);
    if (!r) return 0;
    try {
        std::lock_guard<std::mutex> g(r->lock);
        return static_cast<int32_t>(link_hold(*r, source, sequence, now));
    } catch (...) {
        return 0;
    }
}

int32_t kvx_link_receiver_take_resend_v1(uint64_t receiver, double now, uint8_t* out, size_t out_cap) noexcept {
    std::shared_ptr<LinkReceiverRules> r = link_receiver_table().get(receiver);
    if (!r) return 0;
    try {
        std::lock_guard<std::mutex> g(r->lock);
        // The list is sized and taken at the same now under the same lock. A short buffer returns
        // before anything is taken.
        const int32_t n = too_large_or(resend_size(link_resend_due(*r, now)), out, out_cap);
        if (n <= 0) return n;
        const std::vector<LinkResendRequest> due = link_take_resend(*r, now);
        std::vector<uint32_t> ids, froms;
        ids.reserve(due.size());
        froms.reserve(due.size());
        for (const LinkResendRequest& q : due) {
            ids.push_back(q.aid);
            froms.push_back(q.from);
        }
        write_resend(ids, froms, out);
        return n;
    } catch (...) {
        return 0;
    }
}

int32_t kvx_link_receiver_is_stale_v1(uint64_t receiver, uint32_t source, uint32_t template_id) noexcept {
    std::shared_ptr<LinkReceiverRules> r = link_receiver_table().get(receiver);
    if (!r) return 0;
    std::lock_guard<std::mutex> g(r->lock);
    // Returns 1 for stale and 2 for not stale, leaving 0 for an unknown receiver. A template id
    // above 255 is reported stale without consulting the rules.
    return template_id > 255 || link_is_stale(*r, source, static_cast<uint8_t>(template_id)) ? 1 : 2;
}

}  // extern "C"
