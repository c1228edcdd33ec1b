// The gateway's outbox: a durable sender context of the library in a state
// directory. Every packet is journaled there before it is published, with a
// position that says where the gateway's input continues (the fleet's next
// round, or the packet feed's input offset), so a gateway killed at any
// moment restarts with the packets it took but the streams have not
// confirmed, in order, and the place to continue from. The fleet's packets
// are made by the context itself (one batch call per round); a packet
// feed's ready packets are handed to it as they are (forward).
//
// Message ids are <gateway id>-<outbox sequence>: the outbox numbers every
// packet once and never again, and the gateway id is kept in the directory,
// so a restarted gateway's resends are recognised by the streams and its
// new packets never are.
//
// When the streams cannot be reached the outbox grows up to its bound; then
// the library refuses more and the gateway stops taking readings
// (back-pressure) until the streams have stored enough of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvs {

struct OutboxPacket {
    uint64_t seq = 0;  // outbox sequence, from 1
    std::vector<uint8_t> bytes;
};

struct OutboxCounters {
    std::atomic<uint64_t> outbox_packets{0};  // made, not yet confirmed stored
    std::atomic<uint64_t> outbox_bytes{0};
    std::atomic<uint64_t> published{0};       // packets confirmed stored
    std::atomic<uint64_t> full_pauses{0};     // rounds held back by a full outbox
};

class Outbox {
public:
    Outbox() = default;
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // Opens (or creates) the state directory with the outbox bound in bytes.
    // On failure says why in err.
    // preferred_id (may be empty) names a new directory's gateway.
    bool open(const std::string &dir, uint64_t max_bytes, const std::string &preferred_id, std::string &err);
    uint64_t handle() const { return handle_; }
    // Kept in the directory: given once (or made up at first start), then
    // the same on every restart.
    const std::string &gateway_id() const { return gateway_id_; }
    // The position journaled last (empty at first start): the mode's own bytes.
    const std::string &position() const { return position_; }
    // The fleet's position: the round to make next (0 at first start).
    uint64_t next_round() const;

    // Journals ready packets (a 4-byte count, then per packet a 4-byte
    // length and its bytes) with a position; false with the reason when the
    // outbox is full or the journal cannot be written (nothing is kept).
    bool forward(const std::vector<uint8_t> &packets, const std::vector<uint8_t> &pos, std::string &err);

    // Up to max unconfirmed packets after outbox sequence `after`, oldest first.
    bool pending(uint64_t after, uint32_t max, std::vector<OutboxPacket> &out, std::string &err);
    bool confirm(uint64_t up_to, std::string &err);
    // Refreshes the depth counters from the library.
    void update(OutboxCounters &c);

    bool close(std::string &err);

private:
    uint64_t handle_ = 0;
    std::string gateway_id_;
    std::string position_;
    std::vector<uint8_t> buf_;
};

std::string durable_error();

class Publisher;

// How an outbox packet goes out: its source, its sequence within the
// source (the envelope's) and the packet itself.
struct Framed {
    uint32_t aid = 0, sequence = 0;
    const uint8_t *packet = nullptr;
    size_t len = 0;
};
// False when the stored packet cannot be read back (the outbox is damaged).
using Framing = std::function<bool(const OutboxPacket &, Framed &)>;

// Publishes the unconfirmed packets of the outbox, oldest first, in windows
// that end before a source would appear twice (so a source's packets are
// stored in the order made), each under <gateway id>-<outbox sequence>,
// and confirms each window once the streams stored all of it. Returns after
// the outbox is empty (true) or after a window was not stored within
// wait_seconds (false; the caller retries later, nothing is lost).
bool drain_outbox(Outbox &outbox, Publisher &pub, const Framing &framing, int wait_seconds,
                  OutboxCounters &counters);

// A source's first sequence, the same on every start of the same gateway:
// far apart for different gateways, so a new gateway's packets are a new
// run at the workers and not late ones.
uint32_t first_sequence(const std::string &gateway_id, uint32_t aid);

}  // namespace kvs
