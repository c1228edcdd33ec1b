/*
 * Builds journal records into a byte string and reads them back from a whole journal text, without
 * touching the file system. A writer calls begin_record, appends payload pieces with put_position
 * and put_packet, then calls finish_record. A reader calls next_record again and again with a
 * moving offset, which tells a torn tail from damage, then decodes each payload with read_call,
 * read_confirm or read_base according to its kind. Every payload, position and packet view points
 * into the journal text, so that text must outlive them.
 */
#include "durable/journal_format.h"

#include <cstring>

#include "durable/crc32c.h"
#include "util/bytes.h"

namespace kv {
namespace {

// A u32 count of kNoPosition means no position; any other count must be at most kMaxPosition, and
// that many bytes follow.
bool read_position(ByteReader& r, Position& pos) {
    uint32_t n = 0;
    if (!r.u32(n)) return false;
    if (n == kNoPosition) {
        pos.reset();
        return true;
    }
    std::string_view v;
    if (n > kMaxPosition || !r.bytes(n, v)) return false;
    pos = v;
    return true;
}

// True for an empty view as well.
bool all_zero(std::string_view s) {
    for (char c : s)
        if (c != 0) return false;
    return true;
}

}  // namespace

void begin_record(std::string& out, uint64_t seq, RecordKind kind) {
    // The length and CRC slots come first, so finish_record finds them at `at` and `at + 4`.
    put_u32(out, 0);
    put_u32(out, 0);
    put_u64(out, seq);
    put_u8(out, uint8_t(kind));
}

void finish_record(std::string& out, size_t at) {
    auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
    // Example: a 10-byte payload makes the record 27 bytes, so the length is 10 and the CRC covers
    // the last 19 bytes (sequence, kind, payload).
    store_u32be(p, uint32_t(out.size() - at - kRecordHeader));
    store_u32be(p + 4, crc32c(0, p + 8, out.size() - at - 8));
}

void put_position(std::string& out, Position pos) {
    if (!pos) {
        put_u32(out, kNoPosition);
        return;
    }
    put_lp(out, *pos);
}

void put_packet(std::string& out, PacketRole role, std::string_view packet) {
    put_u8(out, uint8_t(role));
    put_lp(out, packet);
}

Scan next_record(std::string_view file, size_t& offset, uint64_t expect_seq, RecordView& rec, std::string& why) {
    if (offset >= file.size()) return Scan::kEnd;
    const std::string_view rest = file.substr(offset);
    // Fewer than 17 bytes left cannot hold a header, whatever they are.
    if (rest.size() < kRecordHeader) return Scan::kTorn;
    const auto* p = reinterpret_cast<const uint8_t*>(rest.data());
    const uint32_t len = load_u32be(p);
    // A length past the end is a write cut short, however large it reads.
    if (len > rest.size() - kRecordHeader) return all_zero(rest) || len <= kMaxRecordPayload ? Scan::kTorn : Scan::kDamaged;
    // Cannot overflow: the check above keeps len within what remains after the header.
    const size_t size = kRecordHeader + len;
    const uint64_t seq = load_u64be(p + 8);
    const uint8_t kind = p[16];
    std::string problem;
    // The CRC is checked first, so a bad sequence or kind is reported only for a record that
    // passed it.
    if (crc32c(0, p + 8, size - 8) != load_u32be(p + 4))
        problem = "CRC mismatch";
    else if (expect_seq != 0 && seq != expect_seq)
        problem = "sequence number " + std::to_string(seq) + " where " + std::to_string(expect_seq) + " was due";
    else if (kind < uint8_t(RecordKind::kCall) || kind > uint8_t(RecordKind::kBase))
        problem = "unknown record kind " + std::to_string(kind);
    if (!problem.empty()) {
        // Only zero bytes after it: the file grew before its data reached
        // the disk, as a crash can leave it. Anything else is damage.
        if (all_zero(rest.substr(size))) return Scan::kTorn;
        why = "record at offset " + std::to_string(offset) + ": " + problem;
        return Scan::kDamaged;
    }
    rec.seq = seq;
    rec.kind = RecordKind(kind);
    rec.payload = rest.substr(kRecordHeader, len);
    // The offset moves only on success; on a torn or damaged record it stays at that record's
    // start.
    offset += size;
    return Scan::kRecord;
}

bool read_call(std::string_view payload, CallPayload& out) {
    ByteReader r(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    out.packets.clear();
    uint32_t n = 0;
    // Each packet takes at least five bytes (a role byte and a length prefix), so 23 bytes left
    // allow at most 4 packets.
    if (!read_position(r, out.pos) || !r.u32(n) || n > r.remaining() / 5) return false;
    out.packets.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t role = 0;
        std::string_view packet;
        if (!r.u8(role) || !r.lp_bytes(packet)) return false;
        if (role != uint8_t(PacketRole::kReceived) && role != uint8_t(PacketRole::kMade) &&
            role != uint8_t(PacketRole::kOutbox) && role != uint8_t(PacketRole::kForwarded))
            return false;
        out.packets.emplace_back(PacketRole(role), packet);
    }
    // Trailing bytes after the last packet make the payload invalid.
    return r.at_end();
}

bool read_confirm(std::string_view payload, uint64_t& up_to) {
    ByteReader r(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    return r.u64(up_to) && r.at_end();
}

bool read_base(std::string_view payload, BasePayload& out) {
    ByteReader r(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    out.outbox.clear();
    out.sources.clear();
    uint32_t n = 0;
    if (!r.u64(out.outbox_first) || !r.u64(out.outbox_next) || !r.u64(out.pos_seq) || !read_position(r, out.pos))
        return false;
    // The packet count must match the sequence range: first 5 and next 8 require exactly 3
    // packets, each needing at least four bytes.
    if (out.outbox_first > out.outbox_next || !r.u32(n) || n > r.remaining() / 4 ||
        n != out.outbox_next - out.outbox_first)
        return false;
    out.outbox.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        std::string_view packet;
        if (!r.lp_bytes(packet)) return false;
        out.outbox.push_back(packet);
    }
    // Each source takes at least eight bytes: its id and a length prefix.
    if (!r.u32(n) || n > r.remaining() / 8) return false;
    out.sources.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t aid = 0;
        std::string_view text;
        if (!r.u32(aid) || !r.lp_bytes(text)) return false;
        out.sources.emplace_back(aid, text);
    }
    return r.at_end();
}

}  // namespace kv
