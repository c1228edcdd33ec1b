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

// Runs the batch request `in` and replaces `out` with the result blob.
BatchStatus run_batch(const uint8_t* in, size_t in_len, CompressorLookup find_compressor,
                      std::string& out);

}  // namespace kv
