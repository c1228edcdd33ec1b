// The process-wide handle tables of the C interface: fusion states, fact
// compressors and link receivers, each created on first use and never destroyed, so
// threads still running at process exit never meet a dead table.
#pragma once

#include "capi/handle_table.h"
#include "compress/compressor.h"
#include "fusion/fusion_state.h"
#include "link/receiver_rules.h"

namespace kv {

// Fusion-state handles count up from 1,000,000, compressor handles from 1.
HandleTable<FusionState>& fusion_state_table();
HandleTable<FactCompressor>& compressor_table();
// Link receivers count up from 2,000,000,000, apart from both.
HandleTable<LinkReceiverRules>& link_receiver_table();

}  // namespace kv
