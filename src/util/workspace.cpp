#include "util/workspace.h"

#include "util/small_vec.h"

namespace kv {
namespace {

// One list per thread; a thread takes each record type once, so it stays as
// short as the library has record types.
SmallVec<workspace_detail::Kept, 16>& kept_records() {
    thread_local SmallVec<workspace_detail::Kept, 16> list;
    return list;
}

}  // namespace

void workspace_detail::keep(Kept k) { kept_records().push_back(k); }

void end_of_call() {
    for (const workspace_detail::Kept& k : kept_records()) {
        if (!*k.taken) continue;
        *k.taken = false;
        k.keep_small(k.record);
    }
}

}  // namespace kv
