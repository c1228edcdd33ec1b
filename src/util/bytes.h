// Big-endian reading and writing of the library's binary blobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kv {

inline uint32_t load_u32be(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline uint64_t load_u64be(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Eight bytes as a word whose least significant byte is the first in memory,
// on any machine: word scans that find the first marked byte by counting
// trailing zeros, and whose borrows run towards later bytes, rely on that
// order. Free on little-endian machines, one byte swap on big-endian ones.
inline uint64_t load_u64le(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// A bounds-checked cursor over caller bytes. Every read either succeeds
// completely or leaves the cursor where it was and returns false, so parsers
// can bail out on the first short field without reading past the end.
struct ByteReader {
    const uint8_t* data = nullptr;
    size_t len = 0;
    size_t pos = 0;

    ByteReader(const uint8_t* d, size_t n) : data(d), len(n) {}

    size_t remaining() const { return len - pos; }
    bool at_end() const { return pos == len; }

    bool u8(uint8_t& v) {
        if (remaining() < 1) return false;
        v = data[pos++];
        return true;
    }
    bool u32(uint32_t& v) {
        if (remaining() < 4) return false;
        v = load_u32be(data + pos);
        pos += 4;
        return true;
    }
    // Inlined everywhere: parsers call it once per number, and the call
    // costs more than the load.
    [[gnu::always_inline]] bool u64(uint64_t& v) {
        if (remaining() < 8) return false;
        v = load_u64be(data + pos);
        pos += 8;
        return true;
    }
    [[gnu::always_inline]] bool f64(double& v) {
        uint64_t bits;
        if (!u64(bits)) return false;
        std::memcpy(&v, &bits, sizeof v);
        return true;
    }
    // n bytes as a view into the input.
    bool bytes(size_t n, std::string_view& v) {
        if (remaining() < n) return false;
        v = std::string_view(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return true;
    }
    // A 32-bit length followed by that many bytes.
    bool lp_bytes(std::string_view& v) {
        const size_t left = remaining();
        if (left < 4) return false;
        const uint32_t n = load_u32be(data + pos);
        if (left - 4 < n) return false;
        v = std::string_view(reinterpret_cast<const char*>(data + pos + 4), n);
        pos += 4 + size_t(n);
        return true;
    }
};

// Writes v big-endian at p, which must have room for 4 bytes.
inline void store_u32be(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

// Writes v big-endian at p, which must have room for 8 bytes.
inline void store_u64be(void* p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(p, &v, 8);
}

inline void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

inline void put_u32(std::string& out, uint32_t v) {
    char b[4];
    store_u32be(b, v);
    out.append(b, 4);
}

inline void put_u64(std::string& out, uint64_t v) {
    put_u32(out, uint32_t(v >> 32));
    put_u32(out, uint32_t(v));
}

inline void put_f64(std::string& out, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    put_u64(out, bits);
}

inline void put_lp(std::string& out, std::string_view s) {
    put_u32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

// Copies n bytes; short runs (ids, codes, values: a few bytes) are moved in
// place by two possibly overlapping loads, as a library call costs more than
// the copy itself.
[[gnu::always_inline]] inline void copy_short(char* dst, const char* src, size_t n) {
    if (n < 4) {
        if (n == 0) return;
        // The first, middle and last byte cover all of one to three.
        const char a = src[0], b = src[n / 2], c = src[n - 1];
        dst[0] = a;
        dst[n / 2] = b;
        dst[n - 1] = c;
    } else if (n < 8) {
        uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else if (n <= 16) {
        uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else {
        std::memcpy(dst, src, n);
    }
}

inline std::string_view as_view(const uint8_t* p, size_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace kv
