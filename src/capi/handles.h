// The process-wide handle tables of the C interface: fusion states and
// fact compressors, each created on first use and never destroyed, so
// threads still running at process exit never meet a dead table.
#pragma once

#include "capi/handle_table.h"
#include "compress/compressor.h"
#include "fusion/fusion_state.h"

namespace kv {

// Fusion-state handles count up from 1,000,000, compressor handles from 1.
HandleTable<FusionState>& fusion_state_table();
HandleTable<FactCompressor>& compressor_table();

}  // namespace kv
