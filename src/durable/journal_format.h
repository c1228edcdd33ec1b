// The journal of a durable directory: a magic, then records back to back,
// each a header (payload length, CRC-32C, sequence number, kind) and a
// payload. Building and reading records, without the file system.
// docs/durable.md describes the layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

inline constexpr std::string_view kJournalMagic = "KVJRNL01";
inline constexpr size_t kRecordHeader = 17;  // length 4, CRC 4, sequence 8, kind 1
inline constexpr uint32_t kMaxRecordPayload = uint32_t(1) << 30;
inline constexpr size_t kMaxPosition = 65536;
inline constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

enum class RecordKind : uint8_t { kCall = 1, kConfirm = 2, kBase = 3 };

// What a packet in a call record is to the context that wrote it.
enum class PacketRole : uint8_t {
    kReceived = 'R',  // applied to the state (a FULL learned, a DIFF stored)
    kMade = 'S',      // made by the context, not kept for sending
    kOutbox = 'O',    // made and kept in the outbox under the next outbox sequence
    // Made elsewhere and handed in only to be sent: kept in the outbox like
    // kOutbox, never applied to the state (its source's state lives with
    // whoever made it).
    kForwarded = 'F',
};

using Position = std::optional<std::string_view>;

// Appends a record header with a zero length and CRC; finish_record fills
// them in once the payload after it is complete. `at` is out.size() before
// begin_record.
void begin_record(std::string& out, uint64_t seq, RecordKind kind);
void finish_record(std::string& out, size_t at);

// Payload pieces.
void put_position(std::string& out, Position pos);
void put_packet(std::string& out, PacketRole role, std::string_view packet);

struct RecordView {
    uint64_t seq = 0;
    RecordKind kind = RecordKind::kCall;
    std::string_view payload;
};

enum class Scan {
    kRecord,   // `rec` holds the record at `offset`, and `offset` moved past it
    kEnd,      // nothing left
    kTorn,     // a record cut short, or a failed one with only zero bytes after it
    kDamaged,  // a record that fails its checks with more data after it; `why` tells
};

// Reads the record at `offset` of `file` (the whole journal, magic included).
// `expect_seq` is the sequence number the record must carry, 0 for any.
Scan next_record(std::string_view file, size_t& offset, uint64_t expect_seq, RecordView& rec, std::string& why);

struct CallPayload {
    Position pos;
    std::vector<std::pair<PacketRole, std::string_view>> packets;
};
struct BasePayload {
    uint64_t outbox_first = 1, outbox_next = 1;
    uint64_t pos_seq = 0;  // sequence number of the record that carried pos
    Position pos;
    std::vector<std::string_view> outbox;
    std::vector<std::pair<uint32_t, std::string_view>> sources;  // id, registry file text
};

// False when the payload is not of its kind's shape (every count is checked
// against the bytes left before anything is reserved).
bool read_call(std::string_view payload, CallPayload& out);
bool read_confirm(std::string_view payload, uint64_t& up_to);
bool read_base(std::string_view payload, BasePayload& out);

}  // namespace kv
