/*
 * A sensor device that sends its readings over MQTT: the C example to copy
 * when a device talks to the cluster directly.
 *
 * Each reading becomes a packet on this device's own sender context (the
 * first one a FULL packet, then DIFF or HEART), goes into an envelope with
 * the device's next sequence number, and is published with QoS 1 to
 * kv/in/<partition>, partition = source id mod P. The broker (nats-server
 * with MQTT) passes it to that partition's stream; a worker checks the
 * sequence and, on kv/resync/device/<source id>, asks this device either to
 * publish its envelopes again from the first sequence it missed (a resend
 * request) or to make its next packet a FULL one (a FULL request).
 *
 * Packets wait in an in-memory outbox until the broker acknowledged them,
 * so a broker restart or a lost connection costs nothing but a delay: the
 * device reconnects and sends them again in order (a packet acknowledged
 * late may arrive twice; the sequence number lets the receiver drop it).
 * An acknowledged packet stays in the same ring as history, until a new
 * one needs its slot: the broker may acknowledge a publish that its stream
 * then never stores (a node failing at that moment), and a resend request
 * rewinds the outbox to the missing sequence. When that sequence is no
 * longer kept, the next packet is a FULL one instead. Readings made while
 * the outbox is full of unacknowledged packets are not queued: they are
 * counted as dropped and the next packet is a FULL one.
 *
 *   kv_device --broker tcp://127.0.0.1:1883 --aid 42 --partitions 6 --readings 100 --interval-ms 100
 *
 * --broker takes a comma-separated list of URIs (the cluster's nodes); each
 * connection attempt tries them in turn.
 *
 * Options: --cafile FILE (TLS: use an ssl:// broker URI), --user NAME with
 * the password in the environment (KV_MQTT_PASSWORD), --sent FILE (appends
 * each packet made, Base64, one per line: what a checker decodes to know
 * what must arrive).
 */
/* nanosleep and getpid are POSIX. */
#define _POSIX_C_SOURCE 200809L

#include <korvantessel_tamrel.h>
#include <korvantessel_tamrel_ext.h>

#include <MQTTClient.h>

/* The record writers and records of the plain C example. */
#include "../c/fact_blob.h"

#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define PACKET_CAP 4096   /* a short reading's packet is far smaller */
#define OUTBOX_CAP 1024   /* packets kept: unacknowledged, then as history for resends */
#define ENVELOPE_HEAD KVX_LINK_ENVELOPE_OVERHEAD
#define MAX_BROKERS 8

typedef struct {
    char *brokers[MAX_BROKERS];
    int broker_count;
    const char *cafile, *user, *sent_path;
    uint32_t aid, partitions;
    long readings, interval_ms, linger_ms;
} Options;

/* A packet in its envelope: version, 4-byte big-endian sequence, packet. */
typedef struct {
    uint8_t data[PACKET_CAP + ENVELOPE_HEAD];
    size_t len;
} Envelope;

/* One ring: outbox_history acknowledged packets before outbox_head, then
 * outbox_count waiting to be published from outbox_head on. */
static Envelope outbox[OUTBOX_CAP];
static size_t outbox_head = 0, outbox_count = 0, outbox_history = 0;

/* Set by the MQTT client's thread when a request for this device arrives;
 * read by the main loop. A resend request is kept as 2^32 + the sequence to
 * resend from (the latest request wins: a receiver asks again when it still
 * misses something). */
static atomic_int full_requested = 0;
static atomic_uint_least64_t resend_requested = 0;

static long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* ---- making packets ------------------------------------------------------ */

/* Compresses the fact and fuses it into a packet on context ctx; the packet
 * is FULL when `full` is set. Returns the packet's length, 0 on failure. */
static size_t make_packet(uint64_t comp, uint64_t ctx, uint32_t aid, const Blob *fact, int full, uint8_t *packet) {
    char text[512], request[1024];
    int32_t need = kv_compress_fact_v1(comp, fact->data, fact->len, NULL, 0);
    int n;
    /* Size negotiation: a negative answer is the size needed. */
    if (need >= 0 || (size_t)-need >= sizeof text) return 0;
    if (kv_compress_fact_v1(comp, fact->data, fact->len, (uint8_t *)text, sizeof text) != -need) return 0;
    text[-need] = '\0';
    /* The compressed text needs no JSON escaping (it is plain ASCII without
     * quotes or backslashes), so it goes into the request as it is. */
    n = snprintf(request, sizeof request, "{\"ctx_id\":%llu,\"raw_input\":\"%u;%s\",\"strategy\":\"%s\"}",
                 (unsigned long long)ctx, aid, text, full ? "full" : "");
    if (n <= 0 || (size_t)n >= sizeof request) return 0;
    /* The run changes the context: give it room enough the first time. */
    if (kvx_run_bound((uint64_t)n) > PACKET_CAP) return 0;
    n = kv_fusion_run_json_v1((const uint8_t *)request, (size_t)n, packet, PACKET_CAP);
    return n > 0 ? (size_t)n : 0;
}

static void base64_line(FILE *f, const uint8_t *in, size_t n) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i;
    for (i = 0; i < n; i += 3) {
        uint32_t v = (uint32_t)in[i] << 16;
        if (i + 1 < n) v |= (uint32_t)in[i + 1] << 8;
        if (i + 2 < n) v |= in[i + 2];
        fputc(abc[v >> 18], f);
        fputc(abc[(v >> 12) & 63], f);
        fputc(i + 1 < n ? abc[(v >> 6) & 63] : '=', f);
        fputc(i + 2 < n ? abc[v & 63] : '=', f);
    }
    fputc('\n', f);
}

/* ---- MQTT ---------------------------------------------------------------- */

static uint32_t my_aid;

/* The index of this device in a request's source ids, or -1. The library
 * reads both kinds of request (a FULL request, and a resend request with a
 * sequence per source); anything else on the topic is ignored. */
static long find_me(const uint32_t *ids, uint32_t count) {
    uint32_t i;
    for (i = 0; i < count; i++)
        if (ids[i] == my_aid) return (long)i;
    return -1;
}

static void take_request(const uint8_t *p, size_t len, const char *topic) {
    uint32_t count = 0, *ids, *froms;
    long at;
    int full = kvx_link_resync_read_v1(p, len, NULL, 0, &count) >= 1;
    if (!full && kvx_link_resend_read_v1(p, len, NULL, NULL, 0, &count) < 1) return;
    /* The count was checked against the message's size. */
    ids = malloc(sizeof *ids * (count ? count : 1));
    froms = malloc(sizeof *froms * (count ? count : 1));
    if (ids != NULL && froms != NULL &&
        (full ? kvx_link_resync_read_v1(p, len, ids, count, &count)
              : kvx_link_resend_read_v1(p, len, ids, froms, count, &count)) == 1 &&
        (at = find_me(ids, count)) >= 0) {
        if (full) {
            atomic_store(&full_requested, 1);
            fprintf(stderr, "device %u: FULL requested on %s\n", my_aid, topic);
        } else {
            atomic_store(&resend_requested, ((uint_least64_t)1 << 32) | froms[at]);
            fprintf(stderr, "device %u: resend from sequence %u requested on %s\n", my_aid, froms[at], topic);
        }
    }
    free(ids);
    free(froms);
}

static int on_message(void *context, char *topic, int topic_len, MQTTClient_message *m) {
    (void)context;
    (void)topic_len;
    take_request((const uint8_t *)m->payload, (size_t)m->payloadlen, topic);
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic);
    return 1; /* handled: the client acknowledges it */
}

static void on_connection_lost(void *context, char *cause) {
    (void)context;
    fprintf(stderr, "device %u: connection lost (%s)\n", my_aid, cause ? cause : "no reason given");
}

/* Connects (a persistent session, so the FULL-request subscription and
 * requests sent meanwhile survive a reconnect) and subscribes. */
static int connect_broker(MQTTClient client, const Options *o, const char *password) {
    MQTTClient_connectOptions co = MQTTClient_connectOptions_initializer;
    MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
    char topic[64];
    int rc;
    co.keepAliveInterval = 10;
    co.cleansession = 0;
    co.connectTimeout = 5;
    co.serverURIs = o->brokers;
    co.serverURIcount = o->broker_count;
    co.username = o->user;
    co.password = password;
    if (o->cafile != NULL) {
        ssl.trustStore = o->cafile;
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1;
        co.ssl = &ssl;
    }
    rc = MQTTClient_connect(client, &co);
    if (rc != MQTTCLIENT_SUCCESS) return rc;
    snprintf(topic, sizeof topic, "kv/resync/device/%u", o->aid);
    return MQTTClient_subscribe(client, topic, 1);
}

/* Publishes the outbox in order, each packet acknowledged before the next
 * is sent. Returns 0 when the outbox is empty, else the client's error. */
static int drain_outbox(MQTTClient client, const char *topic) {
    while (outbox_count > 0) {
        Envelope *e = &outbox[outbox_head];
        MQTTClient_deliveryToken token;
        int rc = MQTTClient_publish(client, topic, (int)e->len, e->data, 1, 0, &token);
        if (rc == MQTTCLIENT_SUCCESS) rc = MQTTClient_waitForCompletion(client, token, 10000);
        if (rc != MQTTCLIENT_SUCCESS) return rc;
        outbox_head = (outbox_head + 1) % OUTBOX_CAP;
        outbox_count--;
        outbox_history++;
    }
    return 0;
}

static uint32_t envelope_sequence(const Envelope *e) {
    uint32_t sequence = 0;
    kvx_link_envelope_read_v1(e->data, e->len, &sequence);
    return sequence;
}

/* Answers a resend request from sequence `from`: 1 when the outbox now
 * publishes from there (or already would), 0 when that packet is no longer
 * kept (the caller makes the next packet a FULL one). */
static int rewind_outbox(uint32_t from) {
    size_t k;
    for (k = 0; k < outbox_count; k++)
        if (envelope_sequence(&outbox[(outbox_head + k) % OUTBOX_CAP]) == from) return 1;
    for (k = 1; k <= outbox_history; k++) {
        size_t at = (outbox_head + OUTBOX_CAP - k) % OUTBOX_CAP;
        if (envelope_sequence(&outbox[at]) == from) {
            outbox_head = at;
            outbox_count += k;
            outbox_history -= k;
            return 1;
        }
    }
    return 0;
}

/* ---- main ---------------------------------------------------------------- */

static int parse(int argc, char **argv, Options *o) {
    int i;
    for (i = 1; i + 1 < argc; i += 2) {
        const char *k = argv[i], *v = argv[i + 1];
        char *end = NULL;
        long n = strtol(v, &end, 10);
        int num = end != v && *end == '\0' && n >= 0;
        if (strcmp(k, "--broker") == 0) {
            /* Split the list in place: argv's strings are ours to change. */
            char *uri = argv[i + 1], *comma;
            o->broker_count = 0;
            while (uri != NULL && o->broker_count < MAX_BROKERS) {
                comma = strchr(uri, ',');
                if (comma != NULL) *comma = '\0';
                if (*uri == '\0') return 0;
                o->brokers[o->broker_count++] = uri;
                uri = comma != NULL ? comma + 1 : NULL;
            }
            if (uri != NULL) return 0;
        }
        else if (strcmp(k, "--cafile") == 0) o->cafile = v;
        else if (strcmp(k, "--user") == 0) o->user = v;
        else if (strcmp(k, "--sent") == 0) o->sent_path = v;
        else if (!num) return 0;
        else if (strcmp(k, "--aid") == 0 && n <= 0x7FFFFFFFL) o->aid = (uint32_t)n;
        else if (strcmp(k, "--partitions") == 0 && n > 0 && n < 100000) o->partitions = (uint32_t)n;
        else if (strcmp(k, "--readings") == 0) o->readings = n;
        else if (strcmp(k, "--interval-ms") == 0 && n < 3600000) o->interval_ms = n;
        else if (strcmp(k, "--linger-ms") == 0 && n < 3600000) o->linger_ms = n;
        else return 0;
    }
    return i == argc;
}

int main(int argc, char **argv) {
    static char default_broker[] = "tcp://127.0.0.1:1883";
    Options o = {{default_broker}, 1, NULL, NULL, NULL, 1, 8, 100, 100, 10000};
    const char *password = getenv("KV_MQTT_PASSWORD");
    char topic[64], client_id[64], name[32];
    MQTTClient client;
    FILE *sent = NULL;
    uint64_t comp;
    /* Any context id of this process; it lives in memory only. */
    const uint64_t ctx = 2;
    uint32_t sequence;
    long made = 0, dropped = 0, resends = 0, idle_since;
    int tail_sent_again = 0;
    double temp = 21.0, humidity = 40.0;
    int connected = 0, force_full = 0, rc;

    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: kv_device --broker URI[,URI...] --aid N --partitions P [--readings N (0: forever)]\n"
                        "                 [--interval-ms MS] [--linger-ms MS (10000: stay to answer resend\n"
                        "                 requests after the last reading)] [--cafile FILE] [--user NAME] [--sent FILE]\n"
                        "the password comes from KV_MQTT_PASSWORD\n");
        return 2;
    }
    my_aid = o.aid;
    setvbuf(stdout, NULL, _IOLBF, 0);
    snprintf(topic, sizeof topic, "kv/in/%u", o.aid % o.partitions);
    snprintf(client_id, sizeof client_id, "kv-device-%u", o.aid);
    snprintf(name, sizeof name, "dev%u", o.aid);
    /* A restarted device starts at a random sequence number, far from its
     * last run's, so its new packets are not taken for late old ones. */
    srand((unsigned)time(NULL) ^ ((unsigned)getpid() << 16) ^ o.aid);
    sequence = ((uint32_t)rand() << 16) ^ (uint32_t)rand();

    {
        /* Two decimal places: the random walk below moves in hundredths. */
        Blob cfg = {{0}, 0};
        compressor_config(&cfg, 2);
        comp = kv_compressor_create_v1(cfg.data, cfg.len);
    }
    if (comp == 0) {
        fprintf(stderr, "device %u: the compressor refused its configuration\n", o.aid);
        return 1;
    }
    if (o.sent_path != NULL && (sent = fopen(o.sent_path, "a")) == NULL) {
        perror(o.sent_path);
        return 1;
    }
    if (MQTTClient_create(&client, o.brokers[0], client_id, MQTTCLIENT_PERSISTENCE_NONE, NULL) != MQTTCLIENT_SUCCESS ||
        MQTTClient_setCallbacks(client, NULL, on_connection_lost, on_message, NULL) != MQTTCLIENT_SUCCESS) {
        fprintf(stderr, "device %u: cannot create an MQTT client for %s\n", o.aid, o.brokers[0]);
        return 1;
    }

    idle_since = now_ms();
    /* After the last reading the device stays a while to answer requests:
     * a worker notices a lost packet only when a later one arrives. So,
     * once, it also publishes its last packet again: a copy that arrived is
     * dropped by its sequence, and a lost tail becomes a gap before it. */
    while (o.readings == 0 || made < o.readings || outbox_count > 0 || now_ms() - idle_since < o.linger_ms) {
        uint_least64_t resend = atomic_exchange(&resend_requested, 0);
        if (resend != 0) {
            if (rewind_outbox((uint32_t)resend)) {
                resends++;
            } else {
                fprintf(stderr, "device %u: sequence %u is no longer kept; sending a FULL packet\n", o.aid,
                        (uint32_t)resend);
                force_full = 1;
            }
        }
        if (o.readings == 0 || made < o.readings) {
            Blob fact;
            Envelope *e;
            int full = force_full || atomic_exchange(&full_requested, 0);
            /* A random walk, in steps the compressor keeps (two decimals). */
            temp += (double)(rand() % 21 - 10) / 100.0;
            humidity += (double)(rand() % 11 - 5) / 10.0;
            fact_record(&fact, name, 1700000000.0 + (double)made, temp, humidity);
            if (outbox_count == OUTBOX_CAP) {
                /* The broker has been away too long: this reading is lost,
                 * and the receiver needs a FULL packet after the gap. */
                dropped++;
                force_full = 1;
            } else {
                uint8_t packet[PACKET_CAP];
                size_t len = make_packet(comp, ctx, o.aid, &fact, full, packet);
                /* The new packet takes the oldest history slot when the ring is full. */
                if (outbox_count + outbox_history == OUTBOX_CAP) outbox_history--;
                e = &outbox[(outbox_head + outbox_count) % OUTBOX_CAP];
                if (len == 0 || kvx_link_envelope_wrap_v1(sequence, packet, len, e->data, sizeof e->data) <= 0) {
                    fprintf(stderr, "device %u: reading %ld gave no packet\n", o.aid, made);
                    return 1;
                }
                e->len = len + KVX_LINK_ENVELOPE_OVERHEAD;
                sequence++;
                outbox_count++;
                force_full = 0;
                if (sent != NULL) {
                    base64_line(sent, e->data + ENVELOPE_HEAD, e->len - ENVELOPE_HEAD);
                    fflush(sent);
                }
            }
            made++;
        }
        if (!connected) {
            rc = connect_broker(client, &o, password);
            connected = rc == MQTTCLIENT_SUCCESS;
            if (!connected) {
                fprintf(stderr, "device %u: cannot connect (%d); %zu packets waiting\n", o.aid, rc, outbox_count);
                MQTTClient_disconnect(client, 0);
                sleep_ms(500);
                continue;
            }
        }
        rc = drain_outbox(client, topic);
        if (rc != 0) {
            fprintf(stderr, "device %u: publishing failed (%d); reconnecting\n", o.aid, rc);
            MQTTClient_disconnect(client, 0);
            connected = 0;
        }
        if (o.interval_ms > 0 && (o.readings == 0 || made < o.readings)) sleep_ms(o.interval_ms);
        else if (!connected) sleep_ms(500);
        else if (outbox_count == 0) sleep_ms(100);
        if (o.readings == 0 || made < o.readings || outbox_count > 0) idle_since = now_ms();
        else if (!tail_sent_again && made > 0 && now_ms() - idle_since >= o.linger_ms / 4) {
            rewind_outbox(sequence - 1);
            tail_sent_again = 1;
        }
    }
    printf("device %u: %ld readings made, %ld dropped while the outbox was full, all others acknowledged, "
           "%ld resends from a gap\n", o.aid, made, dropped, resends);
    MQTTClient_disconnect(client, 2000);
    MQTTClient_destroy(&client);
    kv_compressor_free_v1(comp);
    if (sent != NULL) fclose(sent);
    return 0;
}
