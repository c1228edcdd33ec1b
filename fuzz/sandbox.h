// A private working directory for harnesses that make the library write
// registry files. The harness moves into a fresh directory under $TMPDIR and
// only lets relative registry roots without ".." through, so whatever the
// fuzzer puts in a request, files land below that directory; it is emptied
// after every input so runs stay reproducible.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace kvfuzz {

inline void enter_sandbox() {
    static bool done = false;
    if (done) return;
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvfuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) {
        perror("sandbox");
        abort();
    }
    done = true;
}

// Registry roots the harness lets the library use: relative, no ".." part.
inline bool safe_root(std::string_view root) {
    if (root.empty()) return true;
    if (root.front() == '/' || root.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    while (start <= root.size()) {
        size_t end = root.find('/', start);
        if (end == std::string_view::npos) end = root.size();
        if (root.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

inline int remove_entry(const char* path, const struct stat*, int, struct FTW* ftw) {
    if (ftw->level > 0) ::remove(path);
    return 0;
}

// Empties the sandbox (the current directory).
inline void clear_sandbox() { nftw(".", remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace kvfuzz
