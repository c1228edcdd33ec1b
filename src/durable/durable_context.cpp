/*
 * Wraps a FusionContext so that every state change is journaled. The directory is held with an
 * exclusive flock, and records are appended to the journal through a shared mapping. open loads
 * the registry files and replays the journal's call, confirm and base records to rebuild the
 * state, the outbox and the last position. Each call gathers its packets under lock_ and writes
 * one call record. It is then durable after an fsync at kEach, after the syncer thread's next pass
 * every group_ms at kGroup, and at once at kNone. Compaction writes a fresh journal holding one
 * base record, then rewrites the registry files of changed sources.
 */
#include "durable/durable_context.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "context/registry.h"
#include "durable/file_ops.h"
#include "flows/json_calls.h"
#include "util/ascii.h"
#include "util/bytes.h"
#include "util/workspace.h"

namespace kv {
namespace {

constexpr std::string_view kJournalName = "journal.kvj";
constexpr std::string_view kLockName = "journal.lock";

// Read on every call for the age threshold: the coarse clock costs a few
// nanoseconds, and milliseconds are all it needs.
uint64_t now_ms() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// The source a packet is for (its last route entry, 0 without one). The
// packet was parsed and checked when it was made or applied.
uint32_t source_of(std::string_view packet) {
    const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
    // Byte 1 is the route count, with 4-byte big-endian entries from byte 2. Example: p[1] = 3
    // puts the last entry at offset 10, and the packet must be at least 14 bytes long.
    if (packet.size() < 2 || p[1] == 0 || packet.size() < 2 + 4 * size_t(p[1])) return 0;
    return load_u32be(p + 2 + 4 * (size_t(p[1]) - 1));
}

std::string join(const std::string& dir, std::string_view name) {
    std::string p = dir;
    if (p.empty() || p.back() != '/') p += '/';
    p += name;
    return p;
}

// The source ids whose registry files lie below dir, at the very paths
// registry_path gives them (anything else there is not ours to read).
std::vector<uint32_t> registry_sources(const std::string& dir) {
    namespace fs = std::filesystem;
    std::vector<uint32_t> aids;
    std::error_code ec;
    std::string expected;
    // An iteration error ends the walk quietly, returning the ids found so far.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Only entries exactly two levels below dir are candidates; recursion stops there, so
        // deeper trees are not walked.
        if (it.depth() >= 2) it.disable_recursion_pending();
        const fs::path& p = it->path();
        if (it.depth() != 2 || p.extension() != ".json") continue;
        uint32_t aid = 0;
        if (!parse_decimal_u32(p.stem().native(), aid)) continue;
        registry_path(expected, dir, aid);
        // A name that parses to a number but is not that number's own registry path is skipped.
        if (fs::path(expected).lexically_normal() == p.lexically_normal()) aids.push_back(aid);
    }
    // Sorted so that registry files load in the same order on every open.
    std::sort(aids.begin(), aids.end());
    return aids;
}

// The result blob of a durable batch, reused from call to call.
struct DurableBatchWork {
    std::string bytes;
    void keep_small() { kv::keep_small(bytes); }
};

}  // namespace

DurableContext::DurableContext(std::string dir, const DurableOptions& opts)
    : dir_(std::move(dir)), opts_(opts), journal_path_(join(dir_, kJournalName)) {}

// stop_ is set under sync_lock_ so the syncer sees it when it wakes. It is joined before the
// mapping and descriptors go, so it never syncs a closed descriptor.
DurableContext::~DurableContext() {
    {
        std::lock_guard<std::mutex> s(sync_lock_);
        stop_ = true;
    }
    sync_wake_.notify_all();
    if (syncer_.joinable()) syncer_.join();
    unmap();
    if (journal_fd_ >= 0) ::close(journal_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void DurableContext::unmap() {
    if (map_) ::munmap(map_, map_len_);
    map_ = nullptr;
    map_off_ = map_len_ = 0;
}

bool DurableContext::reserve_room(size_t n, std::string& err) {
    FileSeam& seam = file_seam();
    const size_t window = seam.journal_window();
    // The current mapping is reused only when a window is configured and the record fits below its
    // end; a window of 0 remaps for every append.
    if (map_ && window != 0 && end_ + n <= map_off_ + map_len_) return true;
    unmap();
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    const uint64_t off = end_ / page * page;
    const uint64_t need = (end_ - off + n + page - 1) / page * page;
    // mmap needs a page-aligned offset. Example with 4096-byte pages, end_ 10000, n 300 and a
    // window of 65536: off is 8192, need is 4096, len is 65536.
    uint64_t len = std::max<uint64_t>(need, (window + page - 1) / page * page);
    // Short of room for a whole window, room for this record still serves.
    bool reserved = seam.reserve(journal_fd_, journal_path_, off_t(off), off_t(len)) == 0;
    if (!reserved && errno == ENOSPC && len > need) {
        len = need;
        reserved = seam.reserve(journal_fd_, journal_path_, off_t(off), off_t(len)) == 0;
    }
    if (!reserved) {
        err = io_error("cannot reserve room in", journal_path_);
        return false;
    }
    // MAP_SHARED makes stores through the mapping land in the file's page cache.
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, journal_fd_, off_t(off));
    if (m == MAP_FAILED) {
        err = io_error("cannot map", journal_path_);
        return false;
    }
    map_ = static_cast<char*>(m);
    map_off_ = off;
    map_len_ = len;
    return true;
}

bool DurableContext::fail(std::string& err, std::string why) const {
    err = std::move(why);
    return false;
}

std::shared_ptr<DurableContext> DurableContext::open(std::string dir, const DurableOptions& opts, std::string& err) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || dir.find('\0') != std::string::npos) {
        err = "durable directory: an empty path or one holding a NUL byte";
        return nullptr;
    }
    std::shared_ptr<DurableContext> ctx(new DurableContext(std::move(dir), opts));
    if (!make_dirs(ctx->dir_, err)) return nullptr;
    const std::string lock_path = join(ctx->dir_, kLockName);
    ctx->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (ctx->lock_fd_ < 0) {
        err = io_error("cannot open", lock_path);
        return nullptr;
    }
    // Non-blocking, so a second context on the same directory fails at once instead of waiting.
    // The lock lasts as long as lock_fd_ stays open.
    if (::flock(ctx->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        err = io_error("cannot lock (is another durable context open on this directory?)", lock_path);
        return nullptr;
    }
    ctx->journal_fd_ = file_seam().open(ctx->journal_path_, O_RDWR | O_CREAT, 0666);
    if (ctx->journal_fd_ < 0) {
        err = io_error("cannot open", ctx->journal_path_);
        return nullptr;
    }
    // SIZE_MAX means nothing is cut off the file.
    if (!ctx->load(SIZE_MAX, err)) return nullptr;
    // What was recovered from the page cache is made durable before anything
    // is reported durable.
    if (opts.level != DurableLevel::kNone) {
        if (!sync_file(ctx->journal_fd_, ctx->journal_path_, err)) return nullptr;
        if (file_seam().sync_dir(ctx->dir_) != 0) {
            err = io_error("cannot sync directory", ctx->dir_);
            return nullptr;
        }
    }
    ctx->compacted_at_ms_ = now_ms();
    // The thread holds a raw pointer; both close and the destructor join it before the context's
    // members go.
    if (opts.level == DurableLevel::kGroup) ctx->syncer_ = std::thread([c = ctx.get()] { c->sync_loop(); });
    return ctx;
}

bool DurableContext::load(size_t limit, std::string& err) {
    unmap();  // the file may be cut below
    std::string file;
    if (!read_whole(journal_path_, file, err)) return false;
    if (file.size() > limit) {
        // A rebuild after a failed write: what lies past the last good
        // record is that write's remains.
        file.resize(limit);
        if (file_seam().ftruncate(journal_fd_, journal_path_, off_t(limit)) != 0) {
            err = io_error("cannot cut a failed write off", journal_path_);
            return false;
        }
    }

    state_ = std::make_unique<FusionContext>(0);  // keeps every source
    dirty_.clear();
    // Outbox sequences start at 1 unless a base record sets another first.
    outbox_.reset(1);
    last_pos_seq_ = 0;
    last_pos_.clear();
    // Registry files come first; journal records, being newer, are applied on top of them.
    for (uint32_t aid : registry_sources(dir_)) {
        std::lock_guard<std::mutex> hold(state_->lock);
        load_registry(*state_, aid, dir_);
    }

    FileSeam& seam = file_seam();
    const bool zeros = file.find_first_not_of('\0') == std::string::npos;
    // An empty file, one shorter than the magic that is a prefix of it, or one of only zero bytes
    // is treated as fresh and given the magic.
    if ((file.size() < kJournalMagic.size() && kJournalMagic.starts_with(file)) || zeros) {
        // New, or its creation was cut short (a crash can leave the file's
        // length without its bytes, which then read as zeros).
        if (!write_at(journal_fd_, journal_path_, kJournalMagic, 0, err)) return false;
        if (seam.ftruncate(journal_fd_, journal_path_, off_t(kJournalMagic.size())) != 0) {
            err = io_error("cannot cut the torn end off", journal_path_);
            return false;
        }
        file.assign(kJournalMagic);
    } else if (!std::string_view(file).starts_with(kJournalMagic)) {
        return fail(err, "not a journal (its first bytes are not " + std::string(kJournalMagic) + "): " + journal_path_);
    }

    size_t offset = kJournalMagic.size();
    uint64_t last_seq = 0;
    RecordView rec;
    std::string why;
    for (bool more = true; more;) {
        // The record's starting offset, kept for damage messages.
        const size_t at = offset;
        // Passes 0 for the first record and, after that, the sequence that must follow the last
        // one applied.
        switch (next_record(file, offset, last_seq ? last_seq + 1 : 0, rec, why)) {
            case Scan::kRecord:
                if (!apply_record(rec, at, err)) return false;
                last_seq = rec.seq;
                break;
            case Scan::kEnd:
                more = false;
                break;
            case Scan::kTorn:
                // A write cut short by a crash: what follows the last whole
                // record goes, so the next record follows it directly.
                if (seam.ftruncate(journal_fd_, journal_path_, off_t(offset)) != 0) {
                    err = io_error("cannot cut the torn end off", journal_path_);
                    return false;
                }
                more = false;
                break;
            case Scan::kDamaged:
                return fail(err, "journal " + journal_path_ + " is damaged, recovery stopped before sequence " +
                                     std::to_string(last_seq + 1) + ": " + why +
                                     "; the file was left as it is");
        }
    }
    end_ = offset;
    next_seq_ = last_seq + 1;
    written_seq_.store(last_seq, std::memory_order_release);
    durable_seq_.store(last_seq, std::memory_order_release);
    {
        std::lock_guard<std::mutex> g(info_lock_);
        unsynced_pos_.clear();
        durable_pos_seq_ = last_pos_seq_;
        durable_pos_ = last_pos_;
    }
    // The next size-triggered compaction comes after compact_bytes more of journal.
    compact_mark_ = end_ + opts_.compact_bytes;
    reload_ = false;
    return true;
}

bool DurableContext::apply_record(const RecordView& rec, size_t offset, std::string& err) {
    auto damaged = [&](std::string_view what) {
        return fail(err, "journal " + journal_path_ + " is damaged: record " + std::to_string(rec.seq) +
                             " at offset " + std::to_string(offset) + " " + std::string(what));
    };
    switch (rec.kind) {
        case RecordKind::kCall: {
            CallPayload call;
            if (!read_call(rec.payload, call)) return damaged("is not a call record");
            // Forwarded packets only join the outbox. Every other packet is applied to the state
            // and marks its source dirty, and outbox packets are also queued.
            for (const auto& [role, packet] : call.packets) {
                if (role == PacketRole::kForwarded) {
                    outbox_.push(packet);
                    continue;
                }
                if (!apply_packet(*state_, packet)) return damaged("holds a packet that does not apply");
                mark_dirty(packet);
                if (role == PacketRole::kOutbox) {
                    outbox_.push(packet);
                }
            }
            if (call.pos) {
                last_pos_seq_ = rec.seq;
                last_pos_.assign(*call.pos);
            }
            return true;
        }
        case RecordKind::kConfirm: {
            uint64_t up_to = 0;
            if (!read_confirm(rec.payload, up_to) || up_to >= outbox_.next())
                return damaged("confirms packets never made");
            outbox_.drop_to(up_to);
            return true;
        }
        case RecordKind::kBase: {
            BasePayload base;
            if (!read_base(rec.payload, base)) return damaged("is not a base record");
            // A base record replaces the outbox wholesale: its first sequence and every
            // unconfirmed packet.
            outbox_.reset(base.outbox_first);
            for (std::string_view p : base.outbox) outbox_.push(p);
            if (base.pos) {
                last_pos_seq_ = base.pos_seq;
                last_pos_.assign(*base.pos);
            }
            std::lock_guard<std::mutex> hold(state_->lock);
            for (const auto& [aid, text] : base.sources) {
                SourceState src;
                if (!registry_source_from_text(text, src)) return damaged("holds a source that does not read");
                source_replace(*state_, aid, std::move(src));
                // Sources taken from a base stay dirty, so the next compaction writes them to
                // their registry files again.
                dirty_[aid] = 1;
            }
            return true;
        }
    }
    return damaged("is of no known kind");
}

// A packet with no route entry marks source 0.
void DurableContext::mark_dirty(std::string_view packet) { dirty_[source_of(packet)] = 1; }

bool DurableContext::usable(std::string& err) {
    if (closed_) return fail(err, "durable context " + dir_ + " is closed");
    if (refusing_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(info_lock_);
        return fail(err, refused_);
    }
    // Inside a transaction memory holds the transaction's own changes, so the rebuild waits until
    // it ends. Loading to end_ cuts off whatever a failed write left past the last good record.
    if (reload_ && !in_txn_ && !load(end_, err)) {
        err = "durable context " + dir_ + " cannot rebuild its memory after a failed write: " + err;
        return false;
    }
    return true;
}

void DurableContext::refuse(const std::string& why) {
    std::lock_guard<std::mutex> g(info_lock_);
    // The first reason is kept; later failures do not overwrite it.
    if (refused_.empty())
        refused_ = "durable context " + dir_ + " refuses calls until it is opened again: " + why;
    refusing_.store(true, std::memory_order_release);
}

// A store into the page cache through the mapping, no system call: the
// record is in the kernel's hands (a killed process loses nothing) as soon
// as it is copied; a sync makes it durable. The room was reserved ahead, so
// the only failure is the reservation, before anything is stored.
bool DurableContext::append(std::string_view record, std::string& err) {
    if (!reserve_room(record.size(), err)) {
        err = "durable context " + dir_ + ": " + err;
        return false;
    }
    std::memcpy(map_ + (end_ - map_off_), record.data(), record.size());
    file_seam().wrote(journal_path_, record.data(), record.size(), off_t(end_));
    end_ += record.size();
    return true;
}

// Positions not yet synced queue by sequence, to become the durable position once a sync covers
// them.
void DurableContext::noted(uint64_t seq, Position pos) {
    written_seq_.store(seq, std::memory_order_release);
    if (pos) {
        last_pos_seq_ = seq;
        last_pos_.assign(*pos);
    }
    if (opts_.level == DurableLevel::kNone) {
        durable_seq_.store(seq, std::memory_order_release);
        if (pos) {
            std::lock_guard<std::mutex> g(info_lock_);
            durable_pos_seq_ = seq;
            durable_pos_.assign(*pos);
        }
    } else if (pos) {
        std::lock_guard<std::mutex> g(info_lock_);
        unsynced_pos_.emplace_back(seq, std::string(*pos));
    }
}

void DurableContext::advance_durable(uint64_t seq) {
    // durable_seq_ only moves forward.
    if (seq > durable_seq_.load(std::memory_order_relaxed)) durable_seq_.store(seq, std::memory_order_release);
    std::lock_guard<std::mutex> g(info_lock_);
    // Example: with unsynced positions at sequences 5 and 7, a sync to 6 makes position 5 durable
    // and leaves 7 queued.
    while (!unsynced_pos_.empty() && unsynced_pos_.front().first <= seq) {
        durable_pos_seq_ = unsynced_pos_.front().first;
        durable_pos_ = std::move(unsynced_pos_.front().second);
        unsynced_pos_.pop_front();
    }
}

bool DurableContext::sync_locked(std::string& err) {
    if (refusing_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(info_lock_);
        return fail(err, refused_);
    }
    if (journal_fd_ < 0) return fail(err, "durable context " + dir_ + " is closed");
    const uint64_t target = written_seq_.load(std::memory_order_acquire);
    // Already durable through the latest written record: no fsync.
    if (target <= durable_seq_.load(std::memory_order_acquire)) return true;
    if (!sync_file(journal_fd_, journal_path_, err)) {
        // The kernel may have dropped the pages it failed to write, so a
        // second sync could report success for lost records.
        refuse(err);
        err = "durable context " + dir_ + ": " + err;
        return false;
    }
    advance_durable(target);
    return true;
}

bool DurableContext::wait_durable(uint64_t seq, std::string& err) {
    std::lock_guard<std::mutex> s(sync_lock_);
    // Another caller's sync may already have covered seq while this one waited for the lock.
    if (durable_seq_.load(std::memory_order_acquire) >= seq) return true;
    return sync_locked(err);
}

bool DurableContext::sync(std::string& err) {
    std::lock_guard<std::mutex> s(sync_lock_);
    return sync_locked(err);
}

void DurableContext::sync_loop() {
    std::unique_lock<std::mutex> lk(sync_lock_);
    const auto window = std::chrono::milliseconds(opts_.group_ms);
    while (!stop_) {
        // Waiting releases sync_lock_; notify_all from close or the destructor cuts the wait
        // short.
        sync_wake_.wait_for(lk, window);
        if (stop_) break;
        if (journal_fd_ < 0 || refusing_.load(std::memory_order_acquire)) continue;
        std::string err;
        sync_locked(err);  // a failure makes the context refuse calls, which report it
    }
}

void DurableContext::gather(PacketRole role, std::string_view packet) {
    put_packet(gathered_, role, packet);
    ++gathered_count_;
    // Packets bound for the outbox wait in made_ until their record is written.
    if (role == PacketRole::kOutbox || role == PacketRole::kForwarded) {
        made_.push(packet);
    }
}

void DurableContext::start_gathering() {
    gathered_.clear();
    gathered_count_ = 0;
    made_.reset(1);
    touched_.clear();
}

bool DurableContext::write_gathered(Position pos, std::string& err) {
    const uint64_t seq = next_seq_;
    record_.clear();
    begin_record(record_, seq, RecordKind::kCall);
    put_position(record_, pos);
    put_u32(record_, gathered_count_);
    record_ += gathered_;
    // Records whose payload would pass kMaxRecordPayload are refused; memory already holds the
    // call's change, so the context is rebuilt from the journal.
    if (record_.size() - kRecordHeader > kMaxRecordPayload) {
        reload_ = true;
        return fail(err, "durable context " + dir_ + ": the call's record would exceed 1 GiB");
    }
    finish_record(record_, 0);
    if (!append(record_, err)) {
        reload_ = true;  // memory holds the call's change, the journal does not
        return false;
    }
    ++next_seq_;
    // Only after a successful append do made packets join the outbox and touched sources turn
    // dirty.
    for (size_t i = 0; i < made_.size(); ++i) outbox_.push(made_.at(i));
    // They are the outbox's now: left here they would count twice against
    // its bound, and a sender that confirmed everything would stay refused.
    made_.reset(1);
    for (uint32_t aid : touched_) dirty_[aid] = 1;
    noted(seq, pos);
    maybe_compact();
    return true;
}

bool DurableContext::admit(Position pos, bool adds_to_outbox, std::string& err) {
    if (!usable(err)) return false;
    if (pos && pos->size() > kMaxPosition)
        return fail(err, "a position of " + std::to_string(pos->size()) + " bytes (at most 65536)");
    // Counts an open transaction's made packets too. The check runs before the call, so a single
    // call may carry the outbox past the bound.
    if (adds_to_outbox && outbox_.bytes() + made_.bytes() >= opts_.outbox_max_bytes)
        return fail(err, "outbox of " + dir_ + " full: " + std::to_string(outbox_.bytes() + made_.bytes()) +
                             " bytes in " + std::to_string(outbox_.size() + made_.size()) +
                             " unconfirmed packets, bound " + std::to_string(opts_.outbox_max_bytes) +
                             "; confirm delivered packets to make room");
    return true;
}

bool DurableContext::finish_call(std::unique_lock<std::mutex>& g, Position pos, std::string& err) {
    if (in_txn_) return true;
    // A call that changed nothing and carries no position writes no record.
    if (gathered_count_ == 0 && !pos) return true;
    if (!write_gathered(pos, err)) return false;
    // The sequence is read under lock_; the lock is dropped before waiting, so other calls go on
    // while the fsync runs.
    const uint64_t seq = written_seq_.load(std::memory_order_relaxed);
    g.unlock();
    return opts_.level != DurableLevel::kEach || wait_durable(seq, err);
}

std::optional<std::string_view> DurableContext::call(DurableCall kind, std::string_view request, Position pos,
                                                     CompressorLookup find, std::string& err) {
    std::unique_lock<std::mutex> g(lock_);
    const bool sender = opts_.role == DurableRole::kSender;
    // Only a sender's runs and batches add to the outbox; decompression never does.
    if (!admit(pos, sender && kind != DurableCall::kDecompress, err)) return std::nullopt;
    if (!in_txn_) start_gathering();
    const PacketRole made = sender ? PacketRole::kOutbox : PacketRole::kMade;
    std::optional<std::string_view> answer;
    switch (kind) {
        case DurableCall::kRun:
        case DurableCall::kDecompress: {
            CallNote note;
            const bool run = kind == DurableCall::kRun;
            answer = run ? run_json_on(*state_, request, note) : decompress_json_on(*state_, request, note);
            if (!note.packet.empty()) {
                gather(run ? made : PacketRole::kReceived, note.packet);
                touch(note.packet);
            }
            // A failed call returns before finish_call, so nothing is written for it.
            if (!answer) {  // nothing changed (a run that made its packet always answers it)
                fail(err, run ? "the reading cannot travel (kv_fusion_run_json_v1 would answer 0)"
                              : "the decompression failed without an answer");
                return std::nullopt;
            }
            break;
        }
        case DurableCall::kBatch: {
            // The answer returned for a batch points into this thread's reused buffer.
            std::string& out = thread_work<DurableBatchWork>().bytes;
            if (run_batch(reinterpret_cast<const uint8_t*>(request.data()), request.size(), find, out,
                          state_.get()) != BatchStatus::kDone) {
                fail(err, "batch request rejected (too short, a registry root past its end, or an unknown "
                          "compressor handle)");
                return std::nullopt;
            }
            ByteReader r(reinterpret_cast<const uint8_t*>(out.data()), out.size());
            uint32_t n = 0;
            // The leading count is skipped; packets are then read until the blob ends, and empty
            // ones are passed over.
            r.u32(n);
            std::string_view packet;
            while (r.lp_bytes(packet))
                if (!packet.empty()) {
                    gather(made, packet);
                    touch(packet);
                }
            answer = std::string_view(out);
            break;
        }
    }
    if (!finish_call(g, pos, err)) return std::nullopt;
    return answer;
}

bool DurableContext::forward(std::string_view packets, Position pos, std::string& err) {
    std::unique_lock<std::mutex> g(lock_);
    if (opts_.role != DurableRole::kSender)
        return fail(err, "durable context " + dir_ + " is a receiver: only a sender has an outbox");
    if (!admit(pos, true, err)) return false;
    // The whole list is read before anything is kept, so a malformed one
    // leaves nothing half taken.
    ByteReader r(reinterpret_cast<const uint8_t*>(packets.data()), packets.size());
    uint32_t n = 0;
    std::string_view packet;
    bool ok = r.u32(n);
    // A first pass checks the whole list, and at_end below demands exactly n packets with nothing
    // after them.
    for (uint32_t i = 0; ok && i < n; ++i) ok = r.lp_bytes(packet) && !packet.empty();
    if (!ok || !r.at_end())
        return fail(err, "a list of packets to forward that is not a count followed by that many non-empty "
                         "length-prefixed packets");
    if (!in_txn_) start_gathering();
    // Starts past the 4-byte count, checked above to be present.
    ByteReader take(reinterpret_cast<const uint8_t*>(packets.data()) + 4, packets.size() - 4);
    while (take.lp_bytes(packet)) gather(PacketRole::kForwarded, packet);
    return finish_call(g, pos, err);
}

void DurableContext::touch(std::string_view packet) {
    const uint32_t aid = source_of(packet);
    // Only a repeat of the last id is dropped, so touched_ can hold an id more than once; dirty_
    // absorbs repeats.
    if (touched_.empty() || touched_.back() != aid) touched_.push_back(aid);
}

bool DurableContext::begin(std::string& err) {
    std::lock_guard<std::mutex> g(lock_);
    if (!usable(err)) return false;
    if (in_txn_) return fail(err, "durable context " + dir_ + ": a transaction is already open");
    start_gathering();
    in_txn_ = true;
    return true;
}

bool DurableContext::commit(Position pos, std::string& err) {
    std::unique_lock<std::mutex> g(lock_);
    if (!in_txn_) return fail(err, "durable context " + dir_ + ": no transaction is open");
    // The transaction ends whether or not commit succeeds; on failure reload_ drops its changes
    // from memory.
    in_txn_ = false;
    if (pos && pos->size() > kMaxPosition) {
        reload_ = true;
        return fail(err, "a position of " + std::to_string(pos->size()) + " bytes (at most 65536); "
                         "the transaction was dropped");
    }
    if (!usable(err)) {
        reload_ = true;
        return false;
    }
    return finish_call(g, pos, err);
}

bool DurableContext::abort(std::string& err) {
    std::lock_guard<std::mutex> g(lock_);
    if (!in_txn_) return fail(err, "durable context " + dir_ + ": no transaction is open");
    in_txn_ = false;
    reload_ = true;  // memory holds the transaction's changes: rebuilt before the next call
    return true;
}

bool DurableContext::confirm(uint64_t up_to, std::string& err) {
    std::unique_lock<std::mutex> g(lock_);
    if (!usable(err)) return false;
    const uint64_t next = outbox_.next();
    if (up_to >= next)
        return fail(err, "durable context " + dir_ + ": cannot confirm outbox sequence " + std::to_string(up_to) +
                             ", the last packet made is " + std::to_string(next - 1));
    // A sequence below the outbox's first is already confirmed: success with no record written.
    if (up_to < outbox_.first()) return true;  // confirmed before
    const uint64_t seq = next_seq_;
    record_.clear();
    begin_record(record_, seq, RecordKind::kConfirm);
    put_u64(record_, up_to);
    finish_record(record_, 0);
    if (!append(record_, err)) return false;  // memory unchanged
    ++next_seq_;
    outbox_.drop_to(up_to);
    noted(seq, std::nullopt);
    maybe_compact();
    g.unlock();
    return opts_.level != DurableLevel::kEach || wait_durable(seq, err);
}

bool DurableContext::compact(std::string& err) {
    std::lock_guard<std::mutex> g(lock_);
    return usable(err) && compact_locked(err);
}

void DurableContext::maybe_compact() {
    if (in_txn_) return;
    const bool by_size = end_ >= compact_mark_;
    // compact_ms of 0 turns off compaction by age.
    const bool by_age = opts_.compact_ms != 0 && now_ms() - compacted_at_ms_ >= opts_.compact_ms;
    if (!by_size && !by_age) return;
    std::string err;
    if (!compact_locked(err)) {
        // The call's own record is safe; the journal just stays longer. Tried
        // again after another threshold's worth, not on every call.
        compacted_at_ms_ = now_ms();
        compact_mark_ = end_ + opts_.compact_bytes;
    }
}

bool DurableContext::compact_locked(std::string& err) {
    if (in_txn_) return fail(err, "durable context " + dir_ + ": cannot compact during a transaction");
    const bool sync = opts_.level != DurableLevel::kNone;
    FileSeam& seam = file_seam();

    // 1. A new journal whose base record holds every changed source whole,
    //    the unconfirmed outbox and the last position: complete by itself.
    std::vector<uint32_t> aids;
    // Sorted so the base record lists sources in a fixed order.
    for (const auto& [aid, _] : dirty_) aids.push_back(aid);
    std::sort(aids.begin(), aids.end());
    std::string file(kJournalMagic);
    std::string text;
    const uint64_t seq = next_seq_;
    begin_record(file, seq, RecordKind::kBase);
    put_u64(file, outbox_.first());
    put_u64(file, outbox_.next());
    put_u64(file, last_pos_seq_);
    // A position goes in only once one has been recorded, that is, when last_pos_seq_ is nonzero.
    put_position(file, last_pos_seq_ ? Position(last_pos_) : std::nullopt);
    put_u32(file, uint32_t(outbox_.size()));
    for (size_t i = 0; i < outbox_.size(); ++i) put_lp(file, outbox_.at(i));
    std::vector<uint32_t> written;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        const size_t count_at = file.size();
        // The source count is not known yet; this placeholder is patched below once sources
        // without templates have been skipped.
        put_u32(file, 0);
        for (uint32_t aid : aids) {
            const SourceState* src = source_find(*state_, aid);
            if (!src || src->sig_by_tid.empty()) continue;  // nothing a file could hold
            registry_text(text, aid, *src);
            put_u32(file, aid);
            put_lp(file, text);
            written.push_back(aid);
        }
        store_u32be(file.data() + count_at, uint32_t(written.size()));
    }
    finish_record(file, kJournalMagic.size());
    // If this fails the old journal is left in place and nothing in memory has changed.
    if (!replace_file(journal_path_, file, sync, err)) {
        err = "compaction of " + dir_ + " failed, the journal keeps everything: " + err;
        return false;
    }
    const int fd = seam.open(journal_path_, O_RDWR, 0);
    if (fd < 0) {
        // Our descriptor names the replaced file now: appending there would
        // be lost.
        err = io_error("cannot reopen the compacted journal", journal_path_);
        refuse(err);
        return false;
    }
    {
        // Held so the syncer cannot fsync the descriptor while it is being swapped.
        std::lock_guard<std::mutex> s(sync_lock_);
        unmap();
        ::close(journal_fd_);
        journal_fd_ = fd;
        end_ = file.size();
        next_seq_ = seq + 1;
        written_seq_.store(seq, std::memory_order_release);
        advance_durable(seq);  // synced above at the sync levels; at none, written is durable
    }
    compacted_at_ms_ = now_ms();
    compact_mark_ = end_ + opts_.compact_bytes;

    // 2. The registry files, which the base record covers until the next
    //    compaction drops it; that one starts only after these are synced.
    bool ok = true;
    std::string path;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        for (uint32_t aid : written) {
            registry_text(text, aid, *source_find(*state_, aid));
            registry_path(path, dir_, aid);
            std::string e;
            // Each registry file is written without its own sync; one sync of the whole tree
            // follows.
            if (!make_dirs(path.substr(0, path.rfind('/')), e) || !replace_file(path, text, false, e)) {
                if (ok) err = "compaction of " + dir_ + ": " + e;
                ok = false;
            }
        }
    }
    if (ok && sync && !written.empty() && seam.sync_tree(dir_) != 0) {
        err = io_error("compaction: cannot sync the registry files of", dir_);
        ok = false;
    }
    // dirty_ is cleared only when every file was written and synced.
    if (ok) dirty_.clear();  // otherwise they stay due, and the next base holds them again
    return ok;
}

bool DurableContext::close(std::string& err) {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return fail(err, "durable context " + dir_ + " is closed");
    bool ok = true;
    if (refusing_.load()) {
        // The disk is in doubt: reported, and nothing more is written.
        std::lock_guard<std::mutex> i(info_lock_);
        err = refused_;
        ok = false;
    } else if (in_txn_ || reload_) {
        // Memory holds what the journal lacks (an open transaction, a failed
        // write): the journal alone is the truth, so no files are written.
        in_txn_ = false;
    } else {
        // A normal close compacts, so the registry files and a short journal hold everything.
        ok = compact_locked(err);
    }
    {
        std::lock_guard<std::mutex> s(sync_lock_);
        stop_ = true;
        // The final sync runs only when nothing failed before it.
        if (ok) ok = sync_locked(err);
        unmap();
        // The reserved room past the last record goes (loading would cut it
        // as zeros anyway).
        if (!refusing_.load()) file_seam().ftruncate(journal_fd_, journal_path_, off_t(end_));
        ::close(journal_fd_);
        journal_fd_ = -1;
    }
    sync_wake_.notify_all();
    if (syncer_.joinable()) syncer_.join();
    ::close(lock_fd_);
    lock_fd_ = -1;
    closed_ = true;
    return ok;
}

std::pair<uint64_t, std::string> DurableContext::position() const {
    std::lock_guard<std::mutex> g(info_lock_);
    // Reports the durable position, not the latest written one.
    return {durable_pos_seq_, durable_pos_};
}

DurableStatus DurableContext::status() const {
    DurableStatus s;
    std::lock_guard<std::mutex> g(lock_);
    s.written_seq = written_seq_.load(std::memory_order_acquire);
    s.durable_seq = durable_seq_.load(std::memory_order_acquire);
    s.outbox_first = outbox_.first();
    s.outbox_next = outbox_.next();
    s.outbox_packets = outbox_.size();
    s.outbox_bytes = outbox_.bytes();
    s.journal_bytes = end_;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        s.sources = state_->sources.size();
    }
    // A closed context reports itself as refusing.
    if (refusing_.load() || closed_) s.flags |= DurableStatus::kRefusing;
    if (in_txn_) s.flags |= DurableStatus::kInTransaction;
    return s;
}

void DurableContext::pending(uint64_t from_seq, uint32_t max_packets, std::string& out) const {
    std::lock_guard<std::mutex> g(lock_);
    const size_t count_at = out.size();
    put_u32(out, 0);
    uint32_t n = 0;
    uint64_t seq = std::max(from_seq, outbox_.first());
    // Starts at the larger of from_seq and the outbox's first sequence. Example: first 10, three
    // packets and from_seq 11 start at index 1 and emit sequences 11 and 12. A max_packets of 0
    // means no limit.
    for (size_t i = size_t(std::min<uint64_t>(seq - outbox_.first(), outbox_.size())); i < outbox_.size(); ++i, ++seq) {
        if (max_packets != 0 && n == max_packets) break;
        put_u64(out, seq);
        put_lp(out, outbox_.at(i));
        ++n;
    }
    // The count placeholder is patched with the number of entries actually emitted.
    store_u32be(out.data() + count_at, n);
}

}  // namespace kv
