// Word loads that must mean the same bytes on little- and
// big-endian machines (the cross builds run these on s390x), and the word
// scan for the first differing byte against a byte-by-byte reference.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/bytes.h"
#include "util/same_bytes.h"

namespace {

TEST(ByteOrder, WordLoadsReadMemoryOrder) {
    const uint8_t b[9] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    EXPECT_EQ(kv::load_u64le(b), 0x0807060504030201ull);
    EXPECT_EQ(kv::load_u64le(b + 1), 0x0908070605040302ull);  // unaligned
    EXPECT_EQ(kv::load_u64be(b + 1), 0x0203040506070809ull);
    EXPECT_EQ(kv::load_u32be(b + 1), 0x02030405u);
    uint8_t out[8];
    kv::store_u64be(out, 0x0102030405060708ull);
    EXPECT_EQ(kv::load_u64le(out), 0x0807060504030201ull);
}

// Every length up to 48 (the 16-byte, 8-byte and single-byte steps), every
// position of the first difference, and unaligned starts.
TEST(ByteOrder, CommonPrefixFindsFirstDifference) {
    std::string a(64, '\0');
    for (size_t i = 0; i < a.size(); ++i) a[i] = char('a' + i % 26);
    for (size_t off : {size_t(0), size_t(1), size_t(5)}) {
        for (size_t n = 0; n + off <= 48; ++n) {
            const char* p = a.data() + off;
            std::string b(p, n);
            EXPECT_EQ(kv::common_prefix(p, b.data(), n), n) << "n=" << n;
            for (size_t d = 0; d < n; ++d) {
                std::string c = b;
                c[d] = char(c[d] ^ 0x01);
                if (d + 1 < n) c[d + 1] = char(c[d + 1] ^ 0x80);  // a later difference must not win
                EXPECT_EQ(kv::common_prefix(p, c.data(), n), d) << "n=" << n << " d=" << d << " off=" << off;
            }
        }
    }
}

}  // namespace
