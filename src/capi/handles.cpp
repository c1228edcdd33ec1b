#include "capi/handles.h"

namespace kv {

HandleTable<FusionState>& fusion_state_table() {
    static HandleTable<FusionState>* table = new HandleTable<FusionState>(1000000);
    return *table;
}

HandleTable<FactCompressor>& compressor_table() {
    static HandleTable<FactCompressor>* table = new HandleTable<FactCompressor>(1);
    return *table;
}

}  // namespace kv
