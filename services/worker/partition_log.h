// A partition's directory on the worker's storage: its lock, its output (one
// JSON line per applied stream message, each carrying the message's stream
// sequence) and its registry directory.
//
// With the registry's journal (the default) the journal's position is the
// checkpoint and the output is cut back to it on start (partition_batch.h).
// In the registry's file mode the output is the checkpoint. A message is
// applied in this order: the library decodes it and saves the source's
// registry file, then its line is appended, then it is acknowledged. The
// last complete line therefore names the last sequence whose reading is out,
// and the registry holds that message's effect and at most one more: the
// message right after it, whose line a crash prevented. Applying that one
// again is harmless (its changed values are absolute, so the state and the
// text come out the same), and everything at or below the checkpoint is
// skipped, so no message is ever decoded against state newer than the one it
// was made for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvs {

struct PartitionLog {
    int lock_fd = -1;
    int out_fd = -1;
    uint64_t applied = 0;  // stream sequence of the last line in the output
    uint64_t truncated_bytes = 0;  // a torn last line removed on open
    uint64_t cut_lines = 0, cut_bytes = 0;  // lines past the state's position removed on open
    uint64_t size = 0;             // bytes of complete lines
    bool torn = false;             // a failed append left a part that is still to be cut
    bool busy = false;             // open failed because another process holds the lock
};

// Creates dir if needed, takes its lock (waiting up to wait_seconds for a
// previous owner to go away), drops a torn last line and reads the last
// applied sequence. On failure says why in err.
bool open_partition_log(PartitionLog &log, const std::string &dir, int wait_seconds, std::string &err);

// Removes the last lines while their sequence is above `position`: lines a
// worker wrote for a batch whose state change never reached the journal.
bool cut_partition_log(PartitionLog &log, uint64_t position, std::string &err);

// Appends one complete line (ending in a line feed) for sequence seq. On
// failure (a full disk) the part written is cut off again, errno tells why,
// and the same line can simply be appended again later.
bool append_partition_line(PartitionLog &log, uint64_t seq, std::string_view line);

void close_partition_log(PartitionLog &log);

}  // namespace kvs
