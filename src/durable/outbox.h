// A sender's outbox: the packets made and not yet confirmed, in order, each
// under its outbox sequence number. Kept back to back in one buffer, so a
// steady stream of packets made and confirmed allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class Outbox {
public:
    uint64_t first() const { return first_; }  // sequence of the oldest packet
    uint64_t next() const { return first_ + size(); }
    size_t size() const { return starts_.size() - live_; }
    uint64_t bytes() const { return end() - head(); }

    // Empties it; the next packet gets sequence `first`.
    void reset(uint64_t first);
    void push(std::string_view packet);
    // The packet of sequence first() + i, i < size().
    std::string_view at(size_t i) const;
    // Drops every packet up to sequence up_to.
    void drop_to(uint64_t up_to);

private:
    uint64_t end() const { return dropped_ + buf_.size(); }
    uint64_t head() const { return live_ < starts_.size() ? starts_[live_] : end(); }

    uint64_t first_ = 1;
    std::string buf_;
    uint64_t dropped_ = 0;          // stream offset of buf_[0]
    std::vector<uint64_t> starts_;  // stream offset of each packet, from index live_
    size_t live_ = 0;
};

}  // namespace kv
