// Big-endian reading and writing of the library's binary blobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kv {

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
        const uint8_t* p = data + pos;
        v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        pos += 4;
        return true;
    }
    bool u64(uint64_t& v) {
        uint32_t hi = 0, lo = 0;  // always read below; zeroed to silence a false -Wmaybe-uninitialized
        if (remaining() < 8) return false;
        u32(hi);
        u32(lo);
        v = (uint64_t(hi) << 32) | lo;
        return true;
    }
    bool f64(double& v) {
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
        size_t save = pos;
        uint32_t n;
        if (!u32(n) || !bytes(n, v)) {
            pos = save;
            return false;
        }
        return true;
    }
};

inline uint32_t load_u32be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Writes v big-endian at p, which must have room for 4 bytes.
inline void store_u32be(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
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

inline std::string_view as_view(const uint8_t* p, size_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace kv
