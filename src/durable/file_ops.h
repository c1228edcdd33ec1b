// The file system calls of a durable directory, all through one seam so that
// tests can make them fail (a full disk, a failing sync) or record them (to
// rebuild what a machine crash could leave on disk). Each helper reports a
// failure with an error text naming what failed, the path and the system's
// error text.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kv {

class FileSeam {
public:
    virtual ~FileSeam() = default;
    // The system calls of the same names; -1 with errno set on failure.
    virtual int open(const std::string& path, int flags, mode_t mode);
    virtual ssize_t pwrite(int fd, const std::string& path, const void* data, size_t n, off_t at);
    virtual int fdatasync(int fd, const std::string& path);
    virtual int ftruncate(int fd, const std::string& path, off_t len);
    virtual int rename(const std::string& from, const std::string& to);
    virtual int mkdir(const std::string& path);
    // fsync of a directory, and syncfs of the file system holding it.
    virtual int sync_dir(const std::string& dir);
    virtual int sync_tree(const std::string& dir);
};

// The seam in use: the system's unless a test set another.
FileSeam& file_seam();
// Tests only; null restores the system's. Not to be changed while a durable
// context is open.
void set_file_seam(FileSeam* seam);

// "<what> <path>: <strerror(errno)>".
std::string io_error(std::string_view what, const std::string& path);

// Writes all of `data` at offset `at`.
bool write_at(int fd, const std::string& path, std::string_view data, off_t at, std::string& err);
bool sync_file(int fd, const std::string& path, std::string& err);
// Creates every missing directory of `dir` (which itself too).
bool make_dirs(const std::string& dir, std::string& err);
// Replaces `path` whole: a temporary beside it, written (and synced, with
// `sync`), renamed over it (and the directory synced, with `sync`).
bool replace_file(const std::string& path, std::string_view data, bool sync, std::string& err);
// Reads a whole regular file; false with err set when it cannot.
bool read_whole(const std::string& path, std::string& out, std::string& err);

}  // namespace kv
