// The formats the comparison program sets side by side. Each turns the
// fleet's readings into one wire message per reading (send) and turns those
// messages back into something the receiving host can use (receive). The
// driver times send and receive over ranges of readings and calls the
// untimed hooks in between.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fleet.h"

namespace kvbench {

// Wire messages, one per reading, back to back in one buffer. An empty
// message means the reading produced none.
class Messages {
public:
    void clear() {
        bytes_.clear();
        ends_.clear();
    }
    void reserve(size_t bytes, size_t count) {
        bytes_.reserve(bytes);
        ends_.reserve(count);
    }
    void add(const void* p, size_t n) {
        bytes_.append(static_cast<const char*>(p), n);
        ends_.push_back(bytes_.size());
    }
    size_t size() const { return ends_.size(); }
    std::string_view at(size_t i) const {
        const size_t b = i ? ends_[i - 1] : 0;
        return std::string_view(bytes_).substr(b, ends_[i] - b);
    }

private:
    std::string bytes_;
    std::vector<size_t> ends_;
};

class Peer {
public:
    virtual ~Peer() = default;
    virtual std::string name() const = 0;
    // Untimed, once: what a deployment prepares ahead (a compressor, a
    // trained dictionary).
    virtual void setup(const Fleet&) {}
    // Untimed, before every pass: fresh sender or receiver state.
    virtual void begin_send_pass() {}
    virtual void begin_receive_pass() {}
    // Timed: readings [first, first + count), appended to out in order.
    virtual void send(const Fleet& fleet, size_t first, size_t count, Messages& out) = 0;
    // Timed: messages [first, first + count); returns how many failed.
    virtual size_t receive(const Messages& in, size_t first, size_t count) = 0;
    // True for the library's packets, whose kinds the report breaks down.
    virtual bool packets() const { return false; }
    // The registry directory the last send pass wrote, if the peer keeps one.
    virtual std::string send_registry_root() const { return {}; }
};

struct LibraryOptions {
    size_t batch = 200;            // readings per batch call
    std::string registry_root;     // empty: no registry
    uint32_t precision = 4;
};

// The batch pipeline and the JSON decompression on durable contexts
// (kvx_durable_*), a fresh directory below `dir` per pass, at `level` (none,
// group or each). At each, the receiver commits a transaction per `batch`
// packets (one sync each), as an ingest worker does per fetched batch; the
// other levels decompress one packet per call, one journal record each.
std::unique_ptr<Peer> make_library_durable(const LibraryOptions& opt, const std::string& dir, const std::string& level);
std::unique_ptr<Peer> make_library_batch(const LibraryOptions& opt);
std::unique_ptr<Peer> make_library_json_run(const LibraryOptions& opt);
#if KV_PEER_JSON_ZSTD
// dict_readings: 0 for plain per-message zstd; otherwise the dictionary is
// trained on the JSON of the stream's first dict_readings readings.
std::unique_ptr<Peer> make_json_zstd(int level, size_t dict_readings);
std::unique_ptr<Peer> make_json_plain();
#endif
#if KV_PEER_MSGPACK
std::unique_ptr<Peer> make_msgpack();
#endif
#if KV_PEER_PROTOBUF
std::unique_ptr<Peer> make_protobuf();
#endif

}  // namespace kvbench
