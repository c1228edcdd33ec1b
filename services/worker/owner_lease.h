// A partition's lease beside its lock: who owns the partition (an epoch that
// every new owner raises, its pid and host) and when it last showed it was
// alive (a heartbeat written every second).
//
// The lock file keeps a second process on the same machine out while the
// owner lives, but a paused (SIGSTOP) or hung owner keeps its lock, and on
// shared storage whose locks do not reach across machines there is no lock
// at all. The lease covers both:
// * a replacement that finds the lock held reports the owner as paused or
//   hung once its heartbeat is older than the timeout, and keeps waiting
//   (no exit, so no crash loop under a supervisor); ending the stale owner
//   hands the partition over;
// * a replacement that gets the lock but finds a heartbeat younger than the
//   timeout from another owner waits until it is older, then takes the
//   lease with a higher epoch;
// * an owner checks before every batch it writes that the lease still
//   carries its epoch; a resumed old owner that finds a newer one stops the
//   partition without writing or acknowledging anything.
// What stays open: an owner paused between that check and its write can
// still write once after a takeover; only storage that checks the epoch
// itself would close that window.
#pragma once

#include "partition_log.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace kvs {

struct LeaseRecord {
    uint64_t epoch = 0;
    long pid = 0;
    std::string host;
    int64_t beat_ms = 0;  // wall clock of the last heartbeat, ms since 1970
};

// Reads the lease at path; false when it does not exist or cannot be read.
bool read_lease(const std::string &path, LeaseRecord &out);

struct OwnerLease {
    std::string path;
    int fd = -1;
    uint64_t epoch = 0;
};

// Takes the lease with the epoch after the one in the file. The caller holds
// the partition's lock. On failure says why in err.
bool take_lease(OwnerLease &lease, const std::string &path, std::string &err);
// Writes a heartbeat; false when the lease now carries another epoch (the
// partition was taken over) or cannot be written.
bool renew_lease(const OwnerLease &lease);
// True while the lease still carries this owner's epoch.
bool lease_held(const OwnerLease &lease);
void drop_lease(OwnerLease &lease);

int64_t wall_ms();

// Opens the partition's log and takes its lease, waiting as long as it
// takes for a previous owner (reporting one that stopped renewing its lease
// beyond timeout_s) unless stop is set. False with the reason in err.
bool acquire_partition(PartitionLog &log, OwnerLease &lease, const std::string &dir, unsigned partition,
                       int timeout_s, const std::atomic<bool> &stop, std::string &err);

}  // namespace kvs
