#include "compress/compressor.h"

#include <atomic>

#include "compress/fact_pieces.h"
#include "util/ascii.h"
#include "util/bytes.h"
#include "util/utf8.h"

namespace kv {
namespace {

constexpr uint32_t kMaxPrecision = 18;
constexpr size_t kStackKey = 64;  // keys up to this length are lowered on the stack

bool read_text(ByteReader& r, std::string_view& s) { return r.lp_bytes(s) && utf8_valid(s); }

// n key/value pairs; a later pair overrides an earlier one with the same
// lower-cased key. Each pair takes at least 8 bytes, so a huge n simply runs
// out of input; nothing is reserved from it. Every code must be able to stand
// where the compression writes it (`piece`); a table with one that cannot
// would make facts arrive cut differently, so it is refused whole.
bool read_pairs(ByteReader& r, uint32_t n, FactPiece piece, CodeTable& table) {
    for (uint32_t i = 0; i < n; ++i) {
        std::string_view key, value;
        if (!read_text(r, key) || !read_text(r, value) || !piece_fits(piece, value)) return false;
        std::string k(key);
        for (char& ch : k) ch = ascii_lower(ch);
        table.insert_or_assign(std::move(k), std::string(value));
    }
    return true;
}

}  // namespace

std::shared_ptr<FactCompressor> compressor_from_config(const uint8_t* config, size_t len) {
    if (config == nullptr || len < 9) return nullptr;
    ByteReader r(config, len);
    uint32_t precision = 0, n_units = 0, n_status = 0;
    uint8_t flag = 0;
    r.u32(precision);
    if (precision > kMaxPrecision) return nullptr;
    r.u8(flag);
    r.u32(n_units);

    auto c = std::make_shared<FactCompressor>();
    // Status codes stand in the header too, whose rule is the stricter one.
    if (!read_pairs(r, n_units, FactPiece::kTail, c->unit_map)) return nullptr;
    if (!r.u32(n_status) || !read_pairs(r, n_status, FactPiece::kHeader, c->status_map)) return nullptr;
    if (!r.at_end()) return nullptr;

    c->scale = 1;
    for (uint32_t i = 0; i < precision; ++i) c->scale *= 10;
    c->seconds_to_ms = flag != 0;
    static std::atomic<uint64_t> next_serial{1};
    c->serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    return c;
}

std::string_view code_of(const CodeTable& table, std::string_view text) {
    if (table.empty()) return text;
    char buf[kStackKey];
    std::string heap;
    std::string_view key;
    if (text.size() <= kStackKey) {
        for (size_t i = 0; i < text.size(); ++i) buf[i] = ascii_lower(text[i]);
        key = std::string_view(buf, text.size());
    } else {
        heap.assign(text);
        for (char& ch : heap) ch = ascii_lower(ch);
        key = heap;
    }
    auto it = table.find(key);
    return it == table.end() ? text : std::string_view(it->second);
}

}  // namespace kv
