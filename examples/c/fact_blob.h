/*
 * Writers of the big-endian binary records the library's handle calls take
 * into a fixed buffer (a compressor's configuration here; a fact record
 * through the library header's kvx_record builder), and the two records the
 * examples use. Shared by the C examples; copy it along with the one you use.
 */
#ifndef KV_EXAMPLE_FACT_BLOB_H
#define KV_EXAMPLE_FACT_BLOB_H

#include <korvantessel_tamrel_ext.h>

#include <stdint.h>
#include <string.h>

typedef struct {
    uint8_t data[4096];
    size_t len;
} Blob;

static inline void put_u32(Blob *b, uint32_t v) {
    b->data[b->len++] = (uint8_t)(v >> 24);
    b->data[b->len++] = (uint8_t)(v >> 16);
    b->data[b->len++] = (uint8_t)(v >> 8);
    b->data[b->len++] = (uint8_t)v;
}

static inline void put_bytes(Blob *b, const void *p, size_t n) {
    memcpy(b->data + b->len, p, n);
    b->len += n;
}

/* A text: its length, then its bytes. */
static inline void put_str(Blob *b, const char *s) {
    put_u32(b, (uint32_t)strlen(s));
    put_bytes(b, s, strlen(s));
}

/* A double as its IEEE 754 bits, big-endian. */
static inline void put_f64(Blob *b, double d) {
    uint64_t bits;
    int i;
    memcpy(&bits, &d, sizeof bits);
    for (i = 7; i >= 0; i--) b->data[b->len++] = (uint8_t)(bits >> (8 * i));
}

/* A compressor's configuration: `decimals` decimal places, timestamps in
 * seconds, short codes for the two units the examples report. */
static inline void compressor_config(Blob *b, uint32_t decimals) {
    b->len = 0;
    put_u32(b, decimals);
    b->data[b->len++] = 1;
    put_u32(b, 2);
    put_str(b, "cel");
    put_str(b, "C");
    put_str(b, "%rh");
    put_str(b, "H");
    put_u32(b, 0);
}

/* A fact record: a device's reading at t_seconds, status "ok", a
 * temperature and a humidity sensor, no geohash, url or message. A device
 * name too long for the blob leaves it empty. */
static inline void fact_record(Blob *b, const char *device, double t_seconds, double temp, double humidity) {
    uint8_t *p = b->data;
    const size_t len = kvx_record_size_head(strlen(device), 2) + 2 * kvx_record_size_sensor(1, 2, 3) +
                       3 * kvx_record_size_optional(NULL, 0);
    b->len = 0;
    if (len > sizeof b->data) return;
    p = kvx_record_head(p, device, strlen(device), "ok", 2, t_seconds, 2);
    p = kvx_record_sensor(p, "t", 1, "ok", 2, temp, "Cel", 3);
    p = kvx_record_sensor(p, "h", 1, "ok", 2, humidity, "%RH", 3);
    p = kvx_record_optional(p, NULL, 0); /* no geohash */
    p = kvx_record_optional(p, NULL, 0); /* no url */
    p = kvx_record_optional(p, NULL, 0); /* no message */
    b->len = (size_t)(p - b->data);
}

#endif
