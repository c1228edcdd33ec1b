#include "durable/outbox.h"

#include <algorithm>

namespace kv {

void Outbox::reset(uint64_t first) {
    first_ = first;
    buf_.clear();
    dropped_ = 0;
    starts_.clear();
    live_ = 0;
}

void Outbox::push(std::string_view packet) {
    starts_.push_back(end());
    buf_.append(packet);
}

std::string_view Outbox::at(size_t i) const {
    const size_t k = live_ + i;
    const uint64_t b = starts_[k], e = k + 1 < starts_.size() ? starts_[k + 1] : end();
    return std::string_view(buf_).substr(size_t(b - dropped_), size_t(e - b));
}

void Outbox::drop_to(uint64_t up_to) {
    if (up_to < first_) return;
    const uint64_t n = std::min<uint64_t>(up_to - first_ + 1, size());
    live_ += size_t(n);
    first_ += n;
    // What was dropped leaves the buffers once it is half of them, so the
    // cost stays linear in the packets and the buffers keep their room.
    const uint64_t gone = head() - dropped_;
    if (gone > 0 && gone * 2 >= buf_.size()) {
        buf_.erase(0, size_t(gone));
        dropped_ += gone;
    }
    if (live_ * 2 >= starts_.size()) {
        starts_.erase(starts_.begin(), starts_.begin() + std::ptrdiff_t(live_));
        live_ = 0;
    }
}

}  // namespace kv
