/*
 * Builds one batch request for a whole round, hands it to the durable outbox or to the in-memory
 * pipeline, and splits the answer into one packet view per source. The request holds the
 * compressor and context handles and the source count, then for each source its id, a FULL flag
 * and its length-prefixed fact record. The packet views point into batch.result, so they stay
 * valid only until the next encode_round on the same batch.
 */
#include "fleet_batch.h"

#include <korvantessel_tamrel.h>
#include <korvantessel_tamrel_ext.h>

namespace kvs {

bool encode_round(uint64_t compressor, uint64_t ctx, const std::vector<FleetSource> &fleet, uint64_t round,
                  const std::unordered_set<uint32_t> &full, RoundBatch &batch, std::string &err, uint64_t durable,
                  uint64_t position) {
    std::vector<uint8_t> &req = batch.request;
    req.clear();
    put_u64(req, compressor);
    put_u64(req, ctx);
    put_u32(req, static_cast<uint32_t>(fleet.size()));
    put_u32(req, 0);  // no registry: the sender's state lives in memory
    // cap starts at the result header and grows by each entry's bound, so the buffer covers the
    // worst case of every source at once.
    uint64_t cap = KVX_BATCH_RESULT_HEAD_BYTES;
    const uint64_t codes = longest_code();
    for (const auto &src : fleet) {
        put_u32(req, src.aid);
        req.push_back(full.count(src.aid) != 0 ? 1 : 0);
        const size_t at = req.size();
        // A zero length is reserved here and patched big-endian once the record is written; a
        // 300-byte record gives 00 00 01 2C.
        put_u32(req, 0);
        append_fact_record(req, src, round);
        const uint32_t len = static_cast<uint32_t>(req.size() - at - 4);
        for (int i = 0; i < 4; ++i) req[at + i] = static_cast<uint8_t>(len >> (24 - 8 * i));
        // The bound is taken from the record just written, with the longest unit or status code as
        // both widths.
        cap += kvx_batch_entry_bound(kvx_fact_text_bound(req.data() + at + 4, len, codes, codes));
    }
    // The state advances on the first call, so the buffer must fit at once:
    // it is sized by the library's bound and never asked again.
    batch.result.resize(static_cast<size_t>(cap));
    int32_t n = 0;
    // A nonzero durable handle sends the request through the outbox, journaled with the position
    // as 8 big-endian bytes.
    if (durable != 0) {
        std::vector<uint8_t> pos;
        put_u64(pos, position);
        n = kvx_durable_batch_v1(durable, req.data(), req.size(), pos.data(), pos.size(), batch.result.data(),
                                 batch.result.size());
        if (n < 0) {
            err = "durable batch answer needed " + std::to_string(-static_cast<int64_t>(n)) + " bytes, " +
                  std::to_string(batch.result.size()) + " offered (the batch was applied)";
            return false;
        }
        if (n == 0) {
            char why[512];
            const int32_t w = kvx_durable_last_error_v1(reinterpret_cast<uint8_t *>(why), sizeof why - 1);
            err = w > 0 ? std::string(why, static_cast<size_t>(w)) : "durable batch call failed";
            return false;
        }
    } else {
        n = kv_pipeline_batch_v1(req.data(), req.size(), batch.result.data(), batch.result.size());
    }
    if (n < 0) {
        err = "batch answer needed " + std::to_string(-static_cast<int64_t>(n)) + " bytes, " +
              std::to_string(batch.result.size()) + " offered (the batch was applied)";
        return false;
    }
    if (n == 0) {
        err = "batch call refused the request";
        return false;
    }
    const uint8_t *res = batch.result.data();
    const size_t total = static_cast<size_t>(n);
    // The answer's first 4 bytes are skipped; entries follow as a 4-byte big-endian length and the
    // packet, one per source in fleet order.
    size_t off = 4;
    batch.packets.clear();
    for (const auto &src : fleet) {
        uint32_t len = 0;
        if (off + 4 <= total)
            len = (uint32_t{res[off]} << 24) | (uint32_t{res[off + 1]} << 16) | (uint32_t{res[off + 2]} << 8) |
                  res[off + 3];
        // A zero length, or one that runs past the n bytes written, counts as no packet for that
        // source and fails the whole round.
        if (len == 0 || off + 4 + len > total) {
            err = "no packet for source " + std::to_string(src.aid) + " in round " + std::to_string(round);
            return false;
        }
        batch.packets.push_back({res + off + 4, len});
        off += 4 + len;
    }
    return true;
}

}  // namespace kvs
