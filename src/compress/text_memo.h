// A per-thread memo of short texts that the fact compression derives again
// and again from the same inputs: a fleet reports the same few unit strings
// and status words in every fact, and each unit text costs a trim, a number
// scan and a code-table lookup (a keyed hash of the key).
//
// Direct-mapped and fixed in size: a colliding entry simply replaces the
// older one, so no input can make a lookup cost more than one comparison,
// and the unkeyed slot hash gives an attacker nothing to exploit. Entries
// are tagged with the compressor's serial number (never reused), so a
// compressor created after another was freed can never see its entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kv {

class TextMemo {
public:
    static constexpr size_t kMaxKey = 22;
    static constexpr size_t kMaxValue = 24;

    // Tags: the compressor's serial number and what the text is.
    enum Kind : uint64_t { kUnit = 0, kStatus = 1 };
    static uint64_t tag(uint64_t serial, Kind kind) { return serial * 2 + kind; }

    bool find(uint64_t tag, std::string_view key, std::string_view& value) const {
        if (key.size() > kMaxKey) return false;
        const Slot& s = slots_[index(tag, key)];
        if (s.tag != tag || s.key_len != key.size() || std::memcmp(s.key, key.data(), key.size()) != 0)
            return false;
        value = std::string_view(s.value, s.value_len);
        return true;
    }

    // Texts that do not fit are not kept; the caller derives them each time.
    void store(uint64_t tag, std::string_view key, std::string_view value) {
        if (key.size() > kMaxKey || value.size() > kMaxValue) return;
        Slot& s = slots_[index(tag, key)];
        s.tag = tag;
        s.key_len = uint8_t(key.size());
        s.value_len = uint8_t(value.size());
        std::memcpy(s.key, key.data(), key.size());
        std::memcpy(s.value, value.data(), value.size());
    }

private:
    static constexpr size_t kSlots = 128;
    struct Slot {
        uint64_t tag;  // 0: empty (serial numbers start at 1)
        uint8_t key_len, value_len;
        char key[kMaxKey];
        char value[kMaxValue];
    };
    static_assert(sizeof(Slot) == 56);

    static size_t index(uint64_t tag, std::string_view key) {
        uint64_t h = 0xcbf29ce484222325ULL ^ (tag * 0x9E3779B97F4A7C15ULL);  // FNV-1a over the key
        for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        return size_t(h ^ (h >> 29)) & (kSlots - 1);
    }

    Slot slots_[kSlots];
};

// The calling thread's memo (zero-initialised, so it costs nothing to set up).
TextMemo& thread_text_memo();

}  // namespace kv
