/*
 * Writers of the big-endian binary records the library's handle calls take
 * (a compressor's configuration, a fact record) into a fixed buffer, and
 * the two records the examples use. Shared by the C examples; copy it along with the one you use.
 */
#ifndef KV_EXAMPLE_FACT_BLOB_H
#define KV_EXAMPLE_FACT_BLOB_H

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
 * temperature and a humidity sensor, no geohash, url or message. */
static inline void fact_record(Blob *b, const char *device, double t_seconds, double temp, double humidity) {
    b->len = 0;
    put_str(b, device);
    put_str(b, "ok");
    put_f64(b, t_seconds);
    put_u32(b, 2);
    put_str(b, "t");
    put_str(b, "ok");
    put_f64(b, temp);
    put_str(b, "Cel");
    put_str(b, "h");
    put_str(b, "ok");
    put_f64(b, humidity);
    put_str(b, "%RH");
    put_u32(b, 0xFFFFFFFFu); /* no geohash */
    put_u32(b, 0xFFFFFFFFu); /* no url */
    put_u32(b, 0xFFFFFFFFu); /* no message */
}

#endif
