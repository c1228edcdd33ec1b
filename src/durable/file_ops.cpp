/*
 * Small POSIX file helpers for the durable code, with writes, syncs, renames, opens and directory
 * creation routed through a FileSeam. file_seam() returns the seam installed by set_file_seam or,
 * when none is, a static one calling the system directly. write_at loops over short and
 * interrupted pwrites; replace_file writes a sibling ".tmp", optionally syncs it, renames it over
 * the target and syncs the parent directory. Failures come back as text built by io_error from
 * errno, so each is formed right after the failing call.
 */
#include "durable/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kv {
namespace {

// A function-local static, built on first use.
FileSeam& system_seam() {
    static FileSeam seam;
    return seam;
}

// Null selects system_seam(); the release store pairs with the acquire load in file_seam().
std::atomic<FileSeam*> g_seam{nullptr};

// "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int FileSeam::open(const std::string& path, int flags, mode_t mode) {
    int fd;
    // Retries only on EINTR; O_CLOEXEC is added to every open.
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}
ssize_t FileSeam::pwrite(int fd, const std::string&, const void* data, size_t n, off_t at) {
    return ::pwrite(fd, data, n, at);
}
int FileSeam::fdatasync(int fd, const std::string&) { return ::fdatasync(fd); }
int FileSeam::ftruncate(int fd, const std::string&, off_t len) { return ::ftruncate(fd, len); }
int FileSeam::rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }
int FileSeam::mkdir(const std::string& path) { return ::mkdir(path.c_str(), 0777); }
int FileSeam::sync_dir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int r = ::fsync(fd);
    // errno is saved across close so the caller reports the fsync failure, not anything close set.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return r;
}
int FileSeam::sync_tree(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // syncfs flushes the whole filesystem holding `dir`, not just that directory.
    const int r = ::syncfs(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return r;
}

FileSeam& file_seam() {
    FileSeam* s = g_seam.load(std::memory_order_acquire);
    return s ? *s : system_seam();
}

void set_file_seam(FileSeam* seam) { g_seam.store(seam, std::memory_order_release); }

// Example: "cannot write /d/j: No space left on device".
std::string io_error(std::string_view what, const std::string& path) {
    std::string e(what);
    e += ' ';
    e += path;
    e += ": ";
    e += std::strerror(errno);
    return e;
}

bool write_at(int fd, const std::string& path, std::string_view data, off_t at, std::string& err) {
    FileSeam& seam = file_seam();
    while (!data.empty()) {
        const ssize_t n = seam.pwrite(fd, path, data.data(), data.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero-byte write would loop forever, so it is reported as ENOSPC.
            if (n == 0) errno = ENOSPC;  // no progress: the device takes no more
            err = io_error("cannot write", path);
            return false;
        }
        data.remove_prefix(size_t(n));
        at += n;
    }
    return true;
}

bool sync_file(int fd, const std::string& path, std::string& err) {
    if (file_seam().fdatasync(fd, path) == 0) return true;
    err = io_error("cannot sync", path);
    return false;
}

bool make_dirs(const std::string& dir, std::string& err) {
    FileSeam& seam = file_seam();
    std::string part;
    // i runs up to dir.size() so the full path is made last; "/x/y" creates "/x" then "/x/y",
    // skipping the empty prefix before the leading slash.
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') continue;
        part.assign(dir, 0, i);
        if (seam.mkdir(part) == 0 || errno == EEXIST) continue;
        struct stat st;
        // Another error on an existing directory (such as EACCES) still counts as success.
        if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        err = io_error("cannot create directory", part);
        return false;
    }
    return true;
}

bool replace_file(const std::string& path, std::string_view data, bool sync, std::string& err) {
    FileSeam& seam = file_seam();
    const std::string tmp = path + ".tmp";
    const int fd = seam.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        err = io_error("cannot create", tmp);
        return false;
    }
    // The descriptor is closed whether or not the write succeeded; with sync false neither the
    // file nor the directory is synced.
    bool ok = write_at(fd, tmp, data, 0, err) && (!sync || sync_file(fd, tmp, err));
    ::close(fd);
    // rename replaces `path` in one step, so readers see the old or the new contents.
    if (ok && seam.rename(tmp, path) != 0) {
        err = io_error("cannot rename over", path);
        ok = false;
    }
    if (ok && sync && seam.sync_dir(parent_of(path)) != 0) {
        err = io_error("cannot sync directory", parent_of(path));
        ok = false;
    }
    // Only the temp file is removed; after a successful rename with a failed directory sync the
    // target already holds the new data.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

bool read_whole(const std::string& path, std::string& out, std::string& err) {
    // O_NONBLOCK keeps opening a FIFO from blocking before the regular-file check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        err = io_error("cannot open", path);
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) {
        errno = EINVAL;
        err = io_error("not a regular file:", path);
    }
    out.clear();
    // Reading runs to end of file, not to st_size, so the reserve is only a hint.
    if (ok) out.reserve(size_t(st.st_size));
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            err = io_error("cannot read", path);
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace kv
