/*
 * Keeps a partition's output file made of whole lines. Opening takes an exclusive flock on the
 * lock file, trims a partial last line, and reads that last line's sequence into log.applied.
 * log.size counts the bytes of complete lines, and appends, cuts and the torn flag all truncate
 * back to it, so a line is either in the file whole or not at all. cut_partition_log() removes
 * lines from the end while their sequence exceeds a given position. Each sequence is read from the
 * start of its line, which must be {"seq": followed by a nonzero number.
 */
#include "partition_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace kvs {

namespace {

std::string sys_error(const std::string &what) { return what + ": " + std::strerror(errno); }

// Creates each prefix that ends before a slash, then the whole path: for a/b it tries a, then a/b.
// Starting at 1 skips the empty prefix of an absolute path, and directories that already exist are
// accepted.
bool make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Finds the last line feed at or before `end` (exclusive), reading backwards
// in blocks; -1 when there is none.
int64_t last_newline_before(int fd, int64_t end) {
    std::vector<char> block(65536);
    while (end > 0) {
        // Each pass reads the block that ends at end: with end 70000 it reads bytes 4464 to 69999,
        // then 0 to 4463.
        const int64_t start = end > static_cast<int64_t>(block.size()) ? end - static_cast<int64_t>(block.size()) : 0;
        const size_t n = static_cast<size_t>(end - start);
        // -2 marks a short or failed read, and callers treat it as an I/O error.
        if (::pread(fd, block.data(), n, start) != static_cast<ssize_t>(n)) return -2;
        for (size_t i = n; i > 0; --i)
            if (block[i - 1] == '\n') return start + static_cast<int64_t>(i - 1);
        end = start;
    }
    return -1;
}

// Sets log.applied from the last complete line (0 when there is none).
bool read_last_sequence(PartitionLog &log, std::string &err) {
    log.applied = 0;
    if (log.size == 0) return true;
    // The search stops before size-1 to skip the last line's own line feed, so prev is the feed
    // that ends the line before it. It is -1 for the first line, and reading then starts at byte
    // 0.
    const int64_t prev = last_newline_before(log.out_fd, static_cast<int64_t>(log.size) - 1);
    // The zero fill terminates the 31 bytes read for sscanf, which is room enough for the prefix
    // and a 64-bit number.
    char head[32] = {0};
    const ssize_t n = prev == -2 ? -1 : ::pread(log.out_fd, head, sizeof head - 1, prev + 1);
    unsigned long long seq = 0;
    // Sequence 0 is rejected because applied 0 means the file has no line.
    if (n <= 0 || std::sscanf(head, "{\"seq\":%llu", &seq) != 1 || seq == 0) {
        err = "last line does not start with a sequence";
        return false;
    }
    log.applied = seq;
    return true;
}

}  // namespace

bool open_partition_log(PartitionLog &log, const std::string &dir, int wait_seconds, std::string &err) {
    if (!make_dirs(dir + "/registry")) {
        err = sys_error("creating " + dir);
        return false;
    }
    const std::string lock_path = dir + "/lock", out_path = dir + "/out.jsonl";
    log.lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (log.lock_fd < 0) {
        err = sys_error(lock_path);
        return false;
    }
    // One owner per partition: a replacement waits here until the process it
    // replaces has gone (the kernel drops the lock when a process dies).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    // Tries without blocking every 50 ms until the deadline; busy separates a lock held elsewhere
    // from other flock errors.
    while (::flock(log.lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            log.busy = errno == EWOULDBLOCK;
            err = sys_error("locking " + lock_path + " (another worker owns the partition)");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // O_APPEND puts every write at the current end, including after a truncation has moved that
    // end back.
    log.out_fd = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    struct stat st;
    if (log.out_fd < 0 || ::fstat(log.out_fd, &st) != 0) {
        err = sys_error(out_path);
        return false;
    }
    const int64_t size = st.st_size;
    // A 100-byte file whose last line feed is at byte 79 keeps 80 bytes and drops 20. A file
    // ending in a line feed keeps everything.
    const int64_t last_nl = last_newline_before(log.out_fd, size);
    if (last_nl == -2) {
        err = sys_error("reading " + out_path);
        return false;
    }
    const int64_t keep = last_nl + 1;  // 0 when there is no complete line
    if (keep < size) {
        if (::ftruncate(log.out_fd, keep) != 0) {
            err = sys_error("truncating " + out_path);
            return false;
        }
        log.truncated_bytes = static_cast<uint64_t>(size - keep);
    }
    log.size = static_cast<uint64_t>(keep);
    if (!read_last_sequence(log, err)) {
        err = out_path + ": " + err;
        return false;
    }
    return true;
}

bool cut_partition_log(PartitionLog &log, uint64_t position, std::string &err) {
    // Each pass drops the last line and rereads the new last sequence, stopping at the first line
    // at or below position. If the file empties, applied becomes 0 and the loop ends.
    while (log.applied > position) {
        const int64_t prev = last_newline_before(log.out_fd, static_cast<int64_t>(log.size) - 1);
        if (prev == -2) {
            err = sys_error("reading the output");
            return false;
        }
        const uint64_t start = static_cast<uint64_t>(prev + 1);
        if (::ftruncate(log.out_fd, static_cast<off_t>(start)) != 0) {
            err = sys_error("truncating the output");
            return false;
        }
        log.cut_bytes += log.size - start;
        ++log.cut_lines;
        log.size = start;
        if (!read_last_sequence(log, err)) return false;
    }
    return true;
}

bool append_partition_line(PartitionLog &log, uint64_t seq, std::string_view line) {
    // A part left by an earlier failed append is cut first; if that cut fails again, nothing is
    // written.
    if (log.torn) {
        if (::ftruncate(log.out_fd, static_cast<off_t>(log.size)) != 0) return false;
        log.torn = false;
    }
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(log.out_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns zero bytes is reported as ENOSPC.
            const int why = n == 0 ? ENOSPC : errno;
            // The part written is cut off before anything else is written
            // after it (here or, if that fails too, on the next attempt).
            if (done > 0) log.torn = ::ftruncate(log.out_fd, static_cast<off_t>(log.size)) != 0;
            // errno is set back because ftruncate may have changed it.
            errno = why;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    log.size += line.size();
    log.applied = seq;
    return true;
}

// Resetting every field, applied and the counters included, lets the same struct be opened again.
void close_partition_log(PartitionLog &log) {
    if (log.out_fd >= 0) ::close(log.out_fd);
    if (log.lock_fd >= 0) ::close(log.lock_fd);
    log = PartitionLog{};
}

}  // namespace kvs
