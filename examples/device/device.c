/*
 * A sensor device that sends its readings over MQTT: the C example to copy
 * when a device talks to the cluster directly.
 *
 * Each reading becomes a packet on this device's own sender context (the
 * first one a FULL packet, then DIFF or HEART), goes into an envelope with
 * the device's next sequence number, and is published with QoS 1 to
 * kv/in/<partition>, partition = source id mod P. The broker (nats-server
 * with MQTT) passes it to that partition's stream; a worker checks the
 * sequence and asks for a FULL packet on kv/resync/device/<source id> when it
 * missed something. This device then makes its next packet a FULL one.
 *
 * Packets wait in an in-memory outbox until the broker acknowledged them,
 * so a broker restart or a lost connection costs nothing but a delay: the
 * device reconnects and sends them again in order (a packet acknowledged
 * late may arrive twice; the sequence number lets the receiver drop it).
 * Readings made while the outbox is full are not queued: they are counted
 * as dropped and the next packet is a FULL one.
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
#define OUTBOX_CAP 1024   /* packets kept while the broker is away */
#define ENVELOPE_VERSION KVX_LINK_VERSION
#define ENVELOPE_HEAD KVX_LINK_ENVELOPE_OVERHEAD
#define MAX_BROKERS 8

typedef struct {
    char *brokers[MAX_BROKERS];
    int broker_count;
    const char *cafile, *user, *sent_path;
    uint32_t aid, partitions;
    long readings, interval_ms;
} Options;

/* A packet in its envelope: version, 4-byte big-endian sequence, packet. */
typedef struct {
    uint8_t data[PACKET_CAP + ENVELOPE_HEAD];
    size_t len;
} Envelope;

static Envelope outbox[OUTBOX_CAP];
static size_t outbox_head = 0, outbox_count = 0;

/* Set by the MQTT client's thread when a FULL request for this device
 * arrives; read by the main loop. */
static atomic_int full_requested = 0;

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

/* A FULL request: version 1, a 4-byte count, then that many 4-byte source
 * ids (all big-endian). Anything else on the topic is ignored. */
static int names_me(const uint8_t *p, size_t len, uint32_t aid) {
    uint32_t count, i;
    if (len < KVX_LINK_RESYNC_HEAD_BYTES || p[0] != KVX_LINK_VERSION) return 0;
    count = ((uint32_t)p[1] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 8) | p[4];
    if (count > (len - KVX_LINK_RESYNC_HEAD_BYTES) / 4) return 0;
    for (i = 0; i < count; i++) {
        const uint8_t *q = p + KVX_LINK_RESYNC_HEAD_BYTES + 4 * i;
        if ((((uint32_t)q[0] << 24) | ((uint32_t)q[1] << 16) | ((uint32_t)q[2] << 8) | q[3]) == aid) return 1;
    }
    return 0;
}

static uint32_t my_aid;

static int on_message(void *context, char *topic, int topic_len, MQTTClient_message *m) {
    (void)context;
    (void)topic_len;
    if (names_me((const uint8_t *)m->payload, (size_t)m->payloadlen, my_aid)) {
        atomic_store(&full_requested, 1);
        fprintf(stderr, "device %u: FULL requested on %s\n", my_aid, topic);
    }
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
        else return 0;
    }
    return i == argc;
}

int main(int argc, char **argv) {
    static char default_broker[] = "tcp://127.0.0.1:1883";
    Options o = {{default_broker}, 1, NULL, NULL, NULL, 1, 8, 100, 100};
    const char *password = getenv("KV_MQTT_PASSWORD");
    char topic[64], client_id[64], name[32];
    MQTTClient client;
    FILE *sent = NULL;
    uint64_t comp;
    /* Any context id of this process; it lives in memory only. */
    const uint64_t ctx = 2;
    uint32_t sequence;
    long made = 0, dropped = 0;
    double temp = 21.0, humidity = 40.0;
    int connected = 0, force_full = 0, rc;

    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: kv_device --broker URI[,URI...] --aid N --partitions P [--readings N (0: forever)]\n"
                        "                 [--interval-ms MS] [--cafile FILE] [--user NAME] [--sent FILE]\n"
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

    while (o.readings == 0 || made < o.readings || outbox_count > 0) {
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
                e = &outbox[(outbox_head + outbox_count) % OUTBOX_CAP];
                e->len = make_packet(comp, ctx, o.aid, &fact, full, e->data + ENVELOPE_HEAD);
                if (e->len == 0) {
                    fprintf(stderr, "device %u: reading %ld gave no packet\n", o.aid, made);
                    return 1;
                }
                e->data[0] = ENVELOPE_VERSION;
                e->data[1] = (uint8_t)(sequence >> 24);
                e->data[2] = (uint8_t)(sequence >> 16);
                e->data[3] = (uint8_t)(sequence >> 8);
                e->data[4] = (uint8_t)sequence;
                e->len += ENVELOPE_HEAD;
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
    }
    printf("device %u: %ld readings made, %ld dropped while the outbox was full, all others acknowledged\n", o.aid,
           made, dropped);
    MQTTClient_disconnect(client, 2000);
    MQTTClient_destroy(&client);
    kv_compressor_free_v1(comp);
    if (sent != NULL) fclose(sent);
    return 0;
}
