/*
 * Checks that bytes are strict UTF-8, then finds and trims Unicode White_Space at either end of a
 * text. Validation looks at each lead byte to learn how many continuation bytes follow and narrows
 * the allowed range of the second byte; that one range check rules out overlong forms, surrogates
 * and values above U+10FFFF. Trimming decodes one character at a time with decode_at and tests it
 * against a fixed list of White_Space code points. trim_unicode_space steps forward with
 * unicode_space_at, then backward with unicode_space_before, which expects the text to be valid
 * already.
 */
#include "util/utf8.h"

#include <cstdint>

namespace kv {

bool utf8_valid_general(const char* data, size_t len) {
    const auto* s = reinterpret_cast<const uint8_t*>(data);
    size_t i = 0;
    while (i < len) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= len) {
            uint64_t w;
            __builtin_memcpy(&w, s + i, 8);
            // Any byte with its high bit set ends the word scan, and the byte-by-byte path below
            // takes over from the first such byte.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= len) break;
        uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // 0xC0 and 0xC1 would only start overlong two-byte forms. Continuation bytes (0x80..0xBF)
        // used as a lead, and 0xF5 and above, reach the final else.
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c == 0xE0) {
            need = 2;
            lo = 0xA0;  // no overlongs
        } else if (c == 0xED) {
            need = 2;
            hi = 0x9F;  // no surrogates
        } else if (c >= 0xE1 && c <= 0xEF) {
            need = 2;
        } else if (c == 0xF0) {
            need = 3;
            lo = 0x90;  // no overlongs
        } else if (c >= 0xF1 && c <= 0xF3) {
            need = 3;
        } else if (c == 0xF4) {
            need = 3;
            hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        // The number of bytes left after the lead. Subtracting, instead of adding to i, cannot
        // overflow. For example, 0xE2 as the second-to-last byte leaves 1, which is less than 2,
        // so the text is rejected.
        if (len - i - 1 < need) return false;
        uint8_t c1 = s[i + 1];
        if (c1 < lo || c1 > hi) return false;
        // Only the second byte has a narrowed range. Every later byte just has to match the bit
        // pattern 10xxxxxx.
        for (size_t k = 2; k <= need; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
        }
        i += need + 1;
    }
    return true;
}

namespace {

bool is_white_space(uint32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Decodes the (already valid) character at s[i]; returns its length.
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
    uint8_t c = b(0);
    if (c < 0x80) { cp = c; return 1; }
    // For example, 0xC2 0xA0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space, with length 2.
    if (c < 0xE0 && i + 1 < s.size()) { cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu); return 2; }
    if (c < 0xF0 && i + 2 < s.size()) {
        cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        return 3;
    }
    if (i + 3 < s.size()) {
        cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
        return 4;
    }
    // When a sequence would run past the end of the text, it reads as U+FFFD with length 1. That
    // value is not White_Space, so trimming stops there.
    cp = 0xFFFD;
    return 1;
}

}  // namespace

size_t unicode_space_at(std::string_view s, size_t i) {
    if (i >= s.size()) return 0;
    uint32_t cp;
    size_t n = decode_at(s, i, cp);
    return is_white_space(cp) ? n : 0;
}

size_t unicode_space_before(std::string_view s, size_t end) {
    // White_Space characters are at most three bytes long.
    for (size_t n = 1; n <= 3 && n <= end; ++n) {
        size_t start = end - n;
        // Step back over continuation bytes until reaching the lead byte of the character that
        // ends at end.
        if ((static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) continue;  // continuation byte
        uint32_t cp;
        // If the lead's length is not exactly n, no character ends right at end, so nothing is
        // trimmed.
        if (decode_at(s, start, cp) != n) return 0;
        return is_white_space(cp) ? n : 0;
    }
    return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
    size_t b = 0, e = s.size();
    while (size_t n = unicode_space_at(s, b)) b += n;
    // The bound e > b stops the backward scan at the point where the forward scan stopped. A text
    // made only of spaces therefore trims to an empty view.
    while (e > b) {
        size_t n = unicode_space_before(s, e);
        if (!n) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

}  // namespace kv
