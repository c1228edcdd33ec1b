// What tells one version of a file from another without reading it: its
// device and inode, size and modification time. A rewrite by rename gives a
// new inode, an edit in place a new size or time.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace kv {

struct FileStamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_s = 0, mtime_ns = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

inline FileStamp file_stamp(const struct stat& st) {
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec),
            int64_t(st.st_mtim.tv_nsec)};
}

}  // namespace kv
