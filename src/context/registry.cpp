// Registry paths and the file system side of loading and saving.
#include "context/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "context/registry_report.h"
#include "util/workspace.h"

namespace kv {
namespace {

// Refused files a state remembers; past it the memory starts over.
constexpr size_t kContextRefusedFiles = size_t(1) << 16;

// Reads a whole regular file of at most kMaxRegistryFileBytes. 0 when it
// did, else why not: ENOENT when there is no file (the source simply starts
// fresh), EISDIR for a directory, EINVAL for anything else that is not a
// regular file (a FIFO that would block, a device), EFBIG past the cap, or
// the system's error. `st` describes the file when it could be examined
// (false in `have_stat` otherwise).
int read_file(const std::string& path, std::string& out, struct stat& st, bool& have_stat) {
    have_stat = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        have_stat = err != ENOENT && ::stat(path.c_str(), &st) == 0;
        return err;
    }
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else {
        have_stat = true;
        if (S_ISDIR(st.st_mode))
            err = EISDIR;
        else if (!S_ISREG(st.st_mode))
            err = EINVAL;
        else if (uint64_t(st.st_size) > kMaxRegistryFileBytes)
            err = EFBIG;
    }
    if (err == 0) {
        out.clear();
        out.reserve(size_t(st.st_size));
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, size_t(n));
                if (out.size() > kMaxRegistryFileBytes) {  // grew while read
                    err = EFBIG;
                    break;
                }
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                err = errno;
                break;
            }
        }
    }
    ::close(fd);
    return err;
}

// Creates every missing directory of the path up to its last "/".
void make_dirs(std::string& path) {
    const size_t last = path.rfind('/');
    for (size_t i = 1; i <= last && last != std::string::npos; ++i) {
        if (path[i] != '/') continue;
        path[i] = '\0';
        ::mkdir(path.c_str(), 0777);
        path[i] = '/';
    }
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(size_t(n));
    }
    return true;
}

// The one temporary name of a registry file: ".<name>.tmp" beside it. Built
// into a buffer the calling thread keeps, so a steady save allocates nothing.
const std::string& temporary_path(const std::string& path, size_t slash) {
    std::string& tmp = thread_work<RegistryWork>().temporary;
    tmp.assign(path, 0, slash + 1);
    tmp += '.';
    tmp.append(path, slash + 1);
    tmp += ".tmp";
    return tmp;
}

// Opens and locks the temporary of a registry file. A writer holds an
// exclusive lock on it from before it writes until it has renamed it, and
// the system drops the lock of a writer that dies. So the file under the
// name, once locked, is either new or the leftover of a writer that is gone,
// and is ours to overwrite or remove. The name may have been renamed or
// removed by the holder we waited for: then it is opened again. `size`
// receives the locked file's length.
int lock_temporary(const std::string& tmp, int open_flags, off_t& size) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::open(tmp.c_str(), open_flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
        if (fd < 0) return -1;
        const bool wait = (open_flags & O_CREAT) != 0;
        int rc;
        while ((rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0 && wait) rc = 0;  // a file system without locks: write unlocked, as before
        struct stat held, named;
        if (rc == 0 && ::fstat(fd, &held) == 0 && ::stat(tmp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            size = held.st_size;
            return fd;
        }
        ::close(fd);
        if (rc != 0) return -1;  // a live writer holds it (only when not waiting)
    }
    return -1;
}

// Replaces the file at `path` as a whole: the text goes to the temporary
// beside it, which is then renamed over the old one, so no reader (and no
// crash) ever meets a half-written registry file. The temporary's name
// starts with "." and ends in ".tmp", so the loader never takes it for a
// source. 0 when the new text arrived whole, else the system's error number
// of the step that failed.
int replace_file(const std::string& path, std::string_view text) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return EINVAL;
    const std::string& tmp = temporary_path(path, slash);
    const int flags = O_WRONLY | O_CREAT;
    off_t size = 0;
    int fd = lock_temporary(tmp, flags, size);
    if (fd < 0 && errno == ENOENT) {
        std::string dirs = tmp;
        make_dirs(dirs);
        fd = lock_temporary(tmp, flags, size);
    }
    if (fd < 0) return errno != 0 ? errno : EIO;
    // Usually the temporary is new (the last save renamed it away); only a
    // leftover of a writer that died needs cutting. Renamed while still
    // locked: once the lock is gone another writer may open the name and
    // must not find our finished text under it.
    int err = 0;
    if (size != 0 && ::ftruncate(fd, 0) != 0) err = errno;
    if (err == 0 && !write_all(fd, text)) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(tmp.c_str());
    if (::close(fd) != 0 && err == 0) {
        err = errno;
        ::unlink(path.c_str());  // its text may not have reached the file
    }
    return err;
}

// Removes the temporary of a registry file left by a writer that is gone.
void sweep_temporary(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    const std::string& tmp = temporary_path(path, slash);
    off_t size = 0;
    const int fd = lock_temporary(tmp, O_RDONLY | O_NONBLOCK, size);
    if (fd < 0) return;
    ::unlink(tmp.c_str());
    ::close(fd);
}

}  // namespace

void load_registry(FusionState& state, uint32_t aid, std::string_view root) {
    if (root.empty() || source_find(state, aid) != nullptr) return;
    // A NUL would silently cut the path short and name another file.
    if (root.find('\0') != std::string_view::npos) return;
    const std::string path = registry_path(root, aid);
    sweep_temporary(path);
    std::string text;
    struct stat st;
    bool have_stat = false;
    const int err = read_file(path, text, st, have_stat);
    if (err == ENOENT) return;  // no file: the source starts fresh
    const FileStamp stamp = have_stat ? file_stamp(st) : FileStamp{};
    // A version of the file this state refused already is not read again.
    if (have_stat) {
        if (auto it = state.refused_files.find(aid); it != state.refused_files.end() && it->second == stamp) return;
    }
    std::string why;
    SourceState src;
    bool loaded = false;
    if (err == EFBIG) {
        why = "larger than the " + std::to_string(kMaxRegistryFileBytes) + " bytes a source's file can need";
    } else if (err == EISDIR || err == EINVAL) {
        why = err == EISDIR ? "a directory, not a file" : "not a regular file";
    } else if (err != 0) {
        why = std::strerror(err);
    } else if (is_stale_file(path, stamp)) {
        why = "older than the source's state: a save of this process failed and could not remove it";
    } else {
        loaded = registry_source_from_text(text, src, &why);
    }
    if (loaded) {
        state.refused_files.erase(aid);
        source_replace(state, aid, std::move(src));
    } else if (have_stat) {
        // Bounded like the sources: forgetting only costs one more reading.
        if (state.refused_files.size() >= kContextRefusedFiles) state.refused_files.clear();
        state.refused_files[aid] = stamp;
    }
    const int reported = (err == EFBIG || err == EISDIR || err == EINVAL) ? 0 : err;
    if (!why.empty()) report_registry_failure(RegistryOp::kLoad, path, reported, why);
}

void save_registry(const FusionState& state, uint32_t aid, std::string_view root) {
    if (root.empty() || root.find('\0') != std::string_view::npos) return;
    const SourceState* src = source_find(state, aid);
    if (src == nullptr) return;
    RegistryWork& work = thread_work<RegistryWork>();
    std::string& path = work.path;
    std::string& text = work.text;
    registry_path(path, root, aid);
    registry_text(text, aid, *src);
    const int err = replace_file(path, text);
    if (err == 0) {
        forget_stale_file(path);
        return;
    }
    // A file the save could not replace holds an older state of the source.
    // Loaded later (after a restart, or once the context dropped the source)
    // it would make a sender encode against values the receiver no longer
    // has. Without it the source starts fresh and its next packet is FULL.
    const std::string saved = std::string("could not be saved: ") + std::strerror(err);
    struct stat st;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        forget_stale_file(path);
        report_registry_failure(RegistryOp::kSave, path, err, saved + "; the older file was removed");
    } else if (const int rm = errno; ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Something that is no file (a directory) stands in the way: no load
        // takes it for the source, so nothing stale remains.
        report_registry_failure(RegistryOp::kSave, path, err, saved + "; no file stands at the path");
    } else {
        // Nothing on disk could be changed. This process will not load the
        // file again; a restarted one would, so the host must hear of it.
        remember_stale_file(path, file_stamp(st));
        report_registry_failure(RegistryOp::kRemove, path, rm,
                                saved + "; the older file, now stale, could not be removed: " + std::strerror(rm));
    }
}

void RegistryWork::keep_small() {
    kv::keep_small(path);
    kv::keep_small(text);
    kv::keep_small(temporary);
    kv::keep_small(b64);
    kv::keep_small(ids);
}

}  // namespace kv
