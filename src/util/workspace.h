// The calling thread's working memory, kept from call to call.
//
// Every part of the library that reuses buffers keeps them in one record of
// its own type, taken with thread_work<T>(): one record per type and thread,
// created on first use. The entry point that started a call ends it with a
// CallScope, which applies one rule to every record the thread took during
// the call (a record not taken has not changed since the rule last ran on
// it): a buffer that grew beyond kKeepBytes is let go. A steady stream of ordinary
// calls therefore allocates nothing, while one huge request costs its memory
// only while it runs (no thread keeps megabytes for the rest of its life).
#pragma once

#include <cstddef>

namespace kv {

inline constexpr size_t kKeepBytes = size_t(1) << 20;

// The rule for one std::string or std::vector.
template <class Buffer>
void keep_small(Buffer& b) {
    if (b.capacity() * sizeof(typename Buffer::value_type) > kKeepBytes) Buffer().swap(b);
}

namespace workspace_detail {
struct Kept {
    void* record;
    void (*keep_small)(void*);
    bool* taken;  // since the rule last ran on the record
};
// Adds a record to the calling thread's list.
void keep(Kept k);
}  // namespace workspace_detail

// The calling thread's record of type T. T has a member keep_small() that
// applies the rule to each of its buffers; what a record refers to is valid
// until the calling thread's call ends.
template <class T>
T& thread_work() {
    thread_local T record;
    thread_local bool taken = false;
    thread_local const bool kept =
        (workspace_detail::keep({&record, [](void* r) { static_cast<T*>(r)->keep_small(); }, &taken}), true);
    (void)kept;
    taken = true;
    return record;
}

// Applies the rule to every record the calling thread took since the last
// time.
void end_of_call();

// Ends the call when it goes out of scope. An entry point declares it before
// anything that views a record, so results are copied out first.
struct CallScope {
    CallScope() = default;
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    ~CallScope() { end_of_call(); }
};

}  // namespace kv
