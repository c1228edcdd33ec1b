/* Compiles the public header as strict C99 and calls through it into the
 * plain shared library that is shipped, so a C host sees the same
 * declarations and answers as the C++ tests do. */
#include "korvantessel_tamrel.h"
#include "korvantessel_tamrel_ext.h"

#include <stdio.h>
#include <string.h>

int main(void) {
    char version[26];
    const uint8_t check[] = "123456789";
    int32_t ok = 0;
    if (kv_tamrel_version(version, sizeof version) != 1) return 1;
    if (strcmp(version, "korvantessel_tamrel/1.2.0") != 0) return 2;
    /* The generated macros agree with what the library says. */
    if (strcmp(version, KV_TAMREL_VERSION_TEXT) != 0 || sizeof KV_TAMREL_VERSION_TEXT != sizeof version) return 6;
    if (KV_TAMREL_VERSION != KV_TAMREL_VERSION_MAJOR * 10000 + KV_TAMREL_VERSION_MINOR * 100 + KV_TAMREL_VERSION_PATCH ||
        KV_TAMREL_VERSION != 10200)
        return 7;
    if (kv_crc16_ccitt(check, 9, 0x1021, 0xFFFF) != 0x29B1) return 3;
    if (kv_crc8(check, 9, 0x07, 0x00) != 0xF4) return 4;
    if (kv_b62_decode_i64("zZ", &ok) != 2231 || ok != 1) return 5;
    printf("C99 host: %s\n", version);
    return 0;
}
