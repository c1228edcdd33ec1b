// Minimal header parse and the two checksums on arbitrary bytes. The parse
// must agree with the packet layout it reports: offsets inside the input and
// a crc_ok flag that matches the CRC-16 computed here.
#include <cstring>

#include "fuzz_util.h"
#include "korvantessel_tamrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t words[10];
    std::memset(words, 0xAB, sizeof words);
    int32_t ok = kv_parse_header_min(data, size, words, 9);
    KV_CHECK(words[9] == 0xABABABABABABABABull);  // never writes past out_cap
    if (size < 5) KV_CHECK(ok == 0);
    if (ok) {
        const uint64_t n = data[1];
        KV_CHECK(size >= 4 * n + 12);
        KV_CHECK(words[0] == data[0] && words[3] == n && words[4] == 2 + 4 * n);
        KV_CHECK(words[6] == data[2 + 4 * n]);
        KV_CHECK(words[7] < (uint64_t(1) << 48));
        KV_CHECK(words[1] == uint64_t(kv_cmd_normalize_data(int32_t(data[0]))));
        const uint32_t crc = kv_crc16_ccitt(data, size - 2, 0x1021, 0xFFFF);
        const uint32_t stored = (uint32_t(data[size - 2]) << 8) | data[size - 1];
        KV_CHECK(words[8] == (crc == stored ? 1u : 0u));
    } else if (size >= 5) {
        KV_CHECK(size < 4 * uint64_t(data[1]) + 12);
    }
    uint64_t small[8];
    KV_CHECK(kv_parse_header_min(data, size, small, 8) == 0);

    // Checksums with parameters taken from the input itself.
    if (size >= 2) {
        const uint32_t poly = (uint32_t(data[0]) << 8) | data[1];
        (void)kv_crc16_ccitt(data + 2, size - 2, poly, poly ^ 0xFFFF);
        (void)kv_crc8(data + 2, size - 2, data[0], data[1]);
        KV_CHECK(kv_crc16_ccitt(data, size, 0x1021, 0xFFFF) == kv_crc16_ccitt_pub(data, size, 0x1021, 0xFFFF));
    }
    return 0;
}
