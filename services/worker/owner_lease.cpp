/*
 * Keeps a partition's owner lease: a fixed-size text record at the start of a lease file, holding
 * an epoch, pid, host and heartbeat time. acquire_partition retries opening the partition log
 * until it holds the lock and no other live owner has a fresh heartbeat. Then take_lease writes
 * and syncs a record with the next epoch. The owner keeps the returned fd, and renew_lease and
 * lease_held re-read through it, comparing the file's epoch with its own. drop_lease closes the fd
 * and resets the lease.
 */
#include "owner_lease.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace kvs {

namespace {

// One fixed-size record written at offset 0 in one write, so a reader never
// sees parts of two.
constexpr size_t kRecordSize = 128;

std::string this_host() {
    char host[65] = {0};
    // The last byte stays zero so the name is terminated even if gethostname truncates it.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknown";
    for (char *c = host; *c != '\0'; ++c)
        if (*c == ' ') *c = '_';
    return host;
}

bool parse(const char *text, LeaseRecord &out) {
    unsigned long long epoch = 0;
    long pid = 0;
    long long beat = 0;
    char host[65] = {0};
    // All four fields must match, so a truncated or garbled record is rejected as a whole.
    if (std::sscanf(text, "epoch %llu pid %ld host %64s beat_ms %lld", &epoch, &pid, host, &beat) != 4) return false;
    out.epoch = epoch;
    out.pid = pid;
    out.host = host;
    out.beat_ms = beat;
    return true;
}

bool read_fd(int fd, LeaseRecord &out) {
    // The extra zeroed byte terminates the text for sscanf even when all 128 bytes are read.
    char buf[kRecordSize + 1] = {0};
    const ssize_t n = ::pread(fd, buf, kRecordSize, 0);
    return n > 0 && parse(buf, out);
}

bool write_record(int fd, uint64_t epoch) {
    const std::string host = this_host();
    char buf[kRecordSize];
    std::memset(buf, ' ', sizeof buf);
    const int n = std::snprintf(buf, sizeof buf, "epoch %llu pid %ld host %s beat_ms %lld",
                                static_cast<unsigned long long>(epoch), static_cast<long>(::getpid()), host.c_str(),
                                static_cast<long long>(wall_ms()));
    // Text that would not fit in 127 bytes fails rather than being written truncated.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
    // Overwrites snprintf's terminator so the record is space-padded and ends in a newline at byte
    // 127.
    buf[n] = ' ';
    buf[kRecordSize - 1] = '\n';
    return ::pwrite(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf);
}

}  // namespace

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool read_lease(const std::string &path, LeaseRecord &out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = read_fd(fd, out);
    ::close(fd);
    return ok;
}

bool take_lease(OwnerLease &lease, const std::string &path, std::string &err) {
    lease.path = path;
    lease.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lease.fd < 0) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    LeaseRecord old;
    // One above the file's epoch, or 1 when the file is empty or unparsable; for example, a stored
    // epoch of 4 gives 5.
    lease.epoch = (read_fd(lease.fd, old) ? old.epoch : 0) + 1;
    // The new epoch is made durable before the caller writes anything under it.
    if (!write_record(lease.fd, lease.epoch) || ::fdatasync(lease.fd) != 0) {
        err = "writing " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool lease_held(const OwnerLease &lease) {
    LeaseRecord now;
    // A different epoch in the file means another owner has taken over.
    return lease.fd >= 0 && read_fd(lease.fd, now) && now.epoch == lease.epoch;
}

bool renew_lease(const OwnerLease &lease) { return lease_held(lease) && write_record(lease.fd, lease.epoch); }

void drop_lease(OwnerLease &lease) {
    if (lease.fd >= 0) ::close(lease.fd);
    // The reset fd of -1 makes lease_held and renew_lease return false afterwards.
    lease = OwnerLease{};
}

namespace {

// A lease another live owner still renews: its heartbeat is younger than
// the timeout and, on this host, its process is still there (a killed local
// owner's lease is free at once).
bool held_by_other(const LeaseRecord &r, int timeout_s) {
    // With timeout_s 5, a heartbeat 5000 ms old or older counts as abandoned.
    if (wall_ms() - r.beat_ms >= static_cast<int64_t>(timeout_s) * 1000) return false;
    if (r.host != this_host()) return true;
    // Our own pid, or an invalid one, cannot be another live owner here.
    if (r.pid == ::getpid() || r.pid <= 0) return false;
    // Signal 0 only probes for the process; EPERM means it exists under another user.
    return ::kill(static_cast<pid_t>(r.pid), 0) == 0 || errno == EPERM;
}

void report_stale(const std::string &path, unsigned partition, int timeout_s, int64_t &last_report) {
    LeaseRecord r;
    if (!read_lease(path, r)) return;
    const int64_t age = wall_ms() - r.beat_ms;
    // Reports only a stale heartbeat, and at most once every 10 seconds.
    if (age < static_cast<int64_t>(timeout_s) * 1000 || wall_ms() - last_report < 10000) return;
    last_report = wall_ms();
    std::fprintf(stderr,
                 "worker: partition %u: its owner (pid %ld on %s, epoch %llu) has not renewed its lease for %.1f s: "
                 "paused or hung; waiting for it to end (end it to hand the partition over)\n",
                 partition, r.pid, r.host.c_str(), static_cast<unsigned long long>(r.epoch),
                 static_cast<double>(age) / 1000.0);
}

}  // namespace

bool acquire_partition(PartitionLog &log, OwnerLease &lease, const std::string &dir, unsigned partition,
                       int timeout_s, const std::atomic<bool> &stop, std::string &err) {
    const std::string path = dir + "/lease";
    int64_t last_report = 0;
    bool said_unlocked = false;
    for (;;) {
        if (!open_partition_log(log, dir, 1, err)) {
            const bool busy = log.busy;
            close_partition_log(log);
            // Only a busy lock is waited on; any other open failure ends the attempt.
            if (!busy || stop.load()) return false;
            report_stale(path, partition, timeout_s, last_report);
            continue;
        }
        LeaseRecord r;
        // With no readable lease, or a stale or dead owner, the loop ends while still holding the
        // log's lock.
        if (!read_lease(path, r) || !held_by_other(r, timeout_s)) break;
        // The lock was free although another owner renews the lease: the
        // storage's locks do not reach that owner.
        if (!said_unlocked) {
            std::fprintf(stderr,
                         "worker: partition %u: lock free but the lease is renewed by pid %ld on %s; waiting until "
                         "it is %d s old\n",
                         partition, r.pid, r.host.c_str(), timeout_s);
            said_unlocked = true;
        }
        // The log is closed before sleeping, and every retry reopens it from the start.
        close_partition_log(log);
        if (stop.load()) {
            err = "stopped while waiting for the lease";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return take_lease(lease, path, err);
}

}  // namespace kvs
