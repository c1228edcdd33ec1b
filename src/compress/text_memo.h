// A per-thread memo of short texts that the fact compression derives again
// and again from the same inputs: a fleet reports the same few unit strings
// and status words in every fact, and each unit text costs a trim, a number
// scan and a code-table lookup (a keyed hash of the key).
//
// Fixed in size and four-way set-associative: an entry that meets a full
// set replaces an older one, so no input can make a lookup cost more than
// four comparisons, and the unkeyed hash gives an attacker nothing to exploit. Entries
// are tagged with the compressor's serial number (never reused), so a
// compressor created after another was freed can never see its entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/same_bytes.h"

namespace kv {

class TextMemo {
public:
    static constexpr size_t kMaxKey = 22;
    static constexpr size_t kMaxValue = 24;

    // Tags: the compressor's serial number and what the text is.
    enum Kind : uint64_t { kUnit = 0, kStatus = 1 };
    static uint64_t tag(uint64_t serial, Kind kind) { return serial * 2 + kind; }

    // Inlined: it runs for every sensor's unit.
    [[gnu::always_inline]] bool find(uint64_t tag, std::string_view key, std::string_view& value) const {
        if (key.size() > kMaxKey) return false;
        const Slot* set = &slots_[set_of(tag, key) * kWays];
        for (size_t w = 0; w < kWays; ++w) {
            const Slot& s = set[w];
            if (s.tag == tag && same_bytes(std::string_view(s.key, s.key_len), key)) {
                value = std::string_view(s.value, s.value_len);
                return true;
            }
        }
        return false;
    }

    // Texts that do not fit are not kept; the caller derives them each time.
    // A full set gives up its entries in turn.
    void store(uint64_t tag, std::string_view key, std::string_view value) {
        if (key.size() > kMaxKey || value.size() > kMaxValue) return;
        const size_t set = set_of(tag, key);
        Slot& s = slots_[set * kWays + next_way_[set]];
        next_way_[set] = uint8_t((next_way_[set] + 1) % kWays);
        s.tag = tag;
        s.key_len = uint8_t(key.size());
        s.value_len = uint8_t(value.size());
        std::memcpy(s.key, key.data(), key.size());
        std::memcpy(s.value, value.data(), value.size());
    }

private:
    static constexpr size_t kSets = 32;
    static constexpr size_t kWays = 4;
    struct Slot {
        uint64_t tag;  // 0: empty (serial numbers start at 1)
        uint8_t key_len, value_len;
        char key[kMaxKey];
        char value[kMaxValue];
    };
    static_assert(sizeof(Slot) == 56);

    // Mixes the tag, the length and a few bytes from the front, the middle
    // and the back of the key; keys that share all of these only compete for
    // the ways of one set.
    static size_t set_of(uint64_t tag, std::string_view key) {
        const auto* p = reinterpret_cast<const unsigned char*>(key.data());
        const size_t n = key.size();
        uint64_t a = 0;
        if (n >= 8) {
            uint64_t x, y;
            std::memcpy(&x, p, 8);
            std::memcpy(&y, p + n - 8, 8);
            a = x ^ (y * 0x9E3779B97F4A7C15ULL);
        } else if (n >= 4) {
            uint32_t x, y;
            std::memcpy(&x, p, 4);
            std::memcpy(&y, p + n - 4, 4);
            a = x | (uint64_t(y) << 32);
        } else if (n > 0) {
            a = p[0] | (uint64_t(p[n / 2]) << 8) | (uint64_t(p[n - 1]) << 16);
        }
        uint64_t h = (a ^ (tag * 0x9E3779B97F4A7C15ULL) ^ (uint64_t(n) << 56)) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 29;
        return size_t(h * 0x94D049BB133111EBULL >> 59) & (kSets - 1);
    }

    Slot slots_[kSets * kWays];
    uint8_t next_way_[kSets];

public:
    // Fixed in size: nothing to give back when a call ends.
    void keep_small() {}
};

// The calling thread's memo, kept in its workspace (zero-initialised, so it
// costs nothing to set up).
TextMemo& thread_text_memo();

}  // namespace kv
