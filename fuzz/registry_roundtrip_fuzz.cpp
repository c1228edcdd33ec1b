// Registry save -> load on arbitrary source memories. The input describes a
// source: a count, then per template an id, the template bytes and its values
// (all length-prefixed). The memory is saved to a file and loaded back into a
// fresh state, and must come back as the registry keeps it: every whole
// template (one value per slot; the empty text when its bytes are not
// UTF-8), the values of templates that have any, and next_tid from the
// largest id loaded. A template whose value count is not its slot count is
// left out, and a source of more than 232 templates is refused whole.
#include <algorithm>
#include <string>

#include "context/registry.h"
#include "fuzz_util.h"
#include "registry_common.h"
#include "sandbox.h"
#include "util/bytes.h"
#include "util/utf8.h"

using namespace kvfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    enter_sandbox();
    kv::ByteReader r(data, size);
    uint8_t count = 0;
    uint32_t aid = 0;
    if (!r.u32(aid) || !r.u8(count)) return 0;
    kv::FusionState st;
    kv::SourceState src;
    for (uint8_t i = 0; i < count; ++i) {
        uint32_t tid = 0;
        uint8_t nvals = 0;
        std::string_view sig;
        if (!r.u32(tid) || !r.lp_bytes(sig) || !r.u8(nvals)) return 0;
        std::vector<std::string> vals;
        for (uint8_t v = 0; v < nvals; ++v) {
            std::string_view val;
            if (!r.lp_bytes(val)) return 0;
            vals.emplace_back(val);
        }
        std::string text = kv::utf8_valid(sig) ? std::string(sig) : std::string();
        src.tid_by_sig[text] = tid;
        src.sig_by_tid[tid] = text;
        src.last_vals[tid] = std::move(vals);
    }
    // Ids the map no longer owns (a template registered twice) are not saved.
    kv::SourceState want;
    for (const auto& [tid, sig] : src.sig_by_tid) {
        auto vals = src.last_vals.find(tid);
        const size_t have = vals == src.last_vals.end() ? 0 : vals->second.size();
        if (have != size_t(std::count(sig.begin(), sig.end(), '\x01'))) continue;
        want.sig_by_tid[tid] = sig;
        want.tid_by_sig[sig] = tid;
        if (auto it = src.last_vals.find(tid); it != src.last_vals.end()) want.last_vals[tid] = it->second;
    }
    const size_t src_templates = src.sig_by_tid.size();
    kv::source_replace(st, aid, std::move(src));
    kv::save_registry(st, aid, "reg/");

    kv::FusionState back;
    kv::load_registry(back, aid, "reg");
    const kv::SourceState* got = kv::source_find(back, aid);
    if (want.sig_by_tid.empty() || src_templates > kv::kMaxRegistryTemplates) {
        KV_CHECK(got == nullptr);
    } else {
        KV_CHECK(got != nullptr);
        check_same_source(want, *got);
    }
    clear_sandbox();
    return 0;
}
