// Registry paths and the file system side of loading and saving.
#include "service/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "service/scratch.h"

namespace kv {
namespace {

// Reads a whole regular file. Anything else under the name (a directory, a
// FIFO that would block, a device) counts as unreadable.
bool read_file(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        out.clear();
        out.reserve(size_t(st.st_size));
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, size_t(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    return ok;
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

// Replaces the file at `path` as a whole: the text goes to a fresh file
// beside it, which is then renamed over the old one, so no reader (and no
// crash) ever meets a half-written registry file. The temporary name starts
// with "." and ends in ".tmp", so the loader never takes it for a source.
// Four system calls when the directory exists (open, write, close, rename),
// and names built in a buffer the thread keeps.
void replace_file(const std::string& path, std::string_view text) {
    static std::atomic<uint64_t> seq{0};
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    thread_local std::string tmp;
    char pid[16];
    const std::string_view pid_text(pid, size_t(std::to_chars(pid, pid + sizeof pid, ::getpid()).ptr - pid));

    // A writer killed mid-save leaves its temporary file behind. A later
    // process that gets the same pid (common in containers) would meet those
    // names again, so a name that exists already is skipped, not fatal.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY;
    int fd = -1;
    bool made_dirs = false;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        char n[24];
        const auto r = std::to_chars(n, n + sizeof n, seq.fetch_add(1, std::memory_order_relaxed));
        tmp.assign(path, 0, slash + 1);
        tmp += '.';
        tmp.append(path, slash + 1);
        tmp += '.';
        tmp += pid_text;
        tmp += '.';
        tmp.append(n, r.ptr);
        tmp += ".tmp";
        fd = ::open(tmp.c_str(), flags, 0666);
        if (fd < 0 && errno == ENOENT && !made_dirs) {
            make_dirs(tmp);
            made_dirs = true;
            fd = ::open(tmp.c_str(), flags, 0666);
        }
        if (fd < 0 && errno != EEXIST) return;
    }
    if (fd < 0) return;
    const bool written = write_all(fd, text);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
    trim_scratch(tmp);
}

}  // namespace

void load_registry(FusionState& state, uint32_t aid, std::string_view root) {
    if (source_find(state, aid) != nullptr || root.empty()) return;
    // A NUL would silently cut the path short and name another file.
    if (root.find('\0') != std::string_view::npos) return;
    std::string text;
    if (!read_file(registry_path(root, aid), text)) return;
    SourceState src;
    if (registry_source_from_text(text, src)) source_replace(state, aid, std::move(src));
}

void save_registry(const FusionState& state, uint32_t aid, std::string_view root) {
    if (root.empty() || root.find('\0') != std::string_view::npos) return;
    const SourceState* src = source_find(state, aid);
    if (src == nullptr) return;
    thread_local std::string path, text;
    registry_path(path, root, aid);
    registry_text(text, aid, *src);
    replace_file(path, text);
    trim_scratch(path);
    trim_scratch(text);
}

}  // namespace kv
