/*
 * Each accessor allocates its table once, in a function-local static that the language initializes
 * exactly once even under concurrent first calls, and hands back a reference to it.
 */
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

HandleTable<LinkReceiverRules>& link_receiver_table() {
    static HandleTable<LinkReceiverRules>* table = new HandleTable<LinkReceiverRules>(2000000000);
    return *table;
}

}  // namespace kv
