// Counts general-heap allocations (operator new) made by the calling thread.
// The test binary's global operator new is replaced by a counting one that
// forwards to malloc and only counts on threads that ask for it, so other
// tests run exactly as before. Sanitizer builds bring their own allocator and
// keep it: there counting is unavailable and tests that need it skip.
#pragma once

namespace kvtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kCanCountAllocations = false;
#else
inline constexpr bool kCanCountAllocations = true;
#endif

// Counts this thread's allocations from construction to destruction.
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    long count() const;

private:
    long start_;
    bool was_counting_;
};

}  // namespace kvtest
