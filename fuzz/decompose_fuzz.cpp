// Decomposition of arbitrary bytes through the entry point. The blob must be
// self-consistent (its three counts add up to its length), size negotiation
// must give the same answer twice, and the internal result must match it.
#include <string>

#include "decompose/decompose.h"
#include "fuzz_util.h"
#include "korvantessel_tamrel.h"
#include "util/bytes.h"
#include "util/utf8.h"

using kvfuzz::u8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int32_t need = kv_auto_decompose_input(data, size, nullptr, 0);
    KV_CHECK(need <= 0);
    if (need == 0) return 0;
    std::string blob(size_t(-need), '\0');
    KV_CHECK(kv_auto_decompose_input(data, size, reinterpret_cast<uint8_t*>(blob.data()), blob.size() - 1) == need);
    KV_CHECK(kv_auto_decompose_input(data, size, reinterpret_cast<uint8_t*>(blob.data()), blob.size()) == -need);

    kv::ByteReader r(u8(blob), blob.size());
    uint32_t t = 0, l = 0, n = 0;
    std::string_view ts, tmpl;
    KV_CHECK(r.u32(t) && r.u32(l) && r.u32(n) && r.bytes(t, ts) && r.bytes(l, tmpl));
    std::vector<std::string_view> values;
    for (uint32_t i = 0; i < n; ++i) {
        std::string_view v;
        KV_CHECK(r.lp_bytes(v));
        values.push_back(v);
    }
    KV_CHECK(r.at_end());

    std::string_view text(reinterpret_cast<const char*>(data), size);
    KV_CHECK(kv::utf8_valid(text));
    std::string tmpl2 = "left over";
    kv::Decomposition d;
    KV_CHECK(kv::decompose(text, tmpl2, d));
    KV_CHECK(tmpl2 == tmpl && d.ts == ts && d.values.size() == values.size());
    for (size_t i = 0; i < values.size(); ++i) KV_CHECK(d.values[i] == values[i]);
    KV_CHECK(values.size() % 2 == 0);
    KV_CHECK(ts.find('.') == std::string_view::npos && ts.find('|') == std::string_view::npos);
    if (text.find(kv::kSlot) == std::string_view::npos) {
        size_t slots = 0;
        for (char c : tmpl) slots += c == kv::kSlot;
        KV_CHECK(slots == values.size());
    }
    return 0;
}
