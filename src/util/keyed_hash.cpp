/*
 * Hashes bytes or a 64-bit word with SipHash-1-3 under a 128-bit key drawn once per process on
 * first use, so hash values differ from one process to the next. keyed_hash_bytes and
 * keyed_hash_u64 both go through siphash13, which reads the key from process_key.
 */
#include "util/keyed_hash.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

#include "util/bytes.h"

namespace kv {
namespace {

struct SipKey {
    uint64_t k0, k1;
};

SipKey draw_key() {
    SipKey k{};
    uint8_t buf[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop continues until all 16 arrive; an
    // error or a zero return ends it.
    while (got < sizeof buf) {
        ssize_t r = getrandom(buf + got, sizeof buf - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (got < sizeof buf) {
        // No entropy source answered: fall back to clock and address bits,
        // which still differ per process.
        uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        uint64_t a = reinterpret_cast<uintptr_t>(&got);
        std::memcpy(buf, &t, 8);
        std::memcpy(buf + 8, &a, 8);
    }
    std::memcpy(&k.k0, buf, 8);
    std::memcpy(&k.k1, buf + 8, 8);
    return k;
}

const SipKey& process_key() {
    // A function-local static is initialized once even when first calls run concurrently, so every
    // hash in the process uses the same key.
    static const SipKey key = draw_key();
    return key;
}

// Every call passes a rotation between 13 and 32, so neither shift reaches 64.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

// SipHash-1-3: one compression round per word, three finalisation rounds;
// words are read little-endian as SipHash defines them, on every machine.
uint64_t siphash13(const uint8_t* in, size_t len) {
    const SipKey& k = process_key();
    SipState s{k.k0 ^ 0x736f6d6570736575ULL, k.k1 ^ 0x646f72616e646f6dULL,
               k.k0 ^ 0x6c7967656e657261ULL, k.k1 ^ 0x7465646279746573ULL};
    const size_t whole = len & ~size_t(7);
    for (size_t i = 0; i < whole; i += 8) {
        const uint64_t m = load_u64le(in + i);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The last block holds the input length modulo 256 in its top byte and the 0 to 7 leftover
    // bytes below it.
    uint64_t b = uint64_t(len) << 56;
    for (size_t i = 0; i < (len & 7); ++i) b |= uint64_t(in[whole + i]) << (8 * i);
    s.v3 ^= b;
    s.round();
    s.v0 ^= b;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t keyed_hash_bytes(const void* data, size_t len) {
    return siphash13(static_cast<const uint8_t*>(data), len);
}

uint64_t keyed_hash_u64(uint64_t v) {
    uint8_t b[8];
    // The 8 bytes as they lie in memory, so the result depends on the machine's byte order.
    std::memcpy(b, &v, 8);
    return siphash13(b, 8);
}

}  // namespace kv
