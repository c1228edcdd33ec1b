// The gateway's packet-feed mode: ready packets read one per line as Base64
// from a file or stdin, published to the stream of their source's
// partition. Without an outbox each packet is published as it comes; with
// one (--state) it is journaled first, with the input offset after it.
#pragma once

#include "outbox.h"
#include "publisher.h"
#include "resync_listener.h"

#include <string>

namespace kvs {

struct FeedOptions {
    std::string path;       // "-": stdin
    std::string id_prefix;  // without an outbox: before every message id
    std::string run_id;     // without an outbox: this start's part of every message id
    int wait_s = 60;
};

// 0 when every packet read was stored, 1 after saying why not. With an
// outbox (may be null) it never gives up on the cluster.
int run_packet_feed(const FeedOptions &o, Publisher &pub, ResyncListener &resync, Outbox *outbox,
                    OutboxCounters &counters);

}  // namespace kvs
