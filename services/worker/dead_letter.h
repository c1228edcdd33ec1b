// Messages a partition cannot turn into a reading (a malformed envelope, a
// damaged packet, a packet the decoder refused) go to the stream KV_DEAD
// under kv.dead.<partition>, with the reason and their origin in headers,
// so the partition continues and an operator can look at them later. The
// stream keeps them once per origin (message id dead-<p>-<stream sequence>),
// so a partition that applies the same message again after a restart does
// not store it twice.
#pragma once

#include "../common/nats_link.h"

#include <atomic>
#include <string>

namespace kvs {

inline constexpr const char *kDeadLetterStream = "KV_DEAD";

// Creates the stream (or finds it); retries until wait_seconds pass.
bool ensure_dead_letter_stream(NatsLink &link, int replicas, int wait_seconds);

// Stores the message's data and headers with its reason; retries with
// back-off until stored or stop is set (then false: not stored).
bool send_dead_letter(NatsLink &link, unsigned partition, uint64_t stream_seq, natsMsg *original,
                      const std::string &reason, const std::atomic<bool> &stop);

}  // namespace kvs
