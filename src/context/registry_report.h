// What the registry tells its host. Loads and saves never fail a call, but
// a host must be able to learn that a file was refused or that a source's
// state did not reach the disk: each such event is recorded for the calling
// thread (the thread whose call met it), numbered, with the file, what was
// being done and why.
//
// It also keeps, for the whole process, the registry files that a failed
// save left behind older than the state the packets made since and that
// could not be removed (a folder the process may not change): no context of
// this process loads them again until they change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/file_stamp.h"

namespace kv {

enum class RegistryOp : uint8_t {
    kLoad,    // a file was refused, whole or in part (what was refused is not used)
    kSave,    // a save failed; the file it would have replaced is gone
    kRemove,  // a save failed and the older file could not be removed either
};

struct RegistryFailure {
    uint64_t count = 0;  // failures recorded on this thread so far
    RegistryOp op = RegistryOp::kLoad;
    std::string path;
    int error = 0;  // the system's error number, 0 when the file itself was at fault
    std::string reason;
};

// Records a failure for the calling thread.
void report_registry_failure(RegistryOp op, std::string_view path, int error, std::string_view reason);
// The calling thread's latest failure (count 0: none yet).
const RegistryFailure& last_registry_failure() noexcept;

// The failure as a compact JSON object with keys count, errno, operation
// ("load", "save" or "remove"), path and reason (appended to out).
void registry_failure_json(const RegistryFailure& f, std::string& out);

// The process-wide memory of stale files, keyed by path.
void remember_stale_file(const std::string& path, const FileStamp& stamp);
void forget_stale_file(const std::string& path);
bool is_stale_file(const std::string& path, const FileStamp& stamp);

}  // namespace kv
