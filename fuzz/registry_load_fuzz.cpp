// The registry loader on arbitrary file content: the bytes are written as the
// registry file of source 7 in a sandbox directory and loaded into a fresh
// state. What loads must survive a save and a second load unchanged, and the
// text reader must agree with the file loader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "context/registry.h"
#include "fuzz_util.h"
#include "registry_common.h"
#include "sandbox.h"

using namespace kvfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    enter_sandbox();
    const std::string path = kv::registry_path("reg", 7);
    ::mkdir("reg", 0777);
    ::mkdir("reg/00", 0777);
    ::mkdir("reg/00/00", 0777);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    KV_CHECK(fd >= 0);
    KV_CHECK(::write(fd, data, size) == ssize_t(size));
    ::close(fd);

    kv::FusionState st;
    kv::load_registry(st, 7, "reg");
    kv::SourceState from_text;
    const bool ok = kv::registry_source_from_text(std::string_view(reinterpret_cast<const char*>(data), size), from_text);
    const kv::SourceState* loaded = kv::source_find(st, 7);
    KV_CHECK(ok == (loaded != nullptr));
    if (loaded) {
        // Only whole templates are taken: one value per slot, so no value
        // can land in another's slot.
        for (const auto& [id, sig] : loaded->sig_by_tid) {
            const auto vals = loaded->last_vals.find(id);
            KV_CHECK(vals != loaded->last_vals.end());
            KV_CHECK(vals->second.size() == size_t(std::count(sig.begin(), sig.end(), '\x01')));
        }
        // Duplicate ids ("7" and "07") may leave either template; compare the
        // second reading against the first, not against the text.
        kv::save_registry(st, 7, "again");
        kv::FusionState st2;
        kv::load_registry(st2, 7, "again");
        const kv::SourceState* back = kv::source_find(st2, 7);
        KV_CHECK(back != nullptr);
        check_same_source(*loaded, *back);
    }
    ::unlink(path.c_str());
    clear_sandbox();
    return 0;
}
