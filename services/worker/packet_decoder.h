// Decodes packets on one library context whose sources persist in one
// registry directory (the receiving half of the JSON layer). With a durable
// context (the library's journal in that directory) each packet costs one
// append instead of a registry file rewrite; the registry files stay what
// tools read, written by the journal's compaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvs {

class PacketDecoder {
public:
    PacketDecoder(uint64_t ctx_id, std::string registry_root)
        : ctx_(std::to_string(ctx_id)), registry_(std::move(registry_root)) {}
    ~PacketDecoder();
    PacketDecoder(const PacketDecoder &) = delete;
    PacketDecoder &operator=(const PacketDecoder &) = delete;

    // Opens the registry directory as a durable context (group commit);
    // false with the library's reason in err.
    bool open_durable(std::string &err);
    // After decode() returned empty: the durable context's reason (a journal
    // write failed, e.g. a full disk), empty when the library only refused
    // the packet. A later call works again once the cause is gone.
    std::string failure() const;

    // The library's JSON answer for the packet (a reading, or one of its
    // error objects); empty only when the library refused the call. Valid
    // until the next call.
    // A packet whose reading does not fit the buffer the library's bound
    // gives is still applied exactly once (see after_overflow); when even
    // that cannot give its reading, the answer is
    // {"error":"answer_did_not_fit"}.
    std::string_view decode(const uint8_t *packet, size_t len);

    // Durable contexts only. Between begin() and commit(seq) the decoded
    // packets go into one journal record that also carries the stream
    // sequence seq, written at commit; abort() forgets them (the state is
    // read back from the directory before the next call). False with the
    // reason in failure().
    bool begin();
    bool commit(uint64_t seq);
    void abort();
    // The stream sequence of the last durable record that carried one; right
    // after open, the last one in the journal (has = false when none did: a
    // new directory, or one written before the worker recorded positions).
    bool position(uint64_t &seq, bool &has) const;
    // True once a sync failed: the context takes no more calls until it is
    // opened again.
    bool refusing() const;

private:
    void build_request(const uint8_t *packet, size_t len);
    int32_t call(size_t cap);
    int32_t after_overflow(const uint8_t *packet, size_t len, int32_t n);

    std::string ctx_, registry_, req_, answer_;
    uint64_t durable_ = 0;
};

}  // namespace kvs
