/*
 * Replaces the global operator new and delete with versions that forward to malloc and free, and
 * counts each allocation made by a thread while an AllocationCounter lives on it. Counters may
 * nest: each saves the thread's counting flag and restores it on destruction. Sanitizer builds
 * keep their own allocator.
 */
#include "support/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool g_counting = false;
thread_local long g_allocations = 0;
}  // namespace

namespace kvtest {

// start_ snapshots the running total, so count() reports only allocations made since this counter
// was built.
AllocationCounter::AllocationCounter() : start_(g_allocations), was_counting_(g_counting) { g_counting = true; }
AllocationCounter::~AllocationCounter() { g_counting = was_counting_; }
long AllocationCounter::count() const { return g_allocations - start_; }

}  // namespace kvtest

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {
void* counted_alloc(size_t n) {
    if (g_counting) ++g_allocations;
    // A zero-byte request asks malloc for one byte, so a successful new never yields a null
    // pointer.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
// The nothrow forms turn the throwing path's bad_alloc into a null result.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every replaced new allocates with malloc, so each delete form releases with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
