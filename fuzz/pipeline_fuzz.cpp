// The batch pipeline on arbitrary request blobs. The compressor handle field
// is replaced by one of the harness's compressors (or an unknown handle), and
// the context number by a fresh one per input so inputs do not see each
// other's state. A result must be the announced count followed by exactly
// that many (or fewer, when the items ran out) well-formed packet entries.
#include <atomic>
#include <string>

#include "compress/records.h"
#include "fuzz_util.h"
#include "korvantessel_tamrel.h"
#include "sandbox.h"
#include "util/bytes.h"
#include "util/utf8.h"

using namespace kvfuzz;

namespace {
uint64_t make(uint32_t precision) {
    const std::string b = kvtest::config_blob(precision, 1, {{"cel", "C"}}, {{"ok", "U"}});
    return kv_compressor_create_v1(u8(b), b.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    enter_sandbox();
    static const uint64_t handles[4] = {make(2), make(0), make(18), 0xFFFFFFFFFFFFull};
    static uint64_t next_ctx = 1000;
    if (size < 24) {
        KV_CHECK(kv_pipeline_batch_v1(data, size, nullptr, 0) == 0);
        return 0;
    }
    std::string req(reinterpret_cast<const char*>(data), size);
    const uint32_t r = kv::load_u32be(u8(req) + 20);
    if (24 + uint64_t(r) <= size) {
        std::string_view root = std::string_view(req).substr(24, r);
        if (kv::utf8_valid(root) && !safe_root(root)) return 0;
    }
    std::string head;
    kv::put_u64(head, handles[data[0] & 3]);
    kv::put_u64(head, next_ctx++);
    req.replace(0, 16, head);

    static uint8_t out[1 << 18];
    const int32_t n = kv_pipeline_batch_v1(u8(req), req.size(), out, sizeof out);
    if (n > 0) {
        kv::ByteReader rd(out, size_t(n));
        uint32_t count = 0, entries = 0;
        KV_CHECK(rd.u32(count) && count == kv::load_u32be(u8(req) + 16));
        while (!rd.at_end()) {
            std::string_view pkt;
            KV_CHECK(rd.lp_bytes(pkt));
            ++entries;
            if (pkt.empty()) continue;
            uint64_t h[9];
            KV_CHECK(kv_parse_header_min(u8(pkt), pkt.size(), h, 9) == 1 && h[8] == 1 && h[3] == 1);
        }
        KV_CHECK(entries <= count);
    } else {
        KV_CHECK(n == 0 || size_t(-n) > sizeof out);
    }
    clear_sandbox();
    return 0;
}
