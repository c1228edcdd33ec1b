// Fact record -> compressed fact text -> decomposition. The first byte picks
// a compressor, the rest is the record. Every text the compression writes
// must decompose, its template, timestamp and values must re-assemble the
// text (with empty segments dropped and a closing "|", which is how
// decomposition normalises it), and the timestamp must be the 8-character
// text of the header: fields that would break this are refused. The memo a
// sending source keeps of its last record must not change any of it: every
// record also goes through one memo kept across inputs (fuzzed records are
// mostly small changes of earlier ones) and then again through the memo it
// just filled, and both must give the parts that no memo gives.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "compress/compressor.h"
#include "decompose/decompose.h"
#include "fuzz_util.h"
#include "util/base64.h"
#include "util/bytes.h"

using namespace kvfuzz;

namespace {

std::shared_ptr<kv::FactCompressor> make(uint32_t precision, uint8_t secs, bool codes) {
    std::string b;
    kv::put_u32(b, precision);
    kv::put_u8(b, secs);
    const std::pair<const char*, const char*> units[] = {{"cel", "C"}, {"kpa", "P"}, {"w", "W>x:"}};
    const std::pair<const char*, const char*> statuses[] = {{"ok", "U"}, {"err", "E:x"}, {"warn", "a>b:c"}};
    kv::put_u32(b, codes ? 3 : 0);
    if (codes)
        for (auto [k, v] : units) kv::put_lp(b, k), kv::put_lp(b, v);
    kv::put_u32(b, codes ? 3 : 0);
    if (codes)
        for (auto [k, v] : statuses) kv::put_lp(b, k), kv::put_lp(b, v);
    auto c = kv::compressor_from_config(u8(b), b.size());
    KV_CHECK(c != nullptr);
    return c;
}

std::string canonical(std::string_view text) {
    const size_t bar = text.find('|');
    std::string out(text.substr(0, bar + 1));
    std::string_view rest = text.substr(bar + 1);
    while (!rest.empty()) {
        size_t at = rest.find('|');
        std::string_view seg = rest.substr(0, at);
        if (!seg.empty()) out.append(seg).push_back('|');
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    return out;
}

std::string reassemble(std::string_view tmpl, std::string_view ts, const kv::ValueList& values) {
    std::string out;
    size_t at = tmpl.find(kv::kTsMarker);
    KV_CHECK(at != std::string_view::npos);
    std::string t(tmpl.substr(0, at));
    t.append(ts).append(tmpl.substr(at + kv::kTsMarker.size()));
    size_t next = 0;
    for (char c : t) {
        if (c == kv::kSlot) {
            KV_CHECK(next < values.size());
            out.append(values[next++]);
        } else {
            out.push_back(c);
        }
    }
    KV_CHECK(next == values.size());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<kv::FactCompressor> cs[4] = {make(2, 1, true), make(0, 0, false),
                                                              make(18, 1, true), make(4, 0, true)};
    if (size < 1) return 0;
    const kv::FactCompressor& c = *cs[data[0] & 3];
    std::string text, tmpl;
    const bool ok = kv::compress_fact(c, data + 1, size - 1, text);
    static kv::FactMemo memo;
    kv::FactParts plain, memoed;
    KV_CHECK(kv::compress_fact_parts(c, data + 1, size - 1, plain) == ok);
    for (int pass = 0; pass < 2; ++pass) {
        KV_CHECK(kv::compress_fact_parts(c, data + 1, size - 1, memoed, &memo) == ok);
        if (!ok) continue;
        KV_CHECK(memoed.text == plain.text && memoed.tmpl == plain.tmpl && memoed.parts.ts == plain.parts.ts);
        KV_CHECK(std::equal(memoed.ts_bytes, memoed.ts_bytes + 6, plain.ts_bytes));
        KV_CHECK(memoed.parts.values.size() == plain.parts.values.size());
        for (size_t i = 0; i < plain.parts.values.size(); ++i)
            KV_CHECK(memoed.parts.values[i] == plain.parts.values[i]);
    }
    if (!ok) return 0;

    // The header: device id, ".", status code, ".", 8 timestamp characters.
    kv::ByteReader r(data + 1, size - 1);
    std::string_view device, status;
    KV_CHECK(r.lp_bytes(device) && r.lp_bytes(status));
    const std::string head = std::string(device) + "." + std::string(kv::code_of(c.status_map, status)) + ".";
    KV_CHECK(text.compare(0, head.size(), head) == 0 && text.size() >= head.size() + 9);
    const std::string_view ts = std::string_view(text).substr(head.size(), 8);
    std::string ts_bytes;
    KV_CHECK(kv::base64_url_decode(ts, ts_bytes) && ts_bytes.size() == 6);
    KV_CHECK(text[head.size() + 8] == '|');

    KV_CHECK(text.find(';') == std::string::npos && text.find('\x01') == std::string::npos);
    kv::Decomposition d;
    KV_CHECK(kv::decompose(text, tmpl, d));
    KV_CHECK(d.ts == ts);
    KV_CHECK(reassemble(tmpl, d.ts, d.values) == canonical(text));
    return 0;
}
