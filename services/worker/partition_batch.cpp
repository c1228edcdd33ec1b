/*
 * Carries one partition batch through a journal transaction of the decoder and the output file,
 * and retries failed writes with doubling pauses. In journal mode, decode() and add() open the
 * transaction on first use through begin(). Each packet's bytes are kept so that commit() can
 * decode them again if a commit fails, and lines are held in lines_ until write_output() appends
 * them. In file mode, add() writes each line at once. finish() writes the lines before it commits,
 * and once the decoder refuses all calls, failed_ stops every retry.
 */
#include "partition_batch.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kvs {

// Retries until attempt succeeds, failed_ is set, or stop is null or set, so a null stop means
// exactly one try. With 100 and 5000 the pauses are 100, 200, 400, 800, 1600, 3200, then 5000:
// 3200 is not below 2500, so the next pause jumps straight to the cap.
bool PartitionBatch::with_retry(const std::function<bool(std::string &why)> &attempt) {
    int delay_ms = retry_.first_delay_ms;
    for (unsigned n = 0;; ++n) {
        std::string why;
        if (attempt(why)) {
            if (n > 0 && retry_.on_recovered) retry_.on_recovered(n);
            return true;
        }
        // Checked before on_failure, so the refusal that set failed_ is not reported as a
        // retryable failure.
        if (failed_) return false;  // retrying cannot help
        if (retry_.on_failure) retry_.on_failure(n, why);
        if (retry_.stop == nullptr || retry_.stop->load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        delay_ms = delay_ms < retry_.max_delay_ms / 2 ? delay_ms * 2 : retry_.max_delay_ms;
    }
}

// Only a refusing decoder (a failed sync) makes the failure permanent; other journal errors leave
// failed_ clear and stay retryable.
bool PartitionBatch::refused(std::string &why) {
    why = "cannot write the journal: " + decoder_.failure();
    if (decoder_.refusing()) {
        failed_ = true;
        failure_ = why;
    }
    return false;
}

// The transaction stays open across decode() and add() until commit() or finish() closes it, so
// repeated calls do nothing.
bool PartitionBatch::begin() {
    if (!journal_ || open_) return true;
    const bool ok = with_retry([this](std::string &why) { return decoder_.begin() || refused(why); });
    open_ = ok;
    return ok;
}

std::string_view PartitionBatch::decode(const uint8_t *packet, size_t len) {
    if (!begin()) return {};
    if (journal_) {
        // Packets are kept back to back, with their end offsets, so commit() can split them again
        // for a replay.
        packets_.append(reinterpret_cast<const char *>(packet), len);
        packet_ends_.push_back(packets_.size());
    }
    const std::string_view answer = decoder_.decode(packet, len);
    // An empty answer alone may only be a refused packet; refusing() is what turns it into a stop.
    if (answer.empty() && journal_ && decoder_.refusing()) {
        failed_ = true;
        failure_ = decoder_.failure();
    }
    return answer;
}

bool PartitionBatch::add(uint64_t seq, std::string_view line) {
    if (journal_) {
        if (!begin()) return false;
        lines_.append(line);
        // The line is only buffered, so it reaches the output after its packet is decoded but
        // before the commit.
        pending_seq_ = seq;
        ++pending_lines_;
        return true;
    }
    // In file mode the decoder has already saved the registry file for this packet, so the line is
    // written at once.
    return with_retry([&](std::string &why) {
        if (append_partition_line(log_, seq, line)) return true;
        why = std::string("cannot write out.jsonl: ") + std::strerror(errno);
        return false;
    });
}

bool PartitionBatch::write_output() {
    if (lines_.empty()) return true;
    const bool ok = with_retry([this](std::string &why) {
        // All buffered lines go out as one append tagged with the last sequence. A failed write is
        // cut back inside append_partition_line, so a retry appends the whole block again.
        if (append_partition_line(log_, pending_seq_, lines_)) return true;
        why = std::string("cannot write out.jsonl: ") + std::strerror(errno);
        return false;
    });
    if (!ok) return false;
    // The lines are cleared only after the write succeeds, so a failed finish() keeps them.
    lines_.clear();
    pending_seq_ = 0;
    pending_lines_ = 0;
    return true;
}

bool PartitionBatch::commit() {
    if (!open_) return true;
    // The commit records the output's last sequence, which write_output() has just moved to the
    // batch's last line.
    const uint64_t seq = log_.applied;
    bool redo = false;
    const bool ok = with_retry([&](std::string &why) {
        // A failed commit forgot the transaction: the same packets are
        // decoded again, against the state they were first decoded on.
        if (redo) {
            if (!decoder_.begin()) return refused(why);
            size_t from = 0;
            for (size_t end : packet_ends_) {
                decoder_.decode(reinterpret_cast<const uint8_t *>(packets_.data() + from), end - from);
                from = end;
            }
        }
        if (decoder_.commit(seq)) return true;
        redo = true;
        return refused(why);
    });
    if (!ok && !failed_ && redo) decoder_.abort();  // stopped while a redone transaction is open
    // The kept packets are dropped whether or not the commit worked.
    open_ = false;
    packets_.clear();
    packet_ends_.clear();
    return ok;
}

bool PartitionBatch::finish() {
    if (failed_) {
        if (open_) decoder_.abort();
        open_ = false;
        return false;
    }
    if (!write_output()) {
        if (open_) decoder_.abort();
        open_ = false;
        return false;
    }
    return commit();
}

bool resume_partition(PartitionLog &log, PacketDecoder &decoder, std::string &err) {
    uint64_t position = 0;
    bool has = false;
    if (!decoder.position(position, has)) {
        err = "the journal's last position is not a stream sequence";
        return false;
    }
    if (!has) {
        // A journal without a position takes the output's last sequence through an empty
        // transaction; this step is not retried.
        if (decoder.begin() && decoder.commit(log.applied)) return true;
        err = "recording the output's last sequence in the journal: " + decoder.failure();
        return false;
    }
    // A journal position of 120 against an output ending at 118 means lines the journal covers are
    // gone, and cutting cannot restore them. A position of 118 against 120 instead cuts the lines
    // above 118.
    if (position > log.applied) {
        err = "the registry's state reaches stream sequence " + std::to_string(position) +
              " but the output's last line is sequence " + std::to_string(log.applied) +
              ": output lines were lost (the output replaced, or a machine crash); the partition cannot resume";
        return false;
    }
    return cut_partition_log(log, position, err);
}

}  // namespace kvs
