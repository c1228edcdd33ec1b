// A durable context: a fusion state of its own (never evicted) over a
// directory of registry files and a journal, where every call that changes
// the state appends one record. See docs/durable.md.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/context_cache.h"
#include "durable/durable_options.h"
#include "durable/journal_format.h"
#include "durable/outbox.h"
#include "pipeline/batch.h"
#include "util/keyed_hash.h"

namespace kv {

struct DurableStatus {
    uint64_t written_seq = 0, durable_seq = 0;
    uint64_t outbox_first = 1, outbox_next = 1, outbox_packets = 0, outbox_bytes = 0;
    uint64_t journal_bytes = 0, sources = 0;
    uint64_t flags = 0;  // kRefusing, kInTransaction
    static constexpr uint64_t kRefusing = 1, kInTransaction = 2;
};

enum class DurableCall { kRun, kDecompress, kBatch };

class DurableContext {
public:
    // Opens the directory (creating it) and loads it. Null with `err` set
    // when it cannot: an unusable directory, a journal another context holds
    // or a damaged journal.
    static std::shared_ptr<DurableContext> open(std::string dir, const DurableOptions& opts, std::string& err);
    ~DurableContext();
    DurableContext(const DurableContext&) = delete;
    DurableContext& operator=(const DurableContext&) = delete;

    // Compacts, syncs and ends the context: later calls fail. False with
    // `err` when the compaction failed (the journal still holds everything).
    bool close(std::string& err);

    // One call with the request formats of the kv_ calls (the batch needs
    // `find` for its compressor). The answer lies in the calling thread's
    // workspace until its next call; nullopt with `err` set on failure.
    std::optional<std::string_view> call(DurableCall kind, std::string_view request, Position pos,
                                         CompressorLookup find, std::string& err);

    // Keeps packets made elsewhere in the outbox, to be sent like the ones
    // the context makes (a sender only; the state is left alone). `packets`:
    // a 4-byte count, then per packet a 4-byte length and its bytes.
    bool forward(std::string_view packets, Position pos, std::string& err);

    bool begin(std::string& err);
    bool commit(Position pos, std::string& err);
    bool abort(std::string& err);
    bool sync(std::string& err);
    bool compact(std::string& err);
    bool confirm(uint64_t up_to, std::string& err);

    // The last durable position: the sequence number of its record (0: none)
    // and its bytes.
    std::pair<uint64_t, std::string> position() const;
    DurableStatus status() const;
    // Appends the pending-packets blob (see kvx_durable_pending_v1) to out.
    void pending(uint64_t from_seq, uint32_t max_packets, std::string& out) const;

    // Runs f(const FusionState&) under the context's lock (tests, checkers).
    template <class F>
    void inspect(F&& f) const {
        std::lock_guard<std::mutex> g(lock_);
        f(static_cast<const FusionState&>(*state_));
    }
    const std::string& dir() const { return dir_; }

private:
    DurableContext(std::string dir, const DurableOptions& opts);

    bool load(size_t limit, std::string& err);  // state, outbox and positions from the directory
    bool apply_record(const RecordView& rec, size_t offset, std::string& err);
    bool usable(std::string& err);  // not closed, not refusing, memory current
    // usable(), the position's size and, for a call that adds to the outbox, its bound.
    bool admit(Position pos, bool adds_to_outbox, std::string& err);
    // Writes the gathered record (outside a transaction) and waits for it at level "each".
    bool finish_call(std::unique_lock<std::mutex>& g, Position pos, std::string& err);
    void mark_dirty(std::string_view packet);
    void touch(std::string_view packet);  // the packet's source changes with the call under way
    void start_gathering();
    bool append(std::string_view record, std::string& err);
    bool reserve_room(size_t n, std::string& err);
    void unmap();
    void noted(uint64_t seq, Position pos);
    void gather(PacketRole role, std::string_view packet);
    bool write_gathered(Position pos, std::string& err);
    bool wait_durable(uint64_t seq, std::string& err);
    bool sync_locked(std::string& err);  // caller holds sync_lock_
    void refuse(const std::string& why);
    void advance_durable(uint64_t seq);
    bool compact_locked(std::string& err);
    void maybe_compact();
    void sync_loop();
    bool fail(std::string& err, std::string why) const;

    const std::string dir_;
    const DurableOptions opts_;
    const std::string journal_path_;

    mutable std::mutex lock_;  // calls, compaction, transaction; outer to the others
    std::unique_ptr<FusionContext> state_;
    int journal_fd_ = -1;
    int lock_fd_ = -1;
    uint64_t end_ = 0;       // end of the last good record
    // The journal's mapped window: file bytes [map_off_, map_off_ + map_len_),
    // reserved on disk, where records are stored.
    char* map_ = nullptr;
    uint64_t map_off_ = 0, map_len_ = 0;
    uint64_t next_seq_ = 1;  // sequence number of the next record
    bool closed_ = false;
    bool reload_ = false;  // memory may hold a change the journal lacks
    uint64_t compacted_at_ms_ = 0;
    uint64_t compact_mark_ = 0;  // journal size that starts the next compaction

    // The sources that changed since the last compaction: its files are due.
    KeyedMap<uint32_t, char> dirty_;

    Outbox outbox_;

    // The packets of the call under way (or of the whole transaction).
    bool in_txn_ = false;
    uint32_t gathered_count_ = 0;
    std::string gathered_;          // put_packet entries
    Outbox made_;                    // outbox packets among them, in order
    std::vector<uint32_t> touched_;  // their sources
    std::string record_;            // the record being written

    // Positions: the last written one (for compaction) and the last durable.
    uint64_t last_pos_seq_ = 0;
    std::string last_pos_;
    mutable std::mutex info_lock_;  // the fields below
    std::deque<std::pair<uint64_t, std::string>> unsynced_pos_;
    uint64_t durable_pos_seq_ = 0;
    std::string durable_pos_;
    std::string refused_;  // non-empty: every call fails with it

    std::atomic<uint64_t> written_seq_{0}, durable_seq_{0};
    std::atomic<bool> refusing_{false};

    // Group commit: the thread, and the lock every fdatasync of the journal
    // (and the swap of its descriptor) is made under.
    std::mutex sync_lock_;
    std::condition_variable sync_wake_;
    bool stop_ = false;
    std::thread syncer_;
};

}  // namespace kv
