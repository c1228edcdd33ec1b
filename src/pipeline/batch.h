// The batch pipeline: many fact records through compression, decomposition,
// encoding and packet writing in one call, under one context lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "compress/compressor.h"

namespace kv {

enum class BatchStatus {
    kDone,      // `out` holds the result blob
    kRejected,  // the batch could not be run at all; nothing changed
};

// The compressor a request's handle names, or null when none is live.
using CompressorLookup = std::shared_ptr<FactCompressor> (*)(uint64_t handle);

struct FusionContext;

// Runs the batch request `in` and replaces `out` with the result blob. With
// `fixed`, the batch runs on that context instead of the cache's for the
// request's ctx_id, and writes no registry files whatever the request names
// (a durable context keeps its state itself).
BatchStatus run_batch(const uint8_t* in, size_t in_len, CompressorLookup find_compressor,
                      std::string& out, FusionContext* fixed = nullptr);

}  // namespace kv
