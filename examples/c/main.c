/*
 * A C host of korvantessel_tamrel: compresses two sensor facts, fuses them
 * into packets on a sender context, decodes the packets on a receiver
 * context, and runs the same readings through the handle-based fusion calls.
 * Exits 0 when every step gave the expected result.
 */
#include <korvantessel_tamrel.h>
#include <korvantessel_tamrel_ext.h>

#include "fact_blob.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Every result below is bounded: a frame never exceeds 32794 bytes, a run's
 * packet kvx_run_bound of its request, and the decoded JSON of these short
 * readings a few hundred bytes (KVX_ANSWER_START is where a reading starts).
 * State-changing calls must get a large enough buffer on the first try,
 * because they are not repeatable (korvantessel_tamrel_ext.h). */
#define BUF_CAP KVX_ANSWER_START

static int failures = 0;

static void check(int ok, const char *what) {
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) failures++;
}

static uint32_t get_u32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static void base64(const uint8_t *in, size_t n, char *out) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i, o = 0;
    for (i = 0; i + 2 < n; i += 3) {
        uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8) | in[i + 2];
        out[o++] = abc[v >> 18];
        out[o++] = abc[(v >> 12) & 63];
        out[o++] = abc[(v >> 6) & 63];
        out[o++] = abc[v & 63];
    }
    if (n - i == 1) {
        uint32_t v = (uint32_t)in[i] << 16;
        out[o++] = abc[v >> 18];
        out[o++] = abc[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8);
        out[o++] = abc[v >> 18];
        out[o++] = abc[(v >> 12) & 63];
        out[o++] = abc[(v >> 6) & 63];
        out[o++] = '=';
    }
    out[o] = '\0';
}

/* ---- the JSON path ------------------------------------------------------------ */

/* Compresses a fact record into its text (NUL-terminated in text). */
static int compress(uint64_t comp, const Blob *fact, char *text, size_t cap) {
    /* A pure call: asking for the size first is harmless. */
    int32_t need = kv_compress_fact_v1(comp, fact->data, fact->len, NULL, 0);
    if (need >= 0 || (size_t)-need >= cap) return 0;
    if (kv_compress_fact_v1(comp, fact->data, fact->len, (uint8_t *)text, cap) != -need) return 0;
    text[-need] = '\0';
    return 1;
}

static int32_t fuse(uint64_t ctx, uint32_t aid, const char *text, uint8_t *packet) {
    static char req[8192];
    int n = snprintf(req, sizeof req, "{\"ctx_id\":%llu,\"raw_input\":\"%u;%s\"}",
                     (unsigned long long)ctx, aid, text);
    if (n < 0 || (size_t)n >= sizeof req || kvx_run_bound((uint64_t)n) > BUF_CAP) return 0;
    return kv_fusion_run_json_v1((const uint8_t *)req, (size_t)n, packet, BUF_CAP);
}

static int32_t decode(uint64_t ctx, const uint8_t *packet, int32_t len, char *json) {
    static char req[8192];
    static char b64[4096];
    int n;
    base64(packet, (size_t)len, b64);
    n = snprintf(req, sizeof req, "{\"ctx_id\":%llu,\"packet_b64\":\"%s\"}", (unsigned long long)ctx, b64);
    return kv_fusion_decompress_json_v1((const uint8_t *)req, (size_t)n, (uint8_t *)json, BUF_CAP - 1);
}

int main(void) {
    static uint8_t packet[BUF_CAP], frame[BUF_CAP], blob_out[BUF_CAP];
    static char json[BUF_CAP], text1[1024], text2[1024];
    char version[26];
    uint64_t words[9];
    Blob cfg = {{0}, 0}, fact = {{0}, 0};
    uint64_t comp;
    int32_t n;

    check(kv_tamrel_version(version, sizeof version) == 1, "version");
    printf("     %s\n", version);
    check(kv_crc16_ccitt((const uint8_t *)"123456789", 9, 0x1021, 0xFFFF) == 0x29B1, "CRC-16 check value");

    /* A compressor: four decimal places, timestamps in seconds, two unit codes. */
    compressor_config(&cfg, 4);
    comp = kv_compressor_create_v1(cfg.data, cfg.len);
    check(comp != 0, "compressor created");

    fact_record(&fact, "dev1", 1700000000.0, 21.5, 40.0);
    check(compress(comp, &fact, text1, sizeof text1), "first fact compressed");
    printf("     %s\n", text1);
    fact_record(&fact, "dev1", 1700000000.0, 21.75, 40.0);
    check(compress(comp, &fact, text2, sizeof text2), "second fact compressed");
    kv_compressor_free_v1(comp);

    /* Sender context 1, receiver context 2, source 7. */
    n = fuse(1, 7, text1, packet);
    check(n > 0 && packet[0] == KV_CMD_FULL, "first reading fused into a FULL packet");
    check(kv_parse_header_min(packet, (size_t)n, words, 9) == 1 && words[5] == 7 && words[8] == 1,
          "header names source 7 and its CRC holds");
    n = decode(2, packet, n, json);
    check(n > 0 && strstr(json, "\"s1_v\":21.5") != NULL, "FULL packet decoded");
    if (n > 0) printf("     %.*s\n", (int)n, json);

    n = fuse(1, 7, text2, packet);
    check(n > 0 && packet[0] == KV_CMD_DIFF, "second reading fused into a DIFF packet");
    n = decode(2, packet, n, json);
    check(n > 0 && strstr(json, "\"s1_v\":21.75") != NULL, "DIFF packet decoded with the new value");
    if (n > 0) printf("     %.*s\n", (int)n, json);

    /* The handle-based path: decompose, encode on a sender state, rebuild on a
     * receiver state seeded with what the first reading taught. */
    {
        uint64_t tx = kv_fusion_state_create_v1(), rx = kv_fusion_state_create_v1();
        Blob apply = {{0}, 0}, seed = {{0}, 0}, recv = {{0}, 0};
        uint32_t tid = 0, ts_len, tpl_len, nvals;
        const uint8_t *p;
        int32_t d = kv_auto_decompose_input((const uint8_t *)text1, strlen(text1), blob_out, BUF_CAP);
        check(d > 0, "first reading decomposed");
        if (d > 0) {
            ts_len = get_u32(blob_out);
            tpl_len = get_u32(blob_out + 4);
            nvals = get_u32(blob_out + 8);
            /* The apply blob: aid, strategy, template, values (the value
             * entries already have the right form in the decomposition). */
            put_u32(&apply, 7);
            apply.data[apply.len++] = 0;
            put_u32(&apply, tpl_len);
            put_bytes(&apply, blob_out + 12 + ts_len, tpl_len);
            put_u32(&apply, nvals);
            p = blob_out + 12 + ts_len + tpl_len;
            put_bytes(&apply, p, (size_t)d - (size_t)(p - blob_out));
            n = kv_fusion_state_apply_v1(tx, apply.data, apply.len, frame, BUF_CAP);
            check(n >= 10 && frame[0] == KV_CMD_FULL, "handle state: first reading is FULL");
            if (n >= 10) tid = get_u32(frame + 1);

            /* The receiver learns the template from that FULL reading. */
            put_u32(&seed, 7);
            put_u32(&seed, 1);
            put_u32(&seed, tid);
            put_bytes(&seed, apply.data + 5, apply.len - 5);
            check(kv_fusion_state_seed_v1(rx, seed.data, seed.len) == 1, "receiver seeded");

            /* Second reading: same template, one value changed. */
            d = kv_auto_decompose_input((const uint8_t *)text2, strlen(text2), blob_out, BUF_CAP);
            ts_len = get_u32(blob_out);
            tpl_len = get_u32(blob_out + 4);
            apply.len = 5;
            put_u32(&apply, tpl_len);
            put_bytes(&apply, blob_out + 12 + ts_len, tpl_len);
            put_u32(&apply, get_u32(blob_out + 8));
            p = blob_out + 12 + ts_len + tpl_len;
            put_bytes(&apply, p, (size_t)d - (size_t)(p - blob_out));
            n = kv_fusion_state_apply_v1(tx, apply.data, apply.len, frame, BUF_CAP);
            check(n > 10 && frame[0] == KV_CMD_DIFF, "handle state: second reading is DIFF");

            put_u32(&recv, 7);
            recv.data[recv.len++] = KV_CMD_DIFF;
            put_u32(&recv, tid);
            put_u32(&recv, ts_len);
            put_bytes(&recv, blob_out + 12, ts_len);
            put_u32(&recv, n > 10 ? (uint32_t)n - 10 : 0);
            if (n > 10) put_bytes(&recv, frame + 10, (size_t)n - 10);
            n = kv_fusion_state_receive_apply_v1(rx, recv.data, recv.len, (uint8_t *)json, BUF_CAP);
            check(n > 0 && (size_t)n == strlen(text2) && memcmp(json, text2, (size_t)n) == 0,
                  "receiver rebuilt the second reading exactly");
        }
        kv_fusion_state_free_v1(tx);
        kv_fusion_state_free_v1(rx);
    }

    printf("%s\n", failures ? "some steps failed" : "all steps passed");
    return failures ? 1 : 0;
}
