// The parts of the NATS client both programs share: the connection with
// endless reconnects across the cluster's URLs, the names of a partition's
// stream and subject, and the idempotent creation of the streams.
#pragma once

#include "nats_security.h"

#include <nats/nats.h>

#include <cstdint>
#include <string>

namespace kvs {

// A partition p lives in its own stream, so the stream sequence of a
// partition has no holes: a worker always knows the exact next sequence.
std::string partition_stream(unsigned p);
std::string partition_subject(unsigned p);
// Where a device that publishes over MQTT hears FULL requests: MQTT topic
// kv/resync/device/<aid>. Four tokens, so it never meets a gateway's
// kv.resync.<gateway id> (ids have no dots).
std::string device_resync_subject(uint32_t aid);

struct NatsLink {
    natsConnection *conn = nullptr;
    jsCtx *js = nullptr;
};

// Connects to any of the comma-separated URLs, retrying for up to
// wait_seconds; afterwards the client reconnects forever on its own.
// js_opts (optional) configures the JetStream context, e.g. its
// asynchronous publish handler; sec (optional) adds TLS and credentials.
// Prints the reason and returns false when no server answered in time.
bool nats_connect(NatsLink &link, const std::string &urls, int wait_seconds, jsOptions *js_opts = nullptr,
                  const NatsSecurity *sec = nullptr);
void nats_close(NatsLink &link);

// How long a partition stream keeps what it stored, and how long it
// remembers message ids to store a resent packet once. A stream that exists
// with other limits is updated to these when `update` is set (the
// gateway's --setup-only), else left as it is. Messages removed by the limits
// before a worker applied them stop that worker with an error naming them.
struct StreamLimits {
    int dup_window_s = 120;                // resends later than this are stored again
    int64_t max_age_s = 7 * 24 * 3600;     // 0: no age limit
    // Per partition; -1: no size limit. JetStream reserves it on every
    // replica's server when the stream is made, so it is the operator's to
    // size against the servers' storage.
    int64_t max_bytes = -1;
};

// Creates the P partition streams (replicated `replicas` times, with the
// limits) or checks that they exist; retries until JetStream answers or
// wait_seconds pass.
bool ensure_partition_streams(NatsLink &link, unsigned partitions, int replicas, const StreamLimits &limits,
                              bool update, int wait_seconds);

// Prints what went wrong with a NATS call: the status text, the JetStream
// error code when there is one, and the client's error stack.
void report_nats(const char *what, natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0));

int64_t now_ns();

}  // namespace kvs
